// Allocation failures inside the hash table: every entry and every counter
// must survive them, and a rehash that fails part-way must be undone without
// allocating.
#include "hash_table.hpp"
#include "hash_table_internal.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "fail_alloc.hpp"
#include "hash_items.hpp"

namespace {

using namespace hashitems;

// The table holds exactly the pool_a items of keys, under consistent
// counters, and its spare nodes are empty.
void expect_holds(const HashTable *table, const std::set<std::size_t> &keys)
{
    EXPECT_TRUE(ht_is_consistent(table));
    EXPECT_EQ(table->entry_count, keys.size());
    for (std::size_t key : keys)
        EXPECT_EQ(ht_find(table, &pool_b[key]), &pool_a[key]) << "key " << key;
    std::vector<void *> entries(table->entry_count + 1);
    const std::size_t copied = ht_copy_entries(table, entries.data(), entries.size());
    ASSERT_EQ(copied, keys.size());
    std::set<std::size_t> stored;
    for (std::size_t i = 0; i < copied; ++i) {
        EXPECT_EQ(entries[i], &pool_a[key_of(entries[i])]);
        stored.insert(key_of(entries[i]));
    }
    EXPECT_EQ(stored, keys);
    for (const ChainNode *node = table->spare_nodes; node != nullptr; node = node->next)
        ASSERT_EQ(node->entry, nullptr);
}

// Inserts the pool_a items of keys in the order given.
HashTable *table_with(const std::vector<std::size_t> &keys, const LoadPolicy *policy, HtHashFn hash_fn)
{
    HashTable *table = ht_create(7, policy, hash_fn, key_equal, nullptr);
    if (table == nullptr)
        return nullptr;
    for (std::size_t key : keys)
        if (ht_insert_if_new(table, &pool_a[key], nullptr) != 1) {
            ht_destroy(table);
            return nullptr;
        }
    return table;
}

// Nine heads in distinct buckets of 11 that all hash to bucket 0 of 17, and
// four overflow entries behind some of them: growing to 17 buckets relinks
// the overflow nodes and needs eight new nodes for the heads.
// The overflow entries go in before the ninth head, which would otherwise
// grow the table already.
std::vector<std::size_t> colliding_after_growth()
{
    std::vector<std::size_t> keys;
    for (std::size_t j = 0; j < 9; ++j) {
        keys.push_back(17 * j);
        if (j < 4)
            keys.push_back(17 * j + 11 * 17);
    }
    return keys;
}


using Mode = fail_alloc::Scope::Mode;

TEST(HtAllocation, GrowthThatRunsOutOfNodesIsRolledBack)
{
    const std::vector<std::size_t> order = colliding_after_growth();
    const std::set<std::size_t> keys(order.begin(), order.end());
    std::set<std::size_t> with_new = keys;
    with_new.insert(5);

    {
        HashTable *table = table_with(order, nullptr, key_hash);
        ASSERT_NE(table, nullptr);
        ASSERT_EQ(table->bucket_count, 11u);
        ASSERT_EQ(table->used_buckets, 9u);
        fail_alloc::reset_counters();
        ASSERT_EQ(ht_insert_if_new(table, &pool_a[5], nullptr), 1);
        // The array and eight nodes.
        EXPECT_EQ(fail_alloc::calls(), 9u);
        EXPECT_EQ(table->bucket_count, 17u);
        expect_holds(table, with_new);
        ht_destroy(table);
    }

    // Failing the n-th allocation alone, and failing it and all later ones:
    // the second proves that undoing the move allocates nothing.
    for (Mode mode : {Mode::Nth, Mode::From}) {
        for (unsigned long n = 1;; ++n) {
            SCOPED_TRACE(testing::Message() << (mode == Mode::Nth ? "fail_nth " : "fail_from ") << n);
            fail_alloc::reset_counters();
            HashTable *table = table_with(order, nullptr, key_hash);
            ASSERT_NE(table, nullptr);
            int inserted;
            bool delivered;
            {
                fail_alloc::Scope scope(mode, n);
                errno = 0;
                inserted = ht_insert_if_new(table, &pool_a[5], nullptr);
                delivered = fail_alloc::failure_delivered();
            }
            if (!delivered) {
                EXPECT_EQ(inserted, 1);
                EXPECT_EQ(n, 10u);
                ht_destroy(table);
                break;
            }
            EXPECT_EQ(inserted, -1);
            EXPECT_EQ(errno, ENOMEM);
            EXPECT_EQ(table->bucket_count, 11u);
            EXPECT_EQ(table->buckets_end, table->buckets + 11);
            EXPECT_EQ(table->used_buckets, 9u);
            expect_holds(table, keys);
            // Nothing is lost for later: the same insertion now succeeds.
            EXPECT_EQ(ht_insert(table, &pool_a[5]), &pool_a[5]);
            EXPECT_EQ(table->bucket_count, 17u);
            expect_holds(table, with_new);
            ht_destroy(table);
            EXPECT_EQ(fail_alloc::live_blocks(), 0);
        }
    }
}

TEST(HtAllocation, OverflowNodeThatCannotBeAllocatedLeavesTheTableAsItWas)
{
    HashTable *table = table_with(std::vector<std::size_t>{0, 3}, nullptr, key_hash);
    ASSERT_NE(table, nullptr);
    {
        fail_alloc::Scope scope(Mode::Nth, 1);
        errno = 0;
        EXPECT_EQ(ht_insert_if_new(table, &pool_a[11], nullptr), -1);
        EXPECT_EQ(errno, ENOMEM);
        EXPECT_EQ(ht_insert(table, &pool_a[22]), &pool_a[22]);  // only the first call fails
    }
    expect_holds(table, {0, 3, 22});
    ht_destroy(table);
}

// Builds a table from inserted (in that order) less removed, then resizes it
// to target while each allocation of the resize fails in turn, alone and
// together with all later ones. Returns the number of allocations a
// successful resize made, the array's included.
unsigned long sweep_failing_resize(const std::vector<std::size_t> &inserted,
                                   const std::set<std::size_t> &removed, const LoadPolicy *policy,
                                   HtHashFn hash_fn, std::size_t target)
{
    std::set<std::size_t> kept;
    for (std::size_t key : inserted)
        if (removed.count(key) == 0)
            kept.insert(key);
    const bool size_is_buckets = policy != nullptr && policy->size_is_buckets;
    unsigned long allocations = 0;
    for (Mode mode : {Mode::Nth, Mode::From}) {
        for (unsigned long n = 1;; ++n) {
            SCOPED_TRACE(testing::Message() << "size " << target
                                            << (mode == Mode::Nth ? ", fail_nth " : ", fail_from ") << n);
            fail_alloc::reset_counters();
            HashTable *table = table_with(inserted, policy, hash_fn);
            if (table == nullptr) {
                ADD_FAILURE() << "setting up the table failed";
                return 0;
            }
            for (std::size_t key : removed)
                EXPECT_EQ(ht_remove(table, &pool_b[key]), &pool_a[key]);
            const std::size_t old_count = table->bucket_count;
            const std::size_t old_used = table->used_buckets;
            bool resized;
            bool delivered;
            {
                fail_alloc::Scope scope(mode, n);
                resized = ht_resize(table, target);
                delivered = fail_alloc::failure_delivered();
            }
            expect_holds(table, kept);
            if (delivered) {
                EXPECT_FALSE(resized);
                EXPECT_EQ(table->bucket_count, old_count);
                EXPECT_EQ(table->used_buckets, old_used);
            } else {
                allocations = n - 1;
                EXPECT_TRUE(resized);
                EXPECT_EQ(table->bucket_count,
                          ht_compute_bucket_count(target, size_is_buckets, DEFAULT_LOAD_POLICY.max_load));
            }
            ht_destroy(table);
            EXPECT_EQ(fail_alloc::live_blocks(), 0);
            if (!delivered || testing::Test::HasFailure())
                break;
        }
    }
    return allocations;
}

// Random tables resized to random sizes.
TEST(HtAllocation, EveryFailedResizeKeepsTheTable)
{
    LoadPolicy by_buckets;
    ht_reset_policy(&by_buckets);
    by_buckets.size_is_buckets = true;
    const HtHashFn hashes[] = {key_hash, triple_hash, five_bucket_hash};

    unsigned long most_allocations = 0;
    for (std::uint32_t seed = 1; seed <= 24 && !testing::Test::HasFailure(); ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 rng(seed);
        std::set<std::size_t> keys;
        const std::size_t count = rng() % 600;
        while (keys.size() < count)
            keys.insert(rng() % POOL_SIZE);
        // Removing some leaves spare nodes for the move to use.
        std::set<std::size_t> removed;
        for (std::size_t key : keys)
            if (rng() % 4 == 0)
                removed.insert(key);
        // Shrinking crowds the heads together and needs new nodes; growing
        // mostly relinks and recycles.
        const std::size_t target = seed % 4 < 2 ? rng() % 40 : rng() % 700;
        most_allocations = std::max(
            most_allocations,
            sweep_failing_resize(std::vector<std::size_t>(keys.begin(), keys.end()), removed,
                                 seed % 2 ? nullptr : &by_buckets, hashes[seed % 3], target));
    }
    EXPECT_GT(most_allocations, 100u);
}

// The failure strikes when an early bucket of the new array holds a lone
// head that must go back behind an occupied head, while the only node that
// could carry it is still in a chain of a later bucket: undoing the move
// works only if every chain goes back before any head.
TEST(HtAllocation, UndoingAMoveReturnsTheChainsBeforeTheHeads)
{
    // In 11 buckets: 0 and 22 share bucket 0; 67, 101 and 135 are alone in
    // buckets 1, 2 and 3. In 17 buckets: 0 goes to bucket 0, 22 alone to
    // bucket 5, and 67, 101 and 135 all to bucket 16, where 101 takes the
    // node that 22 left and 135 needs a new one.
    const std::vector<std::size_t> inserted = {0, 22, 67, 101, 135};
    // The array and that node.
    EXPECT_EQ(sweep_failing_resize(inserted, {}, nullptr, key_hash, 12), 2u);
}

TEST(HtAllocation, FailedShrinkGivesBackTheSpareNodesAndStillRemoves)
{
    // Shrinking 101 buckets to 53: with key % count, keys k and k + 53 meet
    // in one bucket, so the smaller array needs new nodes.
    LoadPolicy policy = {0.3f, 0.5f, 0.8f, 1.414f, true};
    std::set<std::size_t> keys;
    for (std::size_t key = 0; key < 31; ++key)
        keys.insert(key < 20 ? key : key + 33);  // 53..63 collide with 0..10 later
    keys.insert(101);                            // an overflow of bucket 0, then removed
    std::set<std::size_t> after = keys;
    after.erase(101);
    after.erase(1);

    for (unsigned long n = 1;; ++n) {
        SCOPED_TRACE(n);
        fail_alloc::reset_counters();
        HashTable *table = ht_create(100, &policy, key_hash, key_equal, nullptr);
        ASSERT_NE(table, nullptr);
        for (std::size_t key : keys)
            ASSERT_EQ(ht_insert_if_new(table, &pool_a[key], nullptr), 1);
        ASSERT_EQ(ht_remove(table, &pool_a[101]), &pool_a[101]);
        ASSERT_EQ(table->spare_nodes != nullptr, true);
        ASSERT_EQ(table->used_buckets, 31u);
        void *removed;
        bool delivered;
        {
            fail_alloc::Scope scope(Mode::Nth, n);
            removed = ht_remove(table, &pool_b[1]);
            delivered = fail_alloc::failure_delivered();
        }
        EXPECT_EQ(removed, &pool_a[1]);
        expect_holds(table, after);
        if (!delivered) {
            EXPECT_EQ(table->bucket_count, 53u);
            ht_destroy(table);
            EXPECT_GT(n, 2u);  // the array and at least one node were asked for
            break;
        }
        EXPECT_EQ(table->bucket_count, 101u);
        EXPECT_EQ(table->spare_nodes, nullptr);
        ht_destroy(table);
        EXPECT_EQ(fail_alloc::live_blocks(), 0);
    }
}

} // namespace
