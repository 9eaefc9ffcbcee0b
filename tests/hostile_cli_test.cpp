// The whole program on input nobody chose: every byte value in names and
// link targets, invalid multibyte text, names far beyond the path limit,
// chains of thousands of links, loops at their end, huge operand lists, and
// output that cannot be delivered. Whatever comes in, every operand that
// resolves is printed byte for byte, every failure counts in the status, and
// the run ends in a way the program defines.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process.hpp"
#include "temp_tree.hpp"

namespace {

using testproc::escape_bytes;

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Diagnostics begin with the name the program was started under.
const std::string PROGRAM = testproc::sympath_path();

std::string error_text(int error) { return strerror(error); }

std::string diagnostic(const std::string &shown, int error)
{
    return PROGRAM + ": " + shown + ": " + error_text(error) + "\n";
}

testproc::Result run(const std::vector<std::string> &args, const std::string &cwd,
                     const std::vector<std::string> &env = testproc::base_env())
{
    return testproc::run_sympath(args, env, cwd);
}

// Runs the program in the current directory of the test.
testproc::Result run_here(const std::vector<std::string> &args)
{
    testproc::Options options;
    options.argv = concat({PROGRAM}, args);
    options.env = testproc::base_env();
    return testproc::run_program(options);
}

// With standard output into a full device, SIGPIPE ignored.
testproc::Result run_into_full_device(const std::vector<std::string> &args, const std::string &cwd)
{
    testproc::Options options;
    options.argv = concat({PROGRAM}, args);
    options.env = testproc::base_env();
    options.cwd = cwd;
    options.out = testproc::Sink::DevFull;
    options.ignore_sigpipe = true;
    return testproc::run_program(options);
}

std::string show(const testproc::Result &r)
{
    return "status " + std::to_string(r.status) + ", signal " + std::to_string(r.signal)
        + "\nstderr: " + escape_bytes(r.err.substr(0, 2000));
}

// The lexical meaning of name taken in the directory cwd (absolute and free
// of links): what the missing mode gives when no component exists.
std::string lexical(const std::string &cwd, const std::string &name)
{
    std::string result = name[0] == '/' ? "" : cwd;
    size_t pos = 0;
    while (pos <= name.size()) {
        size_t slash = name.find('/', pos);
        if (slash == std::string::npos)
            slash = name.size();
        std::string component = name.substr(pos, slash - pos);
        pos = slash + 1;
        if (component.empty() || component == ".")
            continue;
        if (component == "..")
            result.erase(result.rfind('/') == std::string::npos ? 0 : result.rfind('/'));
        else
            result += "/" + component;
    }
    return result.empty() ? "/" : result;
}

// ---------------------------------------------------------------------------
// Every byte value from 1 to 255

class EveryByte : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        tree_ = new testtree::TempTree;
        for (int b = 1; b < 256; ++b) {
            const char c = static_cast<char>(b);
            tree_->symlink(std::string("x") + c + "y", "t" + std::to_string(b));
            if (c != '/')
                tree_->file(std::string("n") + c + "n");
            all_bytes_ += c;
        }
        tree_->symlink(all_bytes_, "all");
    }
    static void TearDownTestSuite() { delete tree_; }

    static testtree::TempTree *tree_;
    static std::string all_bytes_;
};

testtree::TempTree *EveryByte::tree_;
std::string EveryByte::all_bytes_;

TEST_F(EveryByte, LinkTargetsComeOutExactly)
{
    std::vector<std::string> args = {"-z"};
    std::string want;
    for (int b = 1; b < 256; ++b) {
        args.push_back("t" + std::to_string(b));
        want += std::string("x") + static_cast<char>(b) + "y" + '\0';
    }
    args.push_back("all");
    want += all_bytes_ + '\0';
    testproc::Result r = run(args, tree_->root());
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(escape_bytes(r.out), escape_bytes(want));

    // With the newline delimiter the bytes are the same, newlines included.
    r = run({"all"}, tree_->root());
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_EQ(escape_bytes(r.out), escape_bytes(all_bytes_ + "\n"));
}

