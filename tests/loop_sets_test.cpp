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

constexpr ModeRules RULES = MODE_RULES[RESOLVE_EXISTING];

// The node of a directory's text in the sets' prefix names, found afresh.
const PrefixName *directory(LoopSets *sets, const std::string &text)
{
    prefix_names_cut(&sets->prefixes, 1);
    return prefix_names_find(&sets->prefixes, &sets->arena, text.c_str(), text.size(),
                             text.size());
}

// Sets started on a name, as the resolver starts them at its 21st link.
class LoopSetsTest : public testing::Test {
protected:
    LoopSets sets;
    std::string name;  // the current name, as the resolver holds it

    LoopSetsTest() { loop_sets_init(&sets, RULES, Recall::EVERY); }
    ~LoopSetsTest() override { loop_sets_release(&sets); }

    // Starts the sets afresh on text.
    void start(const std::string &text, std::size_t at = 0)
    {
        loop_sets_release(&sets);
        name = text;
        loop_sets_start(&sets, name.c_str(), name.size(), at, false);
    }

    const PrefixName *dir(const std::string &text) { return directory(&sets, text); }

    // The link component ends at rest_at; its target comes in front of the
    // rest, as the resolver splices it.
    void splice(std::size_t rest_at, const std::string &target)
    {
        loop_sets_splice(&sets, name.c_str(), rest_at, target.data(), target.size());
        name = target + name.substr(rest_at);
    }

    LinkKey key(std::size_t at, const PrefixName *d)
    {
        return loop_sets_visit_key(&sets, name.c_str(), at, d);
    }

    // The link whose component starts at offset at of the current name.
    ActiveLink *link_at(std::size_t at, const PrefixName *d)
    {
        const std::size_t end = std::min(name.find('/', at), name.size());
        return loop_sets_link(&sets, d, name.c_str() + at, end - at);
    }

    // Records the visit at offset at, made by the link found there.
    const LinkVisit *record(std::size_t at, const PrefixName *d, std::size_t meeting,
                            bool *known)
    {
        const LinkKey k = key(at, d);
        return loop_sets_record(&sets, link_at(at, d), &k, meeting, known);
    }
};

