// The system calls of the window, watched from outside the built program
// with strace: from NAME_WINDOW_MIN operands on, they are resolved a window
// at a time, whose descriptors are closed together (close_range); from
// KERNEL_OPEN_RING_NAMES on, the windows' first opens go through io_uring,
// and the program then opens almost none of them with openat2() itself.
// Fewer operands make none of those calls. Each row names the threshold it
// stands on. The output is each operand's answer either way. And the links
// that names of a window pass are read once: each read back once, and
// confirmed once a window.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/io_uring.h>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "name_window.hpp"
#include "kernel_open.hpp"
#include "process.hpp"
#include "temp_tree.hpp"

namespace {

constexpr char WATCHED[] = "trace=close_range,io_uring_setup,io_uring_enter,openat2";

// The strace of this machine, or "".
std::string strace_path()
{
    for (const char *dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        const std::string path = std::string(dir) + "/strace";
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return "";
}

// Whether this process may set up an io_uring instance, asked of the kernel.
bool kernel_gives_io_uring()
{
    struct io_uring_params params = {};
    const long fd = syscall(SYS_io_uring_setup, 1, &params);
    if (fd < 0)
        return false;
    close(static_cast<int>(fd));
    return true;
}

// How many times each watched call was made, from strace's log: one line a
// call, "PID  name(...", and a second "PID <... name resumed>" for a call
// that another thread's interrupted.
std::map<std::string, unsigned> count_calls(const std::string &log)
{
    std::map<std::string, unsigned> counts;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t start = line.find_first_not_of(' ', line.find(' '));
        const std::size_t paren = line.find('(');
        if (start == std::string::npos || paren == std::string::npos || paren < start
            || line.find("resumed>") != std::string::npos)
            continue;
        ++counts[line.substr(start, paren - start)];
    }
    return counts;
}

// Runs the built program with args from cwd under strace (at strace), which
// watches the calls of trace: the program's result, and strace's log in *log.
testproc::Result traced(const std::string &strace, const std::vector<std::string> &args,
                        const std::string &cwd, const char *trace, std::string *log)
{
    testtree::TempTree logs;
    testproc::Options options;
    options.program = strace;
    options.argv = {"strace", "-f", "-qq", "-o", logs.path("calls"), "-e", trace,
                    testproc::sympath_path()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = testproc::base_env();
    // The leak check of a sanitized build cannot run under a tracer; its
    // other checks still do.
    options.env.push_back("ASAN_OPTIONS=detect_leaks=0");
    options.cwd = cwd;
    testproc::Result result = testproc::run(options);
    *log = logs.read("calls");
    return result;
}

struct WatchCase {
    const char *name;
    std::size_t operands;
    bool window;  // close_range() made
    bool ring;    // io_uring_setup() made once, and few openat2()
};

void PrintTo(const WatchCase &c, std::ostream *os)
{
    *os << c.name << " (" << c.operands << " operands)";
}

class WindowSystemCalls : public testing::TestWithParam<WatchCase> {};

TEST_P(WindowSystemCalls, AreMadeFromTheirThreshold)
{
    const WatchCase &c = GetParam();
    testtree::TempTree tree;
    tree.mkdir("d");
    std::vector<std::string> args = {"-e"};
    std::string want;
    for (std::size_t i = 0; i < c.operands; ++i) {
        const std::string file = "d/f" + std::to_string(i % 50);
        if (i < 50)
            tree.file(file);
        args.push_back(i % 2 == 0 ? tree.path(file) : file);
        want += tree.path(file) + "\n";
    }

    if (testproc::wrapped()) {
        testproc::Result r = testproc::run_sympath(args, testproc::base_env(), tree.root());
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(r.status, 0);
        GTEST_SKIP() << "under a wrapper the system calls are the wrapper's";
    }
    const std::string strace = strace_path();
    if (strace.empty())
        GTEST_SKIP() << "strace is not installed";
    if (c.ring && !SYMPATH_TEST_RING_BUILT)
        GTEST_SKIP() << "this build has no io_uring";
    if (c.ring && !kernel_gives_io_uring())
        GTEST_SKIP() << "the kernel or a filter refuses io_uring";

    std::string log;
    const testproc::Result r = traced(strace, args, tree.root(), WATCHED, &log);
    ASSERT_EQ(r.signal, 0);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want);

    std::map<std::string, unsigned> calls = count_calls(log);
    SCOPED_TRACE(log.substr(0, 2000));
    if (c.window)
        EXPECT_GT(calls["close_range"], 0u);
    else
        EXPECT_EQ(calls["close_range"], 0u);
    EXPECT_EQ(calls["io_uring_setup"], c.ring ? 1u : 0u);
    EXPECT_EQ(calls["io_uring_enter"] > 0, c.ring);
    // Through the ring, the first opens are the ring's: what the program
    // opens itself is at most a window's worth.
    if (c.ring)
        EXPECT_LE(calls["openat2"], NAME_WINDOW_MAX);
    else
        EXPECT_GE(calls["openat2"], c.operands);
}

INSTANTIATE_TEST_SUITE_P(
    Thresholds, WindowSystemCalls,
    testing::Values(WatchCase{"one_operand", 1, false, false},
                    WatchCase{"below_NAME_WINDOW_MIN", NAME_WINDOW_MIN - 1, false, false},
                    WatchCase{"at_NAME_WINDOW_MIN", NAME_WINDOW_MIN, true, false},
                    WatchCase{"below_KERNEL_OPEN_RING_NAMES", KERNEL_OPEN_RING_NAMES - 1, true,
                              false},
                    WatchCase{"at_KERNEL_OPEN_RING_NAMES", KERNEL_OPEN_RING_NAMES, true, true},
                    WatchCase{"a_long_list", 1100, true, true}),
    [](const testing::TestParamInfo<WatchCase> &info) { return std::string(info.param.name); });

// Names through two links that the program has not met before, a third of
// them through each, in one or two windows, interleaved or in sorted order:
// each link is read back once, and read again (confirmed) once a window.
struct LinkCase {
    const char *name;
    std::size_t operands;
    bool sorted;
    unsigned windows;
};

void PrintTo(const LinkCase &c, std::ostream *os)
{
    *os << c.name << " (" << c.operands << " operands)";
}

class WindowLinks : public testing::TestWithParam<LinkCase> {};

TEST_P(WindowLinks, AreReadOnceAWindow)
{
    const LinkCase &c = GetParam();
    testtree::TempTree tree;
    tree.mkdir("d");
    tree.mkdir("d/sub");
    tree.symlink("d", "rel");
    tree.symlink(tree.path("d/sub"), "abs");
    std::vector<std::string> names;
    std::vector<std::pair<std::string, std::string>> rows;
    for (std::size_t i = 0; i < c.operands; ++i) {
        const std::string n = std::to_string(i % 20);
        tree.file("d/sub/f" + n);
        tree.file("d/g" + n);
        switch (i % 3) {
        case 0:
            rows.emplace_back(tree.path("rel/sub/f" + n), tree.path("d/sub/f" + n));
            break;
        case 1:
            rows.emplace_back("abs/f" + n, tree.path("d/sub/f" + n));
            break;
        default:
            rows.emplace_back("d/g" + n, tree.path("d/g" + n));
            break;
        }
    }
    if (c.sorted)
        std::sort(rows.begin(), rows.end());
    std::vector<std::string> args = {"-e"};
    std::string want;
    for (const auto &[name, answer] : rows) {
        args.push_back(name);
        want += answer + "\n";
    }
    if (testproc::wrapped()) {
        testproc::Result r = testproc::run_sympath(args, testproc::base_env(), tree.root());
        EXPECT_EQ(r.out, want);
        GTEST_SKIP() << "under a wrapper the system calls are the wrapper's";
    }
    const std::string strace = strace_path();
    if (strace.empty())
        GTEST_SKIP() << "strace is not installed";
    std::string log;
    const testproc::Result r = traced(strace, args, tree.root(), "trace=readlink,readlinkat", &log);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want);
    std::map<std::string, unsigned> calls = count_calls(log);
    SCOPED_TRACE(log.substr(0, 3000));
    // Read back: through /proc/self/fd, once for each link.
    EXPECT_EQ(calls["readlinkat"], 2u);
    // Confirmed before later names are spliced through it: once a window.
    // (A sanitizer's run-time reads links of its own.)
    unsigned confirmed = 0;
    for (std::size_t at = 0; (at = log.find("readlink(\"" + tree.root() + "/", at)) != std::string::npos; ++at)
        ++confirmed;
    EXPECT_LE(confirmed, 2u * c.windows);
}

