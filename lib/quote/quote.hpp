// Quoting of arbitrary byte strings for diagnostics and shells.
//
// The quoting is these modules beside the locale queries: quote_spec.hpp
// holds the options (QuoteSpec, the styles and flags, their setters),
// quote_render.hpp the engine that turns a string and its options into
// text, reading the tables of quote_bytes.hpp and quote_families.hpp, and
// this header the ways a caller gets the text, on top of the engine. A null QuoteSpec pointer stands for default_quote_spec
// everywhere. A caller gets a rendering in its own buffer, in a fresh
// allocation, or in a numbered result slot owned by the module: slot 0 has
// a static 256-byte buffer, further slots are created on first use, and a
// slot's buffer only grows. A slot's string stays valid until the same slot
// is used again. Every entry point leaves the C library's error number as it
// found it, so a name can be quoted between a failing call and the report of
// its error.
#pragma once

#include <cstddef>

#include "quote_render.hpp"
#include "quote_spec.hpp"

// Renders into buffer as quote_render() does, with the options of spec
// (null: default_quote_spec) as they are. Preserves the error number.
[[nodiscard]] std::size_t quote_into_buffer(char *buffer, std::size_t size, const char *input,
                                            std::size_t length, const QuoteSpec *spec);
// A new NUL-terminated rendering, freed by the caller. With size_out, the
// rendering's length is stored there and NUL bytes of the input are rendered
// as the style renders them; without, NUL bytes that no escape would show
// are dropped. Ends the process on exhaustion; preserves the error number.
[[nodiscard]] char *quote_alloc_len(const char *input, std::size_t length, std::size_t *size_out,
                                    const QuoteSpec *spec);
[[nodiscard]] char *quote_alloc(const char *input, std::size_t length, const QuoteSpec *spec);

// Renders into slot n (0 <= n < INT_MAX, else the process aborts), creating
// the slot and growing its buffer as needed, with the options of spec (null:
// default_quote_spec) and QUOTE_SKIP_NUL added. Returns the slot's buffer,
// valid until the next use of slot n or quote_slots_release(). Ends the
// process on exhaustion; preserves the error number.
const char *quote_slot_spec(int n, const char *input, std::size_t length, const QuoteSpec *spec);

// Frees every slot buffer and the slot vector and returns to the initial
// state (one slot with the static buffer). Earlier slot strings become
// invalid; the module can be used again.
void quote_slots_release();

// Slot family: each builds its options on the stack and calls
// quote_slot_spec. Members without a slot number use slot 0; members without
// a length take the input up to its NUL. The result is valid as for
// quote_slot_spec.

// default_quote_spec.
const char *quote_slot(int n, const char *input);
const char *quote_slot_len(int n, const char *input, std::size_t length);
const char *quote_plain(const char *input);
const char *quote_plain_len(const char *input, std::size_t length);

// The style alone (no flags, no extra set); QUOTE_CUSTOM aborts.
const char *quote_slot_style(int n, QuotingStyle style, const char *input);
const char *quote_slot_style_len(int n, QuotingStyle style, const char *input,
                                 std::size_t length);
const char *quote_with_style(QuotingStyle style, const char *input);
const char *quote_with_style_len(QuotingStyle style, const char *input, std::size_t length);

// default_quote_spec with byte c (or the colon) added to the extra set.
const char *quote_char(const char *input, char c);
const char *quote_char_len(const char *input, std::size_t length, char c);
const char *quote_colon(const char *input);
const char *quote_colon_len(const char *input, std::size_t length);

// The style alone with the colon as the only extra byte; QUOTE_CUSTOM aborts.
const char *quote_slot_style_colon(int n, QuotingStyle style, const char *input);

// default_quote_spec with the custom style and the two strings; a null
// string aborts.
const char *quote_slot_custom(int n, const char *open, const char *close, const char *input);
const char *quote_slot_custom_len(int n, const char *open, const char *close, const char *input,
                                  std::size_t length);
const char *quote_custom(const char *open, const char *close, const char *input);
const char *quote_custom_len(const char *open, const char *close, const char *input,
                             std::size_t length);

// locale_quote_spec.
const char *quote_locale_slot(int n, const char *input);
const char *quote_locale_slot_len(int n, const char *input, std::size_t length);
const char *quote_locale(const char *input);
const char *quote_locale_len(const char *input, std::size_t length);
