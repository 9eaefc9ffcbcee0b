/*
 * Checks quote_render against a table of exact renderings, against its buffer-size contract and,
 * with random inputs, for agreement between calls. A Request gathers one call's arguments, so the
 * same call can be repeated with different buffers: first with no buffer to learn the length, then
 * with storage sized from that result. GuardedBytes supplies inputs that end right at an
 * unreadable page, which turns a read past the end into a crash. The table and property tests set
 * the process locale before rendering, because the same bytes come out differently under different
 * encodings. The last tests expect invalid arguments to abort without printing anything.
 */
#include "quote.hpp"

#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "fail_alloc.hpp"
#include "locale_scope.hpp"
#include "process.hpp"

namespace {

using testproc::escape_bytes;

using testlocale::ScopedLocale;

// A set of byte values in the form quote_render takes: one bit per value, 32 to a word. For
// example ':' is 58, so it sets bit 26 of words[1]. The default argument leaves the set empty.
struct Extra {
    std::uint32_t words[QUOTE_EXTRA_WORDS] = {};
    explicit Extra(const std::string &bytes = "")
    {
        // The loop variable is unsigned because plain char may be signed: a byte such as 0x80
        // would then be negative and index before the array.
        for (unsigned char c : bytes)
            words[c / 32] |= std::uint32_t{1} << (c % 32);
    }
};

// Holds bytes at the very end of a readable page, before one that cannot be
// read, so that reading past them faults.
class GuardedBytes {
public:
    // Maps two pages and makes the second unreadable, leaving the first for the bytes. Failure
    // aborts the whole program, since no guarded input can be made without the mapping.
    GuardedBytes()
    {
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        void *p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
        // The order matters: mprotect runs only once mmap is known to have succeeded, so p is
        // never used for arithmetic while it is MAP_FAILED.
        if (p == MAP_FAILED || mprotect(static_cast<char *>(p) + page_, page_, PROT_NONE) != 0)
            abort();
        base_ = static_cast<char *>(p);
    }
    ~GuardedBytes() { munmap(base_, 2 * page_); }
    // A copy would unmap the same two pages a second time when it is destroyed.
    GuardedBytes(const GuardedBytes &) = delete;
    GuardedBytes &operator=(const GuardedBytes &) = delete;

    // The bytes, with a NUL after them when nul is set.
    const char *place(const std::string &bytes, bool nul)
    {
        // Counts back from the page boundary so that the last byte placed, or the NUL, is the last
        // readable one. With "a?" and no NUL the start is page_ - 2. The input, plus the NUL if
        // asked for, must fit in one page. Each call writes into the same page, so a pointer from
        // an earlier call may no longer show its own bytes.
        char *start = base_ + page_ - bytes.size() - (nul ? 1 : 0);
        memcpy(start, bytes.data(), bytes.size());
        if (nul)
            start[bytes.size()] = '\0';
        return start;
    }

private:
    std::size_t page_;
    char *base_;
};

// One set of arguments for quote_render. The pointers are borrowed: bytes, extra, open and close
// must stay valid for as long as render is called.
struct Request {
    std::string input;
    const char *bytes = nullptr; // where the input is read from; null: input
    bool explicit_length = false; // else LENGTH_UNTIL_NUL
    QuotingStyle style = QUOTE_LITERAL;
    int flags = 0;
    const std::uint32_t *extra = nullptr;
    const char *open = nullptr;
    const char *close = nullptr;

