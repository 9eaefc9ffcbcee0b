// What the tests of the keyed hashes see of their inside: the hash functions
// under a given key, the fingerprints' arithmetic, and the key drawn from
// given auxiliary-vector bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "keyed_hash.hpp"

// SipHash-2-4 of n bytes under the key (k0, k1), each read least significant
// byte first from the key's 16 bytes.
[[nodiscard]] std::uint64_t sip_hash_2_4(std::uint64_t k0, std::uint64_t k1, const void *data,
                                         std::size_t n);

// SipHash-1-3, the same function with one compression and three
// finalisation rounds, of the 16 bytes of w0 and w1 (least significant byte
// first).
[[nodiscard]] std::uint64_t sip_hash_1_3_words(std::uint64_t k0, std::uint64_t k1,
                                               std::uint64_t w0, std::uint64_t w1);

// a * b modulo FINGERPRINT_PRIME, for a and b below it.
[[nodiscard]] std::uint64_t fingerprint_mul(std::uint64_t a, std::uint64_t b);

// The process's fingerprint base.
[[nodiscard]] std::uint64_t fingerprint_base();

struct HashKey {
    std::uint64_t k0, k1;
};

// The key that the process draws from random, its AT_RANDOM bytes, or from
// the other sources when random is null. Never all zero.
[[nodiscard]] HashKey keyed_hash_draw_key(const unsigned char *random);
