// The completions, each driven in its real shell: an interactive bash on a
// pseudo-terminal, once with the script sourced alone and once with the
// bash-completion package loading it; an interactive zsh on a
// pseudo-terminal, with compinit loading the function from a directory of
// its fpath; fish loading its completion on
// demand from the vendor directory of a prefix, as an installed one is.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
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

// An interactive bash on a pseudo-terminal, started without any start-up
// file, not even the system's, that then sources an rc file of the test's
// own, typed as its first command. Each sequence of keys is typed, then C-x C-p, which bind -x
// makes write the line as readline holds it (READLINE_LINE) and a NUL into
// a file, then C-e C-u, which clear the line. readline takes what is typed
// ahead in order, completions included; the next sequence goes only after
// the line of the last one was written, and the shell's output is drained
// meanwhile so that its writes never block.
class BashOnTerminal {
public:
    BashOnTerminal(const std::string &rc, const std::vector<std::string> &env, const std::string &cwd)
    {
        setup_.file("inputrc");
        setup_.file("rc", "PS1='" + std::string(prompt) + "'\n"
                          "bind 'set enable-bracketed-paste off'\n"
                          "bind -x '\"\\C-x\\C-p\": printf \"%s\\0\" \"$READLINE_LINE\" >>\"$LINES_FILE\"'\n"
                          + rc + "\n: >\"$LINES_FILE\"\n");
        std::vector<std::string> environment = env;
        environment.push_back("INPUTRC=" + setup_.path("inputrc"));
        environment.push_back("LINES_FILE=" + lines_file());
        environment.push_back("TERM=dumb");

        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            return;
        const std::string slave = ptsname(master_);
        std::vector<char *> argv, envp;
        const std::string rc_path = setup_.path("rc");
        const char *args[] = {"bash", "--norc", "--noprofile", "-i"};
        for (const char *arg : args)
            argv.push_back(const_cast<char *>(arg));
        argv.push_back(nullptr);
        for (const std::string &e : environment)
            envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = setsid() < 0 ? -1 : open(slave.c_str(), O_RDWR);
            if (fd < 0 || ioctl(fd, TIOCSCTTY, 0) != 0 || dup2(fd, 0) < 0 || dup2(fd, 1) < 0
                || dup2(fd, 2) < 0 || (!cwd.empty() && chdir(cwd.c_str()) != 0))
                _exit(127);
            close(master_);
            execve("/bin/bash", argv.data(), envp.data());
            _exit(127);
        }
        // Keys typed before readline has the terminal would meet the line
        // discipline's editing instead; readline takes it before it shows
        // the prompt that the rc file sets. A plain line is read either way.
        const std::string source = "source " + shell_quoted(rc_path) + "\n";
        if (pid_ > 0 && write(master_, source.data(), source.size()) == static_cast<ssize_t>(source.size()))
            for (int i = 0; i < 600 && shown_.find(prompt) == std::string::npos; ++i)
                drain(100);
    }

    ~BashOnTerminal()
    {
        if (pid_ > 0) {
            static const char bye[] = "\x05\x15" "exit\n";
            if (write(master_, bye, sizeof bye - 1) < 0) {
            }
            for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
                drain(100);
            if (waitpid(pid_, nullptr, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        if (master_ >= 0)
            close(master_);
    }

    BashOnTerminal(const BashOnTerminal &) = delete;
    BashOnTerminal &operator=(const BashOnTerminal &) = delete;

    // The line readline holds after the keys, or "<...>" when the shell did
    // not answer within a minute.
    std::string line_after(const std::string &keys)
    {
        if (pid_ <= 0)
            return "<bash did not start>";
        const std::string typed = keys + "\x18\x10\x05\x15";
        if (write(master_, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size()))
            return "<could not type>";
        ++count_;
        for (int i = 0; i < 600; ++i) {
            const std::vector<std::string> lines = written_lines();
            if (lines.size() >= count_)
                return lines[count_ - 1];
            drain(100);
        }
        return "<bash wrote no line; it showed: " + testproc::escape_bytes(shown_) + ">";
    }

private:
    // The prompt, which nothing typed holds.
    static constexpr const char *prompt = "<bash ready> ";

    std::string lines_file() const { return setup_.path("lines"); }

    // The lines written so far, in order.
    std::vector<std::string> written_lines() const
    {
        std::vector<std::string> lines;
        FILE *f = fopen(lines_file().c_str(), "r");
        if (f == nullptr)
            return lines;
        std::string text;
        for (int c; (c = getc(f)) != EOF;)
            text += static_cast<char>(c);
        fclose(f);
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        return lines;
    }

    // Reads what the shell shows for up to the given time, so that its writes
    // to the terminal never block; the last of it is kept for messages.
    void drain(int milliseconds)
    {
        pollfd p = {master_, POLLIN, 0};
        if (poll(&p, 1, milliseconds) <= 0)
            return;
        char buffer[4096];
        const ssize_t n = read(master_, buffer, sizeof buffer);
        if (n > 0) {
            shown_.append(buffer, static_cast<std::size_t>(n));
            if (shown_.size() > 2000)
                shown_.erase(0, shown_.size() - 2000);
        }
    }

    testtree::TempTree setup_;
    int master_ = -1;
    pid_t pid_ = -1;
    std::size_t count_ = 0;
    std::string shown_;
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

// What is typed after "sympath ", and the line that follows it then. Tab
// completes; M-* (insert-completions) inserts every match, each quoted as
// Tab would insert it alone. For a file name the line is the one that bash's
// own file name completion gives, for a command without a completion of its
// own.
struct TypedCase {
    const char *name;
    std::string keys;
    std::string want;
    bool file_name;
};

const std::string tab = "\t", every = "\x1b*";

const TypedCase typed_cases[] = {
    {"an escaped blank, into a directory", "dir\\ o" + tab, "dir\\ one/", true},
    {"an escaped blank, in a directory", "dir\\ one/" + tab, "dir\\ one/inner ", true},
    {"apostrophes", "'sp" + tab, "'spaced name' ", true},
    {"double quotes", "\"sp" + tab, "\"spaced name\" ", true},
    {"apostrophes, in a directory", "'dir one/" + tab, "'dir one/inner' ", true},
    {"double quotes, in a directory", "\"dir one/i" + tab, "\"dir one/inner\" ", true},
    {"a closed quote, in a directory", "\"dir one\"/" + tab, "dir\\ one/inner ", true},
    {"a dollar", "dol" + tab, "dollar\\$sign ", true},
    {"a dollar, escaped", "dollar\\$" + tab, "dollar\\$sign ", true},
    {"a dollar, in apostrophes", "'dollar$" + tab, "'dollar$sign' ", true},
    {"a dollar, in double quotes", "\"dol" + tab, "\"dollar\\$sign\" ", true},
    {"a star, escaped", "\\*" + tab, "\\*star ", true},
    {"a star, in double quotes", "\"*" + tab, "\"*star\" ", true},
    {"a newline", "new" + tab, "'new\nline' ", true},
    {"a newline, in double quotes", "\"new" + tab, "\"new\nline\" ", true},
    {"a leading dash, after --", "-- -d" + tab, "-- -dash ", true},
    {"a leading dash, after -- and options", "-e -v -- -da" + tab, "-e -v -- -dash ", true},
    {"an option-like name after --", "-- --" + tab, "-- --zero\\ file ", true},
    {"a directory", "su" + tab, "subdir/", true},
    {"a directory after options", "-e -- su" + tab, "-e -- subdir/", true},
    {"in a directory", "subdir/" + tab, "subdir/deep ", true},
    {"a tilde", "~/no" + tab, "~/notes\\ file ", true},
    {"several names: their common start", "fi" + tab, "file", true},
    {"several names", "fi" + every, "file\\ one file2 ", true},
    {"several names, in apostrophes", "'fi" + every, "'file one' file2 ", true},
    {"every name", every,
     "\\*star --zero\\ file -dash dir\\ one dollar\\$sign file\\ one file2 'new\nline' "
     "spaced\\ name subdir ",
     true},
    {"no such name", "nothing" + tab, "nothing", true},
    {"long options: their common start", "--can" + tab, "--canonicalize", false},
    {"long options", "--can" + every,
     "--canonicalize --canonicalize-existing --canonicalize-missing ", false},
    {"two long options", "-e --ver" + every, "-e --verbose --version ", false},
    {"one long option", "-e --ze" + tab, "-e --zero ", false},
    {"an option after operands", "a b --ze" + tab, "a b --zero ", false},
    {"a whole short option", "-z" + tab, "-z ", false},
    {"every option, and no name", "-" + every,
     "--canonicalize --canonicalize-existing --canonicalize-missing --help --no-newline --quiet "
     "--silent --verbose --version --zero -e -f -m -n -q -s -v -z ",
     false},
    {"an option-like name before --", "--ze" + every, "--zero ", false},
    {"a leading dash before --: no option, so the name", "-d" + tab, "-dash ", true},
    {"a leading dash before -- and options: the name", "-e -v -da" + tab, "-e -v -dash ", true},
    {"no such option", "--x" + tab, "--x", false},
};

// The names to complete; the home holds one for the tilde.
void make_typed_names(const testtree::TempTree &names, const testtree::TempTree &home)
{
    names.mkdir("dir one");
    names.file("dir one/inner");
    names.file("spaced name");
    names.file("dollar$sign");
    names.file("*star");
    names.file("-dash");
    names.file("--zero file");
    names.file("new\nline");
    names.mkdir("subdir");
    names.file("subdir/deep");
    names.file("file one");
    names.file("file2");
    home.file("notes file");
}

std::vector<std::string> bash_env(const testtree::TempTree &home)
{
    return {"LC_ALL=C", "PATH=/usr/bin:/bin", "HOME=" + home.root()};
}

void expect_typed_cases(BashOnTerminal &bash)
{
    for (const TypedCase &c : typed_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bash.line_after("sympath " + c.keys), "sympath " + c.want);
    }
}

// Without the bash-completion package: the script is sourced as from a
// ~/.bashrc. The command ls has no completion in this shell, so its names
// are bash's own file name completion, and they are sympath's.
TEST(BashCompletion, CompletesTypedWordsAloneAsBashCompletesFileNames)
{
    testtree::TempTree names, home;
    make_typed_names(names, home);
    BashOnTerminal bash("source " + shell_quoted(script), bash_env(home), names.root());
    for (const TypedCase &c : typed_cases) {
        SCOPED_TRACE(c.name);
        if (c.file_name) {
            EXPECT_EQ(bash.line_after("ls " + c.keys), "ls " + c.want) << "bash's own completion";
        }
    }
    expect_typed_cases(bash);
}

// With the bash-completion package, which loads the script on demand from
// the completions directory of a data directory, as of an installed prefix.
TEST(BashCompletion, CompletesTypedWordsWithTheBashCompletionPackage)
{
    const std::string package = "/usr/share/bash-completion/bash_completion";
    if (access(package.c_str(), R_OK) != 0)
        GTEST_FAIL() << package << " is not there (Debian package bash-completion)";
    testtree::TempTree names, home, prefix;
    make_typed_names(names, home);
    prefix.mkdirs("share/bash-completion/completions");
    prefix.file("share/bash-completion/completions/sympath",
                testproc::shell("cat " + shell_quoted(script)).out);
    std::vector<std::string> env = bash_env(home);
    env.push_back("XDG_DATA_DIRS=" + prefix.path("share"));
    BashOnTerminal bash("source " + shell_quoted(package), env, names.root());
    // The options complete only when the package found and loaded the script.
    expect_typed_cases(bash);
}

TEST(BashCompletion, RegistersForTheProgramWithFileNameCompletion)
{
    testproc::Options options;
    options.program = "/bin/bash";
    options.argv = {"bash", "--norc", "--noprofile", "-c",
                    "source " + shell_quoted(script) + " && complete -p sympath"};
    options.env = testproc::base_env();
    const testproc::Result r = testproc::run(options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "complete -o default -F _sympath sympath\n");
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
