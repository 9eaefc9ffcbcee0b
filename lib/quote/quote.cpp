/*
 * Turns input into quoted text through quote_render() and decides where that text is stored: the
 * caller's buffer, a new allocation or a reusable numbered slot. The allocating path renders
 * twice, first to measure and then to write; the slot path does so only when the text did not fit
 * the slot's buffer. The slot functions and the shorthands for slot 0 all end in quote_slot_spec()
 * and differ only in the options and the length they hand it. Slot state is shared by the whole
 * program without locking, so threads that use slots must take turns.
 */
#include "quote.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "must_alloc.hpp"
#include "quote_internal.hpp"

constinit char builtin_slot_buffer[BUILTIN_SLOT_SIZE];
constinit QuoteSlot builtin_slot = {BUILTIN_SLOT_SIZE, builtin_slot_buffer};
// Points at builtin_slot until a slot above 0 is first asked for, and at a heap vector from then
// on; comparing it with &builtin_slot tells the two states apart.
constinit QuoteSlot *quote_slots = &builtin_slot;
constinit int quote_slot_count = 1;

std::size_t quote_into_buffer(char *buffer, std::size_t size, const char *input,
                              std::size_t length, const QuoteSpec *spec)
{
    const QuoteSpec *s = quote_spec_or_default(spec);
    const int saved_errno = errno;
    const std::size_t result = quote_render(buffer, size, input, length, s->style, s->flags,
                                            s->extra_chars, s->open_quote, s->close_quote);
    errno = saved_errno;
    return result;
}

// Room for a rendering and its NUL; a rendering cannot be that long, but the
// size must not wrap.
static std::size_t with_nul(std::size_t needed)
{
    // SIZE_MAX + 1 would wrap to 0, and the allocation would be far too small for the text.
    if (needed == SIZE_MAX)
        out_of_memory();
    return needed + 1;
}

char *quote_alloc_len(const char *input, std::size_t length, std::size_t *size_out,
                      const QuoteSpec *spec)
{
    const QuoteSpec *s = quote_spec_or_default(spec);
    // Without size_out the caller can find the end only by the NUL, so a NUL byte inside the text
    // would seem to cut it short.
    const int flags = s->flags | (size_out == nullptr ? QUOTE_SKIP_NUL : 0);
    const int saved_errno = errno;
    // With no buffer and size 0 this pass only measures. The second pass must get the same flags
    // and options, or needed would not match what it writes.
    const std::size_t needed = quote_render(nullptr, 0, input, length, s->style, flags,
                                            s->extra_chars, s->open_quote, s->close_quote);
    char *result = must_alloc_chars(with_nul(needed));
    (void)quote_render(result, needed + 1, input, length, s->style, flags, s->extra_chars,
                       s->open_quote, s->close_quote);
    errno = saved_errno;
    if (size_out != nullptr)
        *size_out = needed;
    return result;
}

char *quote_alloc(const char *input, std::size_t length, const QuoteSpec *spec)
{
    return quote_alloc_len(input, length, nullptr, spec);
}

// Makes slot n exist. The static record is copied into the first heap vector
// because the vector replaces it as the holder of slot 0.
static void grow_slots(int n)
{
    const bool was_builtin = quote_slots == &builtin_slot;
    std::ptrdiff_t count = quote_slot_count;
    // With one slot and n = 4 this asks for 4 + 1 - 1 = 4 more records, and count comes back as
    // the new total. The static record is never passed as the old array, since it did not come
    // from the heap. The INT_MAX bound lets the total fit quote_slot_count.
    auto *slots = static_cast<QuoteSlot *>(must_grow_array_bounded(
        was_builtin ? nullptr : quote_slots, &count,
        static_cast<std::ptrdiff_t>(n) + 1 - quote_slot_count, INT_MAX, sizeof(QuoteSlot)));
    if (was_builtin)
        slots[0] = builtin_slot;
    // An empty record needs no special case later: its size 0 is never above the needed length, so
    // the first use allocates its buffer, and free() accepts the null pointer.
    for (std::ptrdiff_t k = quote_slot_count; k < count; ++k)
        slots[k] = QuoteSlot{0, nullptr};
    quote_slots = slots;
    quote_slot_count = static_cast<int>(count);
}

// The input must not lie in slot n's own buffer, which is overwritten and may be freed before the
// second rendering reads the input again.
const char *quote_slot_spec(int n, const char *input, std::size_t length, const QuoteSpec *spec)
{
    const QuoteSpec *s = quote_spec_or_default(spec);
    const int saved_errno = errno;
    // The upper bound keeps n + 1, the number of slots required, within an int.
    if (n < 0 || n >= INT_MAX)
        abort(); // broken invariant: no such slot
    if (n >= quote_slot_count)
        grow_slots(n);

    // Taken only after grow_slots(), which may replace the vector.
    QuoteSlot *slot = &quote_slots[n];
    const int flags = s->flags | QUOTE_SKIP_NUL;
    const std::size_t needed =
        quote_render(slot->slot_buffer, slot->slot_size, input, length, s->style, flags,
                     s->extra_chars, s->open_quote, s->close_quote);
    // The needed length leaves out the NUL, so equality is already too small: in 256 bytes a text
    // of 255 fits, while one of 256 leads to a buffer of 257.
    if (slot->slot_size <= needed) {
        slot->slot_size = with_nul(needed);
        // Free first, so that two buffers of a slot are never held at once.
        if (slot->slot_buffer != builtin_slot_buffer)
            free(slot->slot_buffer);
        slot->slot_buffer = must_alloc_chars(slot->slot_size);
        (void)quote_render(slot->slot_buffer, slot->slot_size, input, length, s->style, flags,
                           s->extra_chars, s->open_quote, s->close_quote);
    }
    errno = saved_errno;
    return slot->slot_buffer;
}

