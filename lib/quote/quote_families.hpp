// The families of quoting styles, and how a pass in each style starts.
//
// The eleven styles fall into families that write the same marks and whose
// readers take the same bytes specially: no marks at all (literal, escape),
// shell words between apostrophes, C strings between double quotes, the
// locale's marks (locale, clocale) and the caller's strings (custom). The
// styles of a family differ only in whether they write backslash escapes
// and in what they do with the outer marks. One constant table, built at
// compile time from the families' rules, gives for every style, without and
// with QUOTE_OMIT_OUTER, the set-up of a pass: where its marks come from,
// its escapes, whether it leaves the outer marks out, and the style a
// restart takes when the input needs them after all. The engine reads one
// row at the start of every pass and nothing else of the styles; the rows
// live for the whole process and never change.
#pragma once

#include <cstdint>

#include "quote_spec.hpp"

// Where a style's quotation marks come from.
enum MarkSource : std::uint8_t {
    MARKS_FIXED,  // the family's own
    MARKS_LOCALE, // the catalogue's or the character set's, chosen for every pass
    MARKS_CALLER, // the custom strings
};

// The families of styles, in the order of their table in the .cpp.
enum Family : std::uint8_t {
    FAMILY_BARE,    // literal, escape: no marks
    FAMILY_SHELL,   // the four shell styles
    FAMILY_C,       // c, c-maybe
    FAMILY_LOCALE,  // locale
    FAMILY_CLOCALE, // clocale
    FAMILY_CUSTOM,
    FAMILY_COUNT
};

// How a pass in one style starts: its family's rules, and what the style
// and QUOTE_OMIT_OUTER make of them.
struct PassSetUp {
    const char *opening; // fixed marks: written first unless omit_outer
    const char *closing; // fixed marks: written last unless omit_outer
    // The style (a QuotingStyle) a pass renders in when the input turns out
    // to need the outer marks that this one leaves out.
    std::uint8_t with_outer;
    std::uint8_t closing_len;
    Family family;
    bool use_escapes;
    bool omit_outer; // the outer marks are left out, until the input needs them
    MarkSource marks;
    bool between_apostrophes;
    bool dollar_sections;
    bool c_trigraphs;
    // What follows from the fields above.
    bool escapes_closing;     // a closing string met in the input gets a backslash
    bool extra_applies;       // an extra set given by the caller takes effect
    bool quote_on_special;    // what a shell reads specially forces the outer marks
    bool tries_double_quotes; // an apostrophe in the input may call for double quotes
    // The later bytes of a multibyte character are looked at: a shell unaware
    // of the encoding may take one for a special byte.
    bool checks_later_bytes;
};

// The set-up of style s in row [s][0], and with QUOTE_OMIT_OUTER in row
// [s][1]. A restart's style (with_outer) is always a style whose row [0]
// writes the outer marks.
extern const PassSetUp set_up_rows[QUOTE_CUSTOM + 1][2];

// The opening (key "`") or closing (key "'") quotation mark of the styles
// locale and clocale: the catalogue's translation of the key if there is
// one, else the single quotation marks of a UTF-8 or GB18030 character set,
// else the apostrophe (the double quote for clocale). The string is a
// constant or belongs to the message catalogue.
[[nodiscard]] const char *locale_quote_mark(const char *key, QuotingStyle style);