TEST_F(EveryByte, NamesComeOutExactlyUnderEveryMode)
{
    const std::string root = tree_->root();
    // Missing names with every byte, and one name holding them all.
    std::vector<std::string> args = {"-z", "-m"};
    std::string want;
    for (int b = 1; b < 256; ++b) {
        std::string name = std::string("m") + static_cast<char>(b) + "m";
        args.push_back(name);
        want += lexical(root, name) + '\0';
    }
    args.push_back(all_bytes_);
    want += lexical(root, all_bytes_) + '\0';
    testproc::Result r = run(args, root);
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(escape_bytes(r.out), escape_bytes(want));

    // Existing files with every byte but the slash.
    for (const char *mode : {"-e", "-f"}) {
        args = {"-z", mode};
        want.clear();
        for (int b = 1; b < 256; ++b) {
            if (b == '/')
                continue;
            std::string name = std::string("n") + static_cast<char>(b) + "n";
            args.push_back(name);
            want += root + "/" + name + '\0';
        }
        r = run(args, root);
        EXPECT_EQ(r.status, 0) << mode << "\n" << show(r);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(escape_bytes(r.out), escape_bytes(want)) << mode;
    }
}

// ---------------------------------------------------------------------------
// Invalid multibyte text in a UTF-8 locale

// Whether text is well-formed UTF-8 without control characters (C0, DEL or
// C1): text a terminal shows as it is.
bool shows_safely(const std::string &text)
{
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7f)
                return false;
            ++i;
            continue;
        }
        const int extra = c >= 0xc2 && c <= 0xdf ? 1
            : c >= 0xe0 && c <= 0xef           ? 2
            : c >= 0xf0 && c <= 0xf4           ? 3
                                               : -1;
        if (extra < 0 || i + extra >= text.size())
            return false;
        unsigned long code = c & (0x3f >> extra);
        for (int k = 1; k <= extra; ++k) {
            const auto d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xc0) != 0x80)
                return false;
            code = code << 6 | (d & 0x3f);
        }
        const unsigned long lowest[] = {0, 0x80, 0x800, 0x10000};
        if (code < lowest[extra] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)
            || (code >= 0x80 && code < 0xa0))
            return false;
        i += 1 + extra;
    }
    return true;
}

TEST(InvalidMultibyte, DiagnosticsQuoteNamesAsSafeShellText)
{
    testtree::TempTree tree;
    const std::vector<std::string> names = {
        "\xff", "\xfe\xfe", "a\xc3", "\xc3(", "\xe2\x82", "\xe2\x82(", "\xed\xa0\x80",
        "\xf4\x90\x80\x80", "\xc0\xaf", "\x80", "\xf8\x88\x80\x80\x80", "ok\xe9t\xe9",
        "caf\xc3\xa9 \xff", "it's\xff", "\n\xff\t", "'$(touch x)'\xff", "\xc3\xa9", "--\xff",
        "a:b\xff", "\xe2\x80\x99\xff", "\x1b[31m\xff", std::string(250, '\xe9') + "/x"};
    const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LOCPATH=" TEST_LOCPATH,
                                          "LC_ALL=C.UTF-8"};
    testproc::Result r = run(concat({"-v", "--"}, names), tree.root(), env);
    ASSERT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");

    // One line per name, in order; each quoted form safe to show.
    const std::string head = PROGRAM + ": ", tail = ": " + error_text(ENOENT);
    std::vector<std::string> quoted;
    size_t pos = 0;
    for (size_t end; (end = r.err.find('\n', pos)) != std::string::npos; pos = end + 1) {
        std::string line = r.err.substr(pos, end - pos);
        ASSERT_EQ(line.compare(0, head.size(), head), 0) << escape_bytes(line);
        ASSERT_GE(line.size(), head.size() + tail.size());
        ASSERT_EQ(line.compare(line.size() - tail.size(), tail.size(), tail), 0)
            << escape_bytes(line);
        quoted.push_back(line.substr(head.size(), line.size() - head.size() - tail.size()));
        EXPECT_TRUE(shows_safely(quoted.back())) << escape_bytes(quoted.back());
    }
    EXPECT_EQ(pos, r.err.size()) << "a diagnostic without its newline";
    ASSERT_EQ(quoted.size(), names.size()) << escape_bytes(r.err);
    EXPECT_EQ(quoted[0], "''$'\\377'");
    EXPECT_EQ(quoted[2], "'a'$'\\303'");
    EXPECT_EQ(quoted[16], "\xc3\xa9"); // a printable character needs no quoting

    // A shell reads each quoted form back as exactly one word: the name.
    std::string script = "printf '%s\\0'";
    std::string want;
    for (size_t i = 0; i < names.size(); ++i) {
        script += " " + quoted[i];
        want += names[i] + '\0';
    }
    testproc::Options shell;
    shell.program = "/bin/bash";
    shell.argv = {"bash", "-c", script};
    shell.env = env;
    shell.cwd = tree.root();
    testproc::Result back = testproc::run(shell);
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(escape_bytes(back.out), escape_bytes(want));
    EXPECT_EQ(access(tree.path("x").c_str(), F_OK), -1) << "a quoted name ran a command";
}

