// The help routine, linked into this test so that it can run against a
// catalogue compiled for the test (the program itself looks only in the
// installed catalogue directory).
#include "../src/help.cpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "catalogue.hpp"
#include "temp_tree.hpp"

namespace {

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs print_usage_and_exit(status) in a child that uses the German test
// locale and the catalogues under catalogue_dir.
Outcome usage_in_child(const testtree::TempTree &tree, const std::string &catalogue_dir,
                       int status)
{
    const std::string out = tree.path("stdout"), err = tree.path("stderr");
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out_fd < 0 || err_fd < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0)
            _exit(125);
        setenv("LOCPATH", TEST_LOCPATH, 1);
        unsetenv("LANGUAGE");
        if (setlocale(LC_ALL, "de_DE.UTF-8") == nullptr)
            _exit(126);
        bindtextdomain("toolbelt", catalogue_dir.c_str());
        textdomain("toolbelt");
        remember_program_name("prog");
        print_usage_and_exit(status);
    }
    Outcome outcome;
    int wstatus;
    if (waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus))
        outcome.status = WEXITSTATUS(wstatus);
    outcome.out = tree.read("stdout");
    outcome.err = tree.read("stderr");
    return outcome;
}

// Each block is translated whole; blocks without a placeholder are written
// without format processing, so a "%" in their translation comes out as it
// is.
TEST(PrintUsageTranslated, BlocksAreLookedUpAndPercentSignsStayLiteral)
{
    testtree::TempTree tree;
    testcat::compile_catalogue(
        tree.path(""), "de", "toolbelt",
        {
            {"Usage: %s [OPTION]... FILE...\n", "Aufruf: %s [OPTION]... DATEI...\n"},
            {"Print value of a symbolic link or canonical file name\n\n",
             "100% wörtlich: %s %d %n %%\n\n"},
            {"      --help        display this help and exit\n", "      --help        50%s\n"},
            {"Report any translation bugs to <" TRANSLATION_TEAM_URL ">\n",
             "Fehler an <" TRANSLATION_TEAM_URL "> melden, 100%\n"},
            {"Try '%s --help' for more information.\n", "Versuchen Sie '%s --help'.\n"},
        });

    const Outcome help = usage_in_child(tree, tree.root(), 0);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    const std::string out = help.out;
    EXPECT_EQ(out.rfind("Aufruf: prog [OPTION]... DATEI...\n100% wörtlich: %s %d %n %%\n\n  -f, ", 0),
              0u)
        << out;
    EXPECT_NE(out.find("\n      --help        50%s\n      --version     output version"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\nFehler an <" TRANSLATION_TEAM_URL "> melden, 100%\nFull documentation"),
              std::string::npos)
        << out;

    const Outcome usage_error = usage_in_child(tree, tree.root(), 2);
    EXPECT_EQ(usage_error.status, 2);
    EXPECT_EQ(usage_error.out, "");
    EXPECT_EQ(usage_error.err, "Versuchen Sie 'prog --help'.\n");
}

} // namespace
