// A chained hash table of untyped entries.
//
// The table stores non-null entry pointers and never looks inside them: the
// caller supplies a hash function (entry, bucket count) -> index below the
// count, an equality function, and optionally a function that frees an
// entry. The bucket array holds the first entry of every bucket inline, so a
// bucket costs no allocation until a second entry lands in it; further
// entries hang off the head in a chain of separately allocated nodes, the
// newest right behind the head. Nodes that removals take out of chains are
// kept on a spare list and reused before the allocator is asked again, so
// insertions and removals that alternate do not allocate, and a rehash reuses
// every node it already owns.
//
// Bucket counts are primes of at least 11. A load policy decides when the
// table changes size: before an insertion it grows when more than max_load of
// its buckets are in use, and after a removal that empties a bucket it
// shrinks when fewer than min_load of them are. The default policy never
// shrinks. A policy record is referenced, not copied; when a test fires the
// table validates it again, and a policy that the caller has edited into an
// invalid state is dropped for the default one for good. Until a test fires,
// an edit is the caller's: the thresholds are read as they stand, so an edit
// that no test can fire (a max_load of 1 or more, which no count of used
// buckets exceeds) is never noticed, and the table keeps its size while its
// chains grow.
//
// The table uses the plain C allocator and reports exhaustion through its
// results (null, false, -1); it never ends the process because memory ran
// out. When an allocation fails half-way through a rehash, the entries moved
// so far are moved back using only nodes the table already owns, so every
// entry and every counter survive. A broken invariant (a hash index not below
// the bucket count, a null entry) aborts the process.
//
// A table belongs to one thread; the caller's functions must not change the
// table they are called from.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// An element of the bucket array and of every overflow chain. A bucket is
// empty exactly when its entry is null, and an empty bucket has a null next.
struct ChainNode {
    void *entry;
    ChainNode *next;
};

// When the table grows and shrinks, and by how much.
struct LoadPolicy {
    // After a removal empties a bucket, shrink when fewer than this share of
    // the buckets are in use.
    float min_load;
    // New size when shrinking, as a multiple of the bucket count.
    float shrink_ratio;
    // Before an insertion, grow when more than this share of the buckets are
    // in use.
    float max_load;
    // New size when growing, as a multiple of the bucket count.
    float grow_ratio;
    // True: sizes given to ht_create and ht_resize are bucket counts. False:
    // they are entry counts, divided by max_load to give a bucket count.
    bool size_is_buckets;
};

// Returns an index below bucket_count; anything else aborts the process.
using HtHashFn = std::size_t (*)(const void *entry, std::size_t bucket_count);
// Called only for two different pointers; the sought entry comes first.
using HtEqualFn = bool (*)(const void *sought, const void *stored);
using HtFreeFn = void (*)(void *entry);
// A for-each visitor: true to go on with the next entry.
using HtVisitFn = bool (*)(void *entry, void *context);

struct HashTable {
    ChainNode *buckets;      // zero-filled at allocation
    ChainNode *buckets_end;  // buckets + bucket_count
    std::size_t bucket_count;
    std::size_t used_buckets;  // non-empty buckets
    std::size_t entry_count;   // heads plus overflow nodes
    const LoadPolicy *policy;  // not owned: the caller's or DEFAULT_LOAD_POLICY
    HtHashFn hash_fn;
    HtEqualFn equal_fn;
    HtFreeFn free_fn;        // may be null
    ChainNode *spare_nodes;  // recycled overflow nodes, entries null
};

// min_load 0, shrink_ratio 1, max_load 0.8, grow_ratio 1.414, sizes are
// entry counts. Recognised by its address: a caller's record with the same
// values is still validated like any other.
extern const LoadPolicy DEFAULT_LOAD_POLICY;

// Creates an empty table sized for initial_size (an entry count, or a bucket
// count when the policy says so). A null policy means DEFAULT_LOAD_POLICY; a
// caller's policy must outlive the table. Null hash_fn and equal_fn mean
// ht_default_hash and ht_default_equal; a null free_fn means entries are
// never freed by the table. Returns null, with nothing left allocated, when
// memory runs out, when the policy is invalid, or when the size is too large
// for a bucket array.
[[nodiscard]] HashTable *ht_create(std::size_t initial_size, const LoadPolicy *policy,
                                   HtHashFn hash_fn, HtEqualFn equal_fn, HtFreeFn free_fn);

// Calls free_fn (when set) on every entry in iteration order, then releases
// every node, the bucket array and the table. A null table is ignored.
void ht_destroy(HashTable *table);

// Fills policy with the default values.
void ht_reset_policy(LoadPolicy *policy);

// The entry's address rotated right by 3 bits within a pointer-sized word,
// modulo bucket_count.
std::size_t ht_default_hash(const void *entry, std::size_t bucket_count);
// Identity of the two pointers.
bool ht_default_equal(const void *sought, const void *stored);

