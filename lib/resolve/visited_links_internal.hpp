// What the tests of the loop sets see of their inside: the keyed functions
// behind the keys, and the unkeyed string hash that the sets no longer use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "visited_links.hpp"

// The fingerprints' modulus, the prime 2^61 - 1.
inline constexpr std::uint64_t FINGERPRINT_PRIME = (std::uint64_t{1} << 61) - 1;

// SipHash-2-4 of n bytes under the key (k0, k1), each read least significant
// byte first from the key's 16 bytes.
[[nodiscard]] std::uint64_t sip_hash_2_4(std::uint64_t k0, std::uint64_t k1, const void *data,
                                         std::size_t n);

// SipHash-1-3, the same function with one compression and three
// finalisation rounds, of the 16 bytes of w0 and w1 (least significant byte
// first): the tables' hash of a key.
[[nodiscard]] std::uint64_t sip_hash_1_3_words(std::uint64_t k0, std::uint64_t k1,
                                               std::uint64_t w0, std::uint64_t w1);

// a * b modulo FINGERPRINT_PRIME, for a and b below it.
[[nodiscard]] std::uint64_t fingerprint_mul(std::uint64_t a, std::uint64_t b);

// The process's fingerprint base, and the fingerprint of n bytes: the sum of
// each byte times the base raised to the number of bytes before it.
[[nodiscard]] std::uint64_t fingerprint_base();
[[nodiscard]] std::uint64_t fingerprint_of(const char *text, std::size_t n);

// Whether the names of two keys of equal length have the same bytes.
[[nodiscard]] bool texts_equal(const LinkKey *a, const LinkKey *b);

// Hash of a NUL-terminated text below n (n >= 1): each byte, taken as a
// signed 8-bit value, is added to a 32-bit value rotated left by 9 bits.
[[nodiscard]] std::size_t string_hash_rot9(const char *text, std::size_t n);
