#include "quote_bytes.hpp"

static_assert(HARMLESS_FIRST_WORD == 1 && HARMLESS_LAST_WORD == 3);
static_assert(byte_table.cls[0x7F] == CLASS_OTHER
              && byte_table.cls[static_cast<unsigned char>('@')] == CLASS_OTHER);
static_assert(byte_table.cls[static_cast<unsigned char>('}')] == CLASS_BRACE
              && byte_table.cls[static_cast<unsigned char>(']')] == CLASS_HARMLESS);
static_assert(!byte_table.harmless[0], "the runs of plain bytes stop at a NUL");

// Deliberately loose (no nesting, no quoting, NUL bytes skipped because a
// rendering may drop them): a false alarm costs only a pair of quotes.
bool brace_may_expand(const unsigned char *in, std::size_t from, std::size_t length)
{
    bool separator = false;
    unsigned char previous = 0;
    for (std::size_t j = from; length == LENGTH_UNTIL_NUL ? in[j] != '\0' : j != length; ++j) {
        const unsigned char b = in[j];
        if (b == '\0')
            continue;
        if (b == ',' || (b == '.' && previous == '.'))
            separator = true;
        else if (b == '}' && separator)
            return true;
        previous = b;
    }
    return false;
}
