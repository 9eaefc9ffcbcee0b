#include "hash_table.hpp"
#include "hash_table_internal.hpp"

#include <bit>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <type_traits>

// The bucket array is indexed and zero-filled as an array of these, and a
// null entry pointer is what an all-zero node holds.
static_assert(std::is_standard_layout_v<ChainNode> && std::is_trivially_copyable_v<ChainNode>);
static_assert(offsetof(ChainNode, entry) == 0 && offsetof(ChainNode, next) == sizeof(void *));
static_assert(sizeof(ChainNode) == 2 * sizeof(void *));

// Four IEEE single-precision floats and a one-byte bool, in that order.
static_assert(std::numeric_limits<float>::is_iec559 && sizeof(float) == 4);
static_assert(sizeof(bool) == 1);
static_assert(std::is_standard_layout_v<LoadPolicy> && std::is_trivially_copyable_v<LoadPolicy>);
static_assert(offsetof(LoadPolicy, min_load) == 0 && offsetof(LoadPolicy, shrink_ratio) == 4 &&
              offsetof(LoadPolicy, max_load) == 8 && offsetof(LoadPolicy, grow_ratio) == 12 &&
              offsetof(LoadPolicy, size_is_buckets) == 16);

// ht_resize builds a second table record on its stack and moves entries
// between the two.
static_assert(std::is_standard_layout_v<HashTable> && std::is_trivially_copyable_v<HashTable>);

// Sizes and bucket counts are converted to long double and back; they must
// convert exactly, and the sizing arithmetic relies on the 64-bit mantissa.
static_assert(std::numeric_limits<long double>::digits >= 64);
static_assert(std::numeric_limits<long double>::digits >=
              std::numeric_limits<std::size_t>::digits);
static_assert(sizeof(std::uintptr_t) == sizeof(std::size_t));

constinit const LoadPolicy DEFAULT_LOAD_POLICY = {0.0f, 1.0f, 0.8f, 1.414f, false};

// One more than the largest size value: a quotient or growth candidate at or
// above it is no size at all.
static constexpr long double SIZE_RANGE_END = static_cast<long double>(SIZE_MAX) + 1.0L;

// The largest bucket count accepted, so that the array stays well inside
// what a signed size can index.
static constexpr std::size_t MAX_BUCKET_COUNT = PTRDIFF_MAX / sizeof(void *);

// The margin a policy keeps between its thresholds, and the bounds derived
// from it. Both bounds are the single-precision values of 1 - 0.1 and 1 + 0.1.
static constexpr float POLICY_EPSILON = 0.1f;
static constexpr float MAX_LOAD_BOUND = 1.0f - POLICY_EPSILON;
static constexpr float GROW_RATIO_BOUND = 1.0f + POLICY_EPSILON;
static_assert(MAX_LOAD_BOUND == 0.9f && GROW_RATIO_BOUND == 1.1f);

static inline std::size_t rotated_address(const void *entry, std::size_t bucket_count)
{
    return ht_rotated_address(entry) % bucket_count;
}

static inline void recycle_node(HashTable *table, ChainNode *node)
{
    node->entry = nullptr;
    node->next = table->spare_nodes;
    table->spare_nodes = node;
}

static inline ChainNode *take_node(HashTable *table)
{
    ChainNode *node = table->spare_nodes;
    if (node != nullptr) {
        table->spare_nodes = node->next;
        return node;
    }
    return static_cast<ChainNode *>(malloc(sizeof(ChainNode)));
}

static void free_spare_nodes(HashTable *table)
{
    ChainNode *node = table->spare_nodes;
    while (node != nullptr) {
        ChainNode *next = node->next;
        free(node);
        node = next;
    }
    table->spare_nodes = nullptr;
}

// The load tests multiply the single-precision threshold by the bucket count
// in double precision: for every bucket count a 32-bit size can reach the
// product is exact, so the comparison is the exact one on both widths.
static inline bool above_max_load(const HashTable *table)
{
    return static_cast<double>(table->used_buckets) >
           static_cast<double>(table->policy->max_load) *
               static_cast<double>(table->bucket_count);
}

static inline bool below_min_load(const HashTable *table)
{
    return static_cast<double>(table->policy->min_load) *
               static_cast<double>(table->bucket_count) >
           static_cast<double>(table->used_buckets);
}

