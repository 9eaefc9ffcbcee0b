// Quoting of arbitrary byte strings for diagnostics and shells.
//
// A file name can hold anything but NUL: newlines, control bytes,
// apostrophes, shell metacharacters, invalid multibyte sequences. This module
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
// Options live in a QuoteSpec: the style, flag bits, a 256-bit set of extra
// bytes to escape and the custom quotation strings. A null QuoteSpec pointer
// stands for default_quote_spec everywhere, so a program changes the
// defaults of the default-options entry points by passing null to the
// setters.
//
// quote_render() is the one function that produces text. It writes into a
// caller buffer of any size, returns the length the complete rendering
// needs, never allocates, and may start over in another style when the
// input turns out to need outer quotation marks (a measuring call with size
// 0 costs the same as a writing call). On top of it, callers get a rendering
// in their own buffer, in a fresh allocation, or in a numbered result slot
// owned by the module: slot 0 has a static 256-byte buffer, further slots
// are created on first use, and a slot's buffer only grows. A slot's string
// stays valid until the same slot is used again. Every entry point leaves
// the C library's error number as it found it, so a name can be quoted
// between a failing call and the report of its error.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <type_traits>

enum QuotingStyle : std::int32_t {
    QUOTE_LITERAL,             // the bytes unchanged
    QUOTE_SHELL,               // apostrophes only where a shell needs them
    QUOTE_SHELL_ALWAYS,        // always between apostrophes
    QUOTE_SHELL_ESCAPE,        // as shell, unprintables as $'\ooo'
    QUOTE_SHELL_ESCAPE_ALWAYS, // as shell-always, unprintables as $'\ooo'
    QUOTE_C,                   // a C string literal
    QUOTE_C_MAYBE,             // as c, double quotes only when needed
    QUOTE_ESCAPE,              // C escapes, no quotation marks
    QUOTE_LOCALE,              // C escapes between the locale's marks
    QUOTE_CLOCALE,             // as locale, falling back to double quotes
    QUOTE_CUSTOM               // C escapes between caller strings; no name
};

// The names of the styles that can be named, in enumeration order, followed
// by a null entry, and the parallel table of their values.
constexpr int QUOTE_NAMED_STYLE_COUNT = 10;
extern const char *const quote_style_names[QUOTE_NAMED_STYLE_COUNT + 1];
extern const QuotingStyle quote_style_values[QUOTE_NAMED_STYLE_COUNT];

// Flag bits, combined with bitwise or. Other bits are kept and ignored.
// Drop NUL bytes where the rendering uses no backslash escapes.
constexpr int QUOTE_SKIP_NUL = 1;
// Leave out the outer quotation marks; an input that cannot be shown safely
// without them is rendered with them after all.
constexpr int QUOTE_OMIT_OUTER = 2;
// In the c style, write ??x trigraphs as ?""?x.
constexpr int QUOTE_BREAK_TRIGRAPHS = 4;

constexpr int QUOTE_EXTRA_WORD_BITS = 32;
constexpr int QUOTE_EXTRA_WORDS = (UCHAR_MAX + 1) / QUOTE_EXTRA_WORD_BITS;

// Options of a rendering. Plain data, copied by value; the record never owns
// the custom strings, which the caller keeps alive while the record is used.
struct QuoteSpec {
    QuotingStyle style;
    int flags;
    // Bit (c % 32) of word (c / 32) set: byte c is escaped as well.
    std::uint32_t extra_chars[QUOTE_EXTRA_WORDS];
    const char *open_quote;  // custom style only
    const char *close_quote; // custom style only
};
static_assert(std::is_trivially_copyable_v<QuoteSpec>);
static_assert(QUOTE_EXTRA_WORDS * QUOTE_EXTRA_WORD_BITS == UCHAR_MAX + 1);

// The options of the default-options entry points; all zero at start (the
// literal style), changed through the setters with a null spec.
extern QuoteSpec default_quote_spec;
// The options of the quote_locale family: the locale style alone. Never
// changed.
extern const QuoteSpec locale_quote_spec;

// A heap copy of *spec (null: default_quote_spec), released with free().
// Shares the custom strings. Ends the process on exhaustion; leaves the error
// number unchanged.
[[nodiscard]] QuoteSpec *quote_spec_clone(const QuoteSpec *spec);
[[nodiscard]] QuotingStyle quote_spec_get_style(const QuoteSpec *spec);
// Stores style unchecked; an invalid one aborts the next rendering.
void quote_spec_set_style(QuoteSpec *spec, QuotingStyle style);
// Sets the extra-set bit of byte c (as an unsigned byte) to the lowest bit of
// on; returns the bit as it was (0 or 1).
int quote_spec_set_char(QuoteSpec *spec, char c, int on);
// Replaces the flag word; returns the old one.
int quote_spec_set_flags(QuoteSpec *spec, int flags);
// Sets the style to custom, then aborts if open or close is null, else
// stores both pointers (not copies).
void quote_spec_set_custom(QuoteSpec *spec, const char *open, const char *close);

// The opening (key "`") or closing (key "'") quotation mark of the styles
// locale and clocale: the catalogue's translation of the key if there is
// one, else the single quotation marks of a UTF-8 or GB18030 character set,
// else the apostrophe (the double quote for clocale). The string is a
// constant or belongs to the message catalogue.
[[nodiscard]] const char *locale_quote_mark(const char *key, QuotingStyle style);

// The input length meaning "up to the first NUL byte".
constexpr std::size_t LENGTH_UNTIL_NUL = SIZE_MAX;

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
