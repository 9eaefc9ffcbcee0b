// The unkeyed string hash that the link-loop sets were first specified with.
//
// The loop sets no longer use it: anyone who knows it can choose names that
// all fall into one bucket (they hash with keyed_hash.hpp instead). It stays
// as the documented function it is, with its own tests.
#pragma once

#include <cstddef>

// Hash of a NUL-terminated text below n (n >= 1): each byte, taken as a
// signed 8-bit value, is added to a 32-bit value rotated left by 9 bits.
[[nodiscard]] std::size_t string_hash_rot9(const char *text, std::size_t n);
