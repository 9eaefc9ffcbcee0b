// The completions, each driven in its real shell: bash started without any
// start-up file, so that nothing of the bash-completion package is there to
// lean on; an interactive zsh on a pseudo-terminal, with compinit loading the
// function from a directory of its fpath; fish loading its completion on
// demand from the vendor directory of a prefix, as an installed one is.

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "process.hpp"
#include "temp_tree.hpp"

namespace {

const std::string completions = std::string(TEST_SOURCE_DIR) + "/../completions";
const std::string script = completions + "/sympath";

std::string shell_quoted(const std::string &word)
{
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// The pieces of text that each end with the terminator, sorted; empty
// pieces are dropped.
std::vector<std::string> split(const std::string &text, char terminator)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find(terminator, start)) != std::string::npos;
         start = end + 1)
        if (end > start)
            pieces.push_back(text.substr(start, end - start));
    std::sort(pieces.begin(), pieces.end());
    return pieces;
}

struct Completion {
    std::vector<std::string> replies;  // sorted
    std::string err;
    int status = -1;
};

// Sources the script and calls its function as bash would for the command
// line words, the cursor at the end of the last word.
Completion complete(const std::vector<std::string> &words, const std::string &cwd = "")
{
    std::string line;
    std::string array;
    for (const std::string &word : words) {
        array += " " + shell_quoted(word);
        line += (line.empty() ? "" : " ") + word;
    }
    const std::string program = "source " + shell_quoted(script) + " || exit 2\n"
        "COMP_WORDS=(" + array + ")\n"
        "COMP_CWORD=" + std::to_string(words.size() - 1) + "\n"
        "COMP_LINE=" + shell_quoted(line) + "\n"
        "COMP_POINT=${#COMP_LINE}\n"
        "_sympath sympath \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
        "printf '%s\\0' \"${COMPREPLY[@]}\"\n";

    testproc::Options options;
    options.program = "/bin/bash";
    options.argv = {"bash", "--norc", "--noprofile", "-c", program};
    options.env = testproc::base_env();
    options.cwd = cwd;
    const testproc::Result r = testproc::run(options);

    Completion completion;
    completion.status = r.status;
    completion.err = r.err;
    completion.replies = split(r.out, '\0');
    return completion;
}

struct Case {
    const char *name;
    std::vector<std::string> words;
    std::vector<std::string> want;  // sorted
};

const std::vector<std::string> long_options = {
    "--canonicalize", "--canonicalize-existing", "--canonicalize-missing", "--help",
    "--no-newline",   "--quiet",                 "--silent",               "--verbose",
    "--version",      "--zero"};

std::vector<std::string> all_options()
{
    std::vector<std::string> all = {"-e", "-f", "-m", "-n", "-q", "-s", "-v", "-z"};
    all.insert(all.end(), long_options.begin(), long_options.end());
    std::sort(all.begin(), all.end());
    return all;
}

