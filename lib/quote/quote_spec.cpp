/*
 * Holds the parallel tables of style names and values, the shared option records, and the copying
 * of a record to the heap.
 */
#include "quote_spec.hpp"

#include <cerrno>

#include "must_alloc.hpp"

const char *const quote_style_names[QUOTE_NAMED_STYLE_COUNT + 1] = {
    "literal", "shell", "shell-always", "shell-escape", "shell-escape-always",
    "c",       "c-maybe", "escape",     "locale",       "clocale",
    nullptr,
};

// Entry i belongs to name i, so both tables must change together.
const QuotingStyle quote_style_values[QUOTE_NAMED_STYLE_COUNT] = {
    QUOTE_LITERAL, QUOTE_SHELL,   QUOTE_SHELL_ALWAYS, QUOTE_SHELL_ESCAPE,
    QUOTE_SHELL_ESCAPE_ALWAYS, QUOTE_C, QUOTE_C_MAYBE, QUOTE_ESCAPE,
    QUOTE_LOCALE,  QUOTE_CLOCALE,
};

// Constant initialization lets static constructors elsewhere use both records.
constinit QuoteSpec default_quote_spec = {};
constinit const QuoteSpec locale_quote_spec = {QUOTE_LOCALE, 0, {}, nullptr, nullptr};

QuoteSpec *quote_spec_clone(const QuoteSpec *spec)
{
    // Allocation may change errno even on success.
    const int saved_errno = errno;
    auto *copy =
        static_cast<QuoteSpec *>(must_memdup(quote_spec_or_default(spec), sizeof(QuoteSpec)));
    errno = saved_errno;
    return copy;
}