    // When the length is given, it comes from input even if the data is read through bytes, so
    // bytes must then hold at least input.size() readable bytes.
    std::size_t length() const { return explicit_length ? input.size() : LENGTH_UNTIL_NUL; }
    std::size_t render(char *buffer, std::size_t size) const
    {
        // The fallback, input.c_str(), has a NUL after the input, so an overread by one byte would
        // go unnoticed there. Tests that care about it set bytes.
        return quote_render(buffer, size, bytes != nullptr ? bytes : input.c_str(), length(),
                            style, flags, extra, open, close);
    }
};

// Renders with an exact buffer after a measuring call, and checks on the way
// that the two agree and that the NUL is where the result says.
std::string render(const Request &r)
{
    // A null buffer with size 0 writes nothing but still returns the full length, without the NUL.
    const std::size_t measured = r.render(nullptr, 0);
    // One byte more than needed for the text and its NUL. For a result of 5 the buffer has 7
    // bytes, the call is told 6, and the byte at index 6 must still be '#' afterwards.
    std::vector<char> buffer(measured + 2, '#');
    const std::size_t written = r.render(buffer.data(), measured + 1);
    EXPECT_EQ(written, measured);
    EXPECT_EQ(buffer[measured], '\0');
    EXPECT_EQ(buffer[measured + 1], '#');
    // Built from pointer and length, because a rendering may itself contain NUL bytes, as in the
    // row LiteralKeepsNul.
    return std::string(buffer.data(), measured);
}

// ---------------------------------------------------------------------------
// The table of renderings.

struct Row {
    // Becomes part of the test's name, so it must be unique among the rows and made of letters and
    // digits. The rows are filled in by position, so the order of these fields cannot change
    // without changing the table.
    const char *name;
    const char *locale;
    QuotingStyle style;
    std::string input;
    std::string want;
    // Must be true for an input with a NUL inside it; otherwise rendering would stop at that NUL.
    bool explicit_length = false;
    int flags = 0;
    // Bytes to put in an Extra set. An empty string makes the test pass a null pointer instead of
    // an empty set.
    std::string extra = "";
    const char *open = nullptr;
    const char *close = nullptr;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter of a
// failing test. Escaping keeps control and non-ASCII bytes of the input readable in the log.
void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.name << " [" << row.locale << "] " << escape_bytes(row.input);
}

using namespace std::string_literals;

// Several rows show output starting over in another form. CMaybeExtraDroppedOnRestart begins bare,
// meets the extra byte 'b', and ends as "abc" in double quotes with no backslash before the b.
// CustomOmitOuterRestarts likewise gets its < and > back once the newline needs escaping. In the
// literals, "\x01" "b" is split because b would otherwise be read as another hex digit, "?" "?="
// is split so that the source holds no trigraph, and the s suffix keeps bytes after an embedded
// NUL.
const Row rows[] = {
    {"ShellEscapePlain", "C", QUOTE_SHELL_ESCAPE, "abc", "abc"},
    {"ShellEscapeSpace", "C", QUOTE_SHELL_ESCAPE, "a b", "'a b'"},
    {"ShellEscapeEmpty", "C", QUOTE_SHELL_ESCAPE, "", "''"},
    {"ShellEscapeApostropheAsC", "C", QUOTE_SHELL_ESCAPE, "it's", "\"it's\""},
    {"ShellEscapeApostropheAndBang", "C", QUOTE_SHELL_ESCAPE, "it's!", "'it'\\''s!'"},
    {"ShellEscapeNewline", "C", QUOTE_SHELL_ESCAPE, "a\nb", "'a'$'\\n''b'"},
    {"ShellEscapeDelete", "C", QUOTE_SHELL_ESCAPE, "\x7f", "''$'\\177'"},
    {"ShellEscapeControl", "C", QUOTE_SHELL_ESCAPE, "a\x01" "b", "'a'$'\\001''b'"},
    {"ShellEscapeHashFirst", "C", QUOTE_SHELL_ESCAPE, "#a", "'#a'"},
    {"ShellEscapeHashLater", "C", QUOTE_SHELL_ESCAPE, "a#", "a#"},
    {"ShellEscapeTilde", "C", QUOTE_SHELL_ESCAPE, "~", "'~'"},
    {"ShellEscapeBraceAlone", "C", QUOTE_SHELL_ESCAPE, "{", "'{'"},
    {"ShellEscapeBracePair", "C", QUOTE_SHELL_ESCAPE, "{}", "{}"},
    {"ShellEscapeBackslash", "C", QUOTE_SHELL_ESCAPE, "a\\b", "'a\\b'"},
    {"ShellEscapeExtraColon", "C", QUOTE_SHELL_ESCAPE, "a:b", "'a:b'", false, 0, ":"},
    {"ShellEscapeUtf8Letter", "C.UTF-8", QUOTE_SHELL_ESCAPE, "\xc3\xa9", "\xc3\xa9"},
    {"ShellNewline", "C", QUOTE_SHELL, "a\nb", "'a\nb'"},
    {"ShellControlUnchanged", "C", QUOTE_SHELL, "a\x01" "b", "a\x01" "b"},
    {"ShellApostropheAndLaterHash", "C", QUOTE_SHELL, "a'b#", "'a'\\''b#'"},
    {"ShellTwoApostrophes", "C", QUOTE_SHELL, "''", "\"''\""},
    {"ShellAlwaysNewline", "C", QUOTE_SHELL_ALWAYS, "a\nb", "'a\nb'"},
    {"ShellEscapeAlwaysNewline", "C", QUOTE_SHELL_ESCAPE_ALWAYS, "a\nb", "'a'$'\\n''b'"},
    {"ShellEscapeAlwaysOmitOuter", "C", QUOTE_SHELL_ESCAPE_ALWAYS, "a\nb", "'a\nb'", false,
     QUOTE_OMIT_OUTER},
    {"CQuoteAndBackslash", "C", QUOTE_C, "a\"b\\c", "\"a\\\"b\\\\c\""},
    {"CEmpty", "C", QUOTE_C, "", "\"\""},
    {"CBreakTrigraph", "C", QUOTE_C, "?" "?=", "\"?\"\"?=\"", false, QUOTE_BREAK_TRIGRAPHS},
    {"CTrigraphKept", "C", QUOTE_C, "?" "?=", "\"?" "?=\""},
    {"CNulBeforeDigit", "C", QUOTE_C, "a\0" "1"s, "\"a\\0001\"", true},
    {"CNulBeforeLetter", "C", QUOTE_C, "a\0b"s, "\"a\\0b\"", true},
    {"CHighBytesInC", "C", QUOTE_C, "\xc3\xa9", "\"\\303\\251\""},
    {"CUtf8Letter", "C.UTF-8", QUOTE_C, "\xc3\xa9", "\"\xc3\xa9\""},
    {"CUtf8InvalidByte", "C.UTF-8", QUOTE_C, "\xff", "\"\\377\""},
    {"CUtf8CutOff", "C.UTF-8", QUOTE_C, "a\xc3", "\"a\\303\""},
    {"CExtraColon", "C", QUOTE_C, "a:b", "\"a\\:b\"", false, 0, ":"},
    {"CMaybePlain", "C", QUOTE_C_MAYBE, "abc", "abc"},
    {"CMaybeEmpty", "C", QUOTE_C_MAYBE, "", ""},
    {"CMaybeTab", "C", QUOTE_C_MAYBE, "a\tb", "\"a\\tb\""},
    {"CMaybeBackslash", "C", QUOTE_C_MAYBE, "a\\b", "a\\b"},
    {"CMaybeExtraDroppedOnRestart", "C", QUOTE_C_MAYBE, "abc", "\"abc\"", false, 0, "b"},
    {"EscapeSpaceNewline", "C", QUOTE_ESCAPE, "a b\n", "a b\\n"},
    {"EscapeExtraColon", "C", QUOTE_ESCAPE, "a:b", "a\\:b", false, 0, ":"},
    {"LiteralExtraIgnored", "C", QUOTE_LITERAL, "a:b", "a:b", false, 0, ":"},
    {"LiteralSkipNul", "C", QUOTE_LITERAL, "a\0b"s, "ab", true, QUOTE_SKIP_NUL},
    {"LiteralKeepsNul", "C", QUOTE_LITERAL, "a\0b"s, "a\0b"s, true},
    {"LocaleApostrophe", "C", QUOTE_LOCALE, "a'b", "'a\\'b'"},
    {"LocaleOmitOuterBackslash", "C", QUOTE_LOCALE, "a\\b", "a\\b", false, QUOTE_OMIT_OUTER},
    {"LocaleBackslash", "C", QUOTE_LOCALE, "a\\b", "'a\\\\b'"},
    {"LocaleUtf8ClosingMark", "C.UTF-8", QUOTE_LOCALE, "\xe2\x80\x99",
     "\xe2\x80\x98\\\xe2\x80\x99\xe2\x80\x99"},
    {"ClocaleDoubleQuote", "C", QUOTE_CLOCALE, "a\"b", "\"a\\\"b\""},
    {"CustomClosing", "C", QUOTE_CUSTOM, "a>b", "<a\\>b>", false, 0, "", "<", ">"},
    {"CustomLongClosing", "C", QUOTE_CUSTOM, "a>>b", "<<a\\>>b>>", false, 0, "", "<<", ">>"},
    {"CustomOmitOuter", "C", QUOTE_CUSTOM, "ab", "ab", false, QUOTE_OMIT_OUTER, "", "<", ">"},
    {"CustomOmitOuterRestarts", "C", QUOTE_CUSTOM, "a\nb", "<a\\nb>", false, QUOTE_OMIT_OUTER,
     "", "<", ">"},

    // Edges of the restarts and of NUL handling.
    {"ShellEscapeApostropheThenControl", "C", QUOTE_SHELL_ESCAPE, "it's\x01",
     "'it'\\''s'$'\\001'"},
    {"ShellEscapeNulBeforeDigit", "C", QUOTE_SHELL_ESCAPE, "a\0" "1"s, "'a'$'\\0''1'", true},
    {"CNulWithZeroInExtra", "C", QUOTE_C, "\0"s, "\"\\\\0\"", true, 0, "0"},
    {"ShellSkipNulOnlyInput", "C", QUOTE_SHELL, "\0"s, "''", true, QUOTE_SKIP_NUL},
    // A dropped NUL must not come back as \0 in the double-quoted form.
    {"ShellSkippedNulWithApostrophe", "C", QUOTE_SHELL, "it's\0x"s, "'it'\\''sx'", true,
     QUOTE_SKIP_NUL},
    {"ShellAlwaysApostrophe", "C", QUOTE_SHELL_ALWAYS, "it's", "\"it's\""},
    {"ShellAlwaysExtraSetIgnored", "C", QUOTE_SHELL_ALWAYS, "a:b", "'a:b'", false, 0, ":"},
    {"CMaybeControlRestarts", "C", QUOTE_C_MAYBE, "\x01", "\"\\001\""},
    {"EscapeBackslash", "C", QUOTE_ESCAPE, "a\\b", "a\\\\b"},
    {"CQuestionMarks", "C", QUOTE_C, "??", "\"??\"", false, QUOTE_BREAK_TRIGRAPHS},
    // The length ends where a trigraph's third byte would be: nothing past
    // it is read (the input ends at an unreadable page).
    {"CTrigraphCutByTheLength", "C", QUOTE_C, "a??", "\"a??\"", true, QUOTE_BREAK_TRIGRAPHS},
    {"CTrigraphCutAfterOneMark", "C", QUOTE_C, "a?", "\"a?\"", true, QUOTE_BREAK_TRIGRAPHS},

    // The locale's quotation marks themselves are the table of
    // quote_spec_test.cpp.

    // Braces: special alone; brace expansions are quoted in the shell styles.
    {"BraceClosingAlone", "C", QUOTE_SHELL_ESCAPE, "}", "'}'"},
    {"BraceAfterLetter", "C", QUOTE_SHELL_ESCAPE, "a}", "a}"},
    {"BraceAloneByLength", "C", QUOTE_SHELL_ESCAPE, "{", "'{'", true},
    {"BraceWord", "C", QUOTE_SHELL_ESCAPE, "{a}", "{a}"},
    {"BraceUnclosedList", "C", QUOTE_SHELL_ESCAPE, "{a,b", "{a,b"},
    {"BraceCommaOutside", "C", QUOTE_SHELL_ESCAPE, "a,{b}", "a,{b}"},
    {"BraceSingleDot", "C", QUOTE_SHELL_ESCAPE, "{1.3}", "{1.3}"},
    {"BraceList", "C", QUOTE_SHELL_ESCAPE, "{a,b}", "'{a,b}'"},
    {"BraceSequence", "C", QUOTE_SHELL_ESCAPE, "x{1..3}", "'x{1..3}'"},
    {"BraceEmptyList", "C", QUOTE_SHELL, "x{,}", "'x{,}'"},
    {"BraceLaterClose", "C", QUOTE_SHELL, "{a}b,c}", "'{a}b,c}'"},
    {"BraceSecondOpen", "C", QUOTE_SHELL, "a{b{c,d}", "'a{b{c,d}'"},
    {"BraceSequenceAcrossDroppedNul", "C", QUOTE_SHELL, "{1.\0.3}"s, "'{1..3}'", true,
     QUOTE_SKIP_NUL},
    {"BraceListWithApostrophe", "C", QUOTE_SHELL_ESCAPE, "{a,b}'", "'{a,b}'\\'''"},
    {"BraceListInC", "C", QUOTE_C_MAYBE, "{a,b}", "{a,b}"},

    // Second bytes of multibyte characters that look like shell specials.
    {"GbkSecondByteBracket", "zh_CN.GBK", QUOTE_SHELL, "\x81[", "'\x81['"},
    {"GbkSecondByteBackslash", "zh_CN.GBK", QUOTE_SHELL_ESCAPE, "x\x81\\", "'x\x81\\'"},
    {"GbkSecondByteLetter", "zh_CN.GBK", QUOTE_SHELL, "\x81" "A", "\x81" "A"},
    {"GbkSecondByteOpensBraceList", "zh_CN.GBK", QUOTE_SHELL_ESCAPE, "\x81{a,b}", "'\x81{a,b}'"},
    {"GbkSecondByteBraceAlone", "zh_CN.GBK", QUOTE_SHELL_ESCAPE, "\x81{a}", "\x81{a}"},
    // Inside double quotes a shell that does not know the encoding would
    // still act on a grave accent or backslash hidden in a character.
    {"GbkSecondByteGraveKeepsApostrophes", "zh_CN.GBK", QUOTE_SHELL_ESCAPE, "it's\x81`",
     "'it'\\''s\x81`'"},
    {"GbkSecondByteBackslashKeepsApostrophes", "zh_CN.GBK", QUOTE_SHELL_ALWAYS, "\x81\\'",
     "'\x81\\'\\'''"},
    {"GbkLetterPairStillAsC", "zh_CN.GBK", QUOTE_SHELL_ESCAPE, "it's\x81" "A",
     "\"it's\x81" "A\""},
    {"GbkLetterPairInC", "zh_CN.GBK", QUOTE_C, "\x81" "A", "\"\x81" "A\""},
    {"Gb18030FourBytes", "zh_CN.GB18030", QUOTE_C, "\x81\x30\x8a\x34", "\"\x81\x30\x8a\x34\""},
    {"Gb18030FourByteControl", "zh_CN.GB18030", QUOTE_C, "\x81\x30\x81\x30", "\"\\201\\060\\201\\060\""},
    {"Gb18030CutOff", "zh_CN.GB18030", QUOTE_C, "\x81\x30", "\"\\201\\060\""},
    {"Utf8Unprintable", "C.UTF-8", QUOTE_SHELL_ESCAPE, "\xc2\x85", "''$'\\302\\205'"},
    {"Utf8PrintableInShellAlways", "C.UTF-8", QUOTE_SHELL_ALWAYS, "\xc3\xa9", "'\xc3\xa9'"},
    {"Utf8ClosingMarkOmitOuter", "C.UTF-8", QUOTE_LOCALE, "\xe2\x80\x99", "\xe2\x80\x98\\\xe2\x80\x99\xe2\x80\x99",
     false, QUOTE_OMIT_OUTER},
};

// Empty because each test builds its state from its own row; the class exists to tie the Row
// parameter to the suite name.
class QuoteRenderTable : public testing::TestWithParam<Row> {};

TEST_P(QuoteRenderTable, RendersAsExpected)
{
    const Row &row = GetParam();
    ScopedLocale locale(row.locale);
    // A locale that is not installed fails the test rather than skipping it, so the machine needs
    // the GBK and GB18030 locales as well as C.UTF-8.
    ASSERT_TRUE(locale.ok()) << row.locale;
    const Extra extra(row.extra);
    Request r;
    r.input = row.input;
    r.explicit_length = row.explicit_length;
    // An input of a given length is exactly that long, with nothing after
    // it that could be read.
    GuardedBytes guarded;
    // Without an explicit length bytes stays null, and the request reads the NUL-terminated input
    // string.
    if (row.explicit_length)
        r.bytes = guarded.place(row.input, false);
    r.style = row.style;
    r.flags = row.flags;
    // Points into the local extra, which outlives the rendering below.
    r.extra = row.extra.empty() ? nullptr : extra.words;
    r.open = row.open;
    r.close = row.close;
    const std::string got = render(r);
    EXPECT_EQ(got, row.want) << "got " << escape_bytes(got) << ", want " << escape_bytes(row.want);
}

INSTANTIATE_TEST_SUITE_P(Rows, QuoteRenderTable, testing::ValuesIn(rows),
                         [](const testing::TestParamInfo<Row> &info) {
                             // Names each test after its row instead of its index, so a row can be
                             // picked with a filter and keeps its name when others are inserted.
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Buffer sizes.

TEST(QuoteRender, EverySizeGetsAPrefixAndTheNulOnlyWhenItFits)
{
    // Two bytes larger than the biggest size tried, so that there is always a tail in which a
    // stray write would show.
    char buffer[8];
    // The full rendering 'a b' has five characters. Size 3 gets the first three with no NUL, size
    // 5 gets all five but still no NUL, and size 6 is the first with room for both. The return
    // value is 5 throughout, so a caller detects truncation by comparing it with the size.
    const std::pair<std::size_t, std::string> cases[] = {
        {0, ""}, {1, "'"}, {3, "'a "}, {5, "'a b'"}, {6, "'a b'"}};
    for (const auto &[size, want] : cases) {
        SCOPED_TRACE(size);
        memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(quote_render(buffer, size, "a b", LENGTH_UNTIL_NUL, QUOTE_SHELL_ESCAPE, 0,
                               nullptr, nullptr, nullptr),
                  5u);
        // Building the string from a length makes the NUL part of the comparison; for size 5 the
        // expected text has none.
        EXPECT_EQ(std::string(buffer, size), size == 6 ? want + '\0' : want);
        EXPECT_EQ(std::string(buffer + size, sizeof buffer - size),
                  std::string(sizeof buffer - size, '#'));
    }
    EXPECT_EQ(quote_render(nullptr, 0, "a b", LENGTH_UNTIL_NUL, QUOTE_SHELL_ESCAPE, 0, nullptr,
                           nullptr, nullptr),
              5u);
}

// This input needs both ways out of single quotes: \' for the apostrophe and $'\001' for the
// control byte. The measuring call has no room at all, so it shows whether the count depends on
// how much could be stored.
TEST(QuoteRender, ApostropheThenControlIsTheSameMeasuredAndWritten)
{
    const char *input = "it's\x01";
    const std::string want = "'it'\\''s'$'\\001'";
    EXPECT_EQ(quote_render(nullptr, 0, input, LENGTH_UNTIL_NUL, QUOTE_SHELL_ESCAPE, 0, nullptr,
                           nullptr, nullptr),
              want.size());
    char buffer[16];
    // The parts 'it', \', 's' and $'\001' take 4 + 2 + 3 + 7 = 16 bytes. The buffer is therefore
    // filled exactly, with no NUL, and the comparison below must use the length.
    ASSERT_EQ(want.size(), sizeof buffer);
    EXPECT_EQ(quote_render(buffer, sizeof buffer, input, LENGTH_UNTIL_NUL, QUOTE_SHELL_ESCAPE, 0,
                           nullptr, nullptr, nullptr),
              want.size());
    EXPECT_EQ(std::string(buffer, sizeof buffer), want);
}

TEST(QuoteRender, NeverAllocates)
{
    ScopedLocale locale("C.UTF-8");
    ASSERT_TRUE(locale.ok());
    char buffer[64];
    // Reset after the locale is set, so that allocations made by setting it are not counted.
    fail_alloc::reset_counters();
    // Relies on the styles being consecutive values from QUOTE_LITERAL to QUOTE_CUSTOM. The marks
    // "<" and ">" are passed for every style because QUOTE_CUSTOM aborts without them.
    for (int style = QUOTE_LITERAL; style <= QUOTE_CUSTOM; ++style)
        (void)quote_render(buffer, sizeof buffer, "it's a\n\xc3\xa9\xff", LENGTH_UNTIL_NUL,
                           static_cast<QuotingStyle>(style), 0, nullptr, "<", ">");
    EXPECT_EQ(fail_alloc::calls(), 0u);
}

// ---------------------------------------------------------------------------
// Properties over random inputs, in every kind of locale.

// Bytes that exercise every class and the multibyte encodings of the test
// locales, drawn with repeats so that sequences form.
std::string random_input(std::mt19937 &rng, bool allow_nul)
{
    // Holds no NUL byte, which would cut the string short when it is built from the literal. NUL
    // is added by the index trick below.
    static const std::string alphabet =
        "abz09_.,-/:%+]AZ"
        " \t\n\r\a\b\f\v\x01\x1f\x7f@"
        "!\"$&()*;<=>[^`|#~{}?\\'"
        "\x80\x81\xa1\xae\xaf\xbf\xc3\xa9\xe2\x98\x99\xfe\xff\x30";
    std::uniform_int_distribution<std::size_t> len_dist(0, 12);
    // Both bounds are inclusive. When NUL is allowed, the index may equal alphabet.size(), one
    // past the last byte, and that value stands for NUL; otherwise the last index is size() - 1.
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - (allow_nul ? 0 : 1));
    const std::size_t len = len_dist(rng);
    std::string s;
    for (std::size_t k = 0; k < len; ++k) {
        const std::size_t p = pick(rng);
        s += p == alphabet.size() ? '\0' : alphabet[p];
    }
    return s;
}

// For each random request, a full rendering serves as the reference, and every smaller buffer must
// receive a prefix of it with nothing written beyond the given size.
TEST(QuoteRenderProperty, MeasuringAndWritingAgreeForEverySize)
{
    const char *locales[] = {"C", "C.UTF-8", "zh_CN.GB18030", "zh_CN.GBK"};
    // The fixed seed repeats the same sequence of numbers on each run, so a failure can be
    // reproduced. Adding or removing a draw shifts all the inputs after it.
    std::mt19937 rng(20240601);
    const Extra extras[] = {Extra(), Extra(":"), Extra("a'\\\x80 ")};
    // Closings that are searched for, some starting with a byte that is
    // otherwise copied in runs.
    const char *customs[][2] = {{"<", ">"},   {"<<", ">>"}, {"", ""},
                                {"[", "]"},   {"x", "a:"},  {"\xe2\x80\x98", "\xe2\x80\x99"}};
    constexpr std::size_t custom_count = sizeof customs / sizeof customs[0];
    GuardedBytes guarded;
    for (const char *name : locales) {
        ScopedLocale locale(name);
        ASSERT_TRUE(locale.ok()) << name;
        for (int style = QUOTE_LITERAL; style <= QUOTE_CUSTOM; ++style) {
            for (int n = 0; n < 60; ++n) {
                Request r;
                // Alternates between the two ways of giving the length. NUL bytes are generated
                // only with an explicit length, as they would end the input early in the other
                // case.
                r.explicit_length = n % 2 == 0;
                r.input = random_input(rng, r.explicit_length);
                r.style = static_cast<QuotingStyle>(style);
                // Values 0 to 7 cover every combination of the three lowest flag bits.
                r.flags = static_cast<int>(rng() % 8);
                // 0 to 2 pick a set from extras, the first of which is empty; 3 passes a null
                // pointer. Both forms of "nothing extra" are thus exercised.
                const std::size_t e = rng() % 4;
                r.extra = e == 3 ? nullptr : extras[e].words;
                const auto &custom = customs[rng() % custom_count];
                r.open = custom[0];
                r.close = custom[1];
                // Places a NUL only when the length is not given. With an explicit length the byte
                // after the input is unreadable, so looking ahead past the end faults.
                r.bytes = guarded.place(r.input, !r.explicit_length);
                SCOPED_TRACE(testing::Message() << name << " style " << style << " flags "
                                                << r.flags << " extra " << e << " input "
                                                << escape_bytes(r.input));

                const std::size_t result = r.render(nullptr, 0);
                // One byte more than the result, for the NUL. This stays valid when the result is
                // 0, where full holds just the NUL.
                std::vector<char> full(result + 1);
                ASSERT_EQ(r.render(full.data(), full.size()), result);
                ASSERT_EQ(full[result], '\0');
                // Runs up to result + 1, the first size at which the NUL fits. For a result of 5
                // that means sizes 0 to 6.
                for (std::size_t size = 0; size <= result + 1; ++size) {
                    // Seven bytes of '#' remain past even the largest size, so the check at the
                    // end of the loop body always has something to look at.
                    std::vector<char> buffer(result + 8, '#');
                    ASSERT_EQ(r.render(buffer.data(), size), result) << "size " << size;
                    // The number of text bytes that must be there: the size if it cuts the text
                    // off, otherwise the whole result.
                    const std::size_t shown = size < result ? size : result;
                    ASSERT_EQ(memcmp(buffer.data(), full.data(), shown), 0) << "size " << size;
                    if (size > result) {
                        ASSERT_EQ(buffer[result], '\0');
                    }
                    for (std::size_t k = size; k < buffer.size(); ++k)
                        ASSERT_EQ(buffer[k], '#') << "size " << size << " byte " << k;
                }

                // Without NUL bytes, the two ways of giving the length agree.
                if (r.explicit_length && r.input.find('\0') == std::string::npos) {
                    // Copies the request so that style, flags, extra set and marks are identical
                    // and only the way the length is given differs.
                    Request until_nul = r;
                    until_nul.explicit_length = false;
                    // Reuses the guarded page and shifts the input one byte down to make room for
                    // the NUL, so r.bytes no longer points at the intended input. This has to come
                    // after the last r.render call.
                    until_nul.bytes = guarded.place(r.input, true);
                    std::vector<char> other(result + 1);
                    ASSERT_EQ(until_nul.render(other.data(), other.size()), result);
                    // The extra byte compares the closing NUL too.
                    ASSERT_EQ(memcmp(other.data(), full.data(), result + 1), 0);
                }
            }
        }
    }
}

// Inputs of only the bytes that no style changes come out bare in the styles
// that put marks only where needed.
TEST(QuoteRenderProperty, PlainNamesStayBare)
{
    std::mt19937 rng(7);
    // Leaves out bytes whose treatment depends on position, such as '#', '~' and braces, so any
    // order of these characters must stay bare.
    const std::string plain = "abcXYZ019%+,-./:]_";
    for (int n = 0; n < 500; ++n) {
        // Length 1 to 20, never 0: an empty input is not bare in every style here, since the shell
        // styles give ''.
        std::string s(1 + rng() % 20, 'x');
        for (char &ch : s)
            ch = plain[rng() % plain.size()];
        for (QuotingStyle style : {QUOTE_SHELL, QUOTE_SHELL_ESCAPE, QUOTE_C_MAYBE, QUOTE_ESCAPE,
                                   QUOTE_LITERAL}) {
            Request r;
            r.input = s;
            r.style = style;
            EXPECT_EQ(render(r), s) << style;
        }
    }
}

// ---------------------------------------------------------------------------
// Invalid arguments.

TEST(QuoteRenderDeathTest, UnknownStyleAborts)
{
    // EXPECT_EXIT runs the statement in a child process, so the abort does not end the test
    // program. The pattern "^$" requires that nothing was written to standard error.
    char buffer[8];
    EXPECT_EXIT((void)quote_render(buffer, sizeof buffer, "a", LENGTH_UNTIL_NUL,
                                   static_cast<QuotingStyle>(11), 0, nullptr, nullptr, nullptr),
                testing::KilledBySignal(SIGABRT), "^$");
    EXPECT_EXIT((void)quote_render(buffer, sizeof buffer, "a", LENGTH_UNTIL_NUL,
                                   static_cast<QuotingStyle>(-1), 0, nullptr, nullptr, nullptr),
                testing::KilledBySignal(SIGABRT), "^$");
}

// Leaves out one mark at a time, so each null check is needed on its own. The buffer is null with
// size 0, which shows that a mere measuring call aborts as well.
TEST(QuoteRenderDeathTest, CustomWithoutStringsAborts)
{
    EXPECT_EXIT((void)quote_render(nullptr, 0, "a", LENGTH_UNTIL_NUL, QUOTE_CUSTOM, 0, nullptr,
                                   nullptr, ">"),
                testing::KilledBySignal(SIGABRT), "^$");
    EXPECT_EXIT((void)quote_render(nullptr, 0, "a", LENGTH_UNTIL_NUL, QUOTE_CUSTOM, 0, nullptr,
                                   "<", nullptr),
                testing::KilledBySignal(SIGABRT), "^$");
}

} // namespace