TEST(Completion, OptionsAndFileNames)
{
    testtree::TempTree tree;
    tree.file("file one");
    tree.file("file2");
    tree.file("*star");
    tree.file("-dash");
    tree.file("new\nline");
    tree.file(" lead");
    tree.mkdir("dir");
    tree.file("dir/inner");

    const Case cases[] = {
        {"long prefix", {"sympath", "--can"},
         {"--canonicalize", "--canonicalize-existing", "--canonicalize-missing"}},
        {"two long options", {"sympath", "--ver"}, {"--verbose", "--version"}},
        {"a dash", {"sympath", "-"}, all_options()},
        {"two dashes", {"sympath", "--"}, long_options},
        {"a whole short option", {"sympath", "-z"}, {"-z"}},
        {"a whole long option", {"sympath", "--help"}, {"--help"}},
        {"no such option", {"sympath", "--x"}, {}},
        {"an option after operands", {"sympath", "a", "b", "--ze"}, {"--zero"}},
        {"file names with a blank", {"sympath", "-e", "fi"}, {"file one", "file2"}},
        {"a directory", {"sympath", "d"}, {"dir"}},
        {"a glob character", {"sympath", "*"}, {"*star"}},
        {"every name", {"sympath", ""},
         {" lead", "*star", "-dash", "dir", "file one", "file2", "new\nline"}},
        {"a name with a newline", {"sympath", "-v", "new"}, {"new\nline"}},
        {"a leading blank", {"sympath", " "}, {" lead"}},
        {"no such name", {"sympath", "-m", "nothing"}, {}},
        {"a name after --", {"sympath", "--", "-"}, {"-dash"}},
        {"a name in a directory", {"sympath", "dir/"}, {"dir/inner"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Completion got = complete(c.words, tree.root());
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.replies, c.want);
    }
}

TEST(Completion, RegistersForTheProgramWithFileNameHandling)
{
    testproc::Options options;
    options.program = "/bin/bash";
    options.argv = {"bash", "--norc", "--noprofile", "-c",
                    "source " + shell_quoted(script) + " && complete -p sympath"};
    options.env = testproc::base_env();
    const testproc::Result r = testproc::run(options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "complete -o filenames -F _sympath sympath\n");
}

// The completion sets glob options for its own use and puts back the ones
// the user had, failglob among them, which would otherwise make a pattern
// without a match an error.
TEST(Completion, LeavesTheShellsGlobOptionsAsTheyWere)
{
    testtree::TempTree tree;
    tree.file("one");
    const std::string program = "shopt -s failglob nocaseglob; shopt -u nullglob dotglob\n"
        "before=$(shopt -p nullglob dotglob failglob nocaseglob)\n"
        "source " + shell_quoted(script) + " || exit 2\n"
        "COMP_WORDS=(sympath nothing); COMP_CWORD=1; _sympath\n"
        "COMP_WORDS=(sympath o); COMP_CWORD=1; _sympath\n"
        "printf '%s\\n' \"${COMPREPLY[@]}\"\n"
        "[[ $(shopt -p nullglob dotglob failglob nocaseglob) == \"$before\" ]] && echo kept\n";
    testproc::Options options;
    options.program = "/bin/bash";
    options.argv = {"bash", "--norc", "--noprofile", "-c", program};
    options.env = testproc::base_env();
    options.cwd = tree.root();
    const testproc::Result r = testproc::run(options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "one\nkept\n");
}

bool have(const char *shell)
{
    return testproc::shell(std::string("command -v ") + shell + " >/dev/null 2>&1").status == 0;
}

// A prefix laid out as an installation lays it out: the program in bin/ and
// the completions in the directories the shells read.
struct ShellPrefix {
    testtree::TempTree tree;
    ShellPrefix()
    {
        tree.mkdirs("bin");
        tree.mkdirs("share/zsh/site-functions");
        tree.mkdirs("share/fish/vendor_completions.d");
        tree.symlink(testproc::sympath_path(), "bin/sympath");
        tree.file("share/zsh/site-functions/_sympath", read_file(completions + "/_sympath"));
        tree.file("share/fish/vendor_completions.d/sympath.fish",
                  read_file(completions + "/sympath.fish"));
        tree.mkdirs("home");
    }
    static std::string read_file(const std::string &path)
    {
        const testproc::Command r = testproc::shell("cat " + shell_quoted(path));
        return r.out;
    }
};

// A tree of names to complete, the same for both shells.
void make_names(const testtree::TempTree &names)
{
    names.file("file one");
    names.file("file2");
    names.file("-dash");
    names.file("new\nline");
    names.mkdir("dir");
    names.file("dir/inner");
}

struct ShellCase {
    const char *name;
    std::string line;
    std::vector<std::string> want;  // sorted
};

std::vector<std::string> sorted(std::vector<std::string> words)
{
    std::sort(words.begin(), words.end());
    return words;
}

// zsh offers the matches as it would insert them, quoted for the shell.
TEST(ZshCompletion, OptionsAndFileNames)
{
    if (!have("zsh"))
        GTEST_FAIL() << "zsh is not installed (Debian package zsh)";
    ShellPrefix prefix;
    testtree::TempTree names;
    make_names(names);

    std::vector<std::string> every_option = all_options();
    every_option.push_back("-dash");
    const ShellCase cases[] = {
        {"long prefix", "sympath --can",
         {"--canonicalize", "--canonicalize-existing", "--canonicalize-missing"}},
        {"two long options", "sympath -e --ver", {"--verbose", "--version"}},
        {"a dash: options and the name that starts with one", "sympath -", sorted(every_option)},
        {"an option after operands", "sympath a b --ze", {"--zero"}},
        {"nothing after --help", "sympath --help ", {}},
        {"file names with a blank", "sympath -e fi", {"file2", "file\\ one"}},
        {"a name with a newline", "sympath new", {"new$'\\n'line"}},
        {"a name after --", "sympath -- -", {"-dash"}},
        {"a name in a directory", "sympath dir/", {"inner"}},
    };
    for (const ShellCase &c : cases) {
        SCOPED_TRACE(c.name);
        testproc::Options options;
        options.program = "/usr/bin/timeout";
        options.argv = {"timeout", "60", "zsh", "-f", std::string(TEST_SOURCE_DIR) + "/data/zsh_complete.zsh",
                        prefix.tree.path("share/zsh/site-functions"), c.line};
        options.env = {"PATH=/usr/bin:/bin", "HOME=" + prefix.tree.path("home"), "TERM=dumb"};
        options.cwd = names.root();
        const testproc::Result r = testproc::run(options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(split(r.out, '\0'), c.want) << testproc::escape_bytes(r.out);
    }
}

// fish prints one match a line, an option with its description after a tab.
TEST(FishCompletion, OptionsAndFileNames)
{
    if (!have("fish"))
        GTEST_FAIL() << "fish is not installed (Debian package fish)";
    ShellPrefix prefix;
    testtree::TempTree names;
    make_names(names);

    const std::string existing = "--canonicalize-existing\tCanonicalize; every component must exist";
    const std::string missing = "--canonicalize-missing\tCanonicalize; no component needs to exist";
    const std::string all_but_last =
        "--canonicalize\tCanonicalize; every component but the last must exist";
    const ShellCase cases[] = {
        {"long prefix", "sympath --can", {all_but_last, existing, missing}},
        {"two long options", "sympath -e --ver",
         {"--verbose\tReport error messages", "--version\tOutput version information and exit"}},
        {"an option after operands", "sympath a b --ze",
         {"--zero\tEnd each output line with NUL, not newline"}},
        {"file names with a blank", "sympath -e fi", {"file one", "file2"}},
        {"a directory", "sympath di", {"dir/"}},
        {"a name after --", "sympath -- -", {"-dash"}},
    };
    for (const ShellCase &c : cases) {
        SCOPED_TRACE(c.name);
        testproc::Options options;
        options.program = "/usr/bin/fish";
        options.argv = {"fish", "-c", "complete --do-complete " + shell_quoted(c.line)};
        // A home of its own keeps the user's configuration out; the prefix's
        // share/ is where fish looks for the completions of installed programs.
        options.env = {"PATH=" + prefix.tree.path("bin") + ":/usr/bin:/bin",
                       "HOME=" + prefix.tree.path("home"),
                       "XDG_DATA_DIRS=" + prefix.tree.path("share"), "TERM=dumb"};
        options.cwd = names.root();
        const testproc::Result r = testproc::run(options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(split(r.out, '\n'), sorted(c.want)) << testproc::escape_bytes(r.out);
    }
}

} // namespace
