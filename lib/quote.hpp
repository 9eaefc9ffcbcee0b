// Quoting of names for diagnostics (stand-in until the quoting module is
// merged).
//
// The slot entry points return a string owned by the module that stays valid
// until the same slot is used again; every entry point leaves errno as it
// found it.
#pragma once

#include <cstdint>

enum QuotingStyle : std::int32_t {
    QUOTE_LITERAL,
    QUOTE_SHELL,
    QUOTE_SHELL_ALWAYS,
    QUOTE_SHELL_ESCAPE,
    QUOTE_SHELL_ESCAPE_ALWAYS,
    QUOTE_C,
    QUOTE_C_MAYBE,
    QUOTE_ESCAPE,
    QUOTE_LOCALE,
    QUOTE_CLOCALE,
    QUOTE_CUSTOM
};

// Renders input in the given style, with ':' escaped too, into slot n.
const char *quote_slot_style_colon(int n, QuotingStyle style, const char *input);
// Renders input in the default style, with ':' escaped too, into slot 0.
const char *quote_colon(const char *input);