// Trial division by every odd number up to the square root, the square kept
// up to date incrementally: (d + 2)^2 = d^2 + 4 (d + 1).
static bool is_odd_prime(std::size_t candidate)
{
    std::size_t divisor = 3;
    std::size_t square = 9;
    while (square < candidate && candidate % divisor != 0) {
        square += 4 * (divisor + 1);
        divisor += 2;
    }
    return candidate % divisor != 0;
}

// The smallest odd prime of at least max(size, 10), or 0 when it would exceed
// MAX_BUCKET_COUNT. The limit is tested before each candidate rather than
// after the search: the result is the same, a huge size fails at once instead
// of after a long search, and the incremental square cannot overflow.
static std::size_t ht_next_prime(std::size_t size)
{
    std::size_t candidate = size < 10 ? 10 : size;
    candidate |= 1;
    for (;;) {
        if (candidate > MAX_BUCKET_COUNT)
            return 0;
        if (is_odd_prime(candidate))
            return candidate;
        candidate += 2;
    }
}

bool ht_check_policy(HashTable *table)
{
    const LoadPolicy *policy = table->policy;
    if (policy == &DEFAULT_LOAD_POLICY)
        return true;
    // The sum is kept in extended precision: rounded to single precision,
    // min_load 0.7 with max_load 0.8 would be rejected.
    const long double min_load_margin = static_cast<long double>(policy->min_load) + POLICY_EPSILON;
    // Written so that a NaN anywhere fails.
    if (POLICY_EPSILON < policy->max_load && policy->max_load < MAX_LOAD_BOUND &&
        GROW_RATIO_BOUND < policy->grow_ratio && 0.0f <= policy->min_load &&
        min_load_margin < policy->shrink_ratio && policy->shrink_ratio <= 1.0f &&
        min_load_margin < policy->max_load)
        return true;
    table->policy = &DEFAULT_LOAD_POLICY;
    return false;
}

std::size_t ht_compute_bucket_count(std::size_t size, bool size_is_buckets, float max_load)
{
    if (!size_is_buckets) {
        // Truncated, not rounded: with the single-precision 0.8 slightly
        // above 0.8, 16 entries give 19.9999997 and so 19. A policy edited
        // after validation may give a negative or NaN quotient, which no size
        // can hold either.
        const long double quotient = static_cast<long double>(size) / max_load;
        if (!(quotient >= 0.0L && quotient < SIZE_RANGE_END))
            return 0;
        size = static_cast<std::size_t>(quotient);
    }
    return ht_next_prime(size);
}

HashTable *ht_create(std::size_t initial_size, const LoadPolicy *policy, HtHashFn hash_fn,
                     HtEqualFn equal_fn, HtFreeFn free_fn)
{
    if (hash_fn == nullptr)
        hash_fn = ht_default_hash;
    if (equal_fn == nullptr)
        equal_fn = ht_default_equal;

    HashTable *table = static_cast<HashTable *>(malloc(sizeof(HashTable)));
    if (table == nullptr)
        return nullptr;
    table->policy = policy != nullptr ? policy : &DEFAULT_LOAD_POLICY;
    // Unlike a policy that goes bad later, a bad one at creation is refused.
    if (!ht_check_policy(table)) {
        free(table);
        return nullptr;
    }
    const std::size_t bucket_count = ht_compute_bucket_count(
        initial_size, table->policy->size_is_buckets, table->policy->max_load);
    if (bucket_count == 0) {
        free(table);
        return nullptr;
    }
    table->buckets = static_cast<ChainNode *>(calloc(bucket_count, sizeof(ChainNode)));
    if (table->buckets == nullptr) {
        const int saved_errno = errno;
        free(table);
        errno = saved_errno;
        return nullptr;
    }
    table->buckets_end = table->buckets + bucket_count;
    table->bucket_count = bucket_count;
    table->used_buckets = 0;
    table->entry_count = 0;
    table->hash_fn = hash_fn;
    table->equal_fn = equal_fn;
    table->free_fn = free_fn;
    table->spare_nodes = nullptr;
    return table;
}