// A remaining name is a chain of pieces; equal texts are equal visits
// however the pieces split them, and other texts of the same length are not.
// The same text in another directory, even one that names the same place
// through a mount of its own, is another visit.
TEST_F(LoopSetsTest, VisitsCompareTheirTextsAcrossPieces)
{
    start("x/a/b/c/d");
    const PrefixName *d = dir("/p/A"), *other_name = dir("/q/B");
    bool known;
    LinkKey first = key(2, d); // a/b/c/d
    record(2, d, 1, &known);
    EXPECT_FALSE(known);
    EXPECT_EQ(first.text.length, 7u);

    splice(3, "a/b");  // x/a is a link to a/b: the name is now a/b/b/c/d
    LinkKey other = key(0, d);  // a/b/b/c/d, longer
    record(0, d, 2, &known);
    EXPECT_FALSE(known);
    splice(1, "q/a");  // a is a link to q/a: q/a/b/b/c/d
    splice(1, "");     // q is a link to "" (never so on disk, but a plain splice): /a/b/b/c/d
    // a/b/b/c/d again, now in three pieces.
    LinkKey again = key(1, d);
    EXPECT_EQ(again.text.length, other.text.length);
    EXPECT_EQ(again.text.fingerprint, other.text.fingerprint);
    const std::string text = "a/b/b/c/d";
    EXPECT_EQ(again.text.fingerprint, fingerprint_of(text.data(), text.size()));
    const LinkVisit *stored = record(1, d, 3, &known);
    EXPECT_TRUE(known);
    EXPECT_EQ(stored->meeting, 2u);
    EXPECT_TRUE(link_keys_same(&again, &other));

    record(1, other_name, 4, &known);
    EXPECT_FALSE(known);

    // Another text of the same length in the same directory is another visit.
    splice(4, "zz/c");  // the rest /b/c/d after zz/c: zz/c/b/c/d
    LinkKey same_length = key(1, d);  // z/c/b/c/d
    EXPECT_EQ(same_length.text.length, again.text.length);
    record(1, d, 5, &known);
    EXPECT_FALSE(known);
    // The link a met again with the first rest it had: a visit kept in the
    // table, not in the link's record.
    start("a/b/c/d/a/b/b/c/d");
    d = dir("/p/A");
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
    start("l/" + std::string(3000, 'p') + "/end");
    const PrefixName *d = dir("/d");
    LinkKey a = key(0, d);
    LinkKey b = a;
    std::string changed = name;
    changed[1500] = 'q';
    LoopSets other;
    loop_sets_init(&other, RULES, Recall::EVERY);
    loop_sets_start(&other, changed.c_str(), changed.size(), 0, false);
    LinkKey c = loop_sets_visit_key(&other, changed.c_str(), 0, d);
    // A key that claims a's fingerprint but has c's text is not a's equal.
    c.text.fingerprint = a.text.fingerprint;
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
    const PrefixName *d = dir("/d");
    for (std::size_t i = 0; i < starts.size(); ++i) {
        ActiveLink *link = loop_sets_link(&sets, d, all.c_str() + starts[i], 32);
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
    d = dir("/d");
    for (std::size_t i = 0; i < at.size(); ++i) {
        bool known;
        record(at[i], d, i + 1, &known);
        EXPECT_FALSE(known);
    }
    EXPECT_EQ(ht_get_entry_count(sets.visits), 6560u); // the first is the link's own
    EXPECT_LE(ht_longest_chain(sets.visits), 16u);
    // The same component in the same directory is the same link.
    EXPECT_EQ(loop_sets_link(&sets, d, "l", 1), loop_sets_link(&sets, d, "l", 1));
    EXPECT_NE(loop_sets_link(&sets, d, "l", 1), loop_sets_link(&sets, dir("/e"), "l", 1));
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
    const PrefixName *d = dir("/d");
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
    const PrefixName *d = dir("/d");
    ActiveLink *outer = loop_sets_link(&sets, d, "a", 1);
    ActiveLink *inner = loop_sets_link(&sets, d, "b", 1);
    loop_sets_push(&sets, outer, 4);
    loop_sets_push(&sets, inner, 2);
    EXPECT_TRUE(outer->inside && inner->inside);
    EXPECT_EQ(loop_sets_leave(&sets, 3), nullptr);
    EXPECT_EQ(loop_sets_leave(&sets, 2), inner);
    EXPECT_FALSE(inner->inside);
    EXPECT_EQ(loop_sets_leave(&sets, 2), outer);
    EXPECT_EQ(loop_sets_leave(&sets, 0), nullptr);
    // Left links stay known by name.
    EXPECT_EQ(loop_sets_link(&sets, d, "a", 1), outer);
}

// Prefixes are interned: equal texts give one node, a lookup reads only
// what changed since the cut it was told of, and a node's text can be
// written back into the prefix buffer.
TEST_F(LoopSetsTest, PrefixNamesAreOneNodePerText)
{
    start("x");
    PrefixNames *names = &sets.prefixes;
    Arena *arena = &sets.arena;
    char prefix[64] = "/usr/lib/x";
    PrefixName *lib_x = prefix_names_find(names, arena, prefix, 10, 10);
    EXPECT_EQ(lib_x->end, 10u);
    EXPECT_EQ(lib_x->depth, 3u);
    // "/usr/" after a "..": the node of /usr, with a slash after it.
    prefix_names_cut(names, 5);
    PrefixName *usr = prefix_names_find(names, arena, prefix, 5, 5);
    EXPECT_EQ(usr, lib_x->parent->parent);
    strcpy(prefix, "/usr/share");
    PrefixName *share = prefix_names_find(names, arena, prefix, 10, 10);
    EXPECT_EQ(share->parent, usr);
    EXPECT_NE(share, lib_x->parent);
    strcpy(prefix, "/usr/lib/x");
    prefix_names_cut(names, 5);
    EXPECT_EQ(prefix_names_find(names, arena, prefix, 10, 10), lib_x);
    // A directory's node from a prefix that goes on with a component.
    strcpy(prefix, "/usr/lib/x/link");
    EXPECT_EQ(prefix_names_find(names, arena, prefix, 11, 15), lib_x);
    prefix_names_cut(names, 1);
    EXPECT_EQ(prefix_names_find(names, arena, prefix, 1, 1), sets.prefixes.root);
    // Bytes changed with no cut told of are not read again.
    strcpy(prefix, "/usr/lib/y");
    prefix_names_cut(names, 1);
    PrefixName *lib_y = prefix_names_find(names, arena, prefix, 10, 10);
    prefix[9] = 'z';
    EXPECT_EQ(prefix_names_find(names, arena, prefix, 10, 10), lib_y);

    // From /usr/share back to /usr/lib/x: only what differs is written.
    strcpy(prefix, "/usr/share");
    prefix_names_cut(names, 1);
    EXPECT_EQ(prefix_names_find(names, arena, prefix, 10, 10), share);
    EXPECT_EQ(prefix_names_spell(names, prefix, lib_x), 4u);
    EXPECT_EQ(std::string(prefix, 10), "/usr/lib/x");
    EXPECT_EQ(prefix_names_spell(names, prefix, sets.prefixes.root), 1u);
    EXPECT_EQ(prefix[0], '/');
    EXPECT_EQ(prefix_names_spell(names, prefix, share), 1u);
    EXPECT_EQ(std::string(prefix, 10), "/usr/share");
    // After a spelling the node written is the one found, with no cut.
    EXPECT_EQ(prefix_names_find(names, arena, prefix, 10, 10), share);
}

TEST(LoopSetsMemory, AllocatesNothingUntilStartedAndFreesEverything)
{
    fail_alloc::reset_counters();
    LoopSets sets;
    loop_sets_init(&sets, RULES, Recall::EVERY);
    loop_sets_release(&sets);
    EXPECT_EQ(fail_alloc::calls(), 0u);

    loop_sets_init(&sets, RULES, Recall::EVERY);
    std::string name = "n";
    loop_sets_start(&sets, name.c_str(), 1, 0, true);
    const PrefixName *d = directory(&sets, "/d");
    for (int i = 0; i < 5000; ++i) {
        std::string target = "t" + std::to_string(i);
        loop_sets_splice(&sets, name.c_str(), name.size(), target.data(), target.size());
        name = target;
        LinkKey k = loop_sets_visit_key(&sets, name.c_str(), 0, d);
        bool known;
        ActiveLink *link = loop_sets_link(&sets, d, name.c_str(), name.size());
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
                loop_sets_init(&sets, RULES, Recall::EVERY);
                const std::string name(5000, 'x');
                loop_sets_start(&sets, name.c_str(), name.size(), 0, false);
                const PrefixName *d = directory(&sets, "/d");
                LinkKey k = loop_sets_visit_key(&sets, name.c_str(), 0, d);
                bool known;
                ActiveLink *link = loop_sets_link(&sets, d, "x", 1);
                loop_sets_record(&sets, link, &k, 1, &known);
                loop_sets_record(&sets, link, &k, 2, &known);
                fail_alloc::disarm();
                exit(fail_alloc::failure_delivered() ? 3 : 4);
            },
            testing::ExitedWithCode(1), "memory exhausted");
    }
}

} // namespace
