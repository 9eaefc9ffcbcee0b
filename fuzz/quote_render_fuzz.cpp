// Fuzz target for the quoting engine, quote_render.
//
// The input bytes choose a style (all eleven), the flag word, an extra set,
// the custom quotation strings, the input length convention, the buffer sizes
// and the locale (C or C.UTF-8); the rest is the text to render. Every
// argument lives in a heap block of exactly its size, so that AddressSanitizer
// catches any read past the input, the bitmap or the strings.
//
// Checked for every rendering:
// - a measuring call (size 0) and writing calls with other sizes return the
//   same length;
// - nothing is written at or past the size: the bytes after it are canaries,
//   poisoned for AddressSanitizer as well;
// - the buffer holds the first min(size, result) bytes of the complete
//   rendering, and the NUL lands at the result when result < size;
// - in the four shell styles, the rendering of a text without NUL bytes
//   decodes back to exactly that text, as one shell word.
#include "quote.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <sanitizer/asan_interface.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

[[noreturn]] void fail(const char *what, const std::string &input, const std::string &output)
{
    fprintf(stderr, "quote_render_fuzz: %s\n  input:", what);
    for (unsigned char c : input)
        fprintf(stderr, " %02x", c);
    fprintf(stderr, "\n  output:");
    for (unsigned char c : output)
        fprintf(stderr, " %02x", c);
    fprintf(stderr, "\n");
    abort();
}

// Decodes text as one word of the POSIX shell, for the part of its syntax
// that the shell styles produce: bare characters, backslash-escaped
// characters, '...' runs, "..." runs without expansions, and $'...' sections
// with the escapes \n \t \r \a \b \f \v \\ \' \" and one to three octal
// digits, all concatenated. Returns false when text is not exactly one such
// word, or when a shell would do anything with it but take it literally:
// an unquoted blank or newline (word splitting), an unquoted operator, glob
// or history character, a comment or tilde at the start of the word, a tilde
// after the = or : of an assignment-like word, an unquoted or double-quoted
// expansion, an unterminated quotation, a line continuation.
bool decode_shell_word(const std::string &text, std::string *word)
{
    word->clear();
    const std::size_t n = text.size();
    bool started = false;     // something of the word has been read
    bool bare_name = true;    // the word so far is an unquoted shell name
    bool assignment = false;  // the word so far is name= and more
    char previous_bare = 0;   // the last character read unquoted, or 0
    std::size_t i = 0;
    while (i < n) {
        const char c = text[i];
        if (c == '\'') {
            std::size_t end = text.find('\'', i + 1);
            if (end == std::string::npos)
                return false;
            word->append(text, i + 1, end - i - 1);
            i = end + 1;
            bare_name = false;
            previous_bare = 0;
        } else if (c == '$' && i + 1 < n && text[i + 1] == '\'') {
            i += 2;
            for (;;) {
                if (i >= n)
                    return false;
                char d = text[i++];
                if (d == '\'')
                    break;
                if (d != '\\') {
                    word->push_back(d);
                    continue;
                }
                if (i >= n)
                    return false;
                char e = text[i++];
                switch (e) {
                case 'n': word->push_back('\n'); break;
                case 't': word->push_back('\t'); break;
                case 'r': word->push_back('\r'); break;
                case 'a': word->push_back('\a'); break;
                case 'b': word->push_back('\b'); break;
                case 'f': word->push_back('\f'); break;
                case 'v': word->push_back('\v'); break;
                case '\\':
                case '\'':
                case '"': word->push_back(e); break;
                default: {
                    if (e < '0' || e > '7')
                        return false;
                    unsigned value = static_cast<unsigned>(e - '0');
                    for (int digits = 1; digits < 3 && i < n && text[i] >= '0' && text[i] <= '7';
                         ++digits)
                        value = value * 8 + static_cast<unsigned>(text[i++] - '0');
                    if (value > 0xff)
                        return false;
                    word->push_back(static_cast<char>(value));
                }
                }
            }
            bare_name = false;
            previous_bare = 0;
        } else if (c == '"') {
            ++i;
            for (;;) {
                if (i >= n)
                    return false;
                char d = text[i++];
                if (d == '"')
                    break;
                if (d == '$' || d == '`' || d == '!')
                    return false;
                if (d == '\\' && i < n && strchr("$`\"\\\n", text[i]) != nullptr) {
                    if (text[i] == '\n')
                        return false;
                    word->push_back(text[i++]);
                    continue;
                }
                word->push_back(d);
            }
            bare_name = false;
            previous_bare = 0;
        } else if (c == '\\') {
            if (i + 1 >= n || text[i + 1] == '\n')
                return false;
            word->push_back(text[i + 1]);
            i += 2;
            bare_name = false;
            previous_bare = 0;
        } else {
            if (strchr(" \t\n|&;<>()$`\"*?[!^", c) != nullptr)
                return false;
            if (!started && (c == '#' || c == '~'))
                return false;
            if (c == '~' && assignment && (previous_bare == '=' || previous_bare == ':'))
                return false;
            if (c == '=' && bare_name && started)
                assignment = true;
            const bool name_char = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
                || (started && c >= '0' && c <= '9');
            if (!name_char && !assignment)
                bare_name = false;
            word->push_back(c);
            previous_bare = c;
            ++i;
        }
        started = true;
    }
    return started;
}

