#include "canonicalize.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "fail_alloc.hpp"

namespace {

struct stat dir_status(std::uint64_t inode, std::uint64_t device)
{
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_ino = inode;
    st.st_dev = device;
    return st;
}

VisitedLinks *make_set()
{
    VisitedLinks *set = ht_create(VISITED_LINKS_INITIAL_SIZE, nullptr, link_visit_hash,
                                  link_visit_equal, link_visit_free);
    if (set == nullptr)
        abort();
    return set;
}

// Every visit of a long chain of links in one directory has the same inode:
// the set must still spread them, or its used-bucket growth test never fires
// and every lookup walks one long chain.
TEST(VisitedLinks, VisitsInOneDirectorySpreadOverTheBuckets)
{
    // The names l0 .. l9999 also meet 73 buckets, which see the rotation by 9
    // as a byte sum: the table must get past them for any inode.
    for (const char *prefix : {"k", "l"}) {
        for (std::uint64_t inode : {1, 7, 8, 12345, 12345678}) {
            SCOPED_TRACE(std::string(prefix) + " " + std::to_string(inode));
            VisitedLinks *set = make_set();
            const struct stat st = dir_status(inode, 1);
            for (int i = 0; i < 10000; ++i)
                visited_links_record(set, (prefix + std::to_string(i)).c_str(), &st);
            EXPECT_EQ(ht_get_entry_count(set), 10000u);
            EXPECT_GT(ht_get_bucket_count(set), 1000u);
            EXPECT_LE(ht_longest_chain(set), 16u);
            ht_destroy(set);
        }
    }
}

TEST(StringHashRot9, RotatesAndAddsSignedBytes)
{
    EXPECT_EQ(string_hash_rot9("abc", 31), 25u);
    // With a modulus above every 32-bit value the running value shows.
    EXPECT_EQ(string_hash_rot9("a", SIZE_MAX), 97u);
    EXPECT_EQ(string_hash_rot9("ab", SIZE_MAX), 49762u);
    EXPECT_EQ(string_hash_rot9("abc", SIZE_MAX), 25478243u);
    EXPECT_EQ(string_hash_rot9("a\xE9", SIZE_MAX), 49641u);
    EXPECT_EQ(string_hash_rot9("a\xFF", SIZE_MAX), 49663u);
    EXPECT_EQ(string_hash_rot9("", 31), 0u);
    // The value wraps at 32 bits whatever the width of size_t: a lone byte
    // 0xFF leaves 2^32 - 1, and the rotation carries the top bits around.
    EXPECT_EQ(string_hash_rot9("\xFF", 1000), 4294967295u % 1000);
    EXPECT_EQ(string_hash_rot9("\xFF" "a", SIZE_MAX), 96u); // 2^32 - 1 + 97, wrapped
}

TEST(LinkVisit, HashUsesNameAndInodeButNotDevice)
{
    char name[] = "abc";
    LinkVisit a{name, 6, 1};
    LinkVisit b{name, 6, 99};
    EXPECT_EQ(link_visit_hash(&a, 1u << 20), link_visit_hash(&b, 1u << 20));
    // Every bit of a 64-bit inode takes part: of 64 single-bit changes, at
    // most a chance few may leave a 20-bit index unchanged.
    int unchanged = 0;
    for (int bit = 0; bit < 64; ++bit) {
        LinkVisit c{name, std::uint64_t{6} ^ (std::uint64_t{1} << bit), 1};
        unchanged += link_visit_hash(&c, 1u << 20) == link_visit_hash(&a, 1u << 20);
    }
    EXPECT_LE(unchanged, 2);
    for (std::size_t n : {1ul, 7ul, 31ul, 1000ul})
        EXPECT_LT(link_visit_hash(&a, n), n);
}

// "paaa", "Paab" and "0aac" have one rot9 value, so every name made of equally
// many of these blocks has one too: a keyed hash must still spread them.
TEST(VisitedLinks, NamesWithOneRot9ValueSpreadOverTheBuckets)
{
    const char *const blocks[] = {"paaa", "Paab", "0aac"};
    ASSERT_EQ(string_hash_rot9(blocks[0], SIZE_MAX), string_hash_rot9(blocks[1], SIZE_MAX));
    ASSERT_EQ(string_hash_rot9(blocks[0], SIZE_MAX), string_hash_rot9(blocks[2], SIZE_MAX));
    VisitedLinks *set = make_set();
    const struct stat st = dir_status(12345, 1);
    for (int i = 0; i < 6561; ++i) { // 3^8 names of eight blocks
        std::string name;
        for (int k = 0, v = i; k < 8; ++k, v /= 3)
            name += blocks[v % 3];
        visited_links_record(set, name.c_str(), &st);
    }
    EXPECT_EQ(ht_get_entry_count(set), 6561u);
    EXPECT_LE(ht_longest_chain(set), 16u);
    ht_destroy(set);
}

TEST(LinkVisit, EqualNeedsInodeDeviceAndName)
{
    char x[] = "x/y", x2[] = "x/y", z[] = "x/z";
    LinkVisit base{x, 5, 7};
    LinkVisit same{x2, 5, 7};
    LinkVisit other_inode{x2, 6, 7};
    LinkVisit other_device{x2, 5, 8};
    LinkVisit other_name{z, 5, 7};
    EXPECT_TRUE(link_visit_equal(&same, &base));
    EXPECT_FALSE(link_visit_equal(&other_inode, &base));
    EXPECT_FALSE(link_visit_equal(&other_device, &base));
    EXPECT_FALSE(link_visit_equal(&other_name, &base));
}

TEST(VisitedLinks, NullSetIsEmptyAndIgnoresRecords)
{
    struct stat st = dir_status(1, 1);
    fail_alloc::reset_counters();
    EXPECT_TRUE(visited_links_record(nullptr, "a", &st)); // nothing known, nothing kept
    EXPECT_FALSE(visited_links_seen(nullptr, "a", &st));
    EXPECT_EQ(fail_alloc::calls(), 0u);
}

TEST(VisitedLinks, RecordsVisitsOnceAndFindsThemWithoutCopying)
{
    fail_alloc::reset_counters();
    VisitedLinks *set = make_set();
    struct stat dir = dir_status(42, 3);
    struct stat other_device = dir_status(42, 4);
    struct stat other_inode = dir_status(43, 3);

    EXPECT_TRUE(visited_links_record(set, "c/d", &dir));
    long live = fail_alloc::live_blocks();
    EXPECT_FALSE(visited_links_record(set, "c/d", &dir)); // the second copy is freed again
    EXPECT_EQ(ht_get_entry_count(set), 1u);
    EXPECT_EQ(fail_alloc::live_blocks(), live);

    EXPECT_TRUE(visited_links_record(set, "c/d", &other_device));
    EXPECT_EQ(ht_get_entry_count(set), 2u);

    unsigned long calls = fail_alloc::calls();
    EXPECT_TRUE(visited_links_seen(set, "c/d", &dir));
    EXPECT_TRUE(visited_links_seen(set, "c/d", &other_device));
    EXPECT_FALSE(visited_links_seen(set, "c/d", &other_inode));
    EXPECT_FALSE(visited_links_seen(set, "c", &dir));
    EXPECT_FALSE(visited_links_seen(set, "c/d/", &dir));
    EXPECT_EQ(fail_alloc::calls(), calls);

    ht_destroy(set);
    EXPECT_EQ(fail_alloc::live_blocks(), 0);
}

TEST(VisitedLinks, ManyVisitsStayFindable)
{
    VisitedLinks *set = make_set();
    for (unsigned i = 0; i < 500; ++i) {
        struct stat st = dir_status(i % 7, i % 3);
        std::string name = "link" + std::to_string(i);
        visited_links_record(set, name.c_str(), &st);
    }
    EXPECT_EQ(ht_get_entry_count(set), 500u);
    for (unsigned i = 0; i < 500; ++i) {
        struct stat st = dir_status(i % 7, i % 3);
        struct stat wrong = dir_status(i % 7, i % 3 + 1);
        std::string name = "link" + std::to_string(i);
        EXPECT_TRUE(visited_links_seen(set, name.c_str(), &st)) << name;
        EXPECT_FALSE(visited_links_seen(set, name.c_str(), &wrong)) << name;
    }
    ht_destroy(set);
}

// The entry with its name, and the table's own storage: running out of either
// ends the process.
TEST(VisitedLinksDeathTest, ExhaustionWhileRecordingEndsTheProcess)
{
    for (unsigned long n = 1; n <= 2; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EXIT(
            {
                VisitedLinks *set = make_set();
                struct stat first = dir_status(1, 1);
                struct stat second = dir_status(1, 2);
                visited_links_record(set, "x", &first);
                // Same name and inode: the same bucket, so the table needs an
                // overflow node as the second allocation.
                fail_alloc::fail_nth(n);
                visited_links_record(set, "x", &second);
                fail_alloc::disarm();
                exit(fail_alloc::failure_delivered() ? 3 : 4);
            },
            testing::ExitedWithCode(1), "memory exhausted");
    }
}

} // namespace
