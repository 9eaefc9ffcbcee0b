// The classes of bytes that the quoting engine tells apart.
//
// Every byte value has one class, which says what the styles may make of
// it: the harmless bytes stand for themselves in every style and to every
// shell; the control bytes with a C escape letter, some of which also
// separate shell words; the bytes a shell reads specially, some only alone
// or at the start of a word; the NUL, the question mark, the backslash, the
// space and the apostrophe, each with rules of its own; and the rest, which
// the locale decides (printable or not, one byte or several). The classes
// are one constant table, built at compile time and read by byte value. A
// rendering copies runs of plain bytes at once: the harmless class, less
// the bytes that its extra set or its closing mark makes it escape all the
// same. This module makes the table of such plain bytes and finds where a
// run of them ends, and answers the few questions about the bytes around a
// character (a digit, the end of a trigraph, a brace expansion ahead).
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quote_spec.hpp"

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

// The class of every byte, its escape letter, and the harmless class as a
// table and as a set of the extra set's layout. Constant-initialised.
inline constexpr ByteTable byte_table = make_byte_table();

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

// Whether byte c is in set, a bitmap of the extra set's layout.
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

// Whether a shell could read the rest of the input, from position from on
// (length bytes in all, or LENGTH_UNTIL_NUL), as the inside of a brace
// expansion: a "}" later on with a "," or ".." before it. Cold: only an
// input with a "{" asks.
[[nodiscard, gnu::cold]] bool brace_may_expand(const unsigned char *in, std::size_t from,
                                               std::size_t length);

// The bytes that a rendering copies unchanged: the harmless class, less the
// bytes of extra (null: none) and the byte closing_byte (negative: none).
// Returns byte_table.harmless when that takes nothing out of it; else fills
// patched (BYTE_VALUES entries) and returns it. Defined here so that the
// engine's file sees which registers it uses (bench/README.md, the section
// on quote_render, has what a call into another file costs).
[[nodiscard]] inline const bool *plain_bytes(const std::uint32_t *extra, int closing_byte,
                                             bool *patched)
{
    std::uint32_t excluded[QUOTE_EXTRA_WORDS] = {};
    std::uint32_t any = 0;
    if (extra != nullptr)
        for (int w = HARMLESS_FIRST_WORD; w <= HARMLESS_LAST_WORD; ++w)
            any |= excluded[w] = extra[w] & byte_table.harmless_set[w];
    if (any == 0 && closing_byte < 0)
        return byte_table.harmless;
    memcpy(patched, byte_table.harmless, sizeof byte_table.harmless);
    for (int w = HARMLESS_FIRST_WORD; w <= HARMLESS_LAST_WORD; ++w)
        for (std::uint32_t bits = excluded[w]; bits != 0; bits &= bits - 1)
            patched[w * QUOTE_EXTRA_WORD_BITS + __builtin_ctz(bits)] = false;
    if (closing_byte >= 0)
        patched[closing_byte] = false;
    return patched;
}

// Where the run of plain bytes (plain[b] true) from i on ends, in length
// bytes of in or, with LENGTH_UNTIL_NUL, up to its NUL; plain must leave the
// NUL out. Four bytes a round, as this loop is most of what a long name
// costs (bench/README.md, the section on quote_render).
[[gnu::always_inline]] inline std::size_t plain_run_end_within(const bool *plain,
                                                               const unsigned char *in,
                                                               std::size_t i, std::size_t length,
                                                               bool bounded)
{
    // Unbounded, each byte is read only after the one before it was found
    // plain, so not past the NUL, and the round is left only by a return.
    for (; !bounded || length - i >= 4; i += 4) {
        if (!plain[in[i]])
            return i;
        if (!plain[in[i + 1]])
            return i + 1;
        if (!plain[in[i + 2]])
            return i + 2;
        if (!plain[in[i + 3]])
            return i + 3;
    }
    while (i != length && plain[in[i]])
        ++i;
    return i;
}

[[gnu::always_inline]] inline std::size_t plain_run_end(const bool *plain, const unsigned char *in,
                                                        std::size_t i, std::size_t length)
{
    // A NUL-terminated input needs no bound: its NUL ends every run.
    if (length == LENGTH_UNTIL_NUL)
        return plain_run_end_within(plain, in, i, length, false);
    return plain_run_end_within(plain, in, i, length, true);
}
