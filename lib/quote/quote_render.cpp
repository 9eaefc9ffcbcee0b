#include "quote_render.hpp"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "locale_query.hpp"
#include "translate.hpp"

namespace {

// ---------------------------------------------------------------------------
// The classes of bytes

enum CharClass : std::uint8_t {
    CLASS_OTHER,          // decided by the locale: printable or not, multibyte
    CLASS_HARMLESS,       // the same in every style and to every shell
    CLASS_NUL,
    CLASS_QUESTION,       // glob character, and the start of C trigraphs
    CLASS_CONTROL,        // has a C escape letter
    CLASS_SHELL_CONTROL,  // has a C escape letter and separates shell words
    CLASS_BACKSLASH,
    CLASS_BRACE,          // a reserved word when alone
    CLASS_FIRST_ONLY,     // hash and tilde: special at the start of a word
    CLASS_SPACE,
    CLASS_SHELL_SPECIAL,
    CLASS_APOSTROPHE,
};

constexpr int BYTE_VALUES = UCHAR_MAX + 1;

struct ByteTable {
    CharClass cls[BYTE_VALUES];
    char escape_letter[BYTE_VALUES]; // for the two control classes
    bool harmless[BYTE_VALUES];      // cls is CLASS_HARMLESS
    std::uint32_t harmless_set[QUOTE_EXTRA_WORDS];
};

constexpr ByteTable make_byte_table()
{
    ByteTable t{};
    auto set = [&t](const char *bytes, CharClass cls) {
        for (; *bytes != '\0'; ++bytes)
            t.cls[static_cast<unsigned char>(*bytes)] = cls;
    };
    for (int c = 0; c < BYTE_VALUES; ++c)
        t.cls[c] = CLASS_OTHER;
    t.cls[0] = CLASS_NUL;
    set("?", CLASS_QUESTION);
    set("\a\b\f\v", CLASS_CONTROL);
    set("\n\r\t", CLASS_SHELL_CONTROL);
    set("\\", CLASS_BACKSLASH);
    set("{}", CLASS_BRACE);
    set("#~", CLASS_FIRST_ONLY);
    set(" ", CLASS_SPACE);
    set("!\"$&()*;<=>[^`|", CLASS_SHELL_SPECIAL);
    set("'", CLASS_APOSTROPHE);
    set("%+,-./0123456789:ABCDEFGHIJKLMNOPQRSTUVWXYZ]_abcdefghijklmnopqrstuvwxyz",
        CLASS_HARMLESS);
    const char letters[][2] = {{'\a', 'a'}, {'\b', 'b'}, {'\f', 'f'}, {'\v', 'v'},
                               {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}};
    for (const auto &pair : letters)
        t.escape_letter[static_cast<unsigned char>(pair[0])] = pair[1];
    for (int c = 0; c < BYTE_VALUES; ++c) {
        t.harmless[c] = t.cls[c] == CLASS_HARMLESS;
        if (t.harmless[c])
            t.harmless_set[c / QUOTE_EXTRA_WORD_BITS] |= std::uint32_t{1}
                                                         << (c % QUOTE_EXTRA_WORD_BITS);
    }
    return t;
}

constexpr ByteTable byte_table = make_byte_table();

// The words of the harmless set that have bits at all: only those can make
// the extra set or a closing string take bytes out of the plain runs.
constexpr int first_harmless_word()
{
    int w = 0;
    while (byte_table.harmless_set[w] == 0)
        ++w;
    return w;
}
constexpr int last_harmless_word()
{
    int w = QUOTE_EXTRA_WORDS - 1;
    while (byte_table.harmless_set[w] == 0)
        --w;
    return w;
}
constexpr int HARMLESS_FIRST_WORD = first_harmless_word();
constexpr int HARMLESS_LAST_WORD = last_harmless_word();
static_assert(HARMLESS_FIRST_WORD == 1 && HARMLESS_LAST_WORD == 3);

static_assert(byte_table.cls[0x7F] == CLASS_OTHER
              && byte_table.cls[static_cast<unsigned char>('@')] == CLASS_OTHER);
static_assert(byte_table.cls[static_cast<unsigned char>('}')] == CLASS_BRACE
              && byte_table.cls[static_cast<unsigned char>(']')] == CLASS_HARMLESS);
static_assert(!byte_table.harmless[0], "the runs of plain bytes stop at a NUL");

inline bool bit_set(const std::uint32_t *set, unsigned char c)
{
    return (set[c / QUOTE_EXTRA_WORD_BITS] >> (c % QUOTE_EXTRA_WORD_BITS)) & 1;
}

inline bool is_digit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

// The third byte of a C trigraph.
inline bool ends_trigraph(unsigned char c)
{
    switch (c) {
    case '!': case '\'': case '(': case ')': case '-': case '/': case '<': case '=': case '>':
        return true;
    default:
        return false;
    }
}

// Whether a shell could read the rest of the input, from position from on, as
// the inside of a brace expansion: a "}" later on with a "," or ".." before
// it. Deliberately loose (no nesting, no quoting, NUL bytes skipped because
// a rendering may drop them): a false alarm costs only a pair of quotes.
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

// ---------------------------------------------------------------------------
// The families of styles and the set-up of a pass in each style

// Where a style's quotation marks come from.
enum MarkSource : std::uint8_t {
    MARKS_FIXED,  // the family's own
    MARKS_LOCALE, // the catalogue's or the character set's, chosen for every pass
    MARKS_CALLER, // the custom strings
};

// The families of styles. The styles of a family differ only in whether they
// write escapes and how they treat the outer marks.
enum Family : std::uint8_t {
    FAMILY_BARE,    // literal, escape: no marks
    FAMILY_SHELL,   // the four shell styles
    FAMILY_C,       // c, c-maybe
    FAMILY_LOCALE,  // locale
    FAMILY_CLOCALE, // clocale
    FAMILY_CUSTOM,
    FAMILY_COUNT
};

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
constexpr StyleFamily style_families[] = {
    {"", "'", MARKS_FIXED, false, false, false, false},   // bare
    {"'", "'", MARKS_FIXED, true, true, true, false},     // shell
    {"\"", "'", MARKS_FIXED, false, false, false, true},  // c
    {"", "'", MARKS_LOCALE, false, false, false, false},  // locale
    {"", "\"", MARKS_LOCALE, false, false, false, false}, // clocale
    {"", "'", MARKS_CALLER, false, false, false, false},  // custom
};
static_assert(sizeof style_families / sizeof style_families[0] == FAMILY_COUNT);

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

constexpr PassSetUp set_up(Family family, bool use_escapes, bool omit_outer,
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
constexpr PassSetUp set_up_rows[][2] = {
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
constexpr bool rows_are_consistent()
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
// Every call reads a row: keep it small (a larger one cost instructions per
// call in the table's indexing).
static_assert(sizeof(PassSetUp) <= 32);

// ---------------------------------------------------------------------------
// A pass over the input

// The state of one rendering. A restart in another style sets up a fresh
// pass; the writing pass after a measuring one keeps what it says.
struct Pass {
    // The output: written counts the bytes that did not fit as well.
    char *buffer;
    std::size_t size;
    std::size_t written;
    std::size_t saved_size; // the caller's size while the pass only measures
    const unsigned char *in;
    std::size_t length; // once measured, stays so for the passes after
    // The request, which a restart changes for the next pass.
    QuotingStyle style;
    int flags;
    const std::uint32_t *extra;
    const char *open;
    const char *close;
    // The pass's set-up: its row, and what the caller's options and marks
    // make of it.
    const PassSetUp *setup;
    bool check_closing; // the input is searched for the closing string
    bool extra_active;
    const char *closing;
    std::size_t closing_len;
    // The bytes this pass copies unchanged whatever surrounds them: the
    // harmless class, less the extra set where it applies and the first byte
    // of a closing string that is searched for.
    const bool *plain_run;
    int single_byte_locale; // -1: not asked yet; only some bytes need it
    // What the pass has met so far.
    bool saw_apostrophe;
    bool all_c_compatible;
    bool dollar_open; // a $'...' section is open
    bool brace_scanned;
    // Of the current character.
    bool at_closing;
    bool escaped_now;
    bool char_c_compatible; // it can stand unchanged between double quotes
    bool patched_run[BYTE_VALUES]; // plain_run when it is not the harmless class
};

inline void emit(Pass &p, unsigned char b)
{
    if (p.written < p.size)
        p.buffer[p.written] = static_cast<char>(b);
    ++p.written;
}

// Leaves a $'...' section unless the current character is escaped in it.
inline void close_section(Pass &p)
{
    if (p.dollar_open && !p.escaped_now) {
        emit(p, '\'');
        emit(p, '\'');
        p.dollar_open = false;
    }
}

inline void emit_plain(Pass &p, unsigned char b)
{
    close_section(p);
    emit(p, b);
    if (!p.char_c_compatible)
        p.all_c_compatible = false;
}

// False when the outer quotation marks have to be put back first.
inline bool begin_escape(Pass &p)
{
    if (p.setup->omit_outer)
        return false;
    p.escaped_now = true;
    if (p.setup->dollar_sections && !p.dollar_open) {
        emit(p, '\'');
        emit(p, '$');
        emit(p, '\'');
        p.dollar_open = true;
    }
    emit(p, '\\');
    return true;
}

inline bool emit_escaped(Pass &p, unsigned char b)
{
    if (!begin_escape(p))
        return false;
    emit_plain(p, b);
    return true;
}

// A byte escaped because the caller's extra set or the closing string asks
// for it, or else copied.
inline bool emit_checked(Pass &p, unsigned char b)
{
    if ((p.extra_active && bit_set(p.extra, b)) || p.at_closing)
        return emit_escaped(p, b);
    emit_plain(p, b);
    return true;
}

// The plain bytes of a pass whose extra set may take some bytes out of the
// harmless class, or whose closing string starts with a harmless byte.
const bool *choose_plain_run(Pass &p, bool closing_conflicts)
{
    std::uint32_t excluded[QUOTE_EXTRA_WORDS] = {};
    std::uint32_t any = 0;
    if (p.extra_active)
        for (int w = HARMLESS_FIRST_WORD; w <= HARMLESS_LAST_WORD; ++w)
            any |= excluded[w] = p.extra[w] & byte_table.harmless_set[w];
    if (any == 0 && !closing_conflicts)
        return byte_table.harmless;
    memcpy(p.patched_run, byte_table.harmless, sizeof p.patched_run);
    for (int w = HARMLESS_FIRST_WORD; w <= HARMLESS_LAST_WORD; ++w)
        for (std::uint32_t bits = excluded[w]; bits != 0; bits &= bits - 1)
            p.patched_run[w * QUOTE_EXTRA_WORD_BITS + __builtin_ctz(bits)] = false;
    if (closing_conflicts)
        p.patched_run[static_cast<unsigned char>(p.closing[0])] = false;
    return p.patched_run;
}

// The marks of the styles locale, clocale and custom, which are chosen or
// given at run time. Writes the opening one unless it is left out.
void set_up_marks(Pass &p, const PassSetUp &row)
{
    if (row.marks == MARKS_LOCALE) {
        const char *fallback = style_families[row.family].fallback;
        p.open = locale_quotation_mark(N_("`"), fallback);
        p.close = locale_quotation_mark(N_("'"), fallback);
    }
    if (p.open == nullptr || p.close == nullptr)
        abort(); // broken invariant: a custom style needs both strings
    p.closing = p.close;
    p.closing_len = strlen(p.close);
    p.check_closing = row.escapes_closing && p.closing_len > 0;
    // Searching for a closing string of several bytes needs the length.
    if (p.check_closing && p.closing_len > 1 && p.length == LENGTH_UNTIL_NUL)
        p.length = strlen(reinterpret_cast<const char *>(p.in));
    if (!row.omit_outer)
        for (const char *m = p.open; *m != '\0'; ++m)
            emit(p, static_cast<unsigned char>(*m));
}

// Starts a pass from written = 0 in p.style with p.flags: the set-up, and the
// opening mark unless it is left out.
[[gnu::always_inline]] inline void set_up_pass(Pass &p)
{
    if (static_cast<std::uint32_t>(p.style) > QUOTE_CUSTOM)
        abort(); // broken invariant: no such style
    const PassSetUp &row = set_up_rows[p.style][(p.flags & QUOTE_OMIT_OUTER) != 0 ? 1 : 0];
    p.written = 0;
    p.saved_size = 0;
    p.setup = &row;
    p.extra_active = p.extra != nullptr && row.extra_applies;
    p.single_byte_locale = -1;
    p.saw_apostrophe = false;
    p.all_c_compatible = true;
    if (row.marks == MARKS_FIXED) {
        // One byte at most (checked with the table).
        p.closing = row.closing;
        p.closing_len = row.closing_len;
        p.check_closing = row.escapes_closing && row.closing_len > 0;
        if (!row.omit_outer && row.opening[0] != '\0')
            emit(p, static_cast<unsigned char>(row.opening[0]));
    } else {
        set_up_marks(p, row);
    }
    const bool closing_conflicts =
        p.check_closing && byte_table.harmless[static_cast<unsigned char>(p.closing[0])];
    p.plain_run = p.extra_active || closing_conflicts ? choose_plain_run(p, closing_conflicts)
                                                     : byte_table.harmless;
}

// What to do with the current character, as its class decides.
enum class Act : std::uint8_t {
    CHECKED,    // the byte, escaped if the extra set or the closing string asks
    PLAIN,      // the byte as it is
    ESCAPED,    // the byte after a backslash
    DONE,       // the character is written, or dropped
    WITH_OUTER, // the input needs the outer quotation marks: start over
};

struct Decision {
    Act act;
    unsigned char byte;
};

constexpr Decision WITH_OUTER = {Act::WITH_OUTER, 0};

Decision decide_nul(Pass &p, std::size_t i)
{
    if (p.setup->use_escapes) {
        if (!begin_escape(p))
            return WITH_OUTER;
        // A digit after \0 would extend the octal escape in C (a $'...'
        // section is closed before the digit).
        if (!p.setup->dollar_sections && i + 1 < p.length && is_digit(p.in[i + 1])) {
            emit(p, '0');
            emit(p, '0');
        }
        return {Act::CHECKED, '0'};
    }
    if ((p.flags & QUOTE_SKIP_NUL) != 0) {
        // Double quotes would show the dropped byte as \0.
        p.all_c_compatible = false;
        return {Act::DONE, 0};
    }
    return {Act::CHECKED, 0};
}

// A glob character to a shell, and the start of a trigraph to a C compiler.
Decision decide_question(Pass &p, std::size_t &i)
{
    if (p.setup->quote_on_special)
        return WITH_OUTER;
    if (p.setup->c_trigraphs && (p.flags & QUOTE_BREAK_TRIGRAPHS) != 0 && i + 2 < p.length
        && p.in[i + 1] == '?' && ends_trigraph(p.in[i + 2])) {
        if (p.setup->omit_outer)
            return WITH_OUTER;
        emit(p, '?');
        emit(p, '"');
        emit(p, '"');
        emit(p, '?');
        i += 2;
        return {Act::CHECKED, p.in[i]};
    }
    return {Act::CHECKED, '?'};
}

Decision decide_backslash(const Pass &p)
{
    if (p.setup->between_apostrophes)
        return p.setup->omit_outer ? WITH_OUTER : Decision{Act::PLAIN, '\\'};
    // Where the backslash only quotes a character, it stays single.
    if (p.setup->use_escapes && p.setup->omit_outer && p.closing_len > 0)
        return {Act::PLAIN, '\\'};
    return {p.setup->use_escapes ? Act::ESCAPED : Act::CHECKED, '\\'};
}

// A brace alone is a reserved word; a shell expands {a,b} and x{1..3} into
// several words.
Decision decide_brace(Pass &p, std::size_t i, unsigned char c)
{
    if (i == 0 && (p.length == LENGTH_UNTIL_NUL ? p.in[1] == '\0' : p.length == 1)) {
        p.char_c_compatible = true;
        if (p.setup->quote_on_special)
            return WITH_OUTER;
    } else if (c == '{' && p.setup->quote_on_special && !p.brace_scanned) {
        // One scan decides for every later "{" too: what follows them is
        // part of what follows the first.
        p.brace_scanned = true;
        if (brace_may_expand(p.in, i + 1, p.length))
            return WITH_OUTER;
    }
    return {Act::CHECKED, c};
}

Decision decide_apostrophe(Pass &p)
{
    p.saw_apostrophe = true;
    p.char_c_compatible = true;
    if (p.setup->between_apostrophes) {
        if (p.setup->omit_outer)
            return WITH_OUTER;
        // The input may yet turn out to suit double quotes better: only
        // measure from here on, so that the longer form is never left
        // half-written in the caller's buffer.
        if (p.size != 0 && p.saved_size == 0) {
            p.saved_size = p.size;
            p.size = 0;
        }
        emit(p, '\'');
        emit(p, '\\');
        emit(p, '\'');
        p.dollar_open = false;
    }
    return {Act::CHECKED, '\''};
}

// The extent of a character that the byte classes leave to the locale.
struct CharExtent {
    std::size_t bytes; // 0 when an invalid sequence starts at the character
    bool printable;
    bool hidden_special; // a later byte of it looks special to a shell
};

// A later byte of the character that a shell unaware of the encoding would
// take for a special one. Between double quotes it could still act (a grave
// accent, a backslash), so such a character keeps the apostrophes. False
// when the byte forces the outer quotes.
bool check_later_bytes(Pass &p, std::size_t at, std::size_t count, CharExtent *extent)
{
    for (std::size_t j = 1; j < count; ++j) {
        switch (p.in[at + j]) {
        case '[': case '\\': case '^': case '`': case '|':
            if (p.setup->quote_on_special)
                return false;
            extent->hidden_special = true;
            break;
        case '{':
            if (p.setup->quote_on_special && !p.brace_scanned) {
                p.brace_scanned = true;
                if (brace_may_expand(p.in, at + j + 1, p.length))
                    return false;
            }
            break;
        default:
            break;
        }
    }
    return true;
}

// Converts the character at i in a locale whose characters may take several
// bytes. False when one of its bytes forces the outer quotes.
bool measure_multibyte(Pass &p, std::size_t i, CharExtent *extent)
{
    extent->bytes = 0;
    if (p.length == LENGTH_UNTIL_NUL)
        p.length = strlen(reinterpret_cast<const char *>(p.in));
    std::mbstate_t state;
    memset(&state, 0, sizeof state);
    for (;;) {
        const std::size_t at = i + extent->bytes;
        wchar_t wide;
        const std::size_t r =
            decode_mb_char(&wide, reinterpret_cast<const char *>(p.in) + at, p.length - at, &state);
        if (r == 0)
            return true;
        if (r == static_cast<std::size_t>(-1)) {
            extent->printable = false;
            return true;
        }
        if (r == static_cast<std::size_t>(-2)) {
            // Cut off by the end of the input: the rest goes with it.
            extent->printable = false;
            while (i + extent->bytes < p.length && p.in[i + extent->bytes] != '\0')
                ++extent->bytes;
            return true;
        }
        if (p.setup->checks_later_bytes && !check_later_bytes(p, at, r, extent))
            return false;
        if (!iswprint(static_cast<wint_t>(wide)))
            extent->printable = false;
        extent->bytes += r;
        if (mbsinit(&state))
            return true;
    }
}

// Writes a character byte by byte: each byte as a backslash and three octal
// digits where it is unprintable and escapes are in use, else as it is, after
// a backslash when the closing string starts there. The last byte goes
// through emit_plain, which counts the character for the double quotes.
// False when an escape needs the outer quotes.
bool write_char_bytes(Pass &p, std::size_t &i, const CharExtent &extent, unsigned char c)
{
    const std::size_t end = i + extent.bytes;
    const bool octal = p.setup->use_escapes && !extent.printable;
    for (;;) {
        if (octal) {
            if (!begin_escape(p))
                return false;
            emit(p, static_cast<unsigned char>('0' + (c >> 6)));
            emit(p, static_cast<unsigned char>('0' + ((c >> 3) & 7)));
            c = static_cast<unsigned char>('0' + (c & 7));
        } else if (p.at_closing) {
            emit(p, '\\');
            p.at_closing = false;
        }
        if (end <= i + 1)
            break;
        close_section(p);
        emit(p, c);
        c = p.in[++i];
    }
    emit_plain(p, c);
    return true;
}

// Control bytes, bytes above 0x7F and the few others no class takes: the
// locale decides what they are.
Decision decide_other(Pass &p, std::size_t &i, unsigned char c)
{
    CharExtent extent{1, true, false};
    if (p.single_byte_locale < 0)
        p.single_byte_locale = MB_CUR_MAX == 1;
    if (p.single_byte_locale != 0)
        extent.printable = isprint(c) != 0;
    else if (!measure_multibyte(p, i, &extent))
        return WITH_OUTER;
    p.char_c_compatible = extent.printable && !extent.hidden_special;
    if (extent.bytes > 1 || (p.setup->use_escapes && !extent.printable))
        return write_char_bytes(p, i, extent, c) ? Decision{Act::DONE, 0} : WITH_OUTER;
    return {Act::CHECKED, c};
}

// The decision for the character at i, which a multibyte character or a
// broken trigraph moves to the character's last byte.
Decision decide_char(Pass &p, std::size_t &i)
{
    const unsigned char c = p.in[i];
    p.at_closing = false;
    p.escaped_now = false;
    p.char_c_compatible = false;
    if (p.check_closing && c == static_cast<unsigned char>(p.closing[0])
        && p.closing_len <= p.length - i && memcmp(p.in + i, p.closing, p.closing_len) == 0) {
        if (p.setup->omit_outer)
            return WITH_OUTER;
        p.at_closing = true;
    }

    switch (byte_table.cls[c]) {
    case CLASS_NUL:
        return decide_nul(p, i);
    case CLASS_QUESTION:
        return decide_question(p, i);
    case CLASS_SHELL_CONTROL:
        if (p.setup->quote_on_special)
            return WITH_OUTER;
        [[fallthrough]];
    case CLASS_CONTROL:
        if (p.setup->use_escapes)
            return {Act::ESCAPED, static_cast<unsigned char>(byte_table.escape_letter[c])};
        return {Act::CHECKED, c};
    case CLASS_BACKSLASH:
        return decide_backslash(p);
    case CLASS_BRACE:
        return decide_brace(p, i, c);
    case CLASS_FIRST_ONLY:
        if (i == 0) {
            p.char_c_compatible = true;
            if (p.setup->quote_on_special)
                return WITH_OUTER;
        }
        return {Act::CHECKED, c};
    case CLASS_SPACE:
        p.char_c_compatible = true;
        [[fallthrough]];
    case CLASS_SHELL_SPECIAL:
        return p.setup->quote_on_special ? WITH_OUTER : Decision{Act::CHECKED, c};
    case CLASS_APOSTROPHE:
        return decide_apostrophe(p);
    case CLASS_HARMLESS:
        p.char_c_compatible = true;
        return {Act::CHECKED, c};
    case CLASS_OTHER:
        return decide_other(p, i, c);
    }
    abort(); // broken invariant: every byte has a class
}

// Acts on a decision; false when the input needs the outer quotation marks.
inline bool act_on(Pass &p, Decision decision)
{
    switch (decision.act) {
    case Act::CHECKED:
        return emit_checked(p, decision.byte);
    case Act::PLAIN:
        emit_plain(p, decision.byte);
        return true;
    case Act::ESCAPED:
        return emit_escaped(p, decision.byte);
    case Act::DONE:
        return true;
    case Act::WITH_OUTER:
        break;
    }
    return false;
}

// Where the run of plain bytes from i on ends. NUL is never plain, so the run
// also stops at the end of a NUL-terminated input. Four bytes a round: this
// loop is most of what a long name costs. The two loops are written out:
// sharing the round through a helper cost half an instruction a byte.
inline std::size_t plain_run_end(const Pass &p, std::size_t i)
{
    const bool *plain = p.plain_run;
    const unsigned char *in = p.in;
    if (p.length == LENGTH_UNTIL_NUL) {
        // Each byte is read only after the one before it was found plain,
        // so not past the NUL.
        for (;; i += 4) {
            if (!plain[in[i]])
                return i;
            if (!plain[in[i + 1]])
                return i + 1;
            if (!plain[in[i + 2]])
                return i + 2;
            if (!plain[in[i + 3]])
                return i + 3;
        }
    }
    for (; p.length - i >= 4; i += 4) {
        if (!plain[in[i]])
            return i;
        if (!plain[in[i + 1]])
            return i + 1;
        if (!plain[in[i + 2]])
            return i + 2;
        if (!plain[in[i + 3]])
            return i + 3;
    }
    while (i != p.length && plain[in[i]])
        ++i;
    return i;
}

inline void copy_run(Pass &p, std::size_t from, std::size_t to)
{
    p.escaped_now = false;
    close_section(p);
    const std::size_t n = to - from;
    if (p.written < p.size) {
        const std::size_t room = p.size - p.written;
        memcpy(p.buffer + p.written, p.in + from, n < room ? n : room);
    }
    p.written += n;
}

// Renders every character of the input from the start, the runs of plain
// bytes at once. False when the input turns out to need the outer marks.
bool render_input(Pass &p)
{
    p.dollar_open = false;
    p.brace_scanned = false;
    for (std::size_t i = 0;; ++i) {
        const std::size_t run_end = plain_run_end(p, i);
        const bool at_end =
            p.length == LENGTH_UNTIL_NUL ? p.in[run_end] == '\0' : run_end == p.length;
        if (run_end != i) {
            copy_run(p, i, run_end);
            i = run_end;
        }
        if (at_end)
            return true;
        if (!act_on(p, decide_char(p, i)))
            return false;
    }
}

// What the driver does once the input has been rendered.
enum class Next : std::uint8_t {
    FINISH,     // write the closing mark: the rendering is complete
    WITH_OUTER, // start over with the outer quotation marks
    AS_C,       // start over in the c style
    WRITE,      // write what the pass has only measured
};

Next end_of_input(const Pass &p)
{
    if (p.written == 0 && p.setup->quote_on_special)
        return Next::WITH_OUTER; // an empty shell word needs its quotes
    if (p.setup->tries_double_quotes && p.saw_apostrophe) {
        if (p.all_c_compatible)
            return Next::AS_C;
        if (p.size == 0 && p.saved_size != 0)
            return Next::WRITE;
    }
    return Next::FINISH;
}

// The input cannot be shown without the outer quotation marks; render it
// again with them (once: the flag is gone) and without the extra set.
[[gnu::cold]] void restart_with_outer_quotes(Pass &p)
{
    p.style = static_cast<QuotingStyle>(p.setup->with_outer);
    p.flags &= ~QUOTE_OMIT_OUTER;
    p.extra = nullptr;
    set_up_pass(p);
}

// Double quotes show every character unchanged: "it's" beats 'it'\''s'. The
// extra set goes, as a shell word has no backslash escapes for it.
[[gnu::cold]] void restart_as_c(Pass &p)
{
    p.size = p.saved_size;
    p.style = QUOTE_C;
    p.extra = nullptr;
    set_up_pass(p);
}

// The single-quoted form it is; now write it, with the pass's other state.
[[gnu::cold]] void restart_writing(Pass &p)
{
    p.size = p.saved_size;
    p.written = 0;
    emit(p, '\'');
}

std::size_t finish(Pass &p)
{
    if (!p.setup->omit_outer)
        for (std::size_t k = 0; k < p.closing_len; ++k)
            emit(p, static_cast<unsigned char>(p.closing[k]));
    if (p.written < p.size)
        p.buffer[p.written] = '\0';
    return p.written;
}

} // namespace

const char *locale_quote_mark(const char *key, QuotingStyle style)
{
    // An unknown style takes the apostrophe, as every family but clocale's.
    const bool known = static_cast<std::uint32_t>(style) <= QUOTE_CUSTOM;
    return locale_quotation_mark(key, known ? style_families[set_up_rows[style][0].family].fallback
                                            : "'");
}

std::size_t quote_render(char *buffer, std::size_t size, const char *input, std::size_t length,
                         QuotingStyle style, int flags, const std::uint32_t *extra,
                         const char *open, const char *close)
{
    Pass p;
    p.buffer = buffer;
    p.size = size;
    p.in = reinterpret_cast<const unsigned char *>(input);
    p.length = length;
    p.style = style;
    p.flags = flags;
    p.extra = extra;
    p.open = open;
    p.close = close;
    set_up_pass(p);
    for (;;) {
        switch (render_input(p) ? end_of_input(p) : Next::WITH_OUTER) {
        case Next::FINISH:
            return finish(p);
        case Next::WITH_OUTER:
            restart_with_outer_quotes(p);
            break;
        case Next::AS_C:
            restart_as_c(p);
            break;
        case Next::WRITE:
            restart_writing(p);
            break;
        }
    }
}
