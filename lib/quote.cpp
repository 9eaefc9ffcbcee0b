#include "quote.hpp"

// Stand-in: names are returned as they are, which leaves errno untouched.
const char *quote_slot_style_colon(int, QuotingStyle, const char *input)
{
    return input;
}

const char *quote_colon(const char *input)
{
    return input;
}
