#include "loop_sets.hpp"

#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "fail_alloc.hpp"
#include "hash_table.hpp"
#include "keyed_hash.hpp"
#include "loop_sets_internal.hpp"
#include "rot9_hash.hpp"

namespace {

struct stat dir_status(std::uint64_t inode, std::uint64_t device)
{
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_ino = inode;
    st.st_dev = device;
    return st;
}

// Sets started on a name, as the resolver starts them at its 21st link.
class LoopSetsTest : public testing::Test {
protected:
    LoopSets sets;
    std::string name;  // the current name, as the resolver holds it

    LoopSetsTest() { loop_sets_init(&sets); }
    ~LoopSetsTest() override { loop_sets_release(&sets); }

    // Starts the sets afresh on text.
    void start(const std::string &text, std::size_t at = 0)
    {
        loop_sets_release(&sets);
        name = text;
        loop_sets_start(&sets, name.c_str(), name.size(), at, false);
    }

    // The link component ends at rest_at; its target comes in front of the
    // rest, as the resolver splices it.
    void splice(std::size_t rest_at, const std::string &target)
    {
        loop_sets_splice(&sets, name.c_str(), rest_at, target.data(), target.size());
        name = target + name.substr(rest_at);
    }

    LinkKey key(std::size_t at, const struct stat &st)
    {
        return loop_sets_visit_key(&sets, name.c_str(), at, &st);
    }

    // The link whose component starts at offset at of the current name.
    ActiveLink *link_at(std::size_t at, const struct stat &st)
    {
        const std::size_t end = std::min(name.find('/', at), name.size());
        return loop_sets_link(&sets, name.c_str() + at, end - at, &st);
    }