// ---------------------------------------------------------------------------
// Operands that look like nothing or like options

TEST(OddOperands, EmptyNamesAndNamesThatLookLikeOptions)
{
    testtree::TempTree tree;
    tree.symlink("-target", "-l");
    tree.file("--");
    const std::string root = tree.root();

    // The empty name fails in every mode; quoted, it shows as ''.
    testproc::Result r = run({"-v", "--", "", "-l", "--", "-"}, root);
    EXPECT_EQ(r.status, 1) << show(r);
    EXPECT_EQ(r.out, "-target\n");
    EXPECT_EQ(r.err, diagnostic("''", ENOENT) + diagnostic("--", EINVAL) + diagnostic("-", ENOENT));
    // "-l/../--" climbs out of the missing target of -l: only -m accepts it.
    for (const char *mode : {"-e", "-f", "-m"}) {
        r = run({"-v", mode, "--", "", "--", "-l/../--"}, root);
        const bool missing = mode[1] == 'm';
        EXPECT_EQ(r.status, 1) << mode << " " << show(r);
        EXPECT_EQ(r.out, root + "/--\n" + (missing ? root + "/--\n" : "")) << mode;
        EXPECT_EQ(r.err, diagnostic("''", ENOENT) + (missing ? "" : diagnostic("-l/../--", ENOENT)))
            << mode;
    }
}

TEST(OddOperands, NamesOfDotsThatAreNeitherDotNorDotDot)
{
    testtree::TempTree tree;
    tree.file("f");
    tree.mkdir("d");
    for (const char *name : {"d/.x", "d/..x", "d/..."})
        tree.file(name);
    const std::string root = tree.root();
    const std::vector<std::string> names = {"d/.x", "d/..x", "d/...", "f/.x", "f/..x", "no/.x"};
    const std::string tail = diagnostic("f/.x", ENOTDIR) + diagnostic("f/..x", ENOTDIR);
    for (const char *mode : {"-e", "-f"}) {
        testproc::Result r = run(concat({"-v", mode}, names), root);
        EXPECT_EQ(r.status, 1) << mode << " " << show(r);
        EXPECT_EQ(r.out, root + "/d/.x\n" + root + "/d/..x\n" + root + "/d/...\n") << mode;
        EXPECT_EQ(r.err, tail + diagnostic("no/.x", ENOENT)) << mode;
    }
    testproc::Result r = run(concat({"-v", "-m"}, names), root);
    EXPECT_EQ(r.status, 0) << show(r);
    std::string want;
    for (const std::string &name : names)
        want += root + "/" + name + "\n";
    EXPECT_EQ(r.out, want);
}

TEST(OddOperands, ACurrentDirectoryThatNoLongerExists)
{
    testtree::TempTree tree;
    tree.symlink("target", "l");
    tree.mkdir("gone");
    // The child inherits a current directory that has been removed.
    int saved = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(chdir(tree.path("gone").c_str()), 0);
    ASSERT_EQ(rmdir(tree.path("gone").c_str()), 0);
    std::vector<testproc::Result> results;
    for (const char *mode : {"-e", "-f", "-m", "-v"})
        results.push_back(run_here({"-v", mode, "x", tree.path("l")}));
    ASSERT_EQ(fchdir(saved), 0);
    close(saved);

    // Relative names cannot be resolved; absolute ones still are.
    for (size_t i = 0; i < 3; ++i) {
        const testproc::Result &r = results[i];
        EXPECT_EQ(r.status, 1) << i << " " << show(r);
        EXPECT_EQ(r.out, (i == 0 ? "" : tree.path("target") + "\n")) << i;
        EXPECT_EQ(r.err, diagnostic("x", ENOENT) + (i == 0 ? diagnostic(tree.path("l"), ENOENT) : ""))
            << i;
    }
    EXPECT_EQ(results[3].status, 1) << show(results[3]);
    EXPECT_EQ(results[3].out, "target\n");
    EXPECT_EQ(results[3].err, diagnostic("x", ENOENT));
}

