// The quoting engine: renders a byte string in one quoting style.
//
// A file name can hold anything but NUL: newlines, control bytes,
// apostrophes, shell metacharacters, invalid multibyte sequences. The engine
// renders such a string as text that a reader (or a shell) takes back
// unambiguously, in one of eleven styles. The shell styles produce shell
// words: a name that a shell would read differently (a metacharacter, a
// leading # or ~, a brace expansion such as {a,b} or x{1..3}) is put between
// apostrophes, unprintable characters become backslash escapes inside
// $'...' sections, and an apostrophe is written as '\'' (or the whole name
// is put in double quotes when every character can stand there unchanged).
// Pasted into a shell, such a word gives back exactly the original bytes.
// The C-like styles write backslash escapes (\n, \t, octal \ooo for
// anything unprintable in the current locale) between double quotes, the
// locale's quotation marks, or strings chosen by the caller.
//
// Each style belongs to a family (shell words, C strings, the locale's
// marks, ...), and the engine reads what a family does from one constant
// table (quote_families.hpp): its marks, where its escapes go, what its
// readers take specially; what each byte is, it reads from the byte classes
// (quote_bytes.hpp).
// quote_render() writes into a caller buffer of any size, returns the length
// the complete rendering needs, never allocates, and may start over in
// another style when the input turns out to need outer quotation marks (a
// measuring call with size 0 costs the same as a writing call).
#pragma once

#include <cstddef>
#include <cstdint>

#include "quote_spec.hpp"

// Renders length bytes of input (LENGTH_UNTIL_NUL: up to its NUL) in style
// with the given flags, extra set (may be null) and, for the custom style,
// opening and closing strings (both must be non-null, else the process
// aborts; an invalid style aborts too). Writes the first min(size, result)
// bytes of the rendering into buffer (which may be null when size is 0) and
// a NUL after them when result < size; returns the length of the complete
// rendering without the NUL. Never allocates; reads no more than the given
// input; may change the error number.
std::size_t quote_render(char *buffer, std::size_t size, const char *input, std::size_t length,
                         QuotingStyle style, int flags, const std::uint32_t *extra,
                         const char *open, const char *close);
