// The unkeyed string hash that the link-loop sets were first specified with,
// kept for the tests: it builds names that all fall into one of its buckets,
// which the loop sets' keyed hash must still spread.
//
// The program no longer uses it: anyone who knows it can choose names that
// all fall into one bucket (the loop sets hash with keyed_hash.hpp).
#pragma once

#include <cstddef>

// Hash of a NUL-terminated text below n (n >= 1): each byte, taken as a
// signed 8-bit value, is added to a 32-bit value rotated left by 9 bits.
[[nodiscard]] std::size_t string_hash_rot9(const char *text, std::size_t n);
