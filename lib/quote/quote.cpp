#include "quote.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "locale_query.hpp"
#include "must_alloc.hpp"
#include "quote_internal.hpp"
#include "translate.hpp"

// ---------------------------------------------------------------------------
// Styles and options

const char *const quote_style_names[QUOTE_NAMED_STYLE_COUNT + 1] = {
    "literal", "shell", "shell-always", "shell-escape", "shell-escape-always",
    "c",       "c-maybe", "escape",     "locale",       "clocale",
    nullptr,
};

const QuotingStyle quote_style_values[QUOTE_NAMED_STYLE_COUNT] = {
    QUOTE_LITERAL, QUOTE_SHELL,   QUOTE_SHELL_ALWAYS, QUOTE_SHELL_ESCAPE,
    QUOTE_SHELL_ESCAPE_ALWAYS, QUOTE_C, QUOTE_C_MAYBE, QUOTE_ESCAPE,
    QUOTE_LOCALE,  QUOTE_CLOCALE,
};

constinit QuoteSpec default_quote_spec = {};
constinit const QuoteSpec locale_quote_spec = {QUOTE_LOCALE, 0, {}, nullptr, nullptr};

static QuoteSpec *spec_or_default(QuoteSpec *spec)
{
    return spec != nullptr ? spec : &default_quote_spec;
}

static const QuoteSpec *spec_or_default(const QuoteSpec *spec)
{
    return spec != nullptr ? spec : &default_quote_spec;
}

QuoteSpec *quote_spec_clone(const QuoteSpec *spec)
{
    const int saved_errno = errno;
    auto *copy = static_cast<QuoteSpec *>(must_memdup(spec_or_default(spec), sizeof(QuoteSpec)));
    errno = saved_errno;
    return copy;
}

QuotingStyle quote_spec_get_style(const QuoteSpec *spec)
{
    return spec_or_default(spec)->style;
}

void quote_spec_set_style(QuoteSpec *spec, QuotingStyle style)
{
    spec_or_default(spec)->style = style;
}

int quote_spec_set_char(QuoteSpec *spec, char c, int on)
{
    const unsigned char u = static_cast<unsigned char>(c);
    std::uint32_t &word = spec_or_default(spec)->extra_chars[u / QUOTE_EXTRA_WORD_BITS];
    const unsigned shift = u % QUOTE_EXTRA_WORD_BITS;
    const int old = static_cast<int>((word >> shift) & 1);
    word ^= static_cast<std::uint32_t>((on & 1) ^ old) << shift;
    return old;
}

int quote_spec_set_flags(QuoteSpec *spec, int flags)
{
    QuoteSpec *s = spec_or_default(spec);
    const int old = s->flags;
    s->flags = flags;
    return old;
}

void quote_spec_set_custom(QuoteSpec *spec, const char *open, const char *close)
{
    QuoteSpec *s = spec_or_default(spec);
    s->style = QUOTE_CUSTOM;
    if (open == nullptr || close == nullptr)
        abort(); // broken invariant: a custom style needs both strings
    s->open_quote = open;
    s->close_quote = close;
}

// Letters are compared without regard to case, everything else exactly; the
// short-circuit stops at the name's NUL.
static bool letter_is(char c, char upper)
{
    return c == upper || c == upper + ('a' - 'A');
}

static bool names_utf8(const char *s)
{
    return letter_is(s[0], 'U') && letter_is(s[1], 'T') && letter_is(s[2], 'F') && s[3] == '-'
           && s[4] == '8' && s[5] == '\0';
}

static bool names_gb18030(const char *s)
{
    return letter_is(s[0], 'G') && letter_is(s[1], 'B') && strcmp(s + 2, "18030") == 0;
}

const char *locale_quote_mark(const char *key, QuotingStyle style)
{
    // The C library hands back the key itself when there is no translation.
    const char *translation = _(key);
    if (translation != key)
        return translation;

    const bool opening = key[0] == '`';
    const char *charset = current_charset();
    if (names_utf8(charset))
        return opening ? "\xE2\x80\x98" : "\xE2\x80\x99";
    if (names_gb18030(charset))
        return opening ? "\xA1\xAE" : "\xA1\xAF";
    return style == QUOTE_CLOCALE ? "\"" : "'";
}

// ---------------------------------------------------------------------------
// The engine

