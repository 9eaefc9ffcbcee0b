// The window of names and its batch of first opens where they can go
// wrong: every descriptor they open is closed again, whether the window
// succeeds, runs out of descriptors midway or falls back to plain opens;
// a ring the kernel stops taking, or that runs out of descriptors, leaves
// the later windows the size the descriptors allow, with the same answers;
// and a tree changed between two windows gives each name of the second one
// the answer it has alone. Each case runs in a child of its own, so that
// what the process learns (the ring refused, a smaller window, a system call
// filter) stays there.
#include "name_window.hpp"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <ostream>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "canonicalize.hpp"
#include "kernel_hints_internal.hpp"
#include "kernel_walk_internal.hpp"
#include "name_window_internal.hpp"
#include "kernel_open.hpp"
#include "kernel_open_internal.hpp"
#include "process.hpp"
#include "resolve_outcome.hpp"
#include "system_calls.hpp"
#include "temp_tree.hpp"

namespace {

constexpr ResolveMode ALL_MODES[] = {RESOLVE_EXISTING, RESOLVE_ALL_BUT_LAST, RESOLVE_MISSING};
const char *const MODE_NAMES[] = {"-e", "-f", "-m"};

// What a child says when the case cannot be made here; the test skips.
constexpr char NO_RING[] = "skip: no io_uring in this build or on this system";
constexpr char NO_FILTER[] = "skip: a system call filter cannot be installed here";

// The descriptors the process holds, each with what it names.
std::set<std::string> open_descriptors()
{
    std::set<std::string> out;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return {"/proc/self/fd cannot be read"};
    const int own = dirfd(dir);
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.' || atoi(entry->d_name) == own)
            continue;
        char target[PATH_MAX];
        const ssize_t n = readlinkat(own, entry->d_name, target, sizeof target - 1);
        target[n < 0 ? 0 : n] = '\0';
        out.insert(std::string(entry->d_name) + " -> " + target);
    }
    closedir(dir);
    return out;
}

// The descriptors held now and not in before, and those gone, one a line.
std::string descriptors_changed(const std::set<std::string> &before)
{
    const std::set<std::string> after = open_descriptors();
    std::string out;
    for (const std::string &fd : after)
        if (before.count(fd) == 0)
            out += "left open: " + fd + "\n";
    for (const std::string &fd : before)
        if (after.count(fd) == 0)
            out += "closed: " + fd + "\n";
    return out;
}

// Whether the process holds an io_uring instance.
bool holds_ring()
{
    for (const std::string &fd : open_descriptors())
        if (fd.find("io_uring") != std::string::npos)
            return true;
    return false;
}

// How many descriptors below limit the process holds.
std::size_t held_below(rlim_t limit)
{
    std::size_t held = 0;
    for (const std::string &fd : open_descriptors())
        if (static_cast<rlim_t>(atoi(fd.c_str())) < limit)
            ++held;
    return held;
}

// Sets the soft and hard RLIMIT_NOFILE, then holds descriptors until free
// numbers are left below it. False when that cannot be done.
bool leave_free_descriptors(rlim_t limit, rlim_t free)
{
    struct rlimit rl = {limit, limit};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
        return false;
    while (held_below(limit) + free < limit)
        if (dup(0) < 0)
            return false;
    return held_below(limit) + free == limit;
}

// One name alone, as text.
std::string alone(const std::string &name, ResolveMode mode)
{
    errno = 0;
    return testresolve::outcome(resolve_canonical(name.c_str(), mode));
}

// Every name whose answer alone, with what the kernel walk remembers, is not
// the component walk's, one a line: the window and one name alone run the
// same steps, so the walk that remembers nothing is the measure of both.
std::string against_the_walk(const std::vector<std::string> &names, ResolveMode mode)
{
    std::string out;
    for (const std::string &name : names) {
        const std::string fast = alone(name, mode);
        kernel_walk_force_off(true);
        const std::string walk = alone(name, mode);
        kernel_walk_force_off(false);
        if (fast != walk)
            out += std::string(MODE_NAMES[mode]) + " " + name + ": alone " + fast + ", component walk "
                + walk + "\n";
    }
    return out;
}

