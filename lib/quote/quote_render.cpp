#include "quote_render.hpp"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "locale_query.hpp"
#include "quote_bytes.hpp"
#include "quote_families.hpp"
#include "translate.hpp"

namespace {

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

// The plain bytes of a pass whose extra set, or closing string starting with
// a harmless byte, may take some bytes out of the harmless class.
const bool *choose_plain_run(Pass &p, bool closing_conflicts)
{
    return plain_bytes(p.extra_active ? p.extra : nullptr,
                       closing_conflicts ? static_cast<unsigned char>(p.closing[0]) : -1,
                       p.patched_run);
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

// Whether the first "{" a shell reads, the byte before from, may start a
// brace expansion. One scan decides for every later "{" too: what follows
// them is part of what follows the first.
bool first_brace_may_expand(Pass &p, std::size_t from)
{
    if (!p.setup->quote_on_special || p.brace_scanned)
        return false;
    p.brace_scanned = true;
    return brace_may_expand(p.in, from, p.length);
}

// A brace alone is a reserved word; a shell expands {a,b} and x{1..3} into
// several words.
Decision decide_brace(Pass &p, std::size_t i, unsigned char c)
{
    if (i == 0 && (p.length == LENGTH_UNTIL_NUL ? p.in[1] == '\0' : p.length == 1)) {
        p.char_c_compatible = true;
        if (p.setup->quote_on_special)
            return WITH_OUTER;
    } else if (c == '{' && first_brace_may_expand(p, i + 1)) {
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
            if (first_brace_may_expand(p, at + j + 1))
                return false;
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
    std::mbstate_t state = {};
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
        const std::size_t run_end = plain_run_end(p.plain_run, p.in, i, p.length);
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
