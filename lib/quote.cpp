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

} // namespace

std::size_t quote_render(char *buffer, std::size_t size, const char *input, std::size_t length,
                         QuotingStyle style, int flags, const std::uint32_t *extra,
                         const char *open, const char *close)
{
    const auto *in = reinterpret_cast<const unsigned char *>(input);

    // State of one pass. A restart to another style starts a fresh pass;
    // the writing pass after a measuring one keeps what it says below.
    std::size_t written = 0;
    std::size_t saved_size = 0;
    QuotingStyle working = style;
    bool use_escapes = false;
    bool omit_outer = false;
    int single_byte_locale = -1; // not asked yet; only some bytes need it
    bool saw_apostrophe = false;
    bool all_c_compatible = true;
    bool dollar_open = false;
    const char *closing = "";
    std::size_t closing_len = 0;
    bool check_closing = false;     // the closing string is escaped in the input
    bool extra_active = false;      // the extra set takes effect
    bool quote_on_special = false;  // shell specials force the outer quotes
    bool brace_scanned = false;
    // The bytes this pass copies unchanged whatever surrounds them: the
    // harmless class, less the extra set where it applies and the first
    // byte of a closing string that is searched for.
    const bool *plain_run = byte_table.harmless;
    bool patched_run[BYTE_VALUES];

    // State of the current character.
    bool at_closing = false;
    bool escaped_now = false;
    bool char_c_compatible = false;

    auto emit = [&](unsigned char b) {
        if (written < size)
            buffer[written] = static_cast<char>(b);
        ++written;
    };
    // Leaves a $'...' section unless the current character is escaped in it.
    auto close_section = [&] {
        if (dollar_open && !escaped_now) {
            emit('\'');
            emit('\'');
            dollar_open = false;
        }
    };
    auto emit_plain = [&](unsigned char b) {
        close_section();
        emit(b);
        if (!char_c_compatible)
            all_c_compatible = false;
    };
    // False when the outer quotation marks have to be put back first.
    auto begin_escape = [&]() -> bool {
        if (omit_outer)
            return false;
        escaped_now = true;
        if (working == QUOTE_SHELL_ALWAYS && !dollar_open) {
            emit('\'');
            emit('$');
            emit('\'');
            dollar_open = true;
        }
        emit('\\');
        return true;
    };
    auto emit_escaped = [&](unsigned char b) -> bool {
        if (!begin_escape())
            return false;
        emit_plain(b);
        return true;
    };
    auto apply_extra_rule = [&](unsigned char b) -> bool {
        if ((extra_active && bit_set(extra, b)) || at_closing)
            return emit_escaped(b);
        emit_plain(b);
        return true;
    };

new_pass:
    written = 0;
    saved_size = 0;
    omit_outer = (flags & QUOTE_OMIT_OUTER) != 0;
    use_escapes = false;
    closing = "";
    closing_len = 0;
    single_byte_locale = -1;
    saw_apostrophe = false;
    all_c_compatible = true;
    working = style;

    switch (style) {
    case QUOTE_LITERAL:
        omit_outer = false;
        break;
    case QUOTE_SHELL:
        omit_outer = true;
        closing = "'";
        closing_len = 1;
        working = QUOTE_SHELL_ALWAYS;
        break;
    case QUOTE_SHELL_ESCAPE:
        use_escapes = true;
        omit_outer = true;
        closing = "'";
        closing_len = 1;
        working = QUOTE_SHELL_ALWAYS;
        break;
    case QUOTE_SHELL_ESCAPE_ALWAYS:
        // Without the outer quotes there is no $'...' to put escapes in.
        use_escapes = !omit_outer;
        [[fallthrough]];
    case QUOTE_SHELL_ALWAYS:
        if (!omit_outer)
            emit('\'');
        closing = "'";
        closing_len = 1;
        working = QUOTE_SHELL_ALWAYS;
        break;
    case QUOTE_C_MAYBE:
        use_escapes = true;
        omit_outer = true;
        closing = "\"";
        closing_len = 1;
        working = QUOTE_C;
        break;
    case QUOTE_C:
        use_escapes = true;
        if (!omit_outer)
            emit('"');
        closing = "\"";
        closing_len = 1;
        break;
    case QUOTE_ESCAPE:
        use_escapes = true;
        omit_outer = false;
        break;
    case QUOTE_LOCALE:
    case QUOTE_CLOCALE:
        open = locale_quote_mark(N_("`"), style);
        close = locale_quote_mark(N_("'"), style);
        [[fallthrough]];
    case QUOTE_CUSTOM:
        if (open == nullptr || close == nullptr)
            abort(); // broken invariant: a custom style needs both strings
        use_escapes = true;
        if (!omit_outer)
            for (const char *p = open; *p != '\0'; ++p)
                emit(static_cast<unsigned char>(*p));
        closing = close;
        closing_len = strlen(close);
        break;
    default:
        abort(); // broken invariant: no such style
    }
    check_closing = use_escapes && working != QUOTE_SHELL_ALWAYS && closing_len > 0;
    if (check_closing && closing_len > 1 && length == LENGTH_UNTIL_NUL)
        length = strlen(input);
    extra_active = extra != nullptr
                   && ((use_escapes && working != QUOTE_SHELL_ALWAYS) || omit_outer);
    quote_on_special = working == QUOTE_SHELL_ALWAYS && omit_outer;

    plain_run = byte_table.harmless;
    {
        std::uint32_t excluded[QUOTE_EXTRA_WORDS] = {};
        std::uint32_t any = 0;
        if (extra_active)
            for (int w = HARMLESS_FIRST_WORD; w <= HARMLESS_LAST_WORD; ++w)
                any |= excluded[w] = extra[w] & byte_table.harmless_set[w];
        const unsigned char first = static_cast<unsigned char>(closing[0]);
        const bool closing_conflicts = check_closing && byte_table.harmless[first];
        if (any != 0 || closing_conflicts) {
            memcpy(patched_run, byte_table.harmless, sizeof patched_run);
            for (int w = HARMLESS_FIRST_WORD; w <= HARMLESS_LAST_WORD; ++w)
                for (std::uint32_t bits = excluded[w]; bits != 0; bits &= bits - 1)
                    patched_run[w * QUOTE_EXTRA_WORD_BITS + __builtin_ctz(bits)] = false;
            if (closing_conflicts)
                patched_run[first] = false;
            plain_run = patched_run;
        }
    }

writing_pass:
    dollar_open = false;
    brace_scanned = false;

    for (std::size_t i = 0;; ++i) {
        // Fast path: a run of bytes that need no decision. NUL is never in
        // the set, so the run also stops at the end of a NUL-terminated input.
        std::size_t run_end = i;
        if (length == LENGTH_UNTIL_NUL) {
            while (plain_run[in[run_end]])
                ++run_end;
        } else {
            while (run_end != length && plain_run[in[run_end]])
                ++run_end;
        }
        if (run_end != i) {
            escaped_now = false;
            close_section();
            if (written < size) {
                const std::size_t room = size - written;
                const std::size_t n = run_end - i;
                memcpy(buffer + written, in + i, n < room ? n : room);
            }
            written += run_end - i;
            i = run_end;
        }
        if (length == LENGTH_UNTIL_NUL ? in[i] == '\0' : i == length)
            break;

        unsigned char c = in[i];
        at_closing = false;
        escaped_now = false;
        char_c_compatible = false;

        if (check_closing && c == static_cast<unsigned char>(closing[0])
            && closing_len <= length - i && memcmp(in + i, closing, closing_len) == 0) {
            if (omit_outer)
                goto with_outer_quotes;
            at_closing = true;
        }

        switch (byte_table.cls[c]) {
        case CLASS_NUL:
            if (use_escapes) {
                if (!begin_escape())
                    goto with_outer_quotes;
                // A digit after \0 would extend the octal escape in C.
                if (working != QUOTE_SHELL_ALWAYS && i + 1 < length && is_digit(in[i + 1])) {
                    emit('0');
                    emit('0');
                }
                c = '0';
            } else if ((flags & QUOTE_SKIP_NUL) != 0) {
                // Double quotes would show the dropped byte as \0.
                all_c_compatible = false;
                continue;
            }
            break;

        case CLASS_QUESTION:
            if (working == QUOTE_SHELL_ALWAYS) {
                if (omit_outer)
                    goto with_outer_quotes;
            } else if (working == QUOTE_C && (flags & QUOTE_BREAK_TRIGRAPHS) != 0
                       && i + 2 < length && in[i + 1] == '?' && ends_trigraph(in[i + 2])) {
                if (omit_outer)
                    goto with_outer_quotes;
                emit('?');
                emit('"');
                emit('"');
                emit('?');
                c = in[i + 2];
                i += 2;
            }
            break;

        case CLASS_SHELL_CONTROL:
            if (quote_on_special)
                goto with_outer_quotes;
            [[fallthrough]];
        case CLASS_CONTROL:
            if (use_escapes) {
                if (!emit_escaped(static_cast<unsigned char>(byte_table.escape_letter[c])))
                    goto with_outer_quotes;
                continue;
            }
            break;

        case CLASS_BACKSLASH:
            if (working == QUOTE_SHELL_ALWAYS) {
                if (omit_outer)
                    goto with_outer_quotes;
                emit_plain(c);
                continue;
            }
            // Where the backslash only quotes a character, it stays single.
            if (use_escapes && omit_outer && closing_len > 0) {
                emit_plain(c);
                continue;
            }
            if (use_escapes) {
                if (!emit_escaped('\\'))
                    goto with_outer_quotes;
                continue;
            }
            break;

        case CLASS_BRACE:
            if (i == 0 && (length == LENGTH_UNTIL_NUL ? in[1] == '\0' : length == 1)) {
                char_c_compatible = true;
                if (quote_on_special)
                    goto with_outer_quotes;
            } else if (c == '{' && quote_on_special && !brace_scanned) {
                // A shell expands {a,b} and x{1..3} into several words. One
                // scan decides for every later "{" too: what follows them is
                // part of what follows the first.
                brace_scanned = true;
                if (brace_may_expand(in, i + 1, length))
                    goto with_outer_quotes;
            }
            break;

        case CLASS_FIRST_ONLY:
            if (i == 0) {
                char_c_compatible = true;
                if (quote_on_special)
                    goto with_outer_quotes;
            }
            break;

        case CLASS_SPACE:
            char_c_compatible = true;
            [[fallthrough]];
        case CLASS_SHELL_SPECIAL:
            if (quote_on_special)
                goto with_outer_quotes;
            break;

        case CLASS_APOSTROPHE:
            saw_apostrophe = true;
            char_c_compatible = true;
            if (working == QUOTE_SHELL_ALWAYS) {
                if (omit_outer)
                    goto with_outer_quotes;
                // The input may yet turn out to suit double quotes better:
                // only measure from here on, so that the longer form is never
                // left half-written in the caller's buffer.
                if (size != 0 && saved_size == 0) {
                    saved_size = size;
                    size = 0;
                }
                emit('\'');
                emit('\\');
                emit('\'');
                dollar_open = false;
            }
            break;

        case CLASS_HARMLESS:
            char_c_compatible = true;
            break;

        case CLASS_OTHER: {
            std::size_t m;
            bool printable;
            bool hidden_special = false;
            if (single_byte_locale < 0)
                single_byte_locale = MB_CUR_MAX == 1;
            if (single_byte_locale != 0) {
                m = 1;
                printable = isprint(c) != 0;
            } else {
                m = 0;
                printable = true;
                if (length == LENGTH_UNTIL_NUL)
                    length = strlen(input);
                std::mbstate_t state;
                memset(&state, 0, sizeof state);
                for (;;) {
                    wchar_t wide;
                    const std::size_t r =
                        decode_mb_char(&wide, input + i + m, length - (i + m), &state);
                    if (r == 0)
                        break;
                    if (r == static_cast<std::size_t>(-1)) {
                        printable = false;
                        break;
                    }
                    if (r == static_cast<std::size_t>(-2)) {
                        printable = false;
                        while (i + m < length && in[i + m] != '\0')
                            ++m;
                        break;
                    }
                    // A later byte of the character that a shell unaware of
                    // the encoding would take for a special one. Between
                    // double quotes it could still act (a grave accent, a
                    // backslash), so such a character keeps the apostrophes.
                    if (working == QUOTE_SHELL_ALWAYS) {
                        for (std::size_t j = 1; j < r; ++j) {
                            switch (in[i + m + j]) {
                            case '[': case '\\': case '^': case '`': case '|':
                                if (quote_on_special)
                                    goto with_outer_quotes;
                                hidden_special = true;
                                break;
                            case '{':
                                if (quote_on_special && !brace_scanned) {
                                    brace_scanned = true;
                                    if (brace_may_expand(in, i + m + j + 1, length))
                                        goto with_outer_quotes;
                                }
                                break;
                            default:
                                break;
                            }
                        }
                    }
                    if (!iswprint(static_cast<wint_t>(wide)))
                        printable = false;
                    m += r;
                    if (mbsinit(&state))
                        break;
                }
            }
            char_c_compatible = printable && !hidden_special;

            if (m > 1 || (use_escapes && !printable)) {
                // Byte by byte; the last one is left for emit_plain.
                const std::size_t end = i + m;
                for (;;) {
                    if (use_escapes && !printable) {
                        if (!begin_escape())
                            goto with_outer_quotes;
                        emit(static_cast<unsigned char>('0' + (c >> 6)));
                        emit(static_cast<unsigned char>('0' + ((c >> 3) & 7)));
                        c = static_cast<unsigned char>('0' + (c & 7));
                    } else if (at_closing) {
                        emit('\\');
                        at_closing = false;
                    }
                    if (end <= i + 1)
                        break;
                    close_section();
                    emit(c);
                    c = in[++i];
                }
                emit_plain(c);
                continue;
            }
            break;
        }
        }

        if (!apply_extra_rule(c))
            goto with_outer_quotes;
    }

    if (written == 0 && quote_on_special)
        goto with_outer_quotes; // an empty shell word needs its quotes

    if (working == QUOTE_SHELL_ALWAYS && !omit_outer && saw_apostrophe) {
        if (all_c_compatible) {
            // Double quotes show every character unchanged: "it's" beats
            // 'it'\''s'. The extra set goes, as a shell word has no
            // backslash escapes for it.
            size = saved_size;
            style = QUOTE_C;
            extra = nullptr;
            goto new_pass;
        }
        if (size == 0 && saved_size != 0) {
            // The single-quoted form it is; now write it.
            size = saved_size;
            written = 0;
            emit('\'');
            goto writing_pass;
        }
    }

    if (!omit_outer)
        for (std::size_t k = 0; k < closing_len; ++k)
            emit(static_cast<unsigned char>(closing[k]));
    if (written < size)
        buffer[written] = '\0';
    return written;

with_outer_quotes:
    // The input cannot be shown without the outer quotation marks; render it
    // again with them (once: the flag is gone) and without the extra set.
    style = (working == QUOTE_SHELL_ALWAYS && use_escapes) ? QUOTE_SHELL_ESCAPE_ALWAYS : working;
    flags &= ~QUOTE_OMIT_OUTER;
    extra = nullptr;
    goto new_pass;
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
