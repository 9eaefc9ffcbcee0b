// What the tests of the keyed hashes see of their inside: the key drawn from
// given auxiliary-vector bytes.
#pragma once

#include <cstdint>

struct HashKey {
    std::uint64_t k0, k1;
};

// The key that the process draws from random, its AT_RANDOM bytes, or from
// the other sources when random is null. Never all zero.
[[nodiscard]] HashKey keyed_hash_draw_key(const unsigned char *random);
