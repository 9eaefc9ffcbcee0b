// Keyed hashes: SipHash, and fingerprints modulo the prime 2^61 - 1.
//
// The loop sets hash their keys with SipHash-1-3 and name texts by a
// fingerprint, a polynomial hash whose base is secret, which can be kept up
// to date in constant time per byte as text is put in front of a name or
// read off its front. Both are keyed once per process, the first time either
// is used, from the 16 random bytes that the kernel puts into every
// program's auxiliary vector (AT_RANDOM), so that nobody can choose names
// that collide. A process started without them (a loader or an emulator
// that does not pass them on) draws its key from getrandom() instead; only
// when that fails as well does it fall back to the clock, the process id
// and the address at which its stack and this code were placed, which
// differ from run to run but can be guessed. The key is never all zero. A
// hash only spreads keys: whoever compares them confirms equal hashes
// against the texts themselves.
#pragma once

#include <cstddef>
#include <cstdint>

// The fingerprints' modulus, the prime 2^61 - 1.
inline constexpr std::uint64_t FINGERPRINT_PRIME = (std::uint64_t{1} << 61) - 1;

// SipHash-1-3 of w0 and w1 under the process's key.
[[nodiscard]] std::uint64_t keyed_hash_words(std::uint64_t w0, std::uint64_t w1);

// The fingerprint of n bytes: the sum of each byte times the process's
// base, a number between 2 and FINGERPRINT_PRIME - 2, raised to the number
// of bytes before it.
[[nodiscard]] std::uint64_t fingerprint_of(const char *text, std::size_t n);

// The fingerprint of n bytes of text followed by a text whose fingerprint is
// after: one multiplication per byte.
[[nodiscard]] std::uint64_t fingerprint_before(std::uint64_t after, const char *text,
                                               std::size_t n);

// The fingerprint of what follows the n bytes of text at the front of a text
// whose fingerprint is whole: one multiplication per byte, by the base's
// inverse.
[[nodiscard]] std::uint64_t fingerprint_without_front(std::uint64_t whole, const char *text,
                                                      std::size_t n);