// The names resolved as the program resolves them, a window at a time of
// what name_window_capacity() allows (left counting extra names said to
// follow them); every answer that differs from the name's own alone, one a
// line. *sizes gets the number each window took.
std::string through_windows(const std::vector<std::string> &names, ResolveMode mode,
                            std::size_t extra, std::vector<std::size_t> *sizes)
{
    std::vector<const char *> operands;
    for (const std::string &n : names)
        operands.push_back(n.c_str());
    std::vector<std::string> got;
    for (std::size_t i = 0; i < names.size();) {
        const std::size_t left = names.size() - i;
        const std::size_t room = name_window_capacity();
        const std::size_t count = left < room ? left : room;
        char *results[NAME_WINDOW_MAX];
        int errors[NAME_WINDOW_MAX];
        const std::size_t taken
            = resolve_window(operands.data() + i, count, left + extra, mode, results, errors);
        if (taken == 0 || taken > count)
            return "a window took " + std::to_string(taken) + " of " + std::to_string(count) + "\n";
        for (std::size_t k = 0; k < taken; ++k) {
            got.push_back(results[k] != nullptr ? results[k] : testresolve::error_name(errors[k]));
            free(results[k]);
        }
        if (sizes != nullptr)
            sizes->push_back(taken);
        i += taken;
    }
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string want = alone(names[i], mode);
        if (got[i] != want)
            out += std::string(MODE_NAMES[mode]) + " " + names[i] + ": window " + got[i]
                + ", alone " + want + "\n";
    }
    return out;
}

// The sizes of windows as text: "64 64 22".
std::string sizes_text(const std::vector<std::size_t> &sizes)
{
    std::string out;
    for (std::size_t s : sizes)
        out += (out.empty() ? "" : " ") + std::to_string(s);
    return out;
}

// A tree of 64 files reached directly and through a link, and of names
// that miss or stop at a file. The names of one window are opened in a
// run of consecutive descriptors.
class WindowTree {
public:
    testtree::TempTree tree;
    std::string R = tree.root();

    WindowTree()
    {
        tree.mkdirs("d/sub");
        for (int i = 0; i < 64; ++i)
            tree.file("d/sub/f" + std::to_string(i));
        tree.symlink("d", "l");
    }

    // count names, the most of them files that open.
    std::vector<std::string> names(std::size_t count) const
    {
        std::vector<std::string> out;
        for (std::size_t i = 0; out.size() < count; ++i) {
            const std::string f = "/d/sub/f" + std::to_string(i % 64);
            switch (i % 8) {
            case 3:
                out.push_back(R + "/l/sub/f" + std::to_string(i % 64));
                break;
            case 5:
                out.push_back(R + f + "/nope");
                break;
            case 7:
                out.push_back(R + "/d/nope" + std::to_string(i));
                break;
            default:
                out.push_back(R + f);
                break;
            }
        }
        return out;
    }
};