// ---------------------------------------------------------------------------
// Names beyond the path limit

// 4100 nested directories of 255-byte names: over 1 MiB below the tree.
class DeepTree : public testing::Test {
protected:
    static constexpr int LEVELS = 4100;

    static void SetUpTestSuite()
    {
        tree_ = new testtree::TempTree;
        tree_->mkdir("deep");
        deepest_ = tree_->path("deep");
        int fd = open(deepest_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        for (int i = 0; i < LEVELS; ++i) {
            ASSERT_EQ(mkdirat(fd, component().c_str(), 0755), 0) << strerror(errno);
            int next = openat(fd, component().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(next, 0);
            close(fd);
            fd = next;
            deepest_ += "/" + component();
        }
        deepest_fd_ = fd;
    }

    static void TearDownTestSuite()
    {
        // Climb back, removing each level: a walk by full names would fail
        // beyond the path limit.
        int fd = deepest_fd_;
        for (int i = 0; i < LEVELS && fd >= 0; ++i) {
            int parent = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            close(fd);
            if (parent >= 0)
                unlinkat(parent, component().c_str(), AT_REMOVEDIR);
            fd = parent;
        }
        if (fd >= 0)
            close(fd);
        delete tree_;
    }

    static std::string component() { return std::string(255, 'd'); }

    // The name of the directory i levels below deep.
    static std::string level(int i) { return deepest_.substr(0, deepest_.size() - 256 * (LEVELS - i)); }

    static testtree::TempTree *tree_;
    static std::string deepest_;
    static int deepest_fd_;
};

testtree::TempTree *DeepTree::tree_;
std::string DeepTree::deepest_;
int DeepTree::deepest_fd_ = -1;

TEST_F(DeepTree, NamesBeyondThePathLimitResolveInEveryMode)
{
    const std::string name = level(20); // about 5 KiB
    ASSERT_GT(name.size(), static_cast<size_t>(PATH_MAX));
    testproc::Result r = run({"-m", name, name + "/../x/./y/", name + "/" + component()},
                             tree_->root());
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_EQ(r.out, name + "\n" + level(19) + "/x/y\n" + level(21) + "\n");

    for (const char *mode : {"-e", "-f"}) {
        r = run({"-v", mode, name, tree_->path("deep"), name + "/x/y"}, tree_->root());
        EXPECT_EQ(r.status, 1) << mode;
        EXPECT_EQ(r.out, name + "\n" + tree_->path("deep") + "\n") << mode;
        EXPECT_EQ(r.err, diagnostic(name + "/x/y", ENOENT)) << mode;
    }
}

// The default mode reads a link of any name: through links and ".." in its
// directories, which are taken as the kernel takes them, and with the
// kernel's errors where it is no link.
TEST_F(DeepTree, LinksBeyondThePathLimitAreRead)
{
    const std::string name = level(20);
    const int dir = testtree::open_dir(name);
    ASSERT_GE(dir, 0);
    ASSERT_EQ(symlinkat("some/target", dir, "link"), 0);
    close(dir);
    testtree::TempTree links;
    links.symlink(tree_->path("deep"), "to_deep");
    const std::string through_link =
        links.path("to_deep") + name.substr(tree_->path("deep").size()) + "/link";
    const std::string too_long(NAME_MAX + 1, 'n');
    struct Row {
        std::string name;
        std::string out;
        int error;  // 0: read
    };
    const Row rows[] = {
        {name + "/link", "some/target\n", 0},
        {name + "//link", "some/target\n", 0},
        {through_link, "some/target\n", 0},
        {level(21) + "/../link", "some/target\n", 0},
        {level(21) + "/./../../" + component() + "/link", "some/target\n", 0},
        {name + "/nope", "", ENOENT},
        {name + "/nope/link", "", ENOENT},
        {name, "", EINVAL},
        {name + "/link/", "", ENOENT},
        {name + "/" + too_long, "", ENAMETOOLONG},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(escape_bytes(row.name.substr(row.name.size() - 40)));
        ASSERT_GT(row.name.size(), static_cast<size_t>(PATH_MAX));
        const testproc::Result r = run({"-v", row.name}, tree_->root());
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, row.error == 0 ? "" : diagnostic(row.name, row.error));
        EXPECT_EQ(r.status, row.error == 0 ? 0 : 1);
    }
}

TEST_F(DeepTree, AMebibyteCurrentDirectory)
{
    ASSERT_GT(deepest_.size(), static_cast<size_t>(1 << 20));
    // The child inherits the current directory: no name could reach it.
    int saved = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(fchdir(deepest_fd_), 0);
    testproc::Result m = run_here({"-m", ".", "x/../y", ".."});
    testproc::Result e = run_here({"-e", "."});
    testproc::Result f = run_here({"-v", "-f", "x", "x/y"});
    ASSERT_EQ(fchdir(saved), 0);
    close(saved);

    EXPECT_EQ(m.status, 0) << show(m);
    EXPECT_TRUE(m.out == deepest_ + "\n" + deepest_ + "/y\n" + level(LEVELS - 1) + "\n")
        << "output of " << m.out.size() << " bytes differs";
    EXPECT_EQ(e.status, 0) << show(e);
    EXPECT_TRUE(e.out == deepest_ + "\n");
    EXPECT_EQ(f.status, 1) << show(f);
    EXPECT_TRUE(f.out == deepest_ + "/x\n") << "output of " << f.out.size() << " bytes differs";
    EXPECT_EQ(f.err, diagnostic("x/y", ENOENT));
}

TEST(LongestOperand, ResolvesLexicallyUnderMissing)
{
    // The largest single argument the system passes to a program.
    testtree::TempTree tree;
    std::string name = "no-such-dir";
    for (int i = 0; name.size() < 131000; ++i)
        name += i % 7 == 3 ? "/./" : i % 11 == 5 ? "/../" : i % 13 == 1 ? "//" : "/" + std::string(200, static_cast<char>('a' + i % 26));
    name.resize(131071, 'z');
    testproc::Result r = run({"-m", name}, tree.root());
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_TRUE(r.out == lexical(tree.root(), name) + "\n") << "output of " << r.out.size() << " bytes differs";
}

// ---------------------------------------------------------------------------
// Long chains of links

class LongChains : public testing::Test {
protected:
    static constexpr int LINKS = 10000;

