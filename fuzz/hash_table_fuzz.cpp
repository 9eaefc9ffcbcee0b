// Fuzz target for the hash table: random operation sequences under random
// load policies, checked step by step against a reference map.
//
// Entries are addresses inside two static arrays. Each array slot stands for
// a small integer key, so there are two distinct pointers for every key. A
// table built with the default hash and equality functions tells all of them
// apart by address; one built with the key functions below treats the two
// pointers of a key as equal, which exercises the "equal but not the same
// pointer" paths; the colliding hash puts every key in one of three buckets
// so that chains grow long and rehashes move whole chains.
//
// After every operation the table must be consistent, hold exactly the
// reference's entries, and have a prime bucket count of at least 11. Every
// few operations, and at the end, its iteration is compared with the
// reference. free_fn must see each discarded entry exactly once.
#include "hash_table.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <vector>

namespace {

constexpr int KEY_COUNT = 40;
constexpr int POINTER_COUNT = 2 * KEY_COUNT;

unsigned char first_objects[KEY_COUNT];
unsigned char second_objects[KEY_COUNT];

enum class Keying { ByAddress, ByKey, Colliding };

Keying keying = Keying::ByAddress;
int free_calls[POINTER_COUNT];

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "hash_table_fuzz: %s\n", what);
    abort();
}

void *object(int pointer_id)
{
    return pointer_id < KEY_COUNT ? &first_objects[pointer_id]
                                  : &second_objects[pointer_id - KEY_COUNT];
}

// 0 .. POINTER_COUNT - 1 for an entry of ours; anything else is a stray
// pointer that the table made up.
int pointer_id(const void *entry)
{
    auto *p = static_cast<const unsigned char *>(entry);
    if (p >= first_objects && p < first_objects + KEY_COUNT)
        return static_cast<int>(p - first_objects);
    if (p >= second_objects && p < second_objects + KEY_COUNT)
        return KEY_COUNT + static_cast<int>(p - second_objects);
    fail("the table handed out a pointer that was never stored");
}

int key_of(const void *entry)
{
    return pointer_id(entry) % KEY_COUNT;
}

// The reference's notion of equality: the class an entry belongs to.
int class_of(const void *entry)
{
    return keying == Keying::ByAddress ? pointer_id(entry) : key_of(entry);
}

std::size_t key_hash(const void *entry, std::size_t bucket_count)
{
    return static_cast<std::size_t>(key_of(entry)) * 2654435761u % bucket_count;
}

std::size_t colliding_hash(const void *entry, std::size_t bucket_count)
{
    return static_cast<std::size_t>(key_of(entry) % 3) % bucket_count;
}

bool key_equal(const void *sought, const void *stored)
{
    if (sought == stored)
        fail("equal_fn was called with two identical pointers");
    return key_of(sought) == key_of(stored);
}

void count_free(void *entry)
{
    ++free_calls[pointer_id(entry)];
}

bool is_prime(std::size_t n)
{
    if (n < 2)
        return false;
    for (std::size_t d = 2; d * d <= n; ++d)
        if (n % d == 0)
            return false;
    return true;
}

// Values on both sides of every bound of the policy check, plus some that no
// policy should accept, and growth ratios so large that growing must fail
// without allocating.
constexpr float POLICY_VALUES[] = {
    0.0f, 0.05f, 0.1f, 0.11f, 0.2f, 0.3f, 0.5f, 0.69f, 0.75f, 0.8f, 0.85f,
    0.89f, 0.9f, 0.95f, 1.0f, 1.05f, 1.1f, 1.11f, 1.2f, 1.414f, 2.0f, 3.5f,
    8.0f, 1e30f, -0.5f, std::numeric_limits<float>::infinity(),
    std::numeric_limits<float>::quiet_NaN(),
};

float pick_float(FuzzedDataProvider &in)
{
    return in.PickValueInArray(POLICY_VALUES);
}

// The validity rule of a caller's policy: 0.1 < max_load < 0.9,
// grow_ratio > 1.1, 0 <= min_load, min_load + 0.1 < shrink_ratio <= 1 and
// min_load + 0.1 < max_load, the sums taken in extended precision.
bool policy_valid(const LoadPolicy &p)
{
    const float epsilon = 0.1f;
    const long double min_plus = static_cast<long double>(p.min_load) + epsilon;
    return epsilon < p.max_load && p.max_load < 1.0f - epsilon && 1.0f + epsilon < p.grow_ratio
        && 0.0f <= p.min_load && min_plus < p.shrink_ratio && p.shrink_ratio <= 1.0f
        && min_plus < p.max_load;
}

