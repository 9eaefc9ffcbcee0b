// The hash tables of the loop sets and of the prefix names they key by: both
// are made and filled through these calls, for which running out of memory
// ends the process through out_of_memory().
#pragma once

#include <cstddef>

#include "hash_table.hpp"
#include "must_alloc.hpp"

// A table of initial_size entries under the default load policy, whose
// entries belong to an arena, so that it frees none of them.
[[nodiscard]] inline HashTable *must_table_create(std::size_t initial_size, HtHashFn hash,
                                                  HtEqualFn equal)
{
    HashTable *table = ht_create(initial_size, nullptr, hash, equal, nullptr);
    if (table == nullptr)
        out_of_memory();
    return table;
}

// Inserts entry unless an equal one is stored; returns the stored one.
[[nodiscard]] inline void *must_table_insert(HashTable *table, void *entry)
{
    void *stored = ht_insert(table, entry);
    if (stored == nullptr)
        out_of_memory();
    return stored;
}
