/*
 * Checks the chained hash table through its functions and by reading its record's fields, such as
 * the bucket array, counters and list of spare nodes. Most tests use a fixture that builds an
 * 11-bucket table whose hash is key modulo bucket count, so the keys chosen decide which entries
 * collide. Entries from pool_a are stored, and their counterparts in pool_b are separate objects
 * with equal keys, which tells matching by equality from matching by identity. File-scope counters
 * collect what the equality and free callbacks do, and the fixture zeroes them before each test.
 * Allocation failures and block counts come from fail_alloc. The tests at the end expect the
 * process to abort, so their statements run in child processes.
 */
#include "hash_table.hpp"
#include "hash_table_internal.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fail_alloc.hpp"
#include "hash_items.hpp"

namespace {

using hashitems::Item;
using hashitems::key_hash;
using hashitems::key_of;
using hashitems::pool_a;
using hashitems::pool_b;

// Raised by key_equal. Tests that prove a lookup went by pointer alone set it back to 0 just
// before the calls they measure.
int equal_calls;
int free_calls;
// Holds keys in the order the table handed entries to count_free, so a test can compare that order
// with a traversal.
std::vector<std::size_t> freed_keys;

// The pools' equality, counting its calls.
bool key_equal(const void *sought, const void *stored)
{
    ++equal_calls;
    return hashitems::key_equal(sought, stored);
}

void count_free(void *entry)
{
    // Nothing is released here: the entries belong to the pools and stay readable after the table
    // has let go of them.
    ++free_calls;
    freed_keys.push_back(key_of(entry));
}

// Collects the keys by walking from ht_first through ht_next. ht_next is given just the previous
// entry and finds its place again from that entry's hash, so the table must not change during the
// walk.
std::vector<std::size_t> keys_in_order(const HashTable *table)
{
    std::vector<std::size_t> keys;
    for (void *entry = ht_first(table); entry != nullptr; entry = ht_next(table, entry))
        keys.push_back(key_of(entry));
    return keys;
}

// Counts the overflow nodes that removals or clearing left with the table for later insertions.
// The spare list is linked through the same next field as the chains.
std::size_t spare_count(const HashTable *table)
{
    std::size_t count = 0;
    for (const ChainNode *node = table->spare_nodes; node != nullptr; node = node->next)
        ++count;
    return count;
}

// A table keyed by Item::key with bucket = key % count, so tests can place
// entries in chosen buckets.
class KeyedTable : public testing::Test {
protected:
    void SetUp() override
    {
        // The counters are globals and would otherwise carry over from the test that ran before.
        equal_calls = 0;
        free_calls = 0;
        freed_keys.clear();
        // 7 entries / 0.8 gives 8 buckets after truncation, which the minimum raises to 11.
        table = ht_create(7, nullptr, key_hash, key_equal, count_free);
        ASSERT_NE(table, nullptr);
        // The keys in the tests rest on this count: 0, 11 and 22 share bucket 0, and 3, 14 and 25
        // share bucket 3.
        ASSERT_EQ(table->bucket_count, 11u);
    }
    // Also runs when a test has already destroyed the table, so such a test must first set the
    // pointer to null or to a replacement.
    void TearDown() override { ht_destroy(table); }

    // Each key doubles as the index into pool_a, and each must be new to the table, since 1 means
    // added. A failed ASSERT leaves only this helper, and the calling test goes on.
    void insert_keys(std::initializer_list<std::size_t> keys)
    {
        for (std::size_t key : keys)
            ASSERT_EQ(ht_insert_if_new(table, &pool_a[key], nullptr), 1) << key;
    }

    HashTable *table = nullptr;
};

// ---------------------------------------------------------------------------
// Sizing

struct SizingCase {
    // Read as a number of entries or of buckets, depending on the flag that follows.
    std::size_t size;
    bool size_is_buckets;
    std::size_t buckets;
};

TEST(HtComputeBucketCount, FiguresWithTheDefaultMaxLoad)
{
    // The size 16 shows why precision and truncation matter: single-precision 0.8 lies slightly
    // above 0.8, so the quotient is 19.9999997, which truncates to 19, already a prime. A quotient
    // rounded to 20 would lead to 23 instead. In the same way 12 gives 14 and then 17, and 1000
    // gives 1249.
    const SizingCase cases[] = {
        // Entry counts, divided by the single-precision 0.8 and truncated.
        {0, false, 11}, {1, false, 11}, {7, false, 11}, {9, false, 11},
        {10, false, 13}, {12, false, 17}, {16, false, 19}, {20, false, 29},
        {100, false, 127}, {1000, false, 1249},
        // Bucket counts.
        {0, true, 11}, {9, true, 11}, {10, true, 11}, {11, true, 11},
        {12, true, 13}, {16, true, 17}, {100, true, 101}, {1000, true, 1009},
        // Odd squares and products of two close primes are composite.
        {25, true, 29}, {49, true, 53}, {120, true, 127}, {121, true, 127},
        {169, true, 173}, {289, true, 293}, {961, true, 967}, {1369, true, 1373},
        {323, true, 331}, {1021, true, 1021}, {1022, true, 1031},
    };
    for (const SizingCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << (c.size_is_buckets ? " buckets" : " entries"));
        EXPECT_EQ(ht_compute_bucket_count(c.size, c.size_is_buckets, DEFAULT_LOAD_POLICY.max_load),
                  c.buckets);
    }
}

TEST(HtComputeBucketCount, RangeLimitsFollowTheTypes)
{
    // The limit is PTRDIFF_MAX divided by the size of a pointer: 2^29 - 1 with 32-bit sizes and
    // 2^60 - 1 with 64-bit ones. A result of 0 stands for failure, which cannot be mistaken for a
    // count because the smallest count is 11.
    const std::size_t max_buckets = PTRDIFF_MAX / sizeof(void *);
    const float max_load = DEFAULT_LOAD_POLICY.max_load;
    // Quotients not below SIZE_MAX + 1 fail, whatever the width.
    EXPECT_EQ(ht_compute_bucket_count(SIZE_MAX, false, max_load), 0u);
    EXPECT_EQ(ht_compute_bucket_count(SIZE_MAX - SIZE_MAX / 5, false, max_load), 0u);
    // So does a prime search that cannot stay at or below the bucket limit.
    EXPECT_EQ(ht_compute_bucket_count(SIZE_MAX, true, max_load), 0u);
    // The limit itself is composite at both widths, 2^29 - 1 being 233 * 1103 * 2089, so a search
    // that starts there has to step past it and fails.
    EXPECT_EQ(ht_compute_bucket_count(max_buckets, true, max_load), 0u);
    EXPECT_EQ(ht_compute_bucket_count(max_buckets + 1, true, max_load), 0u);
    if (sizeof(std::size_t) == 4) {
        EXPECT_EQ(max_buckets, 536870911u);
        // 536870909 is the largest prime below 2^29.
        EXPECT_EQ(ht_compute_bucket_count(536870909u, true, max_load), 536870909u);
        EXPECT_EQ(ht_compute_bucket_count(536870910u, true, max_load), 0u);
        // Divided by the single-precision 0.8, 429496734 truncates to
        // 536870909 and 429496735 to 536870910, whose next prime is too large.
        EXPECT_EQ(ht_compute_bucket_count(429496734u, false, max_load), 536870909u);
        EXPECT_EQ(ht_compute_bucket_count(429496735u, false, max_load), 0u);
        // Quotients just below 2^32 fail on the bucket limit as well.
        EXPECT_EQ(ht_compute_bucket_count(3435973836u, false, max_load), 0u);
    } else {
        EXPECT_EQ(max_buckets, static_cast<std::size_t>((std::uint64_t{1} << 60) - 1));
        // 2^61 - 1 is prime but beyond the limit; 2^60 - 1 is divisible by 3.
        EXPECT_EQ(ht_compute_bucket_count(static_cast<std::size_t>((std::uint64_t{1} << 61) - 1), true, max_load), 0u);
        // The quotient is about 1.15e19, which a 64-bit size could still hold, so it is the bucket
        // limit that refuses it.
        EXPECT_EQ(ht_compute_bucket_count(SIZE_MAX / 2, false, max_load), 0u);
    }
}