    // Records the visit at offset at, made by the link found there.
    const LinkVisit *record(std::size_t at, const struct stat &st, std::size_t meeting,
                            bool *known)
    {
        const LinkKey k = key(at, st);
        return loop_sets_record(&sets, link_at(at, st), &k, meeting, known);
    }
};

// A remaining name is a chain of pieces; equal texts are equal visits
// however the pieces split them, and other texts of the same length are not.
TEST_F(LoopSetsTest, VisitsCompareTheirTextsAcrossPieces)
{
    const struct stat d = dir_status(5, 1), other_device = dir_status(5, 2);
    start("x/a/b/c/d");
    bool known;
    LinkKey first = key(2, d); // a/b/c/d
    record(2, d, 1, &known);
    EXPECT_FALSE(known);
    EXPECT_EQ(first.length, 7u);

    splice(3, "a/b");  // x/a is a link to a/b: the name is now a/b/b/c/d
    LinkKey other = key(0, d);  // a/b/b/c/d, longer
    record(0, d, 2, &known);
    EXPECT_FALSE(known);
    splice(1, "q/a");  // a is a link to q/a: q/a/b/b/c/d
    splice(1, "");     // q is a link to "" (never so on disk, but a plain splice): /a/b/b/c/d
    // a/b/b/c/d again, now in three pieces.
    LinkKey again = key(1, d);
    EXPECT_EQ(again.length, other.length);
    EXPECT_EQ(again.fingerprint, other.fingerprint);
    const std::string text = "a/b/b/c/d";
    EXPECT_EQ(again.fingerprint, fingerprint_of(text.data(), text.size()));
    const LinkVisit *stored = record(1, d, 3, &known);
    EXPECT_TRUE(known);
    EXPECT_EQ(stored->meeting, 2u);
    EXPECT_TRUE(link_keys_same(&again, &other));

    record(1, other_device, 4, &known);
    EXPECT_FALSE(known);

    // Another text of the same length in the same directory is another visit.
    splice(4, "zz/c");  // the rest /b/c/d after zz/c: zz/c/b/c/d
    LinkKey same_length = key(1, d);  // z/c/b/c/d
    EXPECT_EQ(same_length.length, again.length);
    record(1, d, 5, &known);
    EXPECT_FALSE(known);
    // The link a met again with the first rest it had: a visit kept in the
    // table, not in the link's record.
    start("a/b/c/d/a/b/b/c/d");
    record(0, d, 1, &known);
    record(8, d, 2, &known);
    EXPECT_FALSE(known);
    EXPECT_EQ(ht_get_entry_count(sets.visits), 1u);
    record(8, d, 3, &known);
    EXPECT_TRUE(known);
}

// Texts that differ only in one byte deep in an earlier piece.
TEST_F(LoopSetsTest, EqualFingerprintsAloneDecideNothing)
{
    const struct stat d = dir_status(9, 9);
    start("l/" + std::string(3000, 'p') + "/end");
    LinkKey a = key(0, d);
    LinkKey b = a;
    std::string changed = name;
    changed[1500] = 'q';
    LoopSets other;
    loop_sets_init(&other);
    loop_sets_start(&other, changed.c_str(), changed.size(), 0, false);
    LinkKey c = loop_sets_visit_key(&other, changed.c_str(), 0, &d);
    // A key that claims a's fingerprint but has c's text is not a's equal.
    c.fingerprint = a.fingerprint;
    c.hash = a.hash;
    EXPECT_TRUE(link_keys_same(&a, &b));
    EXPECT_FALSE(link_keys_same(&c, &a));
    loop_sets_release(&other);
}

// "paaa", "Paab" and "0aac" have one rot9 value, so every name made of equally
// many of these blocks has one too: the keyed hash must still spread them.
TEST_F(LoopSetsTest, NamesWithOneRot9ValueSpreadOverTheBuckets)
{
    const char *const blocks[] = {"paaa", "Paab", "0aac"};
    ASSERT_EQ(string_hash_rot9(blocks[0], SIZE_MAX), string_hash_rot9(blocks[1], SIZE_MAX));
    ASSERT_EQ(string_hash_rot9(blocks[0], SIZE_MAX), string_hash_rot9(blocks[2], SIZE_MAX));
    std::string all;
    std::vector<std::size_t> starts;
    for (int i = 0; i < 6561; ++i) { // 3^8 names of eight blocks
        starts.push_back(all.size());
        for (int k = 0, v = i; k < 8; ++k, v /= 3)
            all += blocks[v % 3];
        all += "/";
    }
    start(all);
    const struct stat d = dir_status(12345, 1);
    for (std::size_t i = 0; i < starts.size(); ++i) {
        ActiveLink *link = loop_sets_link(&sets, all.c_str() + starts[i], 32, &d);
        EXPECT_FALSE(link->inside);
    }
    EXPECT_EQ(ht_get_entry_count(sets.links), 6561u);
    EXPECT_LE(ht_longest_chain(sets.links), 16u);
    // One link met with every one of those names as its rest.
    std::string visits;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        at.push_back(visits.size());
        visits += "l/" + all.substr(starts[i], 32) + "/";
    }
    start(visits);
    for (std::size_t i = 0; i < at.size(); ++i) {
        bool known;
        record(at[i], d, i + 1, &known);
        EXPECT_FALSE(known);
    }
    EXPECT_EQ(ht_get_entry_count(sets.visits), 6560u); // the first is the link's own
    EXPECT_LE(ht_longest_chain(sets.visits), 16u);
    // The same component in the same directory is the same link.
    EXPECT_EQ(loop_sets_link(&sets, "l", 1, &d), loop_sets_link(&sets, "l", 1, &d));
}

// A link met with 10 000 rests in one directory: the visits have one
// place, and the table must still spread them.
TEST_F(LoopSetsTest, VisitsInOneDirectorySpreadOverTheBuckets)
{
    std::string chain;
    std::vector<std::size_t> at;
    for (int i = 0; i < 10000; ++i) {
        at.push_back(chain.size());
        chain += "l/" + std::to_string(i) + "/";
    }
    start(chain);
    const struct stat d = dir_status(7, 1);
    for (std::size_t i = 0; i < at.size(); ++i) {
        bool known;
        record(at[i], d, i + 1, &known);
        EXPECT_FALSE(known);
    }
    EXPECT_EQ(ht_get_entry_count(sets.visits), 9999u);
    EXPECT_GT(ht_get_bucket_count(sets.visits), 1000u);
    EXPECT_LE(ht_longest_chain(sets.visits), 16u);
}

TEST_F(LoopSetsTest, LinksLeaveTheStackInnermostFirst)
{
    start("a/b/c");
    const struct stat d = dir_status(1, 1);
    ActiveLink *outer = loop_sets_link(&sets, "a", 1, &d);
    ActiveLink *inner = loop_sets_link(&sets, "b", 1, &d);
    loop_sets_push(&sets, outer, 4);
    loop_sets_push(&sets, inner, 2);
    EXPECT_TRUE(outer->inside && inner->inside);
    EXPECT_EQ(loop_sets_leave(&sets, 3), nullptr);
    EXPECT_EQ(loop_sets_leave(&sets, 2), inner);
    EXPECT_FALSE(inner->inside);
    EXPECT_EQ(loop_sets_leave(&sets, 2), outer);
    EXPECT_EQ(loop_sets_leave(&sets, 0), nullptr);
    // Left links stay known by name.
    EXPECT_EQ(loop_sets_link(&sets, "a", 1, &d), outer);
}

