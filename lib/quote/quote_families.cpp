#include "quote_families.hpp"

#include "locale_query.hpp"

// What a family writes and what its readers take specially.
struct StyleFamily {
    const char *mark;     // fixed marks: the opening and the closing one
    const char *fallback; // locale marks: the mark when the locale gives none
    MarkSource marks;
    // The text stands between apostrophes: a backslash is itself there, an
    // apostrophe is written as '\'', and double quotes may serve better.
    bool between_apostrophes;
    // Escapes go in $'...' sections, which close before the next character
    // that is not escaped; else a backslash escape stands in the text.
    bool dollar_sections;
    // A shell reads the text: what it takes specially (a glob or another
    // metacharacter, a leading # or ~, a brace expansion, such a byte within
    // a multibyte character) needs the outer marks where they are left out.
    bool shell_specials;
    // A C compiler reads the text: QUOTE_BREAK_TRIGRAPHS applies.
    bool c_trigraphs;
};

// In the order of Family. The columns: mark, fallback, marks,
// between_apostrophes, dollar_sections, shell_specials, c_trigraphs.
static constexpr StyleFamily style_families[] = {
    {"", "'", MARKS_FIXED, false, false, false, false},   // bare
    {"'", "'", MARKS_FIXED, true, true, true, false},     // shell
    {"\"", "'", MARKS_FIXED, false, false, false, true},  // c
    {"", "'", MARKS_LOCALE, false, false, false, false},  // locale
    {"", "\"", MARKS_LOCALE, false, false, false, false}, // clocale
    {"", "'", MARKS_CALLER, false, false, false, false},  // custom
};
static_assert(sizeof style_families / sizeof style_families[0] == FAMILY_COUNT);

static constexpr PassSetUp set_up(Family family, bool use_escapes, bool omit_outer,
                           QuotingStyle with_outer)
{
    const StyleFamily &f = style_families[family];
    const bool backslash_escapes = use_escapes && !f.dollar_sections;
    const bool quote_on_special = f.shell_specials && omit_outer;
    const bool tries_double_quotes = f.between_apostrophes && !omit_outer;
    return {f.mark,
            f.mark,
            static_cast<std::uint8_t>(with_outer),
            static_cast<std::uint8_t>(f.mark[0] == '\0' ? 0 : 1),
            family,
            use_escapes,
            omit_outer,
            f.marks,
            f.between_apostrophes,
            f.dollar_sections,
            f.c_trigraphs,
            backslash_escapes,
            backslash_escapes || omit_outer,
            quote_on_special,
            tries_double_quotes,
            quote_on_special || tries_double_quotes};
}

// The set-up of every style, without and with QUOTE_OMIT_OUTER: family,
// escapes, outer marks left out, and the style of a restart with them.
// Literal and escape have no marks to leave out; shell, shell-escape and
// c-maybe leave them out whatever the flag says.
constexpr PassSetUp set_up_rows[QUOTE_CUSTOM + 1][2] = {
    {set_up(FAMILY_BARE, false, false, QUOTE_LITERAL),
     set_up(FAMILY_BARE, false, false, QUOTE_LITERAL)},
    {set_up(FAMILY_SHELL, false, true, QUOTE_SHELL_ALWAYS),
     set_up(FAMILY_SHELL, false, true, QUOTE_SHELL_ALWAYS)},
    {set_up(FAMILY_SHELL, false, false, QUOTE_SHELL_ALWAYS),
     set_up(FAMILY_SHELL, false, true, QUOTE_SHELL_ALWAYS)},
    {set_up(FAMILY_SHELL, true, true, QUOTE_SHELL_ESCAPE_ALWAYS),
     set_up(FAMILY_SHELL, true, true, QUOTE_SHELL_ESCAPE_ALWAYS)},
    // Without the outer apostrophes there is no $'...' to put escapes in.
    {set_up(FAMILY_SHELL, true, false, QUOTE_SHELL_ESCAPE_ALWAYS),
     set_up(FAMILY_SHELL, false, true, QUOTE_SHELL_ALWAYS)},
    {set_up(FAMILY_C, true, false, QUOTE_C), set_up(FAMILY_C, true, true, QUOTE_C)},
    {set_up(FAMILY_C, true, true, QUOTE_C), set_up(FAMILY_C, true, true, QUOTE_C)},
    {set_up(FAMILY_BARE, true, false, QUOTE_ESCAPE), set_up(FAMILY_BARE, true, false, QUOTE_ESCAPE)},
    {set_up(FAMILY_LOCALE, true, false, QUOTE_LOCALE),
     set_up(FAMILY_LOCALE, true, true, QUOTE_LOCALE)},
    {set_up(FAMILY_CLOCALE, true, false, QUOTE_CLOCALE),
     set_up(FAMILY_CLOCALE, true, true, QUOTE_CLOCALE)},
    {set_up(FAMILY_CUSTOM, true, false, QUOTE_CUSTOM),
     set_up(FAMILY_CUSTOM, true, true, QUOTE_CUSTOM)},
};
static_assert(sizeof set_up_rows / sizeof set_up_rows[0] == QUOTE_CUSTOM + 1);

// A pass writes a fixed opening mark as one byte, and a restart with the
// outer marks writes them: it starts over once at most.
static constexpr bool rows_are_consistent()
{
    for (const auto &pair : set_up_rows)
        for (const PassSetUp &row : pair) {
            if (row.marks == MARKS_FIXED
                && (row.closing_len > 1 || row.opening[0] != row.closing[0]))
                return false;
            if (row.with_outer > QUOTE_CUSTOM || set_up_rows[row.with_outer][0].omit_outer)
                return false;
        }
    return true;
}
static_assert(rows_are_consistent());
// Every rendering reads a row: keep it small, as its size scales the index.
static_assert(sizeof(PassSetUp) <= 32);

const char *locale_quote_mark(const char *key, QuotingStyle style)
{
    // An unknown style takes the apostrophe, as every family but clocale's.
    const bool known = static_cast<std::uint32_t>(style) <= QUOTE_CUSTOM;
    return locale_quotation_mark(key, known ? style_families[set_up_rows[style][0].family].fallback
                                            : "'");
}
