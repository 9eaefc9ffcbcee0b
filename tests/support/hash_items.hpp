// Entries for hash table tests: small records identified by a key, in two
// pools whose items are equal key for key but not identical, and hash
// functions that spread them evenly, in runs of three, or into a few long
// chains.
#pragma once

#include <cstddef>

namespace hashitems {

struct Item {
    std::size_t key;
};

inline constexpr std::size_t POOL_SIZE = 4000;

struct Pool {
    Item items[POOL_SIZE];
    constexpr Pool() : items()
    {
        for (std::size_t i = 0; i < POOL_SIZE; ++i)
            items[i].key = i;
    }
    Item &operator[](std::size_t i) { return items[i]; }
};

inline constinit Pool pool_a;
inline constinit Pool pool_b;  // equal to, not identical with, pool_a

inline std::size_t key_of(const void *entry)
{
    return static_cast<const Item *>(entry)->key;
}

inline std::size_t key_hash(const void *entry, std::size_t bucket_count)
{
    return key_of(entry) % bucket_count;
}

// Runs of three keys share a bucket, so chains form at any size.
inline std::size_t triple_hash(const void *entry, std::size_t bucket_count)
{
    return key_of(entry) / 3 % bucket_count;
}

// Everything in five buckets: long chains that growth never spreads.
inline std::size_t five_bucket_hash(const void *entry, std::size_t)
{
    return key_of(entry) % 5;
}

inline std::size_t scrambled_hash(const void *entry, std::size_t bucket_count)
{
    return (key_of(entry) * 2654435761u) % bucket_count;
}

inline bool key_equal(const void *sought, const void *stored)
{
    return key_of(sought) == key_of(stored);
}

} // namespace hashitems
