// Checked memory allocation.
//
// Every member either returns a usable block or ends the process through
// out_of_memory() with "memory exhausted" and the exit status failure_status,
// so callers use results without a null check. The only null results handed
// back are reallocations of an existing block to zero bytes, where the C
// library has released the block. Blocks belong to the caller and are
// released with free(); a block passed to a reallocating member is consumed.
//
// The growth members implement the program's policy for dynamic arrays:
// grow by about half, and start at about 64 bytes.
#pragma once

#include <cstddef>

// Exit status used whenever the program ends itself because of a failure
// (memory exhaustion here, a write error at exit in the stream check).
extern int failure_status;

// Reports "memory exhausted" through error() with failure_status and ends the
// process; exit handlers run.
[[noreturn]] void out_of_memory();

[[nodiscard]] void *must_alloc(std::size_t n);
[[nodiscard]] char *must_alloc_chars(std::size_t n);
[[nodiscard]] void *must_alloc_zeroed(std::size_t n);
[[nodiscard]] void *must_alloc_zeroed_array(std::size_t n, std::size_t s);
// n elements of s bytes; an overflowing product ends the process.
[[nodiscard]] void *must_alloc_array(std::size_t n, std::size_t s);
// As must_alloc_array, but a zero count or size asks for one byte.
[[nodiscard]] void *must_alloc_array_min1(std::size_t n, std::size_t s);

// May return null only when p is not null and n is 0 (p has been released).
[[nodiscard]] void *must_realloc(void *p, std::size_t n);
[[nodiscard]] void *must_realloc_min1(void *p, std::size_t n);
// May return null only when p is not null and n or s is 0.
[[nodiscard]] void *must_realloc_array(void *p, std::size_t n, std::size_t s);
[[nodiscard]] void *must_realloc_array_min1(void *p, std::size_t n, std::size_t s);

// Grows a byte buffer: a null p gets *count bytes (64 when *count is 0), an
// existing block grows to *count + *count / 2 + 1. The new size is stored in
// *count.
[[nodiscard]] void *must_grow_bytes(void *p, std::size_t *count);

// Grows an array of s-byte elements (s >= 1) as must_grow_bytes grows bytes;
// an empty array gets 64 / s elements, at least one.
[[nodiscard]] void *must_grow_array(void *p, std::size_t *count, std::size_t s);

// Grows an array of s-byte elements (s >= 1) by half of *count, by at least
// min_increase elements and to at most max_count elements (no limit when
// max_count is negative); arrays under 64 bytes grow to 64 bytes at once,
// as far as max_count allows.
// With p null, *count still drives the computation: a caller that keeps its
// first elements elsewhere copies them into the new block itself. May return
// null only when p is not null and the new byte size is 0.
[[nodiscard]] void *must_grow_array_bounded(void *p, std::ptrdiff_t *count,
                                            std::ptrdiff_t min_increase,
                                            std::ptrdiff_t max_count,
                                            std::ptrdiff_t s);

[[nodiscard]] void *must_memdup(const void *src, std::size_t n);
// n bytes of src and a NUL after them; n must be below SIZE_MAX.
[[nodiscard]] char *must_memdup_nul(const void *src, std::size_t n);
[[nodiscard]] char *must_strdup(const char *s);