// Sizes for ht_create and ht_resize: mostly small, sometimes larger, and
// sometimes so large that the bucket count cannot be computed (those two fail
// at once, before any prime search or allocation).
std::size_t pick_size(FuzzedDataProvider &in, bool *huge)
{
    *huge = false;
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
        *huge = true;
        return SIZE_MAX;
    case 1:
        *huge = true;
        return SIZE_MAX - 1;
    case 2:
    case 3:
        return in.ConsumeIntegralInRange<std::size_t>(0, 3000);
    default:
        return in.ConsumeIntegralInRange<std::size_t>(0, 60);
    }
}

struct Checker {
    HashTable *table;
    std::map<int, void *> stored;  // class -> the pointer the table holds

    void check_counts() const
    {
        if (!ht_is_consistent(table))
            fail("ht_is_consistent is false");
        if (ht_get_entry_count(table) != stored.size())
            fail("entry count differs from the reference");
        std::size_t buckets = ht_get_bucket_count(table);
        if (buckets < 11 || !is_prime(buckets))
            fail("bucket count is not a prime of at least 11");
        std::size_t used = ht_get_used_buckets(table);
        if (used > stored.size() || (used == 0) != stored.empty() || used > buckets)
            fail("used bucket count is impossible");
    }

    void check_contents() const
    {
        std::vector<void *> copied(stored.size() + 1);
        std::size_t n = ht_copy_entries(table, copied.data(), copied.size());
        if (n != stored.size())
            fail("ht_copy_entries returned the wrong number of entries");
        std::map<int, void *> seen;
        void *walk = ht_first(table);
        for (std::size_t i = 0; i < n; ++i) {
            if (walk != copied[i])
                fail("ht_first/ht_next and ht_copy_entries disagree on the order");
            if (!seen.emplace(class_of(copied[i]), copied[i]).second)
                fail("an entry is stored twice");
            walk = ht_next(table, walk);
        }
        if (walk != nullptr)
            fail("ht_next goes on after the last entry");
        if (seen != stored)
            fail("the stored entries differ from the reference");
        for (const auto &item : stored)
            if (ht_find(table, item.second) != item.second)
                fail("a stored entry cannot be found");
    }