TEST(HtComputeBucketCount, QuotientsThatAreNoSizeFail)
{
    // Only a policy edited after validation can bring these here.
    EXPECT_EQ(ht_compute_bucket_count(10, false, -0.5f), 0u);
    // A NaN compares false with everything, so the range test has to ask whether the quotient is
    // in range, not whether it is out of range.
    EXPECT_EQ(ht_compute_bucket_count(10, false, std::nanf("")), 0u);
    EXPECT_EQ(ht_compute_bucket_count(10, false, 0.0f), 0u);
    // 10 / 0 above is infinite, but 0 / 0 is NaN. Even a size of zero therefore fails here and is
    // not raised to the minimum of 11.
    EXPECT_EQ(ht_compute_bucket_count(0, false, 0.0f), 0u);
}

// ---------------------------------------------------------------------------
// Policies

struct PolicyCase {
    const char *name;
    LoadPolicy policy;
    bool valid;
};

// The figures stand in the order min_load, shrink_ratio, max_load, grow_ratio, size_is_buckets. A
// margin of 0.1 applies throughout: max_load lies strictly between 0.1 and 0.9, grow_ratio is
// above 1.1, and both max_load and shrink_ratio exceed min_load by more than 0.1. min_load may be
// 0 and shrink_ratio may be 1, but neither may go beyond.
TEST(HtCheckPolicy, ValidatesEveryBound)
{
    const float nan = std::nanf("");
    const PolicyCase cases[] = {
        {"defaults", {0.0f, 1.0f, 0.8f, 1.414f, false}, true},
        {"defaults by buckets", {0.0f, 1.0f, 0.8f, 1.414f, true}, true},
        {"max_load 0.95", {0.0f, 1.0f, 0.95f, 1.414f, false}, false},
        {"max_load at 0.9", {0.0f, 1.0f, 0.9f, 1.414f, false}, false},
        {"max_load below 0.9", {0.0f, 1.0f, 0.89999f, 1.414f, false}, true},
        {"max_load at epsilon", {0.0f, 1.0f, 0.1f, 1.414f, false}, false},
        {"max_load above epsilon", {0.0f, 1.0f, 0.10001f, 1.414f, false}, true},
        {"grow_ratio 1.05", {0.0f, 1.0f, 0.8f, 1.05f, false}, false},
        {"grow_ratio at 1.1", {0.0f, 1.0f, 0.8f, 1.1f, false}, false},
        {"grow_ratio above 1.1", {0.0f, 1.0f, 0.8f, 1.10001f, false}, true},
        {"negative min_load", {-0.01f, 1.0f, 0.8f, 1.414f, false}, false},
        {"min_load 0.75 with max_load 0.8", {0.75f, 1.0f, 0.8f, 1.414f, false}, false},
        // 0.7f + 0.1f rounds to 0.8f in single precision; the sum is kept
        // wider, so this policy holds.
        {"min_load 0.7 with max_load 0.8", {0.7f, 1.0f, 0.8f, 1.414f, false}, true},
        {"min_load 0.5 with shrink_ratio 0.6", {0.5f, 0.6f, 0.8f, 1.414f, false}, true},
        {"min_load 0.5 with shrink_ratio 0.55", {0.5f, 0.55f, 0.8f, 1.414f, false}, false},
        {"shrink_ratio above 1", {0.0f, 1.01f, 0.8f, 1.414f, false}, false},
        {"shrink_ratio at epsilon", {0.0f, 0.1f, 0.8f, 1.414f, false}, false},
        {"a shrinking policy", {0.3f, 0.5f, 0.8f, 2.0f, true}, true},
        {"NaN min_load", {nan, 1.0f, 0.8f, 1.414f, false}, false},
        {"NaN shrink_ratio", {0.0f, nan, 0.8f, 1.414f, false}, false},
        {"NaN max_load", {0.0f, 1.0f, nan, 1.414f, false}, false},
        {"NaN grow_ratio", {0.0f, 1.0f, 0.8f, nan, false}, false},
    };
    for (const PolicyCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A zeroed record is enough, as the check is exercised here with nothing set but the
        // policy pointer.
        HashTable table{};
        table.policy = &c.policy;
        EXPECT_EQ(ht_check_policy(&table), c.valid);
        // A failed check has a side effect: the table is switched to the default policy, and the
        // caller's policy is no longer consulted. The later tests that edit a policy in use depend
        // on this.
        EXPECT_EQ(table.policy, c.valid ? &c.policy : &DEFAULT_LOAD_POLICY);
    }
}

TEST(HtResetPolicy, WritesTheDefaults)
{
    LoadPolicy policy;
    // Filling the record with a non-zero pattern first exposes a field that the reset forgets to
    // write; min_load, for one, might otherwise be 0 by chance.
    std::memset(&policy, 0xA5, sizeof policy);
    ht_reset_policy(&policy);
    EXPECT_EQ(policy.min_load, 0.0f);
    EXPECT_EQ(policy.shrink_ratio, 1.0f);
    EXPECT_EQ(policy.max_load, 0.8f);
    EXPECT_EQ(policy.grow_ratio, 1.414f);
    EXPECT_FALSE(policy.size_is_buckets);
    // The comparison ends with the flag's own byte, because padding after it has no defined
    // content and could differ between two equal policies.
    EXPECT_EQ(std::memcmp(&policy, &DEFAULT_LOAD_POLICY, offsetof(LoadPolicy, size_is_buckets) + 1), 0);
}

// ---------------------------------------------------------------------------
// Creation and destruction

