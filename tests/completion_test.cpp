// The bash completion, driven in a real bash started without any start-up
// file, so that nothing of the bash-completion package is there to lean on.

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "process.hpp"
#include "temp_tree.hpp"

namespace {

const std::string script = std::string(TEST_SOURCE_DIR) + "/../completions/sympath";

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
        "printf '%s\\n' \"${COMPREPLY[@]}\"\n";

    testproc::Options options;
    options.program = "/bin/bash";
    options.argv = {"bash", "--norc", "--noprofile", "-c", program};
    options.env = testproc::base_env();
    options.cwd = cwd;
    const testproc::Result r = testproc::run(options);

    Completion completion;
    completion.status = r.status;
    completion.err = r.err;
    std::size_t start = 0;
    for (std::size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1)
        if (end > start)
            completion.replies.push_back(r.out.substr(start, end - start));
    std::sort(completion.replies.begin(), completion.replies.end());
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
        {"every name", {"sympath", ""}, {"*star", "-dash", "dir", "file one", "file2"}},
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

} // namespace