namespace {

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


// Where a style's quotation marks come from.
enum MarkSource : std::uint8_t {
    MARKS_FIXED,  // the set-up's own
    MARKS_LOCALE, // the catalogue's or the character set's, chosen for every pass
    MARKS_CALLER, // the custom strings
};

// How a pass in one style starts.
struct PassSetUp {
    const char *opening; // fixed marks: written first unless omit_outer
    const char *closing; // fixed marks: written last unless omit_outer
    // The style the pass writes: the four shell styles all write as
    // shell-always (they differ only in the fields below), c-maybe as c.
    QuotingStyle working;
    std::uint8_t closing_len;
    bool use_escapes;
    bool omit_outer; // the outer marks are left out, until the input needs them
    MarkSource marks;
    // What follows from the fields above.
    bool escapes_closing;  // a closing string met in the input gets a backslash
    bool extra_applies;    // an extra set given by the caller takes effect
    bool quote_on_special; // what a shell reads specially forces the outer marks
};

constexpr PassSetUp set_up(QuotingStyle working, bool use_escapes, bool omit_outer,
                           MarkSource marks = MARKS_FIXED, const char *mark = "")
{
    const bool shell = working == QUOTE_SHELL_ALWAYS;
    const bool backslash_escapes = use_escapes && !shell;
    return {mark,
            mark,
            working,
            static_cast<std::uint8_t>(mark[0] == '\0' ? 0 : 1),
            use_escapes,
            omit_outer,
            marks,
            backslash_escapes,
            backslash_escapes || omit_outer,
            shell && omit_outer};
}

// The set-up of every style, without and with QUOTE_OMIT_OUTER. Literal and
// escape have no marks to leave out; shell, shell-escape and c-maybe leave
// them out whatever the flag says.
constexpr PassSetUp set_up_rows[][2] = {
    {set_up(QUOTE_LITERAL, false, false), set_up(QUOTE_LITERAL, false, false)},
    {set_up(QUOTE_SHELL_ALWAYS, false, true, MARKS_FIXED, "'"),
     set_up(QUOTE_SHELL_ALWAYS, false, true, MARKS_FIXED, "'")},
    {set_up(QUOTE_SHELL_ALWAYS, false, false, MARKS_FIXED, "'"),
     set_up(QUOTE_SHELL_ALWAYS, false, true, MARKS_FIXED, "'")},
    {set_up(QUOTE_SHELL_ALWAYS, true, true, MARKS_FIXED, "'"),
     set_up(QUOTE_SHELL_ALWAYS, true, true, MARKS_FIXED, "'")},
    // Without the outer apostrophes there is no $'...' to put escapes in.
    {set_up(QUOTE_SHELL_ALWAYS, true, false, MARKS_FIXED, "'"),
     set_up(QUOTE_SHELL_ALWAYS, false, true, MARKS_FIXED, "'")},
    {set_up(QUOTE_C, true, false, MARKS_FIXED, "\""),
     set_up(QUOTE_C, true, true, MARKS_FIXED, "\"")},
    {set_up(QUOTE_C, true, true, MARKS_FIXED, "\""),
     set_up(QUOTE_C, true, true, MARKS_FIXED, "\"")},
    {set_up(QUOTE_ESCAPE, true, false), set_up(QUOTE_ESCAPE, true, false)},
    {set_up(QUOTE_LOCALE, true, false, MARKS_LOCALE),
     set_up(QUOTE_LOCALE, true, true, MARKS_LOCALE)},
    {set_up(QUOTE_CLOCALE, true, false, MARKS_LOCALE),
     set_up(QUOTE_CLOCALE, true, true, MARKS_LOCALE)},
    {set_up(QUOTE_CUSTOM, true, false, MARKS_CALLER),
     set_up(QUOTE_CUSTOM, true, true, MARKS_CALLER)},
};
static_assert(sizeof set_up_rows / sizeof set_up_rows[0] == QUOTE_CUSTOM + 1);

// A pass writes a fixed opening mark as one byte.
constexpr bool fixed_marks_are_single_bytes()
{
    for (const auto &pair : set_up_rows)
        for (const PassSetUp &row : pair)
            if (row.marks == MARKS_FIXED
                && (row.closing_len > 1 || row.opening[0] != row.closing[0]))
                return false;
    return true;
}
static_assert(fixed_marks_are_single_bytes());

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
    if (p.setup->working == QUOTE_SHELL_ALWAYS && !p.dollar_open) {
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
        p.open = locale_quote_mark(N_("`"), p.style);
        p.close = locale_quote_mark(N_("'"), p.style);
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
        // A digit after \0 would extend the octal escape in C.
        if (p.setup->working != QUOTE_SHELL_ALWAYS && i + 1 < p.length && is_digit(p.in[i + 1])) {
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
    if (p.setup->working == QUOTE_SHELL_ALWAYS) {
        if (p.setup->omit_outer)
            return WITH_OUTER;
    } else if (p.setup->working == QUOTE_C && (p.flags & QUOTE_BREAK_TRIGRAPHS) != 0
               && i + 2 < p.length && p.in[i + 1] == '?' && ends_trigraph(p.in[i + 2])) {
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
    if (p.setup->working == QUOTE_SHELL_ALWAYS)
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
    if (p.setup->working == QUOTE_SHELL_ALWAYS) {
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
        if (p.setup->working == QUOTE_SHELL_ALWAYS && !check_later_bytes(p, at, r, extent))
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
// loop is most of what a long name costs.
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
    if (p.setup->working == QUOTE_SHELL_ALWAYS && !p.setup->omit_outer && p.saw_apostrophe) {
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
    const PassSetUp &was = *p.setup;
    p.style = was.working == QUOTE_SHELL_ALWAYS && was.use_escapes ? QUOTE_SHELL_ESCAPE_ALWAYS
                                                                   : was.working;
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

// ---------------------------------------------------------------------------
// Entry points and result slots

constinit char builtin_slot_buffer[BUILTIN_SLOT_SIZE];
constinit QuoteSlot builtin_slot = {BUILTIN_SLOT_SIZE, builtin_slot_buffer};
constinit QuoteSlot *quote_slots = &builtin_slot;
constinit int quote_slot_count = 1;

std::size_t quote_into_buffer(char *buffer, std::size_t size, const char *input,
                              std::size_t length, const QuoteSpec *spec)
{
    const QuoteSpec *s = spec_or_default(spec);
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
    if (needed == SIZE_MAX)
        out_of_memory();
    return needed + 1;
}

char *quote_alloc_len(const char *input, std::size_t length, std::size_t *size_out,
                      const QuoteSpec *spec)
{
    const QuoteSpec *s = spec_or_default(spec);
    const int flags = s->flags | (size_out == nullptr ? QUOTE_SKIP_NUL : 0);
    const int saved_errno = errno;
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
    auto *slots = static_cast<QuoteSlot *>(must_grow_array_bounded(
        was_builtin ? nullptr : quote_slots, &count,
        static_cast<std::ptrdiff_t>(n) + 1 - quote_slot_count, INT_MAX, sizeof(QuoteSlot)));
    if (was_builtin)
        slots[0] = builtin_slot;
    for (std::ptrdiff_t k = quote_slot_count; k < count; ++k)
        slots[k] = QuoteSlot{0, nullptr};
    quote_slots = slots;
    quote_slot_count = static_cast<int>(count);
}

const char *quote_slot_spec(int n, const char *input, std::size_t length, const QuoteSpec *spec)
{
    const QuoteSpec *s = spec_or_default(spec);
    const int saved_errno = errno;
    if (n < 0 || n >= INT_MAX)
        abort(); // broken invariant: no such slot
    if (n >= quote_slot_count)
        grow_slots(n);

    QuoteSlot *slot = &quote_slots[n];
    const int flags = s->flags | QUOTE_SKIP_NUL;
    const std::size_t needed =
        quote_render(slot->slot_buffer, slot->slot_size, input, length, s->style, flags,
                     s->extra_chars, s->open_quote, s->close_quote);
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
    for (int k = 1; k < quote_slot_count; ++k)
        free(quote_slots[k].slot_buffer);
    if (quote_slots[0].slot_buffer != builtin_slot_buffer) {
        free(quote_slots[0].slot_buffer);
        builtin_slot = QuoteSlot{BUILTIN_SLOT_SIZE, builtin_slot_buffer};
    }
    if (quote_slots != &builtin_slot) {
        free(quote_slots);
        quote_slots = &builtin_slot;
    }
    quote_slot_count = 1;
}

// Options made of a style alone; the custom style cannot be made so.
static QuoteSpec style_alone(QuotingStyle style)
{
    if (style == QUOTE_CUSTOM)
        abort(); // broken invariant: custom needs its strings
    QuoteSpec spec{};
    spec.style = style;
    return spec;
}

static QuoteSpec default_with_custom(const char *open, const char *close)
{
    QuoteSpec spec = default_quote_spec;
    quote_spec_set_custom(&spec, open, close);
    return spec;
}

const char *quote_slot(int n, const char *input)
{
    return quote_slot_spec(n, input, LENGTH_UNTIL_NUL, &default_quote_spec);
}

const char *quote_slot_len(int n, const char *input, std::size_t length)
{
    return quote_slot_spec(n, input, length, &default_quote_spec);
}

const char *quote_plain(const char *input)
{
    return quote_slot_spec(0, input, LENGTH_UNTIL_NUL, &default_quote_spec);
}

const char *quote_plain_len(const char *input, std::size_t length)
{
    return quote_slot_spec(0, input, length, &default_quote_spec);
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

const char *quote_locale_slot(int n, const char *input)
{
    return quote_slot_spec(n, input, LENGTH_UNTIL_NUL, &locale_quote_spec);
}

const char *quote_locale_slot_len(int n, const char *input, std::size_t length)
{
    return quote_slot_spec(n, input, length, &locale_quote_spec);
}

const char *quote_locale(const char *input)
{
    return quote_slot_spec(0, input, LENGTH_UNTIL_NUL, &locale_quote_spec);
}

const char *quote_locale_len(const char *input, std::size_t length)
{
    return quote_slot_spec(0, input, length, &locale_quote_spec);
}