TEST(HtCreate, SizesAndDefaults)
{
    HashTable *table = ht_create(7, nullptr, key_hash, key_equal, count_free);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(ht_get_bucket_count(table), 11u);
    EXPECT_EQ(ht_get_used_buckets(table), 0u);
    EXPECT_EQ(ht_get_entry_count(table), 0u);
    EXPECT_EQ(table->policy, &DEFAULT_LOAD_POLICY);
    // buckets_end points one past the last bucket, as the bound for loops over the array.
    EXPECT_EQ(table->buckets_end, table->buckets + 11);
    EXPECT_EQ(table->spare_nodes, nullptr);
    EXPECT_TRUE(ht_is_consistent(table));
    ht_destroy(table);

    table = ht_create(16, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->bucket_count, 19u);
    // Null hash and equality functions are replaced by the defaults, whereas a null free function
    // stays null and means that entries are not freed.
    EXPECT_EQ(table->hash_fn, ht_default_hash);
    EXPECT_EQ(table->equal_fn, ht_default_equal);
    EXPECT_EQ(table->free_fn, nullptr);
    ht_destroy(table);

    LoadPolicy by_buckets;
    ht_reset_policy(&by_buckets);
    by_buckets.size_is_buckets = true;
    table = ht_create(100, &by_buckets, nullptr, nullptr, nullptr);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->bucket_count, 101u);
    // The table keeps the caller's pointer, not a copy. Later edits to the policy therefore reach
    // the table, and the policy has to live as long as the table may read it.
    EXPECT_EQ(table->policy, &by_buckets);
    ht_destroy(table);
    table = ht_create(0, &by_buckets, nullptr, nullptr, nullptr);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->bucket_count, 11u);
    ht_destroy(table);
}