// Names through two links the program has not met, one in the target of
// the other: a few names read back teach both, and every later name of the
// window is spliced through them.
TEST(WindowLinksInLinks, AreEachReadBackOnce)
{
    testtree::TempTree tree;
    tree.mkdir("d");
    tree.mkdir("d/sub");
    tree.mkdir("e");
    tree.symlink("d", "rel");
    tree.symlink("../../e", "d/sub/l2");
    std::vector<std::string> args = {"-e"};
    std::string want;
    for (int i = 0; i < 40; ++i) {
        tree.file("e/f" + std::to_string(i));
        args.push_back(tree.path("rel/sub/l2/f" + std::to_string(i)));
        want += tree.path("e/f" + std::to_string(i)) + "\n";
    }
    if (testproc::wrapped()) {
        testproc::Result r = testproc::run_sympath(args, testproc::base_env(), tree.root());
        EXPECT_EQ(r.out, want);
        GTEST_SKIP() << "under a wrapper the system calls are the wrapper's";
    }
    const std::string strace = strace_path();
    if (strace.empty())
        GTEST_SKIP() << "strace is not installed";
    std::string log;
    const testproc::Result r = traced(strace, args, tree.root(), "trace=readlinkat", &log);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want);
    SCOPED_TRACE(log.substr(0, 3000));
    // The first name read back shows the two links as one, where the name
    // and its answer part; the second, spliced through it, the outer link;
    // the third, spliced through that, the inner one.
    EXPECT_LE(count_calls(log)["readlinkat"], 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, WindowLinks,
    testing::Values(LinkCase{"one_window_interleaved", 60, false, 1},
                    LinkCase{"one_window_sorted", 60, true, 1},
                    LinkCase{"two_windows_interleaved", 120, false, 2},
                    LinkCase{"two_windows_sorted", 120, true, 2}),
    [](const testing::TestParamInfo<LinkCase> &info) { return std::string(info.param.name); });

} // namespace
