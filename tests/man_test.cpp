// The manual page: it renders without a warning and documents every option
// that the help text lists.

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "config.h"
#include "process.hpp"

namespace {

const std::string manual_page = std::string(TEST_SOURCE_DIR) + "/../man/sympath.1";

bool have_groff()
{
    return testproc::shell("command -v groff >/dev/null 2>&1").status == 0;
}

// The page as a reader sees it, as plain text without overstriking.
std::string rendered_page()
{
    return testproc::shell("groff -man -Tascii -P-cbou '" + manual_page + "' 2>/dev/null").out;
}

bool is_option_char(char c)
{
    return (c >= 'a' && c <= 'z') || c == '-';
}

// Whether text holds word with no letter or hyphen right before or after it,
// so that "-e" is not found inside "--canonicalize-existing".
bool contains_word(const std::string &text, const std::string &word)
{
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const bool starts = at == 0 || !is_option_char(text[at - 1]);
        const std::size_t end = at + word.size();
        if (starts && (end == text.size() || !is_option_char(text[end])))
            return true;
    }
    return false;
}

// The options named at the start of the help text's option lines.
std::vector<std::string> help_options()
{
    const testproc::Result help = testproc::run_sympath({"--help"});
    std::vector<std::string> options;
    std::size_t start = 0;
    for (std::size_t end; (end = help.out.find('\n', start)) != std::string::npos;
         start = end + 1) {
        const std::string line = help.out.substr(start, end - start);
        if (line.rfind("  -", 0) != 0 && line.rfind("      --", 0) != 0)
            continue;
        // The option part ends at the first pair of blanks after the indent.
        const std::size_t indent = line.find('-');
        const std::string head = line.substr(indent, line.find("  ", indent) - indent);
        std::size_t at = 0;
        while (at < head.size()) {
            const std::size_t stop = head.find(", ", at);
            options.push_back(head.substr(at, stop - at));
            at = stop == std::string::npos ? head.size() : stop + 2;
        }
    }
    return options;
}

TEST(ManualPage, RendersWithoutWarnings)
{
    if (!have_groff())
        GTEST_SKIP() << "groff is not installed (Debian package groff-base)";
    const testproc::Command r = testproc::shell("groff -man -ww -z '" + manual_page + "' 2>&1");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

TEST(ManualPage, DocumentsEveryOptionOfTheHelpText)
{
    if (!have_groff())
        GTEST_SKIP() << "groff is not installed (Debian package groff-base)";
    const std::vector<std::string> options = help_options();
    ASSERT_EQ(options.size(), 18u) << "eight options with two names, --help and --version";
    const std::string page = rendered_page();
    ASSERT_NE(page, "");
    for (const std::string &option : options)
        EXPECT_TRUE(contains_word(page, option)) << option << " is not in the manual page";
    for (const char *section : {"SYNOPSIS", "OPTIONS", "OUTPUT", "EXIT STATUS", "EXAMPLES"})
        EXPECT_NE(page.find(std::string("\n") + section + "\n"), std::string::npos) << section;
    EXPECT_NE(page.find("sympath [OPTION]... FILE..."), std::string::npos);
}

// The page names the version it documents; a new version needs a look at it.
TEST(ManualPage, NamesTheCurrentVersion)
{
    FILE *f = fopen(manual_page.c_str(), "r");
    ASSERT_NE(f, nullptr) << manual_page;
    char line[512];
    std::string title;
    while (fgets(line, sizeof line, f) != nullptr) {
        if (std::string(line).rfind(".TH ", 0) == 0) {
            title = line;
            break;
        }
    }
    fclose(f);
    EXPECT_NE(title.find("\"" PACKAGE_DISPLAY_NAME " " PACKAGE_VERSION_TEXT "\""),
              std::string::npos)
        << title;
}

} // namespace