// The default hash before its reduction: the address rotated right by 3 bits
// within its word, so that the alignment zeros do not leave buckets unused.
[[nodiscard]] inline std::size_t ht_rotated_address(const void *entry)
{
    return std::rotr(reinterpret_cast<std::uintptr_t>(entry), 3);
}

// The bucket of entry, as every operation finds it: the default hash is
// computed inline, which spares the common case an indirect call. Aborts when
// the caller's hash function returns an index outside the table.
[[nodiscard]] inline ChainNode *ht_bucket_of(const HashTable *table, const void *entry)
{
    const std::size_t count = table->bucket_count;
    const HtHashFn hash_fn = table->hash_fn;
    const std::size_t index =
        hash_fn == ht_default_hash ? ht_rotated_address(entry) % count : hash_fn(entry, count);
    if (index >= count) [[unlikely]]
        std::abort();  // the caller's hash function broke its contract
    return table->buckets + index;
}

// Whether a stored entry matches the sought one. Identical pointers match
// without asking equal_fn; with the default equality nothing else can match,
// so it is not called at all.
[[nodiscard]] inline bool ht_entries_match(const HashTable *table, const void *sought,
                                           const void *stored)
{
    return sought == stored
        || (table->equal_fn != ht_default_equal && table->equal_fn(sought, stored));
}

// The stored entry equal to entry (the pointer itself when it is stored), or
// null. One hash and a walk of one chain.
//
// Defined here so that a caller's loop can inline it: a lookup is a few
// instructions and a memory access or two, and an out-of-line call with the
// hash and equality dispatch would cost as much again.
inline void *ht_find(const HashTable *table, const void *entry)
{
    const ChainNode *node = ht_bucket_of(table, entry);
    if (node->entry == nullptr)
        return nullptr;
    do {
        if (ht_entries_match(table, entry, node->entry))
            return node->entry;
        node = node->next;
    } while (node != nullptr);
    return nullptr;
}

// Inserts a non-null entry unless an equal one is stored. Returns 1 when it
// was inserted; 0 when an equal entry is stored, which is then written to
// *matched_out when matched_out is not null; -1 when memory or the size range
// ran out, with nothing inserted and every stored entry kept. The table may
// grow first. The entry belongs to the table only when 1 is returned.
int ht_insert_if_new(HashTable *table, void *entry, void **matched_out);

// As ht_insert_if_new: returns entry when it was inserted, the stored equal
// entry when there is one, and null when memory or the size range ran out.
void *ht_insert(HashTable *table, void *entry);

// Removes the stored entry equal to entry and hands it back to the caller
// (free_fn is not called), or returns null when there is none. The table may
// shrink afterwards; the removal succeeds even when shrinking fails.
void *ht_remove(HashTable *table, const void *entry);
// Another name of ht_remove.
void *ht_erase(HashTable *table, const void *entry);

// Rebuilds the bucket array for size (an entry count, or a bucket count when
// the policy says so). Returns true on success, also when the bucket count
// stays the same; false when the size is out of range or memory ran out, with
// the table holding the same entries under its old bucket count.
bool ht_resize(HashTable *table, std::size_t size);

// Counters.
std::size_t ht_get_bucket_count(const HashTable *table);
std::size_t ht_get_used_buckets(const HashTable *table);
std::size_t ht_get_entry_count(const HashTable *table);

// The largest number of entries in one bucket; 0 for an empty table.
std::size_t ht_longest_chain(const HashTable *table);

// Recounts used buckets and entries; true when both match the counters.
bool ht_is_consistent(const HashTable *table);

// Writes the entry count, the bucket count, the used buckets with their
// percentage and the longest chain to stream, one line each.
void ht_print_stats(const HashTable *table, FILE *stream);

// Iteration order: buckets in array order, within a bucket the head and then
// its chain. ht_first returns the first entry or null for an empty table.
// ht_next returns the entry after entry, or null after the last one; for a
// pointer that is not stored it returns the first entry of the next non-empty
// bucket after the one the pointer hashes to. Entries are compared by
// identity only.
void *ht_first(const HashTable *table);
void *ht_next(const HashTable *table, const void *entry);

// Writes at most capacity entries to buffer in iteration order; returns the
// number written.
std::size_t ht_copy_entries(const HashTable *table, void **buffer, std::size_t capacity);

// Calls visit(entry, context) in iteration order until it returns false;
// returns the number of entries for which it returned true before that (all
// of them when it never returned false). visit must not change the table.
std::size_t ht_for_each(const HashTable *table, HtVisitFn visit, void *context);

// Removes every entry, calling free_fn (when set) once on each. The bucket
// count and the policy stay; the overflow nodes stay on the spare list.
void ht_clear(HashTable *table);

// A hash of a NUL-terminated byte string below bucket_count (an HtHashFn):
// h = h * 31 + byte, reduced modulo bucket_count after every byte.
std::size_t ht_string_hash(const void *string, std::size_t bucket_count);
