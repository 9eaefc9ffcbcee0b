// The manual page, as the build makes it from man/sympath.1: it renders
// without a warning, documents every option that the help text lists, names
// the directory the program reads its catalogues from, and its example of a
// script runs as written.

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "config.h"
#include "help_options.hpp"
#include "manual_example.hpp"
#include "process.hpp"

namespace {

const std::string manual_page = MANUAL_PAGE;

bool have_groff()
{
    return testproc::shell("command -v groff >/dev/null 2>&1").status == 0;
}

// The page as a reader sees it, as plain text without overstriking.
std::string rendered_page()
{
    return testproc::shell("groff -man -Tascii -P-cbou '" + manual_page + "' 2>/dev/null").out;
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
    const std::vector<std::string> options = testhelp::help_options();
    ASSERT_EQ(options.size(), 18u) << "eight options with two names, --help and --version";
    const std::string page = rendered_page();
    ASSERT_NE(page, "");
    for (const std::string &option : options)
        EXPECT_TRUE(testhelp::contains_word(page, option)) << option << " is not in the manual page";
    for (const char *section : {"SYNOPSIS", "OPTIONS", "OUTPUT", "EXIT STATUS", "EXAMPLES"})
        EXPECT_NE(page.find(std::string("\n") + section + "\n"), std::string::npos) << section;
    EXPECT_NE(page.find("sympath [OPTION]... FILE..."), std::string::npos);
}

TEST(ManualPage, NamesTheCataloguesWhereTheProgramReadsThem)
{
    if (!have_groff())
        GTEST_SKIP() << "groff is not installed (Debian package groff-base)";
    const std::string page = rendered_page();
    const std::size_t files = page.find("\nFILES\n");
    ASSERT_NE(files, std::string::npos) << page;
    EXPECT_EQ(page.find("       " MESSAGE_CATALOGUE_DIR "/*/LC_MESSAGES/toolbelt.mo\n", files),
              files + 7)
        << page.substr(files);
}

// The example of a script, as the reader sees it, runs as written.
TEST(ManualPage, ExampleOfAScriptRunsAsWritten)
{
    if (!have_groff())
        GTEST_SKIP() << "groff is not installed (Debian package groff-base)";
    const std::string line = testhelp::line_holding(rendered_page(), "read -r -d");
    ASSERT_EQ(line, testhelp::example_script);
    testhelp::expect_example_runs(line);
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
