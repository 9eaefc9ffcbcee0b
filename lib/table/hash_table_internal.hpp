// The hash table's internal operations, shared by the module and its tests.
// Callers use the operations of hash_table.hpp.
#pragma once

#include <cstddef>

#include "hash_table.hpp"

// Validates the table's policy. The default policy is valid by definition. An
// invalid one is replaced by DEFAULT_LOAD_POLICY for good and false returned.
bool ht_check_policy(HashTable *table);

// The prime bucket count for size (divided by max_load first unless
// size_is_buckets), or 0 when it is out of range for a bucket array.
std::size_t ht_compute_bucket_count(std::size_t size, bool size_is_buckets, float max_load);

// Finds the stored entry equal to entry in its bucket, whose address goes to
// *bucket_out, and with detach unlinks it (its node, if any, goes to the
// spare list). Changes no counter. Returns the stored entry or null.
void *ht_locate(HashTable *table, const void *entry, ChainNode **bucket_out, bool detach);

// Moves the entries of src into dst (hashed for dst). Overflow nodes are
// relinked or recycled; a head landing in an occupied bucket takes a node
// from dst's spare list or the allocator. With heads_stay, the heads of src
// stay where they are. Returns false as soon as a node cannot be allocated,
// with every entry in exactly one of the two tables and their used-bucket
// counters right.
bool ht_move_entries(HashTable *dst, HashTable *src, bool heads_stay);