    void check_frees(const std::map<int, void *> &discarded) const
    {
        for (int id = 0; id < POINTER_COUNT; ++id) {
            bool expected = false;
            for (const auto &item : discarded)
                if (pointer_id(item.second) == id)
                    expected = true;
            if (free_calls[id] != (expected ? 1 : 0))
                fail("free_fn was not called exactly once per discarded entry");
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider in(data, size);

    keying = static_cast<Keying>(in.ConsumeIntegralInRange<int>(0, 2));
    HtHashFn hash_fn = nullptr;
    HtEqualFn equal_fn = nullptr;
    if (keying == Keying::ByKey) {
        hash_fn = key_hash;
        equal_fn = key_equal;
    } else if (keying == Keying::Colliding) {
        hash_fn = colliding_hash;
        equal_fn = key_equal;
    } else if (in.ConsumeBool()) {
        hash_fn = ht_default_hash;
        equal_fn = ht_default_equal;
    }
    const bool use_free = in.ConsumeBool();
    for (int &calls : free_calls)
        calls = 0;

    LoadPolicy policy{};
    const bool use_default = in.ConsumeBool();
    if (!use_default) {
        policy.min_load = pick_float(in);
        policy.shrink_ratio = pick_float(in);
        policy.max_load = pick_float(in);
        policy.grow_ratio = pick_float(in);
        policy.size_is_buckets = in.ConsumeBool();
    }
    bool huge;
    const std::size_t initial_size = pick_size(in, &huge);
    const bool valid = use_default || policy_valid(policy);

    Checker c{ht_create(initial_size, use_default ? nullptr : &policy, hash_fn, equal_fn,
                        use_free ? count_free : nullptr),
              {}};
    if (c.table == nullptr) {
        if (valid && !huge)
            fail("ht_create failed on a valid policy and an ordinary size");
        return 0;
    }
    if (!valid)
        fail("ht_create accepted an invalid policy");
    if (huge)
        fail("ht_create accepted a size whose bucket count cannot be computed");
    c.check_counts();

    int step = 0;
    while (in.remaining_bytes() > 0) {
        const int op = in.ConsumeIntegralInRange<int>(0, 9);
        void *entry = object(in.ConsumeIntegralInRange<int>(0, POINTER_COUNT - 1));
        const int cls = class_of(entry);
        auto found = c.stored.find(cls);
        switch (op) {
        case 0:
        case 1: {  // ht_insert
            void *result = ht_insert(c.table, entry);
            if (found != c.stored.end()) {
                if (result != found->second)
                    fail("ht_insert of a stored entry did not return the stored one");
            } else if (result == entry) {
                c.stored.emplace(cls, entry);
            } else if (result == nullptr) {
                // Growth may fail only when the ratio in force makes the new
                // size unrepresentable; the table must then be unchanged.
                const float ratio = c.table->policy->grow_ratio;
                if (std::isfinite(ratio) && ratio < 1e6f)
                    fail("ht_insert failed with a usable growth ratio");
                if (ht_find(c.table, entry) != nullptr)
                    fail("a failed ht_insert stored the entry");
            } else {
                fail("ht_insert returned an unrelated entry");
            }
            break;
        }
        case 2: {  // ht_insert_if_new
            void *matched = nullptr;
            int result = ht_insert_if_new(c.table, entry, &matched);
            if (found != c.stored.end()) {
                if (result != 0 || matched != found->second)
                    fail("ht_insert_if_new of a stored entry did not report the stored one");
            } else if (result == 1) {
                if (matched != nullptr)
                    fail("ht_insert_if_new wrote matched_out for a new entry");
                c.stored.emplace(cls, entry);
            } else if (result == -1) {
                const float ratio = c.table->policy->grow_ratio;
                if (std::isfinite(ratio) && ratio < 1e6f)
                    fail("ht_insert_if_new failed with a usable growth ratio");
            } else {
                fail("ht_insert_if_new returned 0 for a new entry");
            }
            break;
        }
        case 3:
        case 4: {  // ht_remove
            void *result = ht_remove(c.table, entry);
            if (found != c.stored.end()) {
                if (result != found->second)
                    fail("ht_remove did not return the stored entry");
                c.stored.erase(found);
            } else if (result != nullptr) {
                fail("ht_remove removed an entry that was not stored");
            }
            break;
        }
        case 5: {  // ht_find
            void *result = ht_find(c.table, entry);
            if (result != (found != c.stored.end() ? found->second : nullptr))
                fail("ht_find disagrees with the reference");
            break;
        }
        case 6: {  // ht_resize
            // A policy that the caller has edited is only checked again when
            // a growth or shrink test fires; until then the sizing follows
            // whatever it says, so the outcome is not predictable, and a huge
            // size divided by a large max_load would start a prime search
            // that takes minutes: such a policy gets ordinary sizes only.
            const LoadPolicy *in_force = c.table->policy;
            const bool predictable = in_force == &DEFAULT_LOAD_POLICY || policy_valid(*in_force);
            bool resize_huge = false;
            const std::size_t new_size = predictable
                ? pick_size(in, &resize_huge)
                : in.ConsumeIntegralInRange<std::size_t>(0, 3000);
            const std::size_t before = ht_get_bucket_count(c.table);
            const bool ok = ht_resize(c.table, new_size);
            if (predictable && ok == resize_huge)
                fail(ok ? "ht_resize accepted an impossible size"
                        : "ht_resize failed on an ordinary size");
            if (!ok && ht_get_bucket_count(c.table) != before)
                fail("a failed ht_resize changed the bucket count");
            break;
        }
        case 7: {  // the caller edits its policy, perhaps into an invalid one
            if (!use_default) {
                float value = pick_float(in);
                switch (in.ConsumeIntegralInRange<int>(0, 3)) {
                case 0: policy.min_load = value; break;
                case 1: policy.shrink_ratio = value; break;
                case 2: policy.max_load = value; break;
                default: policy.grow_ratio = value; break;
                }
            }
            break;
        }
        case 8: {  // ht_clear, rarely
            if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
                for (int &calls : free_calls)
                    calls = 0;
                ht_clear(c.table);
                if (use_free)
                    c.check_frees(c.stored);
                c.stored.clear();
                for (int &calls : free_calls)
                    calls = 0;
            }
            break;
        }
        default:
            c.check_contents();
            break;
        }
        c.check_counts();
        if (++step % 16 == 0)
            c.check_contents();
    }
    c.check_contents();

    for (int &calls : free_calls)
        calls = 0;
    ht_destroy(c.table);
    if (use_free)
        c.check_frees(c.stored);
    return 0;
}