void ht_destroy(HashTable *table)
{
    if (table == nullptr)
        return;
    if (table->free_fn != nullptr && table->entry_count != 0) {
        for (ChainNode *bucket = table->buckets; bucket < table->buckets_end; ++bucket) {
            if (bucket->entry == nullptr)
                continue;
            for (ChainNode *node = bucket; node != nullptr; node = node->next)
                table->free_fn(node->entry);
        }
    }
    for (ChainNode *bucket = table->buckets; bucket < table->buckets_end; ++bucket) {
        ChainNode *node = bucket->next;
        while (node != nullptr) {
            ChainNode *next = node->next;
            free(node);
            node = next;
        }
    }
    free_spare_nodes(table);
    free(table->buckets);
    free(table);
}

void ht_reset_policy(LoadPolicy *policy)
{
    policy->min_load = DEFAULT_LOAD_POLICY.min_load;
    policy->shrink_ratio = DEFAULT_LOAD_POLICY.shrink_ratio;
    policy->max_load = DEFAULT_LOAD_POLICY.max_load;
    policy->grow_ratio = DEFAULT_LOAD_POLICY.grow_ratio;
    policy->size_is_buckets = DEFAULT_LOAD_POLICY.size_is_buckets;
}

std::size_t ht_default_hash(const void *entry, std::size_t bucket_count)
{
    return rotated_address(entry, bucket_count);
}

bool ht_default_equal(const void *sought, const void *stored)
{
    return sought == stored;
}

void *ht_locate(HashTable *table, const void *entry, ChainNode **bucket_out, bool detach)
{
    ChainNode *bucket = ht_bucket_of(table, entry);
    *bucket_out = bucket;
    if (bucket->entry == nullptr)
        return nullptr;

    if (ht_entries_match(table, entry, bucket->entry)) {
        void *found = bucket->entry;
        if (detach) {
            ChainNode *first = bucket->next;
            if (first != nullptr) {
                // The newest overflow entry becomes the head.
                bucket->entry = first->entry;
                bucket->next = first->next;
                recycle_node(table, first);
            } else {
                bucket->entry = nullptr;
            }
        }
        return found;
    }

    for (ChainNode *prev = bucket, *node = bucket->next; node != nullptr;
         prev = node, node = node->next) {
        if (ht_entries_match(table, entry, node->entry)) {
            void *found = node->entry;
            if (detach) {
                prev->next = node->next;
                recycle_node(table, node);
            }
            return found;
        }
    }
    return nullptr;
}

int ht_insert_if_new(HashTable *table, void *entry, void **matched_out)
{
    if (entry == nullptr) [[unlikely]]
        abort();  // null marks an empty bucket and cannot be stored

    ChainNode *bucket;
    void *found = ht_locate(table, entry, &bucket, false);
    if (found != nullptr) {
        if (matched_out != nullptr)
            *matched_out = found;
        return 0;
    }

    // Growth is decided on used buckets before the entry is placed, whether
    // or not it would land in an empty bucket.
    if (above_max_load(table)) [[unlikely]] {
        ht_check_policy(table);
        if (above_max_load(table)) {
            const LoadPolicy *policy = table->policy;
            long double candidate = static_cast<long double>(table->bucket_count) * policy->grow_ratio;
            if (!policy->size_is_buckets)
                candidate *= policy->max_load;
            if (!(candidate < SIZE_RANGE_END))
                return -1;
            if (!ht_resize(table, static_cast<std::size_t>(candidate)))
                return -1;
            if (ht_locate(table, entry, &bucket, false) != nullptr) [[unlikely]]
                abort();  // the hash or equality function is not consistent
        }
    }

    if (bucket->entry == nullptr) {
        bucket->entry = entry;
        ++table->entry_count;
        ++table->used_buckets;
        return 1;
    }
    ChainNode *node = take_node(table);
    if (node == nullptr)
        return -1;
    node->entry = entry;
    node->next = bucket->next;
    bucket->next = node;
    ++table->entry_count;
    return 1;
}

void *ht_insert(HashTable *table, void *entry)
{
    void *matched = nullptr;
    switch (ht_insert_if_new(table, entry, &matched)) {
    case 1:
        return entry;
    case 0:
        return matched;
    default:
        return nullptr;
    }
}