    static void SetUpTestSuite()
    {
        tree_ = new testtree::TempTree;
        tree_->mkdir("chain");
        tree_->mkdir("chain/end");
        tree_->mkdir("loop");
        for (int i = 0; i < LINKS; ++i) {
            const std::string next = i + 1 < LINKS ? "k" + std::to_string(i + 1) : "";
            tree_->symlink(next.empty() ? "end" : next, "chain/k" + std::to_string(i));
            tree_->symlink(next.empty() ? "a" : next, "loop/k" + std::to_string(i));
        }
        tree_->symlink("b", "loop/a");
        tree_->symlink("a", "loop/b");
    }
    static void TearDownTestSuite() { delete tree_; }

    static testtree::TempTree *tree_;
};

testtree::TempTree *LongChains::tree_;

TEST_F(LongChains, TenThousandLinksResolveInEveryMode)
{
    const std::string end = tree_->path("chain/end");
    for (const char *mode : {"-e", "-f", "-m"}) {
        testproc::Result r = run({"-v", mode, "chain/k0/", tree_->path("chain/k5000/.")},
                                 tree_->root());
        EXPECT_EQ(r.status, 0) << mode << " " << show(r);
        EXPECT_EQ(r.out, end + "\n" + end + "\n") << mode;
        EXPECT_EQ(r.err, "") << mode;
    }
    testproc::Result r = run({"-f", "chain/k0/new"}, tree_->root());
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_EQ(r.out, end + "/new\n");
}

TEST_F(LongChains, ALoopAfterTenThousandLinks)
{
    for (const char *mode : {"-e", "-f"}) {
        testproc::Result r = run({"-v", mode, "loop/k0", "chain/k0"}, tree_->root());
        EXPECT_EQ(r.status, 1) << mode << " " << show(r);
        EXPECT_EQ(r.out, tree_->path("chain/end") + "\n") << mode;
        EXPECT_EQ(r.err, diagnostic("loop/k0", ELOOP)) << mode;
    }
    // Following stops where a visit repeats: links 10001 (a) and 10002 (b)
    // are recorded, and the 10003rd meets a again.
    testproc::Result r = run({"-v", "-m", "loop/k0", "loop/k0/x"}, tree_->root());
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_EQ(r.out, tree_->path("loop/a") + "\n" + tree_->path("loop/a/x") + "\n");
    EXPECT_EQ(r.err, "");
}

TEST(LinkLoops, EveryShapeOfLoopEnds)
{
    testtree::TempTree tree;
    tree.mkdir("d");
    tree.symlink("s", "d/s");           // itself
    tree.symlink("./t", "d/t");         // itself through "."
    tree.symlink("../d/p", "d/p");      // itself through its directory's name
    tree.symlink("g/x", "d/g");         // a name that grows without end
    tree.symlink("c/..", "d/c");        // grows, and climbs back each time
    tree.symlink("v/x", "d/u");         // two links growing each other
    tree.symlink("u/y", "d/v");
    const std::vector<std::string> loops = {"d/s", "d/t", "d/p", "d/g", "d/c", "d/u"};
    for (const char *mode : {"-e", "-f"}) {
        testproc::Result r = run(concat({"-v", mode}, loops), tree.root());
        EXPECT_EQ(r.status, 1) << mode << " " << show(r);
        EXPECT_EQ(r.out, "") << mode;
        std::string want;
        for (const std::string &name : loops)
            want += diagnostic(name, ELOOP);
        EXPECT_EQ(r.err, want) << mode;
    }
    // Where following stops is the resolver's choice; that it stops, with
    // one canonical result for each name, is not: absolute, no empty, "."
    // or ".." component, no slash at the end, and a link in it only where a
    // loop was left unfollowed. (What stays of c/.. climbs above d.)
    testproc::Result r = run(concat({"-v", "-m"}, loops), tree.root());
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> results;
    for (size_t pos = 0, end; (end = r.out.find('\n', pos)) != std::string::npos; pos = end + 1)
        results.push_back(r.out.substr(pos, end - pos));
    ASSERT_EQ(results.size(), loops.size()) << escape_bytes(r.out);
    for (size_t i = 0; i < loops.size(); ++i) {
        const std::string &got = results[i];
        SCOPED_TRACE(loops[i] + " gave " + escape_bytes(got));
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0], '/');
        EXPECT_EQ(got.find("//"), std::string::npos);
        EXPECT_FALSE(testtree::has_dot_component(got));
        EXPECT_TRUE(got == "/" || got.back() != '/');
        const std::string link = testtree::first_link(got);
        if (link.empty()) {
            const testproc::Result again = run({"-m", got}, tree.root());
            EXPECT_EQ(again.out, got + "\n");
        } else {
            const testproc::Result loop = run({"-v", "-e", link}, "/");
            EXPECT_EQ(loop.status, 1);
            EXPECT_EQ(loop.err, diagnostic(link, ELOOP));
        }
    }
}