TEST(HtCreate, RefusesBadPoliciesAndSizesWithoutLeaking)
{
    const LoadPolicy bad_policies[] = {
        {0.0f, 1.0f, 0.95f, 1.414f, false},
        {0.0f, 1.0f, 0.8f, 1.05f, false},
        {0.75f, 1.0f, 0.8f, 1.414f, false},
    };
    LoadPolicy by_buckets;
    ht_reset_policy(&by_buckets);
    by_buckets.size_is_buckets = true;

    // Counting starts from zero here, so the final check sees whatever a refused creation failed
    // to give back, at whichever point it was refused.
    fail_alloc::reset_counters();
    for (const LoadPolicy &policy : bad_policies)
        EXPECT_EQ(ht_create(1, &policy, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(ht_create(SIZE_MAX, nullptr, nullptr, nullptr, nullptr), nullptr);
    // One bucket more than the limit, asked for directly through the by-buckets policy so that no
    // division takes part.
    EXPECT_EQ(ht_create(PTRDIFF_MAX / sizeof(void *) + 1, &by_buckets, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(fail_alloc::live_blocks(), 0);
}

TEST(HtCreate, AllocationFailuresReturnNull)
{
    // Fails the first allocation, then the second, and so on, until a creation finishes without
    // meeting the failure. Each place where creation can run out of memory is thus visited once,
    // and the loop ends by itself.
    for (unsigned long n = 1;; ++n) {
        SCOPED_TRACE(n);
        fail_alloc::reset_counters();
        HashTable *table;
        bool delivered;
        {
            fail_alloc::Scope scope(fail_alloc::Scope::Mode::Nth, n);
            // Cleared so that an ENOMEM left by the previous round cannot satisfy the check below.
            errno = 0;
            table = ht_create(100, nullptr, nullptr, nullptr, nullptr);
            // Read while the scope is still open. The scope closes before the assertions run, so
            // the injected failure is confined to ht_create.
            delivered = fail_alloc::failure_delivered();
        }
        if (!delivered) {
            ASSERT_NE(table, nullptr);
            ht_destroy(table);
            EXPECT_EQ(fail_alloc::live_blocks(), 0);
            EXPECT_EQ(n, 3u);  // the record and the array
            break;
        }
        EXPECT_EQ(table, nullptr);
        EXPECT_EQ(errno, ENOMEM);
        EXPECT_EQ(fail_alloc::live_blocks(), 0);
    }
}

TEST_F(KeyedTable, DestroyFreesEachEntryOnceInIterationOrder)
{
    insert_keys({0, 11, 22, 3, 14, 5});
    ASSERT_NE(ht_remove(table, &pool_a[5]), nullptr);  // leaves a spare node behind
    // Taken while the table still exists: bucket 0 gives 0, 22, 11 and bucket 3 gives 3, 14.
    const std::vector<std::size_t> order = keys_in_order(table);
    ht_destroy(table);
    // Keeps TearDown from destroying the same table again.
    table = nullptr;
    // Six entries went in and one was removed. Removal hands the entry back to the caller without
    // calling the free function, so five calls remain for the destruction.
    EXPECT_EQ(free_calls, 5);
    EXPECT_EQ(freed_keys, order);
}

TEST(HtDestroy, ReleasesEveryBlockAndLeavesEntriesWithoutFreeFunction)
{
    fail_alloc::reset_counters();
    HashTable *table = ht_create(7, nullptr, key_hash, key_equal, nullptr);
    ASSERT_NE(table, nullptr);
    // Overflow chains and spare nodes.
    for (std::size_t key = 0; key < 40; ++key)
        ASSERT_EQ(ht_insert_if_new(table, &pool_a[key * 37], nullptr), 1);
    // Takes out 14 of the 40 entries, so that chained entries, single ones and spare nodes are all
    // present when the table is destroyed.
    for (std::size_t key = 0; key < 40; key += 3)
        ASSERT_NE(ht_remove(table, &pool_a[key * 37]), nullptr);
    ASSERT_NE(table->spare_nodes, nullptr);
    ht_destroy(table);
    EXPECT_EQ(fail_alloc::live_blocks(), 0);
    // A null table is accepted and ignored.
    ht_destroy(nullptr);
}

// ---------------------------------------------------------------------------
// Hash functions

TEST(HtDefaultHash, RotatesTheAddressRightByThree)
{
    // These pointers are made from plain numbers and must never be followed. They can be used
    // because the default functions look at the address and not at what it points to.
    const void *nine = reinterpret_cast<const void *>(std::uintptr_t{9});
    const void *sixteen = reinterpret_cast<const void *>(std::uintptr_t{16});
    // 16 moved right by three places is 2, and reducing it by 11 and by 2 gives 2 and 0.
    EXPECT_EQ(ht_default_hash(sixteen, 11), 2u);
    EXPECT_EQ(ht_default_hash(sixteen, 2), 0u);
    // The low bits 001 come round to the top of the word.
    if (sizeof(void *) == 4) {
        EXPECT_EQ(ht_default_hash(nine, 11), 7u);           // (2^29 + 1) mod 11
        EXPECT_EQ(ht_default_hash(nine, SIZE_MAX), 536870913u);
    } else {
        EXPECT_EQ(ht_default_hash(nine, 11), 3u);           // (2^61 + 1) mod 11
        // 9 is binary 1001: the upper 1 moves down to become 1, and the low 1 wraps round to bit
        // 61. Reducing by SIZE_MAX leaves this value unchanged, so the rotated word itself can be
        // checked.
        EXPECT_EQ(ht_default_hash(nine, SIZE_MAX), static_cast<std::size_t>((std::uint64_t{1} << 61) + 1));
    }
    EXPECT_TRUE(ht_default_equal(nine, nine));
    EXPECT_FALSE(ht_default_equal(nine, sixteen));
}

TEST(HtStringHash, Figures)
{
    // The hash starts at 0 and for each byte multiplies by 31, adds the byte and reduces. For
    // "abc" with 1000 buckets: 97, then 97 * 31 + 98 = 3105 -> 105, then 105 * 31 + 99 = 3354 ->
    // 354.
    EXPECT_EQ(ht_string_hash("abc", 1000), 354u);
    EXPECT_EQ(ht_string_hash("", 1000), 0u);
    EXPECT_EQ(ht_string_hash("\xff", 1000), 255u);       // bytes are unsigned
    EXPECT_EQ(ht_string_hash("\xff\x01", 1000), 906u);   // (255 * 31 + 1) mod 1000
    EXPECT_EQ(ht_string_hash("abc", 11), 5u);
    // With SIZE_MAX buckets the product wraps in the size type before it is
    // reduced; without the wrap the 64-bit figure would be 6175760664974916690.
    const char *const ones = "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff";
    if (sizeof(std::size_t) == 4) {
        EXPECT_EQ(ht_string_hash(ones, SIZE_MAX), 2913197824u);
    } else {
        EXPECT_EQ(ht_string_hash(ones, SIZE_MAX), static_cast<std::size_t>(6175760664974581504u));
    }
}

// ---------------------------------------------------------------------------
// Lookup and insertion

TEST_F(KeyedTable, SamePointerTwiceIsRecognisedByIdentity)
{
    insert_keys({4});
    equal_calls = 0;
    void *matched = nullptr;
    // 0 means an equal entry is already stored, 1 means the entry was added and -1 means failure.
    // The stored entry comes back through the last argument, which may be null.
    EXPECT_EQ(ht_insert_if_new(table, &pool_a[4], &matched), 0);
    EXPECT_EQ(matched, &pool_a[4]);
    EXPECT_EQ(ht_insert(table, &pool_a[4]), &pool_a[4]);
    EXPECT_EQ(ht_find(table, &pool_a[4]), &pool_a[4]);
    // The pointers are compared before the equality function is asked, so a stored pointer is
    // recognised without a single call.
    EXPECT_EQ(equal_calls, 0);
    EXPECT_EQ(table->entry_count, 1u);
    EXPECT_EQ(table->used_buckets, 1u);
}

TEST_F(KeyedTable, EqualEntryIsReportedAndNotAdded)
{
    insert_keys({4, 15});  // one bucket
    void *matched = nullptr;
    EXPECT_EQ(ht_insert_if_new(table, &pool_b[4], &matched), 0);
    // The entry reported is the stored one, not the one passed in. A caller that allocated the new
    // entry still owns it and can tell so from the different pointer.
    EXPECT_EQ(matched, &pool_a[4]);
    EXPECT_EQ(ht_insert_if_new(table, &pool_b[15], nullptr), 0);
    EXPECT_EQ(ht_insert(table, &pool_b[15]), &pool_a[15]);
    EXPECT_EQ(ht_find(table, &pool_b[15]), &pool_a[15]);
    // 26 falls in bucket 4 as well, so its chain is searched to the end, while 5 below meets an
    // empty bucket.
    EXPECT_EQ(ht_find(table, &pool_b[26]), nullptr);
    EXPECT_EQ(ht_find(table, &pool_b[5]), nullptr);
    EXPECT_EQ(table->entry_count, 2u);
    EXPECT_EQ(table->used_buckets, 1u);
    EXPECT_EQ(ht_insert(table, &pool_b[26]), &pool_b[26]);
    // The length includes the head: 4, 15 and 26.
    EXPECT_EQ(ht_longest_chain(table), 3u);
}

TEST_F(KeyedTable, NewEntriesFollowTheHead)
{
    insert_keys({0, 11, 22, 33, 1});
    // 0 came first and stays in the bucket itself. Each later entry is linked directly behind it,
    // so the rest of the chain runs from newest to oldest and insertion need not walk to the end
    // to link.
    EXPECT_EQ(keys_in_order(table), (std::vector<std::size_t>{0, 33, 22, 11, 1}));
    EXPECT_EQ(table->used_buckets, 2u);
    EXPECT_EQ(table->entry_count, 5u);
}

TEST_F(KeyedTable, GrowsOnlyWhenMoreThanMaxLoadOfTheBucketsAreUsed)
{
    insert_keys({0, 1, 2, 3, 4, 5, 6, 7});
    // 8 used is not above 8.8: neither a new bucket nor an overflow grows.
    insert_keys({8});
    EXPECT_EQ(table->bucket_count, 11u);
    EXPECT_EQ(table->used_buckets, 9u);
    // With 9 used, even an entry bound for an occupied bucket grows first.
    insert_keys({19});
    // By entry count the growth candidate is 11 * 1.414 * 0.8 = 12.44 -> 12, and 12 / 0.8 = 14.99
    // -> 14, whose next prime is 17.
    EXPECT_EQ(table->bucket_count, 17u);
    insert_keys({30});
    EXPECT_TRUE(ht_is_consistent(table));
    EXPECT_EQ(table->entry_count, 11u);
    // Looking up through pool_b forces a match by key in the new bucket, for entries moved by the
    // growth as well as those added after it.
    for (std::size_t key : {0, 1, 2, 3, 4, 5, 6, 7, 8, 19, 30})
        EXPECT_EQ(ht_find(table, &pool_b[key]), &pool_a[key]) << key;
}

TEST_F(KeyedTable, GrowthSequenceOfTheDefaultPolicy)
{
    std::vector<std::size_t> counts{table->bucket_count};
    // Successive keys fall into empty buckets, so the number of used buckets equals the number of
    // entries and growth comes as early as it can.
    for (std::size_t key = 0; counts.back() < 877; ++key) {
        // Noted before the insertion because the growth test looks at the table as it stands
        // before the new entry is added.
        const std::size_t used_before = table->used_buckets;
        const std::size_t count_before = table->bucket_count;
        ASSERT_EQ(ht_insert_if_new(table, &pool_a[key], nullptr), 1);
        if (table->bucket_count != count_before) {
            counts.push_back(table->bucket_count);
            // The first used count above 0.8 of the buckets.
            EXPECT_EQ(used_before, count_before * 4 / 5 + 1) << count_before;
        }
    }
    // Both truncations shape the sequence. From 17: 17 * 1.414 * 0.8 = 19.23 -> 19, then 19 / 0.8
    // = 23.75 -> 23, already a prime. Multiplying by 1.414 alone would give 24 and so 29.
    EXPECT_EQ(counts, (std::vector<std::size_t>{11, 17, 23, 37, 53, 73, 103, 149, 211, 307, 433,
                                                613, 877}));
    EXPECT_TRUE(ht_is_consistent(table));
}

TEST_F(KeyedTable, CallerPolicyEditedIntoInvalidIsDroppedAtTheNextGrowthTest)
{
    // The fixture's table has to go before the pointer is reused, and TearDown then destroys the
    // replacement.
    ht_destroy(table);
    LoadPolicy policy;
    ht_reset_policy(&policy);
    table = ht_create(7, &policy, key_hash, key_equal, nullptr);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->policy, &policy);
    policy.max_load = 0.95f;
    // 10 used is not above 10.45, so the edit goes unnoticed.
    insert_keys({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    EXPECT_EQ(table->policy, &policy);
    EXPECT_EQ(table->bucket_count, 11u);
    // Now 11 used is above 10.45, which brings on the validity check. It rejects 0.95 and installs
    // the default policy, and as 11 is also above 8.8 the table grows by the default ratio to 17.
    insert_keys({11});
    EXPECT_EQ(table->policy, &DEFAULT_LOAD_POLICY);
    EXPECT_EQ(table->bucket_count, 17u);
    policy.max_load = 0.8f;  // too late: the default stays
    EXPECT_EQ(table->policy, &DEFAULT_LOAD_POLICY);
}

// An edit that no growth test fires goes unnoticed for good: with max_load
// 1.0 no count of used buckets is above it, so the table never grows and
// never looks at the policy again.
TEST_F(KeyedTable, CallerPolicyEditedBeyondEveryTestIsKeptAsItStands)
{
    ht_destroy(table);
    LoadPolicy policy;
    ht_reset_policy(&policy);
    table = ht_create(7, &policy, key_hash, key_equal, nullptr);
    ASSERT_NE(table, nullptr);
    policy.max_load = 1.0f;
    for (std::size_t key = 0; key < 40; ++key)
        ASSERT_EQ(ht_insert_if_new(table, &pool_a[key], nullptr), 1) << key;
    EXPECT_EQ(table->policy, &policy);
    EXPECT_EQ(table->bucket_count, 11u);
    EXPECT_EQ(table->used_buckets, 11u);
    EXPECT_EQ(table->entry_count, 40u);
    EXPECT_TRUE(ht_is_consistent(table));
}

TEST_F(KeyedTable, InsertionWhoseGrowthCandidateIsOutOfRangeFails)
{
    ht_destroy(table);
    // An infinite grow_ratio passes the check, as it is above 1.1, but each candidate computed
    // from it is infinite and gives no bucket count.
    LoadPolicy policy = {0.0f, 1.0f, 0.8f, INFINITY, false};
    table = ht_create(7, &policy, key_hash, key_equal, nullptr);
    ASSERT_NE(table, nullptr);
    insert_keys({0, 1, 2, 3, 4, 5, 6, 7, 8});
    // Nine used is above 8.8, so growth is attempted and fails. ht_insert reports the same failure
    // as null, even for key 20, which like key 9 belongs in bucket 9.
    EXPECT_EQ(ht_insert_if_new(table, &pool_a[9], nullptr), -1);
    EXPECT_EQ(ht_insert(table, &pool_a[20]), nullptr);
    // A failed growth stops the insertion before the entry is linked in. The search for an equal
    // entry comes before the growth test, which is why key 3 can still be reported below.
    EXPECT_EQ(table->bucket_count, 11u);
    EXPECT_EQ(table->entry_count, 9u);
    // Finding and removing still work, and an equal entry is still reported.
    EXPECT_EQ(ht_insert(table, &pool_b[3]), &pool_a[3]);
    EXPECT_EQ(ht_remove(table, &pool_b[3]), &pool_a[3]);
    EXPECT_TRUE(ht_is_consistent(table));
}

// ---------------------------------------------------------------------------
// Removal and shrinking

TEST_F(KeyedTable, RemovingTheHeadPromotesTheNewestOverflowEntry)
{
    insert_keys({0, 11, 22, 5});
    EXPECT_EQ(ht_remove(table, &pool_b[0]), &pool_a[0]);
    // The head lives in the bucket array, so removing it moves the entry of the first overflow
    // node, 22, into the bucket and releases that node.
    EXPECT_EQ(keys_in_order(table), (std::vector<std::size_t>{22, 11, 5}));
    EXPECT_EQ(table->used_buckets, 2u);
    EXPECT_EQ(table->entry_count, 3u);
    EXPECT_EQ(spare_count(table), 1u);
    // Spare nodes hold no entry, so the spare list keeps no pointer to something the caller may
    // have freed.
    EXPECT_EQ(table->spare_nodes->entry, nullptr);

    // Removing from the middle of a chain and the last entry of a bucket.
    insert_keys({33});
    EXPECT_EQ(keys_in_order(table), (std::vector<std::size_t>{22, 33, 11, 5}));
    // ht_erase behaves as ht_remove does. The node it releases is the one that the insertion of 33
    // had just taken from the spare list.
    EXPECT_EQ(ht_erase(table, &pool_a[33]), &pool_a[33]);
    // 5 is alone in its bucket and sits in the array, so the bucket becomes empty and the number
    // of spare nodes does not change.
    EXPECT_EQ(ht_remove(table, &pool_a[5]), &pool_a[5]);
    EXPECT_EQ(keys_in_order(table), (std::vector<std::size_t>{22, 11}));
    EXPECT_EQ(table->used_buckets, 1u);
    EXPECT_EQ(spare_count(table), 1u);
    EXPECT_TRUE(ht_is_consistent(table));
}

TEST_F(KeyedTable, OverflowNodesAreReusedWithoutAllocating)
{
    insert_keys({0, 11, 22});
    ASSERT_NE(ht_remove(table, &pool_a[11]), nullptr);
    ASSERT_NE(ht_remove(table, &pool_a[22]), nullptr);
    ASSERT_EQ(spare_count(table), 2u);
    // The removals above left two spare nodes, and each round takes two and gives two back. An
    // allocation count above 0 would mean that the list was bypassed.
    fail_alloc::reset_counters();
    for (int round = 0; round < 10; ++round) {
        insert_keys({33, 44});
        ASSERT_NE(ht_remove(table, &pool_a[33]), nullptr);
        ASSERT_NE(ht_remove(table, &pool_a[44]), nullptr);
    }
    EXPECT_EQ(fail_alloc::calls(), 0u);
}

TEST_F(KeyedTable, RemovingWhatIsNotStoredChangesNothing)
{
    insert_keys({0, 11, 3});
    // 22 belongs to bucket 0 and is missed after walking 0 and 11, while the bucket for 4 is
    // empty.
    EXPECT_EQ(ht_remove(table, &pool_a[22]), nullptr);
    EXPECT_EQ(ht_remove(table, &pool_a[4]), nullptr);
    EXPECT_EQ(keys_in_order(table), (std::vector<std::size_t>{0, 11, 3}));
    EXPECT_EQ(table->entry_count, 3u);
    EXPECT_EQ(table->used_buckets, 2u);
    EXPECT_EQ(table->spare_nodes, nullptr);
}

TEST_F(KeyedTable, DefaultPolicyNeverShrinks)
{
    // The default min_load is 0 and a count of used buckets cannot be below that, so even emptying
    // the table keeps the array at its largest size.
    for (std::size_t key = 0; key < 500; ++key)
        ASSERT_EQ(ht_insert_if_new(table, &pool_a[key], nullptr), 1);
    const std::size_t grown = table->bucket_count;
    for (std::size_t key = 0; key < 500; ++key)
        ASSERT_EQ(ht_remove(table, &pool_a[key]), &pool_a[key]);
    EXPECT_EQ(table->bucket_count, grown);
    EXPECT_EQ(table->entry_count, 0u);
    EXPECT_EQ(table->used_buckets, 0u);
    EXPECT_EQ(ht_first(table), nullptr);
}

TEST(HtRemove, ShrinksWhenFewerThanMinLoadOfTheBucketsAreUsed)
{
    // Shrinking needs a min_load above 0. With 101 buckets the threshold is 101 * 0.3 = 30.3 used
    // buckets.
    LoadPolicy policy = {0.3f, 0.5f, 0.8f, 1.414f, true};
    HashTable *table = ht_create(100, &policy, key_hash, key_equal, nullptr);
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->bucket_count, 101u);
    for (std::size_t key = 0; key < 40; ++key)
        ASSERT_EQ(ht_insert_if_new(table, &pool_a[key], nullptr), 1);
    ASSERT_EQ(ht_insert_if_new(table, &pool_a[101], nullptr), 1);  // overflow of bucket 0
    // Emptying buckets down to 31 used keeps the size: 31 is not below 30.3.
    for (std::size_t key = 39; key > 30; --key)
        ASSERT_EQ(ht_remove(table, &pool_a[key]), &pool_a[key]);
    EXPECT_EQ(table->used_buckets, 31u);
    EXPECT_EQ(table->bucket_count, 101u);
    // Removing an overflow entry empties no bucket and tests nothing.
    ASSERT_EQ(ht_remove(table, &pool_a[101]), &pool_a[101]);
    EXPECT_EQ(table->bucket_count, 101u);
    // 30 used: 101 * 0.5 = 50.5, so 50 buckets asked for and 53 made.
    ASSERT_EQ(ht_remove(table, &pool_a[30]), &pool_a[30]);
    EXPECT_EQ(table->bucket_count, 53u);
    EXPECT_EQ(table->entry_count, 30u);
    EXPECT_TRUE(ht_is_consistent(table));
    for (std::size_t key = 0; key < 30; ++key)
        EXPECT_EQ(ht_find(table, &pool_b[key]), &pool_a[key]);
    ht_destroy(table);

    // By entry count, the candidate is multiplied by max_load as well and
    // divided by it again: 101 * 0.5 * 0.8 = 40.4 -> 40 -> 49.99 -> 49 -> 53.
    policy.size_is_buckets = false;
    // 80 entries / 0.8 gives 99 after truncation, so the table again starts with 101 buckets and
    // the same threshold applies.
    table = ht_create(80, &policy, key_hash, key_equal, nullptr);
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->bucket_count, 101u);
    for (std::size_t key = 0; key < 31; ++key)
        ASSERT_EQ(ht_insert_if_new(table, &pool_a[key], nullptr), 1);
    // 31 used drops to 30, which is below 30.3, so this single removal shrinks the table.
    ASSERT_EQ(ht_remove(table, &pool_a[0]), &pool_a[0]);
    EXPECT_EQ(table->bucket_count, 53u);
    ht_destroy(table);
}

TEST(HtRemove, PolicyEditedIntoInvalidIsDroppedAtTheNextShrinkTest)
{
    LoadPolicy policy = {0.3f, 0.5f, 0.8f, 1.414f, true};
    HashTable *table = ht_create(100, &policy, key_hash, key_equal, nullptr);
    ASSERT_NE(table, nullptr);
    for (std::size_t key = 0; key < 31; ++key)
        ASSERT_EQ(ht_insert_if_new(table, &pool_a[key], nullptr), 1);
    policy.shrink_ratio = 1.5f;
    ASSERT_EQ(ht_remove(table, &pool_a[0]), &pool_a[0]);
    // 30 used is below 30.3, so the policy is checked, and a shrink_ratio above 1 is refused. The
    // default then in force has a min_load of 0, so the same removal shrinks nothing.
    EXPECT_EQ(table->policy, &DEFAULT_LOAD_POLICY);
    EXPECT_EQ(table->bucket_count, 101u);
    ht_destroy(table);
}

// ---------------------------------------------------------------------------
// Resizing

TEST_F(KeyedTable, ResizeRehashesEveryEntry)
{
    for (std::size_t key = 0; key < 9; ++key)
        ASSERT_EQ(ht_insert_if_new(table, &pool_a[key * 7], nullptr), 1);
    ASSERT_TRUE(ht_resize(table, 100));
    EXPECT_EQ(table->bucket_count, 127u);
    EXPECT_EQ(table->buckets_end, table->buckets + 127);
    EXPECT_TRUE(ht_is_consistent(table));
    // An explicit resize does not weigh the load: nine entries end up in nine of 11 buckets,
    // although that is above max_load. A size of 0 asks for the minimum of 11.
    ASSERT_TRUE(ht_resize(table, 0));
    EXPECT_EQ(table->bucket_count, 11u);
    EXPECT_TRUE(ht_is_consistent(table));
    EXPECT_EQ(table->entry_count, 9u);
    for (std::size_t key = 0; key < 9; ++key)
        EXPECT_EQ(ht_find(table, &pool_b[key * 7]), &pool_a[key * 7]);
}

TEST_F(KeyedTable, ResizeToTheSameCountMovesNothing)
{
    insert_keys({0, 11, 3});
    const ChainNode *buckets = table->buckets;
    const std::vector<std::size_t> order = keys_in_order(table);
    fail_alloc::reset_counters();
    EXPECT_TRUE(ht_resize(table, 8));  // 8 / 0.8 = 9.99 -> 11
    EXPECT_EQ(fail_alloc::calls(), 0u);
    // The same array address shows that the buckets were not replaced by a new array of equal
    // size.
    EXPECT_EQ(table->buckets, buckets);
    EXPECT_EQ(keys_in_order(table), order);
}

TEST_F(KeyedTable, ResizeThatCannotBeDoneChangesNothing)
{
    insert_keys({0, 11, 3});
    const ChainNode *buckets = table->buckets;
    // This one fails while the bucket count is computed, whereas the next gets a valid count and
    // fails on its first allocation.
    EXPECT_FALSE(ht_resize(table, SIZE_MAX));
    {
        fail_alloc::Scope scope(fail_alloc::Scope::Mode::Nth, 1);
        EXPECT_FALSE(ht_resize(table, 1000));
        // Confirms that the refusal came from the failed allocation and not from the size.
        EXPECT_TRUE(fail_alloc::failure_delivered());
    }
    EXPECT_EQ(table->buckets, buckets);
    EXPECT_EQ(table->bucket_count, 11u);
    EXPECT_EQ(keys_in_order(table), (std::vector<std::size_t>{0, 11, 3}));
}

// ---------------------------------------------------------------------------
// Traversal and statistics

TEST_F(KeyedTable, IterationVisitsBucketsInOrderThenChains)
{
    EXPECT_EQ(ht_first(table), nullptr);
    EXPECT_EQ(ht_longest_chain(table), 0u);
    insert_keys({9, 3, 14, 25, 1, 7});
    // Bucket 3 contributes 3, 25, 14, its head and then the newest first.
    EXPECT_EQ(keys_in_order(table), (std::vector<std::size_t>{1, 3, 25, 14, 7, 9}));
    EXPECT_EQ(ht_next(table, &pool_a[9]), nullptr);
    EXPECT_EQ(ht_longest_chain(table), 3u);

    // Pointers that are not stored, compared by identity only: the walk goes
    // on after the bucket they hash to.
    equal_calls = 0;
    // pool_b[3] equals a stored entry but is a different object, so the rest of bucket 3 is not
    // visited and the walk resumes at bucket 7.
    EXPECT_EQ(ht_next(table, &pool_b[3]), &pool_a[7]);
    EXPECT_EQ(ht_next(table, &pool_a[4]), &pool_a[7]);
    EXPECT_EQ(ht_next(table, &pool_a[0]), &pool_a[1]);
    EXPECT_EQ(ht_next(table, &pool_a[10]), nullptr);
    EXPECT_EQ(equal_calls, 0);
}

// Notes the key before deciding, so the entry that ends the walk is recorded too. Returning false
// stops ht_for_each.
bool stop_at_key_14(void *entry, void *context)
{
    static_cast<std::vector<std::size_t> *>(context)->push_back(key_of(entry));
    return key_of(entry) != 14;
}

bool stop_at_once(void *, void *context)
{
    ++*static_cast<int *>(context);
    return false;
}

bool never_stop(void *, void *context)
{
    ++*static_cast<int *>(context);
    return true;
}

// Both functions follow the order of ht_first and ht_next. The copy is bounded by the room given,
// and the walk by the callback's answer.
TEST_F(KeyedTable, CopyAndForEachFollowTheIterationOrder)
{
    void *buffer[8] = {};
    int visits = 0;
    EXPECT_EQ(ht_copy_entries(table, buffer, 8), 0u);
    EXPECT_EQ(ht_for_each(table, never_stop, &visits), 0u);
    EXPECT_EQ(visits, 0);

    insert_keys({9, 3, 14, 25, 1, 7});
    EXPECT_EQ(ht_copy_entries(table, buffer, 0), 0u);
    EXPECT_EQ(buffer[0], nullptr);
    EXPECT_EQ(ht_copy_entries(table, buffer, 3), 3u);
    EXPECT_EQ(buffer[2], &pool_a[25]);
    // The buffer starts out all null, so this shows that nothing was written beyond the three
    // places allowed.
    EXPECT_EQ(buffer[3], nullptr);
    EXPECT_EQ(ht_copy_entries(table, buffer, 8), 6u);
    const void *expected[] = {&pool_a[1], &pool_a[3], &pool_a[25], &pool_a[14], &pool_a[7], &pool_a[9]};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(buffer[i], expected[i]) << i;

    // The entry on which the callback returns false is visited but not counted, hence 0 with one
    // visit, and further down 3 with four keys seen.
    EXPECT_EQ(ht_for_each(table, stop_at_once, &visits), 0u);
    EXPECT_EQ(visits, 1);
    std::vector<std::size_t> seen;
    EXPECT_EQ(ht_for_each(table, stop_at_key_14, &seen), 3u);
    EXPECT_EQ(seen, (std::vector<std::size_t>{1, 3, 25, 14}));
    visits = 0;
    EXPECT_EQ(ht_for_each(table, never_stop, &visits), 6u);
    EXPECT_EQ(visits, 6);
}

TEST_F(KeyedTable, ClearFreesEveryEntryAndKeepsTheNodes)
{
    insert_keys({0, 11, 22, 3, 14, 5});
    ht_clear(table);
    EXPECT_EQ(free_calls, 6);
    std::vector<std::size_t> freed = freed_keys;
    // Sorted because only the set of freed entries matters here, not the order in which clearing
    // reaches them.
    std::sort(freed.begin(), freed.end());
    EXPECT_EQ(freed, (std::vector<std::size_t>{0, 3, 5, 11, 14, 22}));
    EXPECT_EQ(table->entry_count, 0u);
    EXPECT_EQ(table->used_buckets, 0u);
    EXPECT_EQ(table->bucket_count, 11u);
    EXPECT_EQ(table->policy, &DEFAULT_LOAD_POLICY);
    EXPECT_EQ(ht_first(table), nullptr);
    EXPECT_TRUE(ht_is_consistent(table));
    for (const ChainNode *bucket = table->buckets; bucket < table->buckets_end; ++bucket)
        EXPECT_TRUE(bucket->entry == nullptr && bucket->next == nullptr);
    // Two overflow nodes come from bucket 0 and one from bucket 3. The heads 0, 3 and 5 sit in the
    // array and yield none.
    EXPECT_EQ(spare_count(table), 3u);

    fail_alloc::reset_counters();
    // The four keys share bucket 1: one goes into the array and three need nodes, which uses up
    // exactly the three spare ones.
    insert_keys({1, 12, 23, 34});
    EXPECT_EQ(fail_alloc::calls(), 0u);
    EXPECT_EQ(spare_count(table), 0u);
    EXPECT_TRUE(ht_is_consistent(table));

    // Without a free function, clearing only forgets the entries.
    table->free_fn = nullptr;
    ht_clear(table);
    // The count still stands at 6 from the first clearing.
    EXPECT_EQ(free_calls, 6);
    EXPECT_EQ(table->entry_count, 0u);
}

// Returns what ht_print_stats writes, using a POSIX stream that grows a buffer in memory.
std::string stats_of(const HashTable *table)
{
    char *text = nullptr;
    std::size_t length = 0;
    FILE *stream = open_memstream(&text, &length);
    if (stream == nullptr)
        return "open_memstream failed";
    ht_print_stats(table, stream);
    // text and length are only sure to be up to date once the stream is flushed or closed, so the
    // string is built after this. The buffer then belongs to the caller and is freed below.
    fclose(stream);
    std::string result(text, length);
    free(text);
    return result;
}

TEST_F(KeyedTable, PrintStatsWritesFourLines)
{
    EXPECT_EQ(stats_of(table), "# entries:         0\n"
                               "# buckets:         11\n"
                               "# buckets used:    0 (0.00%)\n"
                               "max bucket length: 0\n");
    insert_keys({0, 11, 22, 3, 14, 5});
    // Three of the 11 buckets are in use, and 3 / 11 is 27.27%. The longest chain is 0, 22, 11.
    EXPECT_EQ(stats_of(table), "# entries:         6\n"
                               "# buckets:         11\n"
                               "# buckets used:    3 (27.27%)\n"
                               "max bucket length: 3\n");
}

TEST_F(KeyedTable, ConsistencyCheckNoticesWrongCounters)
{
    insert_keys({0, 11, 3});
    EXPECT_TRUE(ht_is_consistent(table));
    ++table->entry_count;
    EXPECT_FALSE(ht_is_consistent(table));
    // Each counter is put right before the next check, so each failure has one cause, and the
    // table is whole again when TearDown destroys it.
    --table->entry_count;
    --table->used_buckets;
    EXPECT_FALSE(ht_is_consistent(table));
    ++table->used_buckets;
}

// ---------------------------------------------------------------------------
// Broken invariants

std::size_t out_of_range_hash(const void *, std::size_t bucket_count)
{
    // One past the last bucket, the smallest index that is out of range.
    return bucket_count;
}

// In range until the table first grows.
std::size_t breaks_on_growth_hash(const void *entry, std::size_t bucket_count)
{
    // Nine entries can be stored normally at 11 buckets. A growth to 17 then gets index 18, and a
    // resize for 1000 entries, which makes 1249 buckets, gets 1250.
    return bucket_count == 11 ? key_of(entry) % 11 : bucket_count + 1;
}

// Set by noting_hash and read by equal_after_growth. Both run in the child process of a death
// test, so the change does not reach the parent or other tests.
bool grown;

// Declares equal only once the table has grown, as a hash or equality
// function with hidden state might.
std::size_t noting_hash(const void *entry, std::size_t bucket_count)
{
    if (bucket_count != 11)
        grown = true;
    return key_of(entry) % bucket_count;
}

bool equal_after_growth(const void *sought, const void *stored)
{
    return grown && key_of(sought) == key_of(stored);
}

// Places entries differently after the first rehash towards 17 buckets, so
// that moving them back needs more nodes than the table owns.
bool rehashed;

// At 17 buckets all entries go to bucket 0, so the second one already needs an overflow node. If
// that node cannot be had, the entries must go back to 11 buckets, but now one place further on:
// key 0, first in bucket 0, is sent to bucket 1, which key 1 had taken. This collision needs a
// node, and the table of nine entries in nine buckets has none.
std::size_t unstable_hash(const void *entry, std::size_t bucket_count)
{
    if (bucket_count == 17) {
        rehashed = true;
        return 0;
    }
    return rehashed ? (key_of(entry) + 1) % bucket_count : key_of(entry) % bucket_count;
}

// Builds a table on the verge of growing: the ninth insertion still sees 8 used buckets, not above
// 8.8, and the next new entry will see 9. A null equal_fn leaves comparison by address, which is
// enough for distinct pool entries.
HashTable *table_of_nine(HtHashFn hash_fn, HtEqualFn equal_fn)
{
    HashTable *table = ht_create(7, nullptr, hash_fn, equal_fn, nullptr);
    if (table == nullptr)
        abort();
    for (std::size_t key = 0; key < 9; ++key)
        if (ht_insert_if_new(table, &pool_a[key], nullptr) != 1)
            abort();
    return table;
}

using HashTableDeathTest = KeyedTable;

TEST_F(HashTableDeathTest, HashIndexOutOfRangeAborts)
{
    HashTable *bad = ht_create(7, nullptr, out_of_range_hash, nullptr, nullptr);
    ASSERT_NE(bad, nullptr);
    // The index is checked even though the table is empty. The pattern requires that the child
    // writes nothing to the error stream before it aborts.
    EXPECT_EXIT(ht_find(bad, &pool_a[1]), testing::KilledBySignal(SIGABRT), "^$");
    EXPECT_EXIT(ht_insert(bad, &pool_a[1]), testing::KilledBySignal(SIGABRT), "^$");
    EXPECT_EXIT(ht_remove(bad, &pool_a[1]), testing::KilledBySignal(SIGABRT), "^$");
    EXPECT_EXIT(ht_next(bad, &pool_a[1]), testing::KilledBySignal(SIGABRT), "^$");
    // The aborts took place in child processes, so the parent's table is intact and still has to
    // be released.
    ht_destroy(bad);

    // Found while rehashing.
    EXPECT_EXIT(
        {
            HashTable *breaking = table_of_nine(breaks_on_growth_hash, nullptr);
            (void)ht_insert(breaking, &pool_a[9]);
        },
        testing::KilledBySignal(SIGABRT), "^$");
    // Takes the same rehashing path from an explicit resize instead of an insertion.
    EXPECT_EXIT(
        {
            HashTable *breaking = table_of_nine(breaks_on_growth_hash, nullptr);
            (void)ht_resize(breaking, 1000);
        },
        testing::KilledBySignal(SIGABRT), "^$");
}

TEST_F(HashTableDeathTest, NullEntryAborts)
{
    // A null entry pointer marks an empty bucket, so a null entry could not be told from no entry
    // and must not be stored.
    EXPECT_EXIT(ht_insert_if_new(table, nullptr, nullptr), testing::KilledBySignal(SIGABRT), "^$");
    EXPECT_EXIT(ht_insert(table, nullptr), testing::KilledBySignal(SIGABRT), "^$");
}

TEST_F(HashTableDeathTest, EqualEntryFoundAfterGrowthAborts)
{
    // The first search for pool_b[0] finds nothing, because equality says no until growth. Growing
    // to 17 buckets sets the flag, and the second search then meets pool_a[0] as an equal. Adding
    // the entry would break the rule that equal entries are stored once.
    EXPECT_EXIT(
        {
            HashTable *lying = table_of_nine(noting_hash, equal_after_growth);
            (void)ht_insert(lying, &pool_b[0]);
        },
        testing::KilledBySignal(SIGABRT), "^$");
}

TEST_F(HashTableDeathTest, RollbackThatCannotPlaceEveryEntryAborts)
{
    EXPECT_EXIT(
        {
            HashTable *unstable = table_of_nine(unstable_hash, nullptr);
            // The array succeeds; the node for the second head does not, and
            // neither does any allocation after it.
            fail_alloc::fail_from(2);
            (void)ht_insert(unstable, &pool_a[9]);
        },
        testing::KilledBySignal(SIGABRT), "^$");
}

TEST_F(HashTableDeathTest, EntriesCountedButNotStoredAbort)
{
    // The count promises an entry, but the buckets are all empty, so the search for the first one
    // runs off the end of the array. With a count of 0, ht_first returns null instead.
    table->entry_count = 1;
    EXPECT_EXIT(ht_first(table), testing::KilledBySignal(SIGABRT), "^$");
    // Restored so that TearDown receives a consistent table.
    table->entry_count = 0;
}

} // namespace
