// The options of a rendering: styles, flags, the extra set, custom marks.
//
// A QuoteSpec is plain data, copied by value: the style, flag bits, a
// 256-bit set of extra bytes to escape and the custom quotation strings. A
// null QuoteSpec pointer stands for default_quote_spec everywhere, so a
// program changes the defaults of the default-options entry points by
// passing null to the setters. The length convention LENGTH_UNTIL_NUL is
// here too, as every module of the quoting shares it. Nothing here renders;
// quote_render.hpp turns the options into text, quote.hpp hands the text out.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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

// The input length meaning "up to the first NUL byte", wherever the quoting
// takes the length of an input.
constexpr std::size_t LENGTH_UNTIL_NUL = SIZE_MAX;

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

// spec itself, or &default_quote_spec when spec is null.
[[nodiscard]] inline const QuoteSpec *quote_spec_or_default(const QuoteSpec *spec)
{
    return spec != nullptr ? spec : &default_quote_spec;
}

// A heap copy of *spec (null: default_quote_spec), released with free().
// Shares the custom strings. Ends the process on exhaustion; leaves the error
// number unchanged.
[[nodiscard]] QuoteSpec *quote_spec_clone(const QuoteSpec *spec);
// The getter and setters are defined here, so that the entry points that
// build options on the stack inline them.
[[nodiscard]] inline QuotingStyle quote_spec_get_style(const QuoteSpec *spec)
{
    return quote_spec_or_default(spec)->style;
}

// The record a setter changes: the caller's, or the defaults for null.
inline QuoteSpec *quote_spec_to_change(QuoteSpec *spec)
{
    return spec != nullptr ? spec : &default_quote_spec;
}

// Stores style unchecked; an invalid one aborts the next rendering.
inline void quote_spec_set_style(QuoteSpec *spec, QuotingStyle style)
{
    quote_spec_to_change(spec)->style = style;
}

// Sets the extra-set bit of byte c (as an unsigned byte) to the lowest bit of
// on; returns the bit as it was (0 or 1).
inline int quote_spec_set_char(QuoteSpec *spec, char c, int on)
{
    const unsigned char u = static_cast<unsigned char>(c);
    std::uint32_t &word = quote_spec_to_change(spec)->extra_chars[u / QUOTE_EXTRA_WORD_BITS];
    const unsigned shift = u % QUOTE_EXTRA_WORD_BITS;
    const int old = static_cast<int>((word >> shift) & 1);
    word ^= static_cast<std::uint32_t>((on & 1) ^ old) << shift;
    return old;
}

// Replaces the flag word; returns the old one.
inline int quote_spec_set_flags(QuoteSpec *spec, int flags)
{
    QuoteSpec *s = quote_spec_to_change(spec);
    const int old = s->flags;
    s->flags = flags;
    return old;
}

// Sets the style to custom, then aborts if open or close is null, else
// stores both pointers (not copies).
inline void quote_spec_set_custom(QuoteSpec *spec, const char *open, const char *close)
{
    QuoteSpec *s = quote_spec_to_change(spec);
    s->style = QUOTE_CUSTOM;
    if (open == nullptr || close == nullptr)
        abort(); // broken invariant: a custom style needs both strings
    s->open_quote = open;
    s->close_quote = close;
}