// A loop through links that name each other ten times a level, twelve levels
// deep, with the target of 0 padded as well: -m answers, as it does for every
// loop, where walking the name again without remembered answers would take
// years; -e and -f fail with ELOOP.
TEST(LinkLoops, ALoopThroughAFanOutAnswersUnderMissing)
{
    testtree::TempTree tree;
    std::string padded = ".";
    for (int i = 0; i < 2047; ++i)
        padded += "/.";
    for (const std::string &top : {std::string("t"), std::string("p")}) {
        tree.mkdir(top);
        tree.symlink(top == "p" ? padded : ".", top + "/0");
        for (int n = 1; n <= 12; ++n) {
            std::string target;
            for (int i = 0; i < 10; ++i)
                target += std::to_string(n - 1) + "/";
            tree.symlink(target, top + "/" + std::to_string(n));
        }
        tree.symlink("12/b", top + "/a");
        tree.symlink("a", top + "/b");
    }
    std::string elevens;
    for (int i = 0; i < 9; ++i)
        elevens += "/11";
    testproc::Result r = run({"-v", "-m", "t/a", "p/a", "t/a/../b"}, tree.root());
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_EQ(r.out, tree.path("t") + elevens + "/b\n" + tree.path("p") + elevens + "/b\n"
                         + tree.path("t") + elevens + "/b\n");
    EXPECT_EQ(r.err, "");
    for (const char *mode : {"-e", "-f"}) {
        r = run({"-v", mode, "t/a", "p/a"}, tree.root());
        EXPECT_EQ(r.status, 1) << mode << " " << show(r);
        EXPECT_EQ(r.out, "") << mode;
        EXPECT_EQ(r.err, diagnostic("t/a", ELOOP) + diagnostic("p/a", ELOOP)) << mode;
    }
}