// Prefixes are interned: equal texts give one node, and a node's text can
// be written back into the prefix buffer.
TEST_F(LoopSetsTest, PrefixNamesAreOneNodePerText)
{
    start("x");
    char prefix[64] = "/usr/lib/x";
    PrefixName *lib_x = loop_sets_prefix(&sets, prefix, 10, 10);
    EXPECT_EQ(lib_x->end, 10u);
    EXPECT_EQ(lib_x->depth, 3u);
    // "/usr/" after a "..": the node of /usr, with a slash after it.
    PrefixName *usr = loop_sets_prefix(&sets, prefix, 5, 5);
    EXPECT_EQ(usr, lib_x->parent->parent);
    strcpy(prefix, "/usr/share");
    PrefixName *share = loop_sets_prefix(&sets, prefix, 10, 5);
    EXPECT_EQ(share->parent, usr);
    EXPECT_NE(share, lib_x->parent);
    strcpy(prefix, "/usr/lib/x");
    EXPECT_EQ(loop_sets_prefix(&sets, prefix, 10, 5), lib_x);
    EXPECT_EQ(loop_sets_prefix(&sets, prefix, 1, 1), sets.root);

    // From /usr/share back to /usr/lib/x: only what differs is written.
    strcpy(prefix, "/usr/share");
    EXPECT_EQ(loop_sets_prefix(&sets, prefix, 10, 1), share);
    EXPECT_EQ(loop_sets_spell(&sets, prefix, lib_x), 4u);
    EXPECT_EQ(std::string(prefix, 10), "/usr/lib/x");
    EXPECT_EQ(loop_sets_spell(&sets, prefix, sets.root), 1u);
    EXPECT_EQ(prefix[0], '/');
    EXPECT_EQ(loop_sets_spell(&sets, prefix, share), 1u);
    EXPECT_EQ(std::string(prefix, 10), "/usr/share");
}

TEST(LoopSetsMemory, AllocatesNothingUntilStartedAndFreesEverything)
{
    fail_alloc::reset_counters();
    LoopSets sets;
    loop_sets_init(&sets);
    loop_sets_release(&sets);
    EXPECT_EQ(fail_alloc::calls(), 0u);

    loop_sets_init(&sets);
    std::string name = "n";
    loop_sets_start(&sets, name.c_str(), 1, 0, true);
    const struct stat d = dir_status(1, 1);
    for (int i = 0; i < 5000; ++i) {
        std::string target = "t" + std::to_string(i);
        loop_sets_splice(&sets, name.c_str(), name.size(), target.data(), target.size());
        name = target;
        LinkKey k = loop_sets_visit_key(&sets, name.c_str(), 0, &d);
        bool known;
        ActiveLink *link = loop_sets_link(&sets, name.c_str(), name.size(), &d);
        loop_sets_record(&sets, link, &k, static_cast<std::size_t>(i) + 1, &known);
        EXPECT_FALSE(known);
    }
    // Pieces, links and visits come from the arena, whose blocks double; what is
    // allocated one at a time is only the tables' own overflow nodes.
    EXPECT_LT(fail_alloc::calls(), 5000u);
    loop_sets_release(&sets);
    EXPECT_EQ(fail_alloc::live_blocks(), 0);
}

// The arena's blocks and the tables' own storage: running out of either ends
// the process.
TEST(LoopSetsDeathTest, ExhaustionEndsTheProcess)
{
    for (unsigned long n = 1; n <= 6; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EXIT(
            {
                fail_alloc::fail_nth(n);
                LoopSets sets;
                loop_sets_init(&sets);
                const std::string name(5000, 'x');
                loop_sets_start(&sets, name.c_str(), name.size(), 0, false);
                const struct stat d = dir_status(1, 1);
                LinkKey k = loop_sets_visit_key(&sets, name.c_str(), 0, &d);
                bool known;
                ActiveLink *link = loop_sets_link(&sets, "x", 1, &d);
                loop_sets_record(&sets, link, &k, 1, &known);
                loop_sets_record(&sets, link, &k, 2, &known);
                fail_alloc::disarm();
                exit(fail_alloc::failure_delivered() ? 3 : 4);
            },
            testing::ExitedWithCode(1), "memory exhausted");
    }
}

} // namespace