void quote_slots_release()
{
    // Slot 0 is handled apart because its buffer may be the static one, which must not be freed.
    for (int k = 1; k < quote_slot_count; ++k)
        free(quote_slots[k].slot_buffer);
    if (quote_slots[0].slot_buffer != builtin_slot_buffer) {
        free(quote_slots[0].slot_buffer);
        // The static record may still hold the pointer just freed, either as the live slot 0 or as
        // the source of the heap vector's copy.
        builtin_slot = QuoteSlot{BUILTIN_SLOT_SIZE, builtin_slot_buffer};
    }
    if (quote_slots != &builtin_slot) {
        free(quote_slots);
        quote_slots = &builtin_slot;
    }
    quote_slot_count = 1;
}

// The members with the default options: in slot n or in slot 0, the input
// up to its NUL or length bytes of it.
const char *quote_slot(int n, const char *input)
{
    return quote_slot_spec(n, input, LENGTH_UNTIL_NUL, &default_quote_spec);
}

const char *quote_slot_len(int n, const char *input, std::size_t length)
{
    return quote_slot_spec(n, input, length, &default_quote_spec);
}

// Shares slot 0 with every other shorthand that takes no slot number, so two results needed in one
// message must use different slots.
const char *quote_plain(const char *input)
{
    return quote_slot_spec(0, input, LENGTH_UNTIL_NUL, &default_quote_spec);
}

const char *quote_plain_len(const char *input, std::size_t length)
{
    return quote_slot_spec(0, input, length, &default_quote_spec);
}

// Options made of a style alone; the custom style cannot be made so.
static QuoteSpec style_alone(QuotingStyle style)
{
    if (style == QUOTE_CUSTOM)
        abort(); // broken invariant: custom needs its strings
    // Zeroed first, so no flag or extra byte of default_quote_spec carries over.
    QuoteSpec spec{};
    spec.style = style;
    return spec;
}

// Works on a copy, so the default's flags and extra set carry over while default_quote_spec itself
// stays unchanged.
static QuoteSpec default_with_custom(const char *open, const char *close)
{
    QuoteSpec spec = default_quote_spec;
    quote_spec_set_custom(&spec, open, close);
    return spec;
}

const char *quote_slot_style(int n, QuotingStyle style, const char *input)
{
    const QuoteSpec spec = style_alone(style);
    return quote_slot_spec(n, input, LENGTH_UNTIL_NUL, &spec);
}

const char *quote_slot_style_len(int n, QuotingStyle style, const char *input, std::size_t length)
{
    const QuoteSpec spec = style_alone(style);
    return quote_slot_spec(n, input, length, &spec);
}

const char *quote_with_style(QuotingStyle style, const char *input)
{
    return quote_slot_style(0, style, input);
}

const char *quote_with_style_len(QuotingStyle style, const char *input, std::size_t length)
{
    return quote_slot_style_len(0, style, input, length);
}

const char *quote_char_len(const char *input, std::size_t length, char c)
{
    QuoteSpec spec = default_quote_spec;
    (void)quote_spec_set_char(&spec, c, 1);
    return quote_slot_spec(0, input, length, &spec);
}

const char *quote_char(const char *input, char c)
{
    return quote_char_len(input, LENGTH_UNTIL_NUL, c);
}

const char *quote_colon(const char *input)
{
    return quote_char_len(input, LENGTH_UNTIL_NUL, ':');
}

const char *quote_colon_len(const char *input, std::size_t length)
{
    return quote_char_len(input, length, ':');
}

const char *quote_slot_style_colon(int n, QuotingStyle style, const char *input)
{
    // Starts from the bare style, unlike quote_colon(), which adds the colon to whatever
    // default_quote_spec holds.
    QuoteSpec spec = style_alone(style);
    (void)quote_spec_set_char(&spec, ':', 1);
    return quote_slot_spec(n, input, LENGTH_UNTIL_NUL, &spec);
}

const char *quote_slot_custom_len(int n, const char *open, const char *close, const char *input,
                                  std::size_t length)
{
    const QuoteSpec spec = default_with_custom(open, close);
    return quote_slot_spec(n, input, length, &spec);
}

const char *quote_slot_custom(int n, const char *open, const char *close, const char *input)
{
    return quote_slot_custom_len(n, open, close, input, LENGTH_UNTIL_NUL);
}

const char *quote_custom(const char *open, const char *close, const char *input)
{
    return quote_slot_custom_len(0, open, close, input, LENGTH_UNTIL_NUL);
}

const char *quote_custom_len(const char *open, const char *close, const char *input,
                             std::size_t length)
{
    return quote_slot_custom_len(0, open, close, input, length);
}

// The members with the locale style alone, in the same four ways.
const char *quote_locale(const char *input)
{
    return quote_slot_spec(0, input, LENGTH_UNTIL_NUL, &locale_quote_spec);
}

const char *quote_locale_len(const char *input, std::size_t length)
{
    return quote_slot_spec(0, input, length, &locale_quote_spec);
}

const char *quote_locale_slot(int n, const char *input)
{
    return quote_slot_spec(n, input, LENGTH_UNTIL_NUL, &locale_quote_spec);
}

const char *quote_locale_slot_len(int n, const char *input, std::size_t length)
{
    return quote_slot_spec(n, input, length, &locale_quote_spec);
}
