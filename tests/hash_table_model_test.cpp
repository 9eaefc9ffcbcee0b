// Long random sequences of operations on a hash table, checked after every
// step against a reference map: the same entries, consistent counters, and
// bucket counts that follow the load policy.
#include "hash_table.hpp"
#include "hash_table_internal.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <iterator>
#include <map>
#include <ostream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "fail_alloc.hpp"
#include "hash_items.hpp"

namespace {

using namespace hashitems;

// Keys are drawn below this, so that removals and repeated insertions meet.
constexpr std::size_t KEY_RANGE = 700;

// Counts calls of count_free. It is a global that keeps its value from one case to the next, so
// the test zeroes it first and then compares differences taken around ht_clear and ht_destroy.
std::size_t freed;

// The entry is counted but not released, because the same pool items are inserted again later in
// the sequence.
void count_free(void *)
{
    ++freed;
}

// key -> the pointer stored for it.
using Model = std::map<std::size_t, Item *>;

// Runs ht_check_policy on a throwaway record, because a failed check also points the table it is
// given at the default policy. The table under test must not be changed by a prediction.
bool policy_is_valid(const LoadPolicy &policy)
{
    HashTable probe{};
    probe.policy = &policy;
    return ht_check_policy(&probe);
}

// A valid policy that shrinks, by entry or by bucket count.
LoadPolicy random_shrinking_policy(std::mt19937 &rng)
{
    auto uniform = [&rng](float low, float high) {
        return std::uniform_real_distribution<float>(low, high)(rng);
    };
    // Draws until the check accepts a policy. The ranges below stay slightly inside the bounds, so
    // a min_load of 0.5 gives a shrink_ratio from 0.62 to 1 and a max_load from 0.62 to 0.88, but
    // the library's own check has the last word.
    for (;;) {
        LoadPolicy policy;
        policy.min_load = uniform(0.02f, 0.5f);
        policy.shrink_ratio = uniform(policy.min_load + 0.12f, 1.0f);
        policy.max_load = uniform(std::max(0.12f, policy.min_load + 0.12f), 0.88f);
        policy.grow_ratio = uniform(1.12f, 3.0f);
        policy.size_is_buckets = rng() % 2 == 0;
        if (policy_is_valid(policy))
            return policy;
    }
}

// The bucket count a growth or shrink test leads to, from the policy record
// as it is when the test fires.
struct Expected {
    // When this is false, bucket_count holds the present count, so a caller can compare against it
    // without looking at fires.
    bool fires;
    std::size_t bucket_count;
};

// The record the table goes by once its policy has been checked: the caller's if valid, otherwise
// the default. The result is a reference, so it shows the record as it is now and not as it was
// when the table was created.
const LoadPolicy &in_force(const LoadPolicy *policy)
{
    return policy == &DEFAULT_LOAD_POLICY || policy_is_valid(*policy) ? *policy : DEFAULT_LOAD_POLICY;
}

// Predicts the bucket count an insertion of a new key leads to, and so has to run before the
// insertion. With the default policy and 9 of 11 buckets used, 9 > 8.8 fires; 11 * 1.414 * 0.8 =
// 12.44 becomes 12 entries, 12 / 0.8f truncates to 14, and the next prime is 17.
Expected after_growth_test(const HashTable *table)
{
    const std::size_t count = table->bucket_count;
    const double used = static_cast<double>(table->used_buckets);
    if (!(used > static_cast<double>(table->policy->max_load) * static_cast<double>(count)))
        return {false, count};
    const LoadPolicy &policy = in_force(table->policy);
    // The test is repeated because an invalid record gives way to the default. A max_load of 0.05
    // would fire with 1 of 11 buckets used, since 1 > 0.55, but the default limit of 8.8 would
    // not.
    if (!(used > static_cast<double>(policy.max_load) * static_cast<double>(count)))
        return {false, count};
    // By entry count the product is scaled by max_load, because ht_compute_bucket_count divides by
    // it again. Without this step the expected count would be too large.
    long double candidate = static_cast<long double>(count) * policy.grow_ratio;
    if (!policy.size_is_buckets)
        candidate *= policy.max_load;
    return {true, ht_compute_bucket_count(static_cast<std::size_t>(candidate), policy.size_is_buckets,
                                          policy.max_load)};
}

// Expects used_buckets as it stands after a bucket has been emptied. A min_load of 0 makes the
// left side 0, which is not above any used count, so the default policy does not fire.
Expected after_shrink_test(const HashTable *table)
{
    const std::size_t count = table->bucket_count;
    const double used = static_cast<double>(table->used_buckets);
    if (!(static_cast<double>(table->policy->min_load) * static_cast<double>(count) > used))
        return {false, count};
    const LoadPolicy &policy = in_force(table->policy);
    if (!(static_cast<double>(policy.min_load) * static_cast<double>(count) > used))
        return {false, count};
    // By bucket count, 53 buckets with a shrink_ratio of 0.5 give 26.5, truncated to 26, and the
    // next prime is 29.
    long double candidate = static_cast<long double>(count) * policy.shrink_ratio;
    if (!policy.size_is_buckets)
        candidate *= policy.max_load;
    return {true, ht_compute_bucket_count(static_cast<std::size_t>(candidate), policy.size_is_buckets,
                                          policy.max_load)};
}

// Compares in both directions: every key of the model must be found in the table, and every entry
// walked must be in the model. Counters are checked first, since the later steps rely on them.
testing::AssertionResult matches_model(const HashTable *table, const Model &model)
{
    if (!ht_is_consistent(table))
        return testing::AssertionFailure() << "counters do not match the array";
    if (table->entry_count != model.size())
        return testing::AssertionFailure() << table->entry_count << " entries, model " << model.size();
    if (table->bucket_count < 11 || table->used_buckets > table->bucket_count ||
        table->buckets_end != table->buckets + table->bucket_count)
        return testing::AssertionFailure() << "bad sizes";
    for (const auto &[key, stored] : model) {
        // The stored pointer comes from one of the two pools, so one of these lookups matches by
        // identity and the other through the equality function. Both must return the stored
        // pointer.
        if (ht_find(table, &pool_b[key]) != stored || ht_find(table, &pool_a[key]) != stored)
            return testing::AssertionFailure() << "key " << key << " not found";
    }
    std::size_t walked = 0;
    for (void *entry = ht_first(table); entry != nullptr; entry = ht_next(table, entry)) {
        const auto it = model.find(key_of(entry));
        if (it == model.end() || it->second != entry)
            return testing::AssertionFailure() << "stray entry " << key_of(entry);
        // Stops a walk that runs in a circle, which would otherwise hang the test instead of
        // failing it.
        if (++walked > model.size())
            return testing::AssertionFailure() << "iteration does not end";
    }
    if (walked != model.size())
        return testing::AssertionFailure() << "iteration saw " << walked;
    if ((ht_longest_chain(table) == 0) != model.empty())
        return testing::AssertionFailure() << "longest chain";
    for (const ChainNode *node = table->spare_nodes; node != nullptr; node = node->next)
        if (node->entry != nullptr)
            return testing::AssertionFailure() << "a spare node holds an entry";
    return testing::AssertionSuccess();
}

// The spare list only ever grows, so that after a while no rehash needs the
// allocator; emptying it now and then brings the failures back.
void drop_spare_nodes(HashTable *table)
{
    // The list head is advanced before the node is freed, because the link is read from the node
    // itself.
    while (ChainNode *node = table->spare_nodes) {
        table->spare_nodes = node->next;
        free(node);
    }
}

// Default passes no policy to ht_create. RandomShrinking passes a record that the test goes on
// overwriting while the table uses it.
enum class Policies { Default, RandomShrinking };

struct ModelCase {
    const char *name;
    // Fixes the mt19937 sequence, so a failing step comes up again. The random policies also
    // depend on the standard library's uniform_real_distribution, whose results may differ between
    // implementations.
    std::uint32_t seed;
    HtHashFn hash_fn;
    Policies policies;
    bool inject_failures;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name where it would
// otherwise dump the bytes of the struct.
void PrintTo(const ModelCase &c, std::ostream *os)
{
    *os << c.name;
}

class HtModel : public testing::TestWithParam<ModelCase> {};

// Phases of operation mixes, in percent: insert, remove, find, resize;
// what is left of 100 clears the table.
struct Phase {
    // The shares are used as cumulative limits on a roll from 0 to 99. In the fill phase 0 to 69
    // inserts, 70 to 79 removes, 80 to 94 finds, 95 to 98 resizes and 99 clears.
    int insert, remove, find, resize;
};
// Each row adds up to 99, which leaves one step in a hundred on average for clearing.
constexpr Phase PHASES[] = {
    {70, 10, 15, 4},  // fill
    {35, 35, 25, 4},  // churn
    {5, 80, 10, 4},   // drain
    {40, 40, 10, 9},  // churn with resizes
};
constexpr int STEPS = 20000;
// 20000 steps make 40 phases, so the four mixes come round ten times.
constexpr int PHASE_LENGTH = 500;

TEST_P(HtModel, AgreesWithAReferenceMap)
{
    const ModelCase &c = GetParam();
    std::mt19937 rng(c.seed);
    LoadPolicy policy = c.policies == Policies::Default ? DEFAULT_LOAD_POLICY : random_shrinking_policy(rng);
    // The table keeps this pointer, so assigning to policy later changes the table's rules in
    // place.
    const LoadPolicy *given = c.policies == Policies::Default ? nullptr : &policy;

    freed = 0;
    fail_alloc::reset_counters();
    HashTable *table = ht_create(rng() % 60, given, c.hash_fn, key_equal, count_free);
    ASSERT_NE(table, nullptr);
    Model model;
    // Growths and shrinks by insertion and removal, and rehashes undone
    // after a node allocation failed, so that no case passes vacuously.
    int growths = 0;
    int shrinks = 0;
    int rollbacks = 0;

    for (int step = 0; step < STEPS; ++step) {
        const Phase &phase = PHASES[step / PHASE_LENGTH % std::size(PHASES)];
        if (step % PHASE_LENGTH == 0 && step != 0 && c.policies == Policies::RandomShrinking)
            policy = random_shrinking_policy(rng);  // edited while the table lives
        if (step % 100 == 0 && c.inject_failures)
            drop_spare_nodes(table);

        const std::size_t key = rng() % KEY_RANGE;
        // Either twin may be offered. If the key is already stored under the other pool's pointer,
        // the table must keep the first one.
        Item *const item = rng() % 2 ? &pool_a[key] : &pool_b[key];
        const auto stored = model.find(key);
        const int roll = static_cast<int>(rng() % 100);
        const bool inject = c.inject_failures && rng() % 4 == 0;
        // Failing the first allocation hits the new array of a rehash or a lone overflow node.
        // Higher numbers strike while entries are being moved.
        const unsigned long failing = 1 + rng() % 8;
        const std::size_t count_before = table->bucket_count;
        SCOPED_TRACE(testing::Message() << "step " << step << ", key " << key);

        if (roll < phase.insert) {
            // Taken before the call, because the insertion changes the used count that the
            // prediction reads.
            const Expected expected = after_growth_test(table);
            void *matched = nullptr;
            int result;
            bool delivered = false;
            if (inject) {
                fail_alloc::Scope scope(fail_alloc::Scope::Mode::Nth, failing);
                result = ht_insert_if_new(table, item, &matched);
                delivered = fail_alloc::failure_delivered();
            } else {
                result = ht_insert_if_new(table, item, &matched);
            }
            // A failed allocation always fails the insertion.
            ASSERT_TRUE(!delivered || result == -1);
            // A duplicate is reported without growing the table, even when the growth test would
            // have fired.
            if (stored != model.end()) {
                ASSERT_EQ(result, 0);
                ASSERT_EQ(matched, stored->second);
                ASSERT_EQ(table->bucket_count, count_before);
            } else if (result == -1) {
                ASSERT_TRUE(delivered);
                rollbacks += failing > 1 && table->bucket_count == count_before;
                // Either the growth was undone, or it succeeded and the node for the new entry was
                // then refused. In the second case the larger array stays.
                ASSERT_TRUE(table->bucket_count == count_before ||
                            table->bucket_count == expected.bucket_count);
            } else {
                ASSERT_EQ(result, 1);
                ASSERT_EQ(table->bucket_count, expected.bucket_count);
                growths += table->bucket_count > count_before;
                model.emplace(key, item);
            }
        } else if (roll < phase.insert + phase.remove) {
            const std::size_t used_before = table->used_buckets;
            void *removed;
            bool delivered = false;
            Expected expected{false, count_before};
            {
                // The shrink test runs after the entry has left its bucket;
                // look at the table as it is then.
                ChainNode *bucket;
                if (stored != model.end() && ht_locate(table, item, &bucket, false) != nullptr) {
                    // A head with nothing behind it leaves its bucket empty when removed. Only
                    // then does the table run its shrink test.
                    const bool empties = bucket->next == nullptr;
                    if (empties) {
                        // Lowers the counter just for the prediction. It must be back in place
                        // before ht_remove, which does its own counting.
                        --table->used_buckets;
                        expected = after_shrink_test(table);
                        ++table->used_buckets;
                    }
                }
            }
            if (inject) {
                fail_alloc::Scope scope(fail_alloc::Scope::Mode::Nth, failing);
                removed = ht_remove(table, item);
                delivered = fail_alloc::failure_delivered();
            } else {
                removed = ht_remove(table, item);
            }
            if (stored == model.end()) {
                ASSERT_EQ(removed, nullptr);
                ASSERT_EQ(table->used_buckets, used_before);
            } else {
                ASSERT_EQ(removed, stored->second);
                // Erased only after the comparison above, since erasing invalidates the iterator.
                model.erase(stored);
            }
            if (c.policies == Policies::Default) {
                ASSERT_FALSE(expected.fires) << "the default policy never shrinks";
            }
            shrinks += table->bucket_count < count_before;
            if (delivered) {
                // Only a shrink allocates; failing, it gives the nodes back.
                rollbacks += failing > 1;
                ASSERT_TRUE(expected.fires);
                ASSERT_EQ(table->bucket_count, count_before);
                ASSERT_EQ(table->spare_nodes, nullptr);
            } else {
                ASSERT_EQ(table->bucket_count, expected.bucket_count);
            }
        } else if (roll < phase.insert + phase.remove + phase.find) {
            ASSERT_EQ(ht_find(table, item), stored == model.end() ? nullptr : stored->second);
        } else if (roll < phase.insert + phase.remove + phase.find + phase.resize) {
            // Ranges from 0 to 39 more than twice the entries, so that resizes go both ways and an
            // empty table is resized too.
            const std::size_t size = rng() % (2 * model.size() + 40);
            const std::size_t wanted =
                ht_compute_bucket_count(size, table->policy->size_is_buckets, table->policy->max_load);
            bool resized;
            bool delivered = false;
            if (inject) {
                fail_alloc::Scope scope(fail_alloc::Scope::Mode::Nth, failing);
                resized = ht_resize(table, size);
                delivered = fail_alloc::failure_delivered();
            } else {
                resized = ht_resize(table, size);
            }
            // A resize to the count the table already has allocates nothing, so it succeeds even
            // when a failure was armed.
            if (delivered) {
                ASSERT_FALSE(resized);
                ASSERT_EQ(table->bucket_count, count_before);
                rollbacks += failing > 1;
            } else {
                ASSERT_TRUE(resized);
                ASSERT_EQ(table->bucket_count, wanted);
            }
        } else {
            const std::size_t freed_before = freed;
            ht_clear(table);
            ASSERT_EQ(freed - freed_before, model.size());
            ASSERT_EQ(table->bucket_count, count_before);
            model.clear();
        }

        ASSERT_TRUE(matches_model(table, model));
    }

    // Five buckets fill up at once and never spread out: no growth test fires.
    if (c.hash_fn != five_bucket_hash) {
        EXPECT_GT(growths, 10);
        if (c.policies == Policies::RandomShrinking) {
            EXPECT_GT(shrinks, 10);
        }
    }
    if (c.inject_failures) {
        EXPECT_GT(rollbacks, 10);
    }

    const std::size_t freed_before = freed;
    const std::size_t remaining = model.size();
    // The entries still stored are handed to the free function here, and afterwards no block may
    // be left, whatever rollbacks took place on the way.
    ht_destroy(table);
    EXPECT_EQ(freed - freed_before, remaining);
    EXPECT_EQ(fail_alloc::live_blocks(), 0);
}

// The last argument turns each case's name into the test's name. GoogleTest needs these to be
// unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Sequences, HtModel,
    testing::Values(
        ModelCase{"DefaultPolicyKeyHash1", 1, key_hash, Policies::Default, false},
        ModelCase{"DefaultPolicyKeyHash2", 2, key_hash, Policies::Default, false},
        ModelCase{"DefaultPolicyTripleHash", 3, triple_hash, Policies::Default, false},
        ModelCase{"DefaultPolicyFiveBuckets", 4, five_bucket_hash, Policies::Default, false},
        ModelCase{"DefaultPolicyScrambled", 5, scrambled_hash, Policies::Default, false},
        ModelCase{"ShrinkingKeyHash1", 11, key_hash, Policies::RandomShrinking, false},
        ModelCase{"ShrinkingKeyHash2", 12, key_hash, Policies::RandomShrinking, false},
        ModelCase{"ShrinkingTripleHash", 13, triple_hash, Policies::RandomShrinking, false},
        ModelCase{"ShrinkingScrambled", 14, scrambled_hash, Policies::RandomShrinking, false},
        ModelCase{"ShrinkingFiveBuckets", 15, five_bucket_hash, Policies::RandomShrinking, false},
        ModelCase{"DefaultPolicyFailingAllocations", 21, triple_hash, Policies::Default, true},
        ModelCase{"ShrinkingFailingAllocations1", 22, key_hash, Policies::RandomShrinking, true},
        ModelCase{"ShrinkingFailingAllocations2", 23, triple_hash, Policies::RandomShrinking, true},
        ModelCase{"ShrinkingFailingScrambled", 24, scrambled_hash, Policies::RandomShrinking, true}),
    [](const testing::TestParamInfo<ModelCase> &info) { return std::string(info.param.name); });

} // namespace