bool is_shell_style(QuotingStyle style)
{
    return style == QUOTE_SHELL || style == QUOTE_SHELL_ALWAYS || style == QUOTE_SHELL_ESCAPE
        || style == QUOTE_SHELL_ESCAPE_ALWAYS;
}

// A NUL-terminated copy in a block of exactly its size.
char *exact_string(const std::string &s)
{
    char *copy = static_cast<char *>(malloc(s.size() + 1));
    memcpy(copy, s.data(), s.size());
    copy[s.size()] = '\0';
    return copy;
}

constexpr std::size_t CANARY_SIZE = 16;
constexpr unsigned char CANARY = 0xa5;

struct Call {
    const char *input;
    std::size_t length;
    QuotingStyle style;
    int flags;
    const std::uint32_t *extra;
    const char *open;
    const char *close;
    std::string shown_input;  // for failure messages
};

// Renders into a block of size bytes followed by poisoned canaries (a null
// buffer when size is 0, as a measuring caller passes); checks the canaries
// and returns the result and what was written.
std::size_t render_sized(const Call &call, std::size_t size, std::string *written)
{
    auto *block = static_cast<char *>(malloc(size + CANARY_SIZE));
    memset(block, CANARY, size + CANARY_SIZE);
    ASAN_POISON_MEMORY_REGION(block + size, CANARY_SIZE);
    std::size_t result = quote_render(size == 0 ? nullptr : block, size, call.input,
                                      call.length, call.style, call.flags, call.extra, call.open,
                                      call.close);
    ASAN_UNPOISON_MEMORY_REGION(block + size, CANARY_SIZE);
    for (std::size_t i = 0; i < CANARY_SIZE; ++i)
        if (static_cast<unsigned char>(block[size + i]) != CANARY)
            fail("a byte was written past the buffer size", call.shown_input, "");
    written->assign(block, size);
    free(block);
    return result;
}

bool have_utf8_locale = false;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    struct stat st;
    have_utf8_locale = stat("/usr/lib/locale/C.utf8", &st) == 0
        && setlocale(LC_ALL, "C.UTF-8") != nullptr;
    if (!have_utf8_locale) {
        fprintf(stderr, "quote_render_fuzz: the locale C.UTF-8 is not available\n");
        abort();
    }
    setlocale(LC_ALL, "C");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider in(data, size);

    const auto style = static_cast<QuotingStyle>(in.ConsumeIntegralInRange<int>(0, 10));
    const int flags = in.ConsumeIntegral<int>();
    const bool utf8 = in.ConsumeBool();
    const bool nul_terminated = in.ConsumeBool();
    std::uint32_t *extra = nullptr;
    if (in.ConsumeBool()) {
        extra = static_cast<std::uint32_t *>(malloc(8 * sizeof *extra));
        for (int word = 0; word < 8; ++word)
            extra[word] = in.ConsumeIntegral<std::uint32_t>();
    }
    const std::size_t size_pick = in.ConsumeIntegral<std::size_t>();
    char *open = exact_string(in.ConsumeRandomLengthString(8));
    char *close = exact_string(in.ConsumeRandomLengthString(8));
    const std::string text = in.ConsumeRemainingBytesAsString();

    setlocale(LC_ALL, utf8 ? "C.UTF-8" : "C");

    // The input: either text.size() bytes in a block of exactly that size,
    // or the same bytes with a terminating NUL and LENGTH_UNTIL_NUL.
    char *input;
    std::size_t length;
    std::string effective;  // the bytes the rendering is of
    if (nul_terminated) {
        input = exact_string(text);
        length = LENGTH_UNTIL_NUL;
        effective.assign(text.c_str());
    } else {
        input = static_cast<char *>(malloc(text.size() == 0 ? 1 : text.size()));
        memcpy(input, text.data(), text.size());
        length = text.size();
        effective = text;
    }
    Call call{input, length, style, flags, extra, open, close, effective};

    std::string ignored;
    const std::size_t measured = render_sized(call, 0, &ignored);
    std::string full;
    if (render_sized(call, measured + 1, &full) != measured)
        fail("a writing call returned another length than the measuring call", effective, "");
    if (full[measured] != '\0')
        fail("the NUL is not where the result says", effective, full);
    full.resize(measured);

    std::size_t sizes[] = {size_pick % (measured + 2), measured, measured + 2 + size_pick % 64};
    for (std::size_t s : sizes) {
        std::string written;
        std::size_t result = render_sized(call, s, &written);
        if (result != measured)
            fail("a writing call returned another length than the measuring call", effective,
                 full);
        std::size_t shown = s < result ? s : result;
        if (written.compare(0, shown, full, 0, shown) != 0)
            fail("a smaller buffer does not hold the start of the rendering", effective, full);
        if (result < s && written[result] != '\0')
            fail("the NUL is not where the result says", effective, full);
    }

    if (is_shell_style(style) && effective.find('\0') == std::string::npos) {
        std::string decoded;
        if (!decode_shell_word(full, &decoded))
            fail("the shell rendering is not one literal shell word", effective, full);
        if (decoded != effective)
            fail("the shell rendering decodes to other bytes", effective, full);
    }

    free(input);
    free(open);
    free(close);
    free(extra);
    return 0;
}