void *ht_remove(HashTable *table, const void *entry)
{
    ChainNode *bucket;
    void *found = ht_locate(table, entry, &bucket, true);
    if (found == nullptr)
        return nullptr;
    --table->entry_count;
    if (bucket->entry != nullptr)
        return found;

    --table->used_buckets;
    if (below_min_load(table)) [[unlikely]] {
        ht_check_policy(table);
        if (below_min_load(table)) {
            const LoadPolicy *policy = table->policy;
            // Never above the current count, so always a valid size.
            long double candidate = static_cast<long double>(table->bucket_count) * policy->shrink_ratio;
            if (!policy->size_is_buckets)
                candidate *= policy->max_load;
            // Memory is short: give back what the table holds in reserve.
            if (!ht_resize(table, static_cast<std::size_t>(candidate)))
                free_spare_nodes(table);
        }
    }
    return found;
}

void *ht_erase(HashTable *table, const void *entry)
{
    return ht_remove(table, entry);
}

bool ht_move_entries(HashTable *dst, HashTable *src, bool heads_stay)
{
    for (ChainNode *bucket = src->buckets; bucket < src->buckets_end; ++bucket) {
        if (bucket->entry == nullptr)
            continue;

        // Overflow nodes never need an allocation: each is relinked behind
        // an occupied head or, landing in an empty bucket, recycled.
        ChainNode *node = bucket->next;
        while (node != nullptr) {
            ChainNode *next = node->next;
            ChainNode *target = ht_bucket_of(dst, node->entry);
            if (target->entry != nullptr) {
                node->next = target->next;
                target->next = node;
            } else {
                target->entry = node->entry;
                ++dst->used_buckets;
                recycle_node(dst, node);
            }
            node = next;
        }
        bucket->next = nullptr;

        if (heads_stay)
            continue;

        ChainNode *target = ht_bucket_of(dst, bucket->entry);
        if (target->entry != nullptr) {
            ChainNode *moved = take_node(dst);
            // The head is still here, so each entry is in exactly one table.
            if (moved == nullptr)
                return false;
            moved->entry = bucket->entry;
            moved->next = target->next;
            target->next = moved;
        } else {
            target->entry = bucket->entry;
            ++dst->used_buckets;
        }
        bucket->entry = nullptr;
        --src->used_buckets;
    }
    return true;
}

bool ht_resize(HashTable *table, std::size_t size)
{
    const LoadPolicy *policy = table->policy;
    const std::size_t bucket_count =
        ht_compute_bucket_count(size, policy->size_is_buckets, policy->max_load);
    if (bucket_count == 0)
        return false;
    if (bucket_count == table->bucket_count)
        return true;

    ChainNode *buckets = static_cast<ChainNode *>(calloc(bucket_count, sizeof(ChainNode)));
    if (buckets == nullptr)
        return false;

    // The new array takes over the spare list, so that nodes freed by the
    // move serve the heads that need one.
    HashTable fresh = {buckets,         buckets + bucket_count, bucket_count,
                       0,               0,                      policy,
                       table->hash_fn,  table->equal_fn,        table->free_fn,
                       table->spare_nodes};
    if (ht_move_entries(&fresh, table, false)) {
        free(table->buckets);
        table->buckets = fresh.buckets;
        table->buckets_end = fresh.buckets_end;
        table->bucket_count = fresh.bucket_count;
        table->used_buckets = fresh.used_buckets;
        table->spare_nodes = fresh.spare_nodes;
        return true;
    }

    // A node allocation failed part-way. Moving the overflow nodes back
    // first returns nodes to the spare list; the table then owns at least as
    // many nodes as its old chains held, which is what the restored chains
    // need, so neither pass allocates.
    const int saved_errno = errno;
    table->spare_nodes = fresh.spare_nodes;
    if (!ht_move_entries(table, &fresh, true) || !ht_move_entries(table, &fresh, false))
        abort();  // cannot happen with a consistent hash function
    free(buckets);
    errno = saved_errno;
    return false;
}

std::size_t ht_get_bucket_count(const HashTable *table)
{
    return table->bucket_count;
}

std::size_t ht_get_used_buckets(const HashTable *table)
{
    return table->used_buckets;
}

