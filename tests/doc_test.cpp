// The info manual that the help text points at: info opens it at the node
// the help text names, word for word, and that node documents every option
// of the help text, names the directory the program reads its catalogues
// from, and shows an example of a script that runs as written.

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "config.h"
#include "help_options.hpp"
#include "manual_example.hpp"
#include "process.hpp"

namespace {

// What the help text's last line gives to info, "(toolbelt) sympath
// invocation" in "or available locally via: info '(toolbelt) sympath
// invocation'".
std::string info_argument()
{
    const std::string help = testproc::run_sympath({"--help"}).out;
    const std::string lead = "or available locally via: info '";
    const std::size_t at = help.find(lead);
    if (at == std::string::npos)
        return "";
    const std::size_t start = at + lead.size();
    return help.substr(start, help.find('\'', start) - start);
}

std::string open_node(const std::string &argument)
{
    const testproc::Command r = testproc::shell(
        "env -i PATH=/usr/bin:/bin LANG=C.UTF-8 info --directory '" INFO_MANUAL_DIR "' --output - '"
        + argument + "' 2>&1");
    return r.status == 0 ? r.out : "<info failed> " + r.out;
}

TEST(InfoManual, OpensAtTheNodeTheHelpTextNamesAndDocumentsEveryOption)
{
    ASSERT_EQ(testproc::shell("command -v info >/dev/null").status, 0)
        << "info is not installed (Debian package info)";
    const std::string argument = info_argument();
    ASSERT_EQ(argument, "(toolbelt) sympath invocation");
    const std::string node = open_node(argument);
    ASSERT_EQ(node.rfind("File: toolbelt.info,  Node: sympath invocation,", 0), 0u) << node;

    const std::vector<std::string> options = testhelp::help_options();
    ASSERT_EQ(options.size(), 18u) << "eight options with two names, --help and --version";
    for (const std::string &option : options)
        EXPECT_TRUE(testhelp::contains_word(node, "\u2018" + option + "\u2019"))
            << option << " is not an item of the node";
    for (const char *heading : {"Options", "Output and diagnostics", "Chains of links and loops",
                                "Exit status", "Examples"})
        EXPECT_NE(node.find(std::string("\n") + heading + "\n"), std::string::npos) << heading;
}

TEST(InfoManual, NamesTheCataloguesWhereTheProgramReadsThem)
{
    const std::string node = open_node("(toolbelt) sympath invocation");
    EXPECT_NE(node.find("\u2018" MESSAGE_CATALOGUE_DIR "/LANG/LC_MESSAGES/toolbelt.mo\u2019"),
              std::string::npos)
        << node;
}

// The example of a script, as the reader sees it, runs as written.
TEST(InfoManual, ExampleOfAScriptRunsAsWritten)
{
    const std::string line =
        testhelp::line_holding(open_node("(toolbelt) sympath invocation"), "read -r -d");
    ASSERT_EQ(line, testhelp::example_script);
    testhelp::expect_example_runs(line);
}

// The manual names the version it documents.
TEST(InfoManual, NamesTheCurrentVersion)
{
    const std::string top = open_node("(toolbelt) Top");
    EXPECT_NE(top.find("version " PACKAGE_VERSION_TEXT "."), std::string::npos) << top;
}

} // namespace
