// The shell styles are checked against a real shell: every rendering, read
// by bash as a shell word, must give back exactly the original bytes as one
// word.
#include "quote.hpp"

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "locale_scope.hpp"
#include "process.hpp"
#include "temp_tree.hpp"

namespace {

using testproc::escape_bytes;

using testlocale::ScopedLocale;

std::string render(const std::string &input, QuotingStyle style, const std::uint32_t *extra)
{
    const std::size_t n = quote_render(nullptr, 0, input.c_str(), LENGTH_UNTIL_NUL, style, 0,
                                       extra, nullptr, nullptr);
    std::string out(n + 1, '\0');
    (void)quote_render(out.data(), out.size(), input.c_str(), LENGTH_UNTIL_NUL, style, 0, extra,
                       nullptr, nullptr);
    out.resize(n);
    return out;
}

struct Case {
    std::string input;
    std::string rendering;
    std::string label;
};

// Runs every rendering through one bash process. The shell is restricted and
// finds no commands, so a broken rendering can at worst print garbage.
void expect_round_trip(const std::vector<Case> &cases, const char *locale)
{
    testtree::TempTree tree;
    std::string script;
    for (const Case &c : cases)
        script += "set -- " + c.rendering + "\nprintf '%s\\0%s\\0' \"$#\" \"$1\"\n";
    tree.file("words.sh", script);

    testproc::Options options;
    options.program = "/bin/bash";
    options.argv = {"bash", "--norc", "--noprofile", "-r", tree.path("words.sh")};
    options.env = {std::string("LC_ALL=") + locale, std::string("LOCPATH=") + TEST_LOCPATH,
                   "PATH=/nonexistent"};
    options.cwd = tree.root();
    const testproc::Result result = testproc::run(options);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");

    std::size_t pos = 0;
    auto field = [&](std::string &out) {
        const std::size_t end = result.out.find('\0', pos);
        if (end == std::string::npos)
            return false;
        out = result.out.substr(pos, end - pos);
        pos = end + 1;
        return true;
    };
    for (const Case &c : cases) {
        std::string count, word;
        ASSERT_TRUE(field(count) && field(word))
            << "output ends before " << c.label << " " << escape_bytes(c.input) << " as "
            << escape_bytes(c.rendering);
        EXPECT_EQ(count, "1") << c.label << " " << escape_bytes(c.input) << " as "
                              << escape_bytes(c.rendering);
        EXPECT_EQ(word, c.input) << c.label << " " << escape_bytes(c.input) << " as "
                                 << escape_bytes(c.rendering) << " gave " << escape_bytes(word);
    }
    EXPECT_EQ(pos, result.out.size());
}

std::vector<std::string> inputs(std::mt19937 &rng, int random_count)
{
    std::vector<std::string> list = {
        "", "abc", "a b", "it's", "it's!", "''", "a\nb", "\x7f", "#a", "a#", "~", "~a", "a~",
        "{", "}", "{}", "{a,b}", "x{1..3}", "{a..c}", "x{,}", "{a}b,c}", "pre{a,b}post",
        "{a,b}'", "a\\b", "a:b", "it's a:b", "a:b'", "-n", "--", "a=b", "a=~", "$HOME", "${x}", "$(x)", "`x`",
        "*", "?", "[a]", "!x", "a|b", "a&b", "a;b", "(a)", "<a>", "^a", "\"", "\t", "\r",
        "\xc3\xa9", "\xe2\x80\x99", "\xff\xfe", "a\xc3", "\x01\x02'\x03",
        // In GBK these are characters whose second byte looks special.
        "\x81`'", "\x81\\'", "\x81\\x'", "\x81|'", "\x81{a,b}", "it's \x81[",
    };
    static const std::string alphabet =
        "abz09_.,-/:%+]"
        " \t\n\r\a\b\f\v\x01\x1f\x7f@"
        "!\"$&()*;<=>[^`|#~{}?\\'"
        "\x80\x81\xa1\xae\xbf\xc3\xa9\xe2\x98\x99\xfe\xff";
    for (int n = 0; n < random_count; ++n) {
        std::string s(rng() % 16, 'x');
        for (char &ch : s)
            ch = alphabet[rng() % alphabet.size()];
        list.push_back(s);
    }
    // Uniformly random bytes, NUL excepted.
    for (int n = 0; n < random_count / 4; ++n) {
        std::string s(1 + rng() % 12, 'x');
        for (char &ch : s)
            ch = static_cast<char>(1 + rng() % 255);
        list.push_back(s);
    }
    return list;
}

class QuoteShellRoundTrip : public testing::TestWithParam<const char *> {};

TEST_P(QuoteShellRoundTrip, BashReadsBackTheOriginalBytes)
{
    ScopedLocale locale(GetParam());
    ASSERT_TRUE(locale.ok());
    std::mt19937 rng(424242);
    std::uint32_t colon[QUOTE_EXTRA_WORDS] = {};
    colon[':' / 32] |= std::uint32_t{1} << (':' % 32);

    // The styles without escapes put invalid sequences between the
    // apostrophes as they are; bash mis-reads some of those in GB18030 (an
    // incomplete four-byte prefix swallows the closing apostrophe), so they
    // are checked where every byte string is text bash can read.
    const bool raw_bytes_readable = strcmp(nl_langinfo(CODESET), "GB18030") != 0
                                    && strcmp(nl_langinfo(CODESET), "GBK") != 0;
    const struct {
        QuotingStyle style;
        const std::uint32_t *extra;
        const char *label;
        bool raw;
    } variants[] = {
        {QUOTE_SHELL_ESCAPE, nullptr, "shell-escape", false},
        {QUOTE_SHELL_ESCAPE_ALWAYS, nullptr, "shell-escape-always", false},
        {QUOTE_SHELL_ESCAPE, colon, "shell-escape with colon", false},
        {QUOTE_SHELL_ESCAPE_ALWAYS, colon, "shell-escape-always with colon", false},
        {QUOTE_SHELL_ALWAYS, colon, "shell-always with colon", true},
        {QUOTE_SHELL, nullptr, "shell", true},
    };
    std::vector<Case> cases;
    for (const std::string &input : inputs(rng, 1200))
        for (const auto &v : variants)
            if (!v.raw || raw_bytes_readable)
                cases.push_back({input, render(input, v.style, v.extra), v.label});
    expect_round_trip(cases, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Locales, QuoteShellRoundTrip,
                         testing::Values("C", "C.UTF-8", "zh_CN.GB18030", "zh_CN.GBK"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             std::string name;
                             for (const char *p = info.param; *p != '\0'; ++p)
                                 if (isalnum(static_cast<unsigned char>(*p)))
                                     name += *p;
                             return name;
                         });

// A rendering made in GBK or GB18030 may be pasted into a shell that reads
// bytes, not characters: a second byte that looks like a grave accent or a
// backslash must not act there either.
TEST(QuoteShell, ChineseRenderingsAreSafeForAShellThatReadsBytes)
{
    std::mt19937 rng(515151);
    std::vector<Case> cases;
    for (const char *name : {"zh_CN.GBK", "zh_CN.GB18030"}) {
        ScopedLocale locale(name);
        ASSERT_TRUE(locale.ok()) << name;
        for (const std::string &input : inputs(rng, 600))
            for (QuotingStyle style : {QUOTE_SHELL_ESCAPE, QUOTE_SHELL_ESCAPE_ALWAYS})
                cases.push_back({input, render(input, style, nullptr),
                                 std::string(name)
                                     + (style == QUOTE_SHELL_ESCAPE ? " shell-escape"
                                                                    : " shell-escape-always")});
    }
    expect_round_trip(cases, "C");
}

TEST(QuoteShell, BraceExpansionsAreQuotedAndPlainBracesAreNot)
{
    const std::pair<const char *, const char *> cases[] = {
        {"{a,b}", "'{a,b}'"}, {"x{1..3}", "'x{1..3}'"}, {"{a}", "{a}"}, {"a}", "a}"},
        {"{}", "{}"},         {"{a,b", "{a,b"},
    };
    for (const auto &[input, want] : cases) {
        EXPECT_EQ(render(input, QUOTE_SHELL_ESCAPE, nullptr), want) << input;
        EXPECT_EQ(render(input, QUOTE_SHELL, nullptr), want) << input;
    }
}

} // namespace