// A loop at every level of a fan-out (N -> "a/../N-1/N-1/...", a <-> b): each
// "a/.." meets the loop and climbs back, so -m answers the directory itself,
// at once, ten copies a level twelve levels deep as two copies twenty deep;
// -e and -f fail with ELOOP.
TEST(LinkLoops, ALoopAtEveryLevelOfAFanOut)
{
    testtree::TempTree tree;
    tree.symlink("b", "a");
    tree.symlink("a", "b");
    for (const auto &[prefix, levels, copies] :
         {std::tuple<std::string, int, int>{"x", 12, 10}, {"y", 20, 2}}) {
        tree.symlink(".", prefix + "0");
        for (int n = 1; n <= levels; ++n) {
            std::string target = "a/..";
            for (int i = 0; i < copies; ++i)
                target += "/" + prefix + std::to_string(n - 1);
            tree.symlink(target, prefix + std::to_string(n));
        }
    }
    testproc::Result r = run({"-v", "-m", "x12", "y20", "x12/y20/new"}, tree.root());
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_EQ(r.out, tree.root() + "\n" + tree.root() + "\n" + tree.path("new") + "\n");
    EXPECT_EQ(r.err, "");
    for (const char *mode : {"-e", "-f"}) {
        r = run({"-v", mode, "x12", "y20"}, tree.root());
        EXPECT_EQ(r.status, 1) << mode << " " << show(r);
        EXPECT_EQ(r.out, "") << mode;
        EXPECT_EQ(r.err, diagnostic("x12", ELOOP) + diagnostic("y20", ELOOP)) << mode;
    }
}

// ---------------------------------------------------------------------------
// A hundred thousand operands

class ManyOperands : public testing::Test {
protected:
    static constexpr int COUNT = 100000;

    static void SetUpTestSuite()
    {
        tree_ = new testtree::TempTree;
        tree_->symlink("target", "L");
        tree_->file("target");
        tree_->file("F");
    }
    static void TearDownTestSuite() { delete tree_; }

    // Operands cycling through a link, a file and a missing name, and what
    // the default mode and -e make of them.
    struct Expected {
        std::vector<std::string> args;
        std::string out, err;
    };

    static Expected mixed(bool existing)
    {
        Expected x;
        for (int i = 0; i < COUNT; ++i) {
            const char *name = i % 10 == 7 ? "M" : i % 10 == 3 ? "F" : "L";
            x.args.push_back(name);
            if (name[0] == 'M')
                x.err += diagnostic("M", ENOENT);
            else if (!existing && name[0] == 'F')
                x.err += diagnostic("F", EINVAL);
            else
                x.out += (!existing ? std::string("target")
                          : name[0] == 'L' ? tree_->path("target")
                                           : tree_->path(name)) + "\n";
        }
        return x;
    }

    static testtree::TempTree *tree_;
};

testtree::TempTree *ManyOperands::tree_;