// Runs body in a child; a child's "skip: ..." skips the test.
void expect_child_says(const std::string &want, const std::function<std::string()> &body)
{
    int status;
    const std::string out = testproc::in_child(body, &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    if (out.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << out.substr(6);
    EXPECT_EQ(out, want);
}

// ---------------------------------------------------------------------------
// Descriptors: the set the process holds is the same before and after
// windows, once the descriptors that last for the process (the io_uring
// instance, the kernel walk's /proc/self/fd) are set up by a first window.

struct DescriptorCase {
    const char *name;
    bool ring;              // io_uring set up (or the case skips)
    rlim_t limit;           // RLIMIT_NOFILE, with few descriptors left; 0: as it is
    long refused_call;      // refused after the first window; 0: none
};

void PrintTo(const DescriptorCase &c, std::ostream *os)
{
    *os << c.name;
}

class WindowDescriptors : public testing::TestWithParam<DescriptorCase> {};

TEST_P(WindowDescriptors, AreAllClosedAgain)
{
    const DescriptorCase &c = GetParam();
    WindowTree tree;
    expect_child_says("", [&] {
        name_window_forget();
        kernel_open_force_plain(!c.ring);
        const std::size_t extra = c.ring ? KERNEL_OPEN_RING_NAMES : 0;
        std::string out = through_windows(tree.names(64), RESOLVE_EXISTING, extra, nullptr);
        if (c.ring && !holds_ring())
            return std::string(NO_RING);
        if (c.refused_call != 0) {
            if (!testsys::refuse_call(c.refused_call, EPERM))
                return std::string(NO_FILTER);
            // The window that finds the refusal gives the ring up.
            out += through_windows(tree.names(64), RESOLVE_EXISTING, extra, nullptr);
        }
        if (c.limit != 0) {
            if (!leave_free_descriptors(c.limit, 9))
                return std::string("skip: RLIMIT_NOFILE cannot be lowered here");
            name_window_forget();
        }
        const std::set<std::string> before = open_descriptors();
        for (ResolveMode mode : ALL_MODES)
            out += through_windows(tree.names(150), mode, extra, nullptr);
        return out + descriptors_changed(before);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Windows, WindowDescriptors,
    testing::Values(DescriptorCase{"plain_opens", false, 0, 0},
                    DescriptorCase{"through_io_uring", true, 0, 0},
                    DescriptorCase{"plain_opens_out_of_descriptors_midway", false, 20, 0},
                    DescriptorCase{"io_uring_out_of_descriptors_midway", true, 20, 0},
                    DescriptorCase{"io_uring_enter_refused", true, 0, SYS_io_uring_enter},
                    DescriptorCase{"kernel_walk_open_refused", false, 0, SYS_openat2}),
    [](const testing::TestParamInfo<DescriptorCase> &info) {
        return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------
// Refusals midway: after the ring is set up, the kernel stops taking its
// requests, or it runs out of descriptors for them. The windows after it
// take as many names as before through the plain opens, or as many as the
// free descriptors allow, and answer as the names do alone.

// io_uring_enter() refused after the ring is set up: every later window
// still takes NAME_WINDOW_MAX names, as name_window_capacity() says.
TEST(WindowRefusedMidway, IoUringEnterRefusedKeepsTheWindowsWhole)
{
    WindowTree tree;
    for (int error : {EPERM, ENOSYS}) {
        SCOPED_TRACE(strerrorname_np(error));
        const std::string max = std::to_string(NAME_WINDOW_MAX);
        const std::string want
            = max + " " + max + " " + max + " " + max + " 22\ncapacity " + max + "\n";
        expect_child_says(want, [&] {
            name_window_forget();
            std::string out = through_windows(tree.names(64), RESOLVE_EXISTING,
                                              KERNEL_OPEN_RING_NAMES, nullptr);
            if (!holds_ring())
                return std::string(NO_RING);
            if (!testsys::refuse_call(SYS_io_uring_enter, error))
                return std::string(NO_FILTER);
            std::vector<std::size_t> sizes;
            out += through_windows(tree.names(4 * NAME_WINDOW_MAX + 22), RESOLVE_ALL_BUT_LAST,
                                   KERNEL_OPEN_RING_NAMES, &sizes);
            return out + sizes_text(sizes) + "\ncapacity "
                + std::to_string(name_window_capacity()) + "\n";
        });
    }
}

// With 9 descriptors free below RLIMIT_NOFILE 20, the first window takes
// what the limit allows it (more than 9), gets 9 opens through the ring and
// -EMFILE for the rest: those are opened again, and the next windows take 9.
// The same through the plain opens.
struct ShortCase {
    const char *name;
    bool ring;
};

void PrintTo(const ShortCase &c, std::ostream *os)
{
    *os << c.name;
}

class WindowShortOfDescriptors : public testing::TestWithParam<ShortCase> {};

TEST_P(WindowShortOfDescriptors, ShrinksToTheDescriptorsThereAre)
{
    const ShortCase &c = GetParam();
    WindowTree tree;
    expect_child_says("", [&] {
        name_window_forget();
        kernel_open_force_plain(!c.ring);
        const std::size_t extra = c.ring ? KERNEL_OPEN_RING_NAMES : 0;
        // Sets up the ring, and the kernel walk's /proc/self/fd for the
        // names through a link.
        std::string out = through_windows(tree.names(64), RESOLVE_EXISTING, extra, nullptr);
        if (c.ring && !holds_ring())
            return std::string(NO_RING);
        if (!leave_free_descriptors(20, 9))
            return std::string("skip: RLIMIT_NOFILE cannot be lowered here");
        name_window_forget();
        const std::size_t first = name_window_capacity();
        if (first <= 9)
            return "the limit leaves a window of " + std::to_string(first) + "\n";
        // Files only: every name of a window is opened in the batch.
        std::vector<std::string> files;
        for (std::size_t i = 0; i < first + 2 * 9 + 6; ++i)
            files.push_back(tree.R + "/d/sub/f" + std::to_string(i));
        std::vector<std::size_t> sizes;
        out += through_windows(files, RESOLVE_EXISTING, extra, &sizes);
        const std::string got
            = sizes_text(sizes) + ", then " + std::to_string(name_window_capacity());
        const std::string want = std::to_string(first) + " 9 9 6, then 9";
        return got == want ? out : out + "windows " + got + ", wanted " + want + "\n";
    });
}

INSTANTIATE_TEST_SUITE_P(Opens, WindowShortOfDescriptors,
                         testing::Values(ShortCase{"through_io_uring", true},
                                         ShortCase{"plain_opens", false}),
                         [](const testing::TestParamInfo<ShortCase> &info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// The tree changed between two windows: a first window teaches the hints
// that l leads to d; then the tree changes, and a second window over the same
// names gives each the answer it has alone, in every mode.

struct ChangeCase {
    const char *name;
    std::function<void(const testtree::TempTree &)> change;
};

void PrintTo(const ChangeCase &c, std::ostream *os)
{
    *os << c.name;
}

void remove_name(const testtree::TempTree &tree, const std::string &relative)
{
    testtree::remove_tree(tree.path(relative));
}

const ChangeCase CHANGES[] = {
    {"target_removed", [](const testtree::TempTree &t) { remove_name(t, "d"); }},
    {"target_made_a_file",
     [](const testtree::TempTree &t) {
         remove_name(t, "d");
         t.file("d");
     }},
    {"link_retargeted",
     [](const testtree::TempTree &t) {
         remove_name(t, "l");
         t.symlink("e", "l");
     }},
    {"link_retargeted_through_another",
     [](const testtree::TempTree &t) {
         remove_name(t, "l");
         t.symlink("m", "l");
         t.symlink(t.path("e/sub"), "m");
     }},
    {"link_made_a_directory",
     [](const testtree::TempTree &t) {
         remove_name(t, "l");
         t.mkdirs("l/sub");
         t.file("l/sub/f");
     }},
    {"directory_made_a_link",
     [](const testtree::TempTree &t) {
         if (rename(t.path("d").c_str(), t.path("d-was").c_str()) != 0)
             abort();
         t.symlink("e", "d");
     }},
    {"directory_below_made_a_link",
     [](const testtree::TempTree &t) {
         remove_name(t, "d/sub");
         t.symlink("../e/sub/f", "d/sub");
     }},
};

class WindowAfterTheTreeChanged : public testing::TestWithParam<ChangeCase> {};

TEST_P(WindowAfterTheTreeChanged, AnswersAsEachNameAlone)
{
    for (ResolveMode mode : ALL_MODES) {
        SCOPED_TRACE(MODE_NAMES[mode]);
        testtree::TempTree tree;
        const std::string R = tree.root();
        tree.mkdirs("d/sub");
        tree.mkdirs("e/sub");
        tree.file("d/sub/f");
        tree.file("e/sub/f");
        tree.file("e/sub/g");
        tree.symlink("d", "l");
        std::vector<std::string> names;
        for (const char *rest : {"", "/", "/.", "/..", "/sub", "/sub/", "/sub/f", "/sub/f/",
                                 "/sub/g", "/sub/nope", "/sub/nope/", "/sub/nope/x", "/nope",
                                 "/sub/..", "/sub/f/.."}) {
            names.push_back(R + "/l" + rest);
            names.push_back("l" + std::string(rest));
        }
        names.push_back(R + "/d/sub/f");
        // Longer than the kernel takes: no splice is tried.
        names.push_back(R + "/l/" + testtree::repeat("sub/../", PATH_MAX / 7 + 1) + "sub/f");
        testtree::ScopedCwd cwd(R);
        kernel_hints_clear();
        name_window_forget();
        EXPECT_EQ(through_windows(names, mode, 0, nullptr), "") << "before the change";
        GetParam().change(tree);
        EXPECT_EQ(through_windows(names, mode, 0, nullptr), "") << "after the change";
        EXPECT_EQ(against_the_walk(names, mode), "") << "after the change";
        EXPECT_EQ(through_windows(names, mode, 0, nullptr), "") << "once more";
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, WindowAfterTheTreeChanged, testing::ValuesIn(CHANGES),
                         [](const testing::TestParamInfo<ChangeCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