std::size_t ht_get_entry_count(const HashTable *table)
{
    return table->entry_count;
}

std::size_t ht_longest_chain(const HashTable *table)
{
    std::size_t longest = 0;
    for (const ChainNode *bucket = table->buckets; bucket < table->buckets_end; ++bucket) {
        if (bucket->entry == nullptr)
            continue;
        std::size_t length = 0;
        for (const ChainNode *node = bucket; node != nullptr; node = node->next)
            ++length;
        if (length > longest)
            longest = length;
    }
    return longest;
}

bool ht_is_consistent(const HashTable *table)
{
    std::size_t used = 0;
    std::size_t entries = 0;
    for (const ChainNode *bucket = table->buckets; bucket < table->buckets_end; ++bucket) {
        if (bucket->entry == nullptr)
            continue;
        ++used;
        for (const ChainNode *node = bucket; node != nullptr; node = node->next)
            ++entries;
    }
    return used == table->used_buckets && entries == table->entry_count;
}

void ht_print_stats(const HashTable *table, FILE *stream)
{
    fprintf(stream, "# entries:         %zu\n", table->entry_count);
    fprintf(stream, "# buckets:         %zu\n", table->bucket_count);
    fprintf(stream, "# buckets used:    %zu (%.2f%%)\n", table->used_buckets,
            100.0 * static_cast<double>(table->used_buckets) /
                static_cast<double>(table->bucket_count));
    fprintf(stream, "max bucket length: %zu\n", ht_longest_chain(table));
}

void *ht_first(const HashTable *table)
{
    if (table->entry_count == 0)
        return nullptr;
    for (const ChainNode *bucket = table->buckets; bucket < table->buckets_end; ++bucket)
        if (bucket->entry != nullptr)
            return bucket->entry;
    abort();  // the counters claim entries that the array does not hold
}

void *ht_next(const HashTable *table, const void *entry)
{
    const ChainNode *bucket = ht_bucket_of(table, entry);
    for (const ChainNode *node = bucket; node != nullptr; node = node->next) {
        if (node->entry == entry) {
            if (node->next != nullptr)
                return node->next->entry;
            break;
        }
    }
    for (const ChainNode *later = bucket + 1; later < table->buckets_end; ++later)
        if (later->entry != nullptr)
            return later->entry;
    return nullptr;
}

std::size_t ht_copy_entries(const HashTable *table, void **buffer, std::size_t capacity)
{
    std::size_t written = 0;
    for (const ChainNode *bucket = table->buckets; bucket < table->buckets_end; ++bucket) {
        if (bucket->entry == nullptr)
            continue;
        for (const ChainNode *node = bucket; node != nullptr; node = node->next) {
            if (written >= capacity)
                return written;
            buffer[written++] = node->entry;
        }
    }
    return written;
}

std::size_t ht_for_each(const HashTable *table, HtVisitFn visit, void *context)
{
    std::size_t visited = 0;
    for (const ChainNode *bucket = table->buckets; bucket < table->buckets_end; ++bucket) {
        if (bucket->entry == nullptr)
            continue;
        for (const ChainNode *node = bucket; node != nullptr; node = node->next) {
            if (!visit(node->entry, context))
                return visited;
            ++visited;
        }
    }
    return visited;
}

void ht_clear(HashTable *table)
{
    for (ChainNode *bucket = table->buckets; bucket < table->buckets_end; ++bucket) {
        if (bucket->entry == nullptr)
            continue;
        ChainNode *node = bucket->next;
        while (node != nullptr) {
            ChainNode *next = node->next;
            if (table->free_fn != nullptr)
                table->free_fn(node->entry);
            recycle_node(table, node);
            node = next;
        }
        if (table->free_fn != nullptr)
            table->free_fn(bucket->entry);
        bucket->entry = nullptr;
        bucket->next = nullptr;
    }
    table->used_buckets = 0;
    table->entry_count = 0;
}

std::size_t ht_string_hash(const void *string, std::size_t bucket_count)
{
    std::size_t hash = 0;
    for (const unsigned char *byte = static_cast<const unsigned char *>(string); *byte != 0; ++byte)
        hash = (hash * 31 + *byte) % bucket_count;
    return hash;
}