TEST_F(ManyOperands, EveryResultPrintedAndEveryFailureCounted)
{
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "-e" : "default mode");
        Expected x = mixed(existing);
        std::vector<std::string> args = existing ? concat({"-v", "-e"}, x.args) : concat({"-v"}, x.args);
        testproc::Result r = run(args, tree_->root());
        EXPECT_EQ(r.status, 1) << show(r);
        EXPECT_TRUE(r.out == x.out) << r.out.size() << " bytes instead of " << x.out.size();
        EXPECT_TRUE(r.err == x.err) << r.err.size() << " bytes instead of " << x.err.size();
    }

    // All succeed; then a single failure, first or last, still counts.
    std::vector<std::string> links(COUNT, "L");
    std::string all;
    for (int i = 0; i < COUNT; ++i)
        all += "target\n";
    testproc::Result r = run(links, tree_->root());
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == all) << r.out.size() << " bytes";
    for (size_t where : {size_t{0}, links.size() - 1}) {
        std::vector<std::string> args = links;
        args[where] = "M";
        r = run(args, tree_->root());
        EXPECT_EQ(r.status, 1) << "failure at operand " << where;
        EXPECT_EQ(r.out.size(), all.size() - 7);
        EXPECT_EQ(r.err, "");
    }
}

// ---------------------------------------------------------------------------
// Output that cannot be delivered

// Runs the program with standard output into a pipe from which the test
// reads `keep` bytes before closing it, SIGPIPE ignored.
testproc::Result run_reader_quits(const std::vector<std::string> &args, const std::string &cwd,
                                  size_t keep)
{
    testproc::Options options;
    options.argv = concat({PROGRAM}, args);
    options.env = testproc::base_env();
    options.cwd = cwd;
    options.keep_out = keep;
    options.ignore_sigpipe = true;
    return testproc::run_program(options);
}

class WriteFailure : public testing::Test {
protected:
    void SetUp() override
    {
        tree.symlink("target", "L");
        tree.file("target");
    }
    // Many results, then two failing operands: their diagnostics show that
    // the run went on to the end.
    std::vector<std::string> operands(const char *mode)
    {
        std::vector<std::string> args = {"-v"};
        if (mode[0] != '\0')
            args.push_back(mode);
        args.insert(args.end(), 100000, "L");
        args.push_back("M1");
        args.push_back("M2");
        return args;
    }
    static std::string tail()
    {
        return diagnostic("M1", ENOENT) + diagnostic("M2", ENOENT);
    }
    // "write error", with or without the system's text for the error.
    static bool write_error(const std::string &line, int error)
    {
        return line == PROGRAM + ": write error\n"
            || line == PROGRAM + ": write error: " + error_text(error) + "\n";
    }

    testtree::TempTree tree;
};

TEST_F(WriteFailure, FullDeviceForTheWholeOutput)
{
    for (const char *mode : {"", "-e"}) {
        SCOPED_TRACE(mode);
        testproc::Result r = run_into_full_device(operands(mode), tree.root());
        ASSERT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 1);
        ASSERT_EQ(r.err.compare(0, tail().size(), tail()), 0) << escape_bytes(r.err);
        EXPECT_TRUE(write_error(r.err.substr(tail().size()), ENOSPC)) << escape_bytes(r.err);
    }
}

TEST_F(WriteFailure, ReaderGoneMidway)
{
    for (const char *mode : {"", "-e"}) {
        SCOPED_TRACE(mode);
        const std::string record = (mode[0] ? tree.path("target") : std::string("target")) + "\n";
        std::string want;
        while (want.size() < 20000)
            want += record;
        testproc::Result r = run_reader_quits(operands(mode), tree.root(), 20000);
        ASSERT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, want.substr(0, 20000));
        ASSERT_EQ(r.err.compare(0, tail().size(), tail()), 0) << escape_bytes(r.err);
        EXPECT_TRUE(write_error(r.err.substr(tail().size()), EPIPE)) << escape_bytes(r.err);
    }
}

TEST_F(WriteFailure, DiagnosticsThatCannotBeWrittenStillFail)
{
    testproc::Options options;
    options.argv = {PROGRAM, "-v", "L", "M", "L"};
    options.ignore_sigpipe = true;
    options.env = testproc::base_env();
    options.cwd = tree.root();
    options.err = testproc::Sink::DevFull;
    testproc::Result r = testproc::run_program(options);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "target\ntarget\n");
}

} // namespace
