// A window of names against the same names one at a time: random operand
// lists over a random tree, in every mode, give every name the same answer
// and the same error both ways, with io_uring taken, refused by a system
// call filter and not used at all, with the current directory renamed
// between windows and within one, and with few descriptors to spare.
#include "name_window.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "canonicalize.hpp"
#include "kernel_hints.hpp"
#include "kernel_hints_internal.hpp"
#include "kernel_walk_internal.hpp"
#include "name_window_internal.hpp"
#include "kernel_open.hpp"
#include "kernel_open_internal.hpp"
#include "kernel_walk.hpp"
#include "kernel_path.hpp"
#include "process.hpp"
#include "random_tree.hpp"
#include "resolve_outcome.hpp"
#include "system_calls.hpp"
#include "temp_tree.hpp"

namespace {

constexpr ResolveMode ALL_MODES[] = {RESOLVE_EXISTING, RESOLVE_ALL_BUT_LAST, RESOLVE_MISSING};
const char *const MODE_NAMES[] = {"-e", "-f", "-m"};

constexpr const char *TAILS[] = {"/", "/.", "//", "/..", "/nope", "/nope/"};

using testtree::repeat;

// The lowest descriptor number that is free.
int lowest_free_descriptor()
{
    const int fd = dup(0);
    if (fd >= 0)
        close(fd);
    return fd;
}

// Whether this kernel lets a process set up io_uring at all.
bool io_uring_allowed()
{
    FILE *f = fopen("/proc/sys/kernel/io_uring_disabled", "re");
    if (f == nullptr)
        return true;
    int disabled = 0;
    const bool read = fscanf(f, "%d", &disabled) == 1;
    fclose(f);
    return !read || disabled == 0;
}

// The tree: a random tree at the root, and apart from it the directory the
// relative names start from, mv/c, which the tests rename (mv becomes
// mv-moved, and a decoy directory of the same contents may take its name).
// No random name passes through mv: the absolute names' answers never depend
// on where the current directory is.
class NameWindow : public testing::TestWithParam<unsigned> {
protected:
    testtree::TempTree tree;
    std::string R = tree.root();
    testtree::RandomTree random{tree, GetParam(), {TAILS, sizeof TAILS / sizeof *TAILS, 4}};
    std::vector<std::string> names;
    bool moved = false;
    bool decoy = false;

    void SetUp() override
    {
        random.add_dirs(6);
        random.add_files(4);
        random.add_links(10);
        tree.symlink("lb", "la");
        tree.symlink("la", "lb");
        random.enter(0, "la", -1);
        testtree::symlink_chain(tree, "k41_", 41, tree.path(random.dirs[1]));
        random.enter(0, "k41_1", 1);
        make_cwd("mv");
        names = random_list(150);
    }

    // mv/c with a subdirectory, a file, and links up to the root and into it.
    void make_cwd(const std::string &top) const
    {
        tree.mkdir(top);
        tree.mkdir(top + "/c");
        tree.mkdir(top + "/c/sub");
        tree.file(top + "/c/sub/f");
        tree.symlink("../..", top + "/c/up");
        tree.symlink(R + "/" + random.dirs[1], top + "/c/abs");
        tree.symlink("sub/f", top + "/c/lf");
    }

    // What make_cwd("mv") made, by name: no descriptor is needed.
    void remove_decoy() const
    {
        for (const char *entry : {"mv/c/sub/f", "mv/c/up", "mv/c/abs", "mv/c/lf"})
            unlink(tree.path(entry).c_str());
        for (const char *dir : {"mv/c/sub", "mv/c", "mv"})
            rmdir(tree.path(dir).c_str());
    }

    // The tree as it was before a child moved its current directory.
    void restore()
    {
        struct stat st;
        if (lstat(tree.path("mv-moved").c_str(), &st) != 0)
            return;
        remove_decoy();
        ASSERT_EQ(rename(tree.path("mv-moved").c_str(), tree.path("mv").c_str()), 0);
    }

    std::string cwd() const { return tree.path(moved ? "mv-moved/c" : "mv/c"); }

    // Renames the current directory's parent, and puts a decoy in its place
    // or takes the decoy away first.
    void move_cwd()
    {
        if (!moved) {
            ASSERT_EQ(rename(tree.path("mv").c_str(), tree.path("mv-moved").c_str()), 0);
            if (random.pick(2) == 0) {
                make_cwd("mv");
                decoy = true;
            }
        } else {
            if (decoy)
                remove_decoy();
            decoy = false;
            ASSERT_EQ(rename(tree.path("mv-moved").c_str(), tree.path("mv").c_str()), 0);
        }
        moved = !moved;
    }

    // Operands of every kind, in random order: absolute names, names through
    // the root's parent and through a link to it, names in the current
    // directory, missing ones, the empty name, and long ones, some longer
    // than the kernel takes.
    std::vector<std::string> random_list(int count)
    {
        const char *const here[] = {".", "./", "sub", "sub/f", "lf", "lf/", "abs", "abs/..",
                                    "nope", "sub/nope", "nope/x", "up/nope", "sub/../lf", "..",
                                    "up/la", "up/k41_1", "", "/", "//"};
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i) {
            std::string name;
            switch (random.pick(6)) {
            case 0:
            case 1:
                name = R + "/" + random.random_name(0, 5);
                break;
            case 2:
                name = "../../" + random.random_name(0, 5);
                break;
            case 3:
                name = "up/" + random.random_name(0, 5);
                break;
            case 4:
                name = here[random.pick(sizeof here / sizeof *here)];
                break;
            default: {
                // Around the longest name the kernel takes, the current
                // directory's name included.
                const std::size_t pad = (PATH_MAX - cwd().size()) / 2 - 8 + random.pick(16);
                name = repeat("./", pad) + (random.pick(2) ? "../../" + random.random_name(0, 3) : "lf");
                if (random.pick(3) == 0)
                    name = R + "/" + repeat("./", pad) + random.random_name(0, 3);
                break;
            }
            }
            out.push_back(name);
        }
        return out;
    }
};

// One name in one mode, alone.
std::string alone(const std::string &name, ResolveMode mode)
{
    errno = 0;
    return testresolve::outcome(resolve_canonical(name.c_str(), mode));
}

// One window, its steps run by the test: with move set, the current
// directory is moved after the first opens are made and before the names
// are finished. Returns how many names the window took, and adds to *redone
// the names that were resolved again because the directory's name no longer
// led to it.
static std::size_t window_with_move(const char *const *names, std::size_t count, std::size_t left,
                                    ResolveMode mode, char **results, int *errors,
                                    const std::function<void()> *move, std::size_t *redone)
{
    static Window window;
    const std::size_t taken = name_window_plan(&window, names, count, left, mode);
    name_window_open(&window);
    if (move != nullptr)
        (*move)();
    name_window_finish(&window, results, errors);
    *redone += name_window_recheck(&window, results, errors);
    name_window_release(&window);
    return taken;
}

} // namespace

// The list in every mode, a window at a time as the program takes it (a
// last lone name alone), against each name alone. With renames, the
// current directory moves before one window of every five and inside two
// others; each window's names are then compared with the names alone
// in the tree as the window left it. Returns the differences, one a line,
// then "windows N", the number of windows of more than one name, and with
// renames "redone" when a window's names were resolved again.
static std::string compare_list(const std::vector<std::string> &names, bool renames,
                                const std::function<void()> &move)
{
    std::string out;
    unsigned long windows = 0;
    std::size_t redone = 0;
    for (ResolveMode mode : ALL_MODES) {
        std::vector<const char *> operands;
        for (const std::string &n : names)
            operands.push_back(n.c_str());
        for (std::size_t i = 0; i < names.size();) {
            if (renames && windows % 5 == 1)
                move();
            const std::size_t left = names.size() - i;
            const std::size_t room = left > 1 ? name_window_capacity() : 1;
            std::size_t count = left < room ? left : room;
            char *results[NAME_WINDOW_MAX];
            int errors[NAME_WINDOW_MAX];
            if (count == 1) {
                errno = 0;
                results[0] = resolve_canonical(operands[i], mode);
                errors[0] = errno;
            } else {
                // Told that a long list follows, so that io_uring is set
                // up where it can be.
                const bool inside = renames && (windows % 5 == 2 || windows % 5 == 4);
                count = window_with_move(operands.data() + i, count, left + KERNEL_OPEN_RING_NAMES,
                                         mode, results, errors, inside ? &move : nullptr, &redone);
                ++windows;
            }
            for (std::size_t k = 0; k < count; ++k) {
                std::string got = results[k] != nullptr ? results[k] : testresolve::error_name(errors[k]);
                free(results[k]);
                const std::string want = alone(names[i + k], mode);
                if (got != want)
                    out += std::string(MODE_NAMES[mode]) + " " + names[i + k].substr(0, 120) + ": window "
                        + got + ", alone " + want + "\n";
            }
            i += count;
        }
    }
    return out + "windows " + std::to_string(windows) + (redone > 0 ? "\nredone" : "");
}

// The list from the current directory, without and then with renames.
// Descriptors that last for the process (the io_uring instance, the kernel
// walk's /proc/self/fd) are set up in the first run; the second leaves no
// descriptor behind.
static std::string compare_both(const std::vector<std::string> &names,
                                const std::function<void()> &move)
{
    testkernel::reset_kernel_path();
    std::string out = compare_list(names, false, move) + "\n";
    const int free_before = lowest_free_descriptor();
    out += compare_list(names, true, move) + "\n";
    if (lowest_free_descriptor() != free_before)
        out += "descriptors left open\n";
    return out;
}

// The differences without the window counts, which must be above none
// when windows are wanted.
static std::string differences(const std::string &text, bool windows_wanted = true)
{
    std::string out;
    std::size_t pos = 0;
    bool windowed = true;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(pos, end - pos);
        if (line.rfind("windows ", 0) == 0)
            windowed = windowed && line != "windows 0";
        else if (line != "redone")
            out += line + "\n";
        pos = end + 1;
    }
    return windowed || !windows_wanted ? out : out + "no window of more than one name\n";
}

TEST_P(NameWindow, AgreesWithOneNameAtATimeThroughIoUring)
{
    ASSERT_TRUE(kernel_walk_enabled());
    testtree::ScopedCwd in(cwd());
    const std::string result = compare_both(names, [this] { move_cwd(); });
    EXPECT_EQ(differences(result), "");
    // The windows the directory moved in were made again; when this build
    // and kernel have io_uring, it was used.
    EXPECT_NE(result.find("\nredone\n"), std::string::npos);
    if (kernel_open_ring_built() && io_uring_allowed()) {
        EXPECT_TRUE(kernel_open_ring_ready());
    }
}

// In sorted order a window's names share their directories and the links in
// them, and the window finishes them in rounds, each learning from the one
// before: the same answers, through io_uring and without it.
TEST_P(NameWindow, AgreesWithOneNameAtATimeInSortedOrder)
{
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    testtree::ScopedCwd in(cwd());
    for (bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "plain opens" : "io_uring");
        kernel_open_force_plain(plain);
        EXPECT_EQ(differences(compare_both(sorted, [this] { move_cwd(); })), "");
    }
    kernel_open_force_plain(false);
}

// io_uring is set up only for a list long enough to pay for it; once set
// up, it takes every window.
TEST_P(NameWindow, IoUringOnlyForLongLists)
{
    if (!kernel_open_ring_built() || !io_uring_allowed())
        GTEST_SKIP() << "no io_uring in this build or on this system";
    testtree::ScopedCwd in(cwd());
    int status;
    const std::string out = testproc::in_child(
        [] {
            const char *two[] = {".", "sub"};
            std::string used;
            for (std::size_t left : {std::size_t{2}, KERNEL_OPEN_RING_NAMES - 1, KERNEL_OPEN_RING_NAMES,
                                     std::size_t{2}}) {
                char *results[2];
                int errors[2];
                if (resolve_window(two, 2, left, RESOLVE_EXISTING, results, errors) != 2)
                    return std::string("not taken");
                used += kernel_open_ring_ready() ? 'y' : 'n';
                free(results[0]);
                free(results[1]);
            }
            return used;
        },
        &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    EXPECT_EQ(out, "nnyy");
}

TEST_P(NameWindow, AgreesWithOneNameAtATimeWithoutIoUring)
{
    kernel_open_force_plain(true);
    testtree::ScopedCwd in(cwd());
    const std::string result = compare_both(names, [this] { move_cwd(); });
    EXPECT_EQ(differences(result), "");
    EXPECT_NE(result.find("\nredone\n"), std::string::npos);
    EXPECT_FALSE(kernel_open_ring_ready());
    kernel_open_force_plain(false);
}

// A system call filter refuses io_uring_setup() in a child, after the
// parent has set its instance up: the child's first window finds out.
TEST_P(NameWindow, AgreesWithOneNameAtATimeWithIoUringRefused)
{
    {
        testtree::ScopedCwd in(cwd());
        const char *two[] = {".", "sub"};
        char *results[2];
        int errors[2];
        EXPECT_EQ(resolve_window(two, 2, KERNEL_OPEN_RING_NAMES, RESOLVE_EXISTING, results, errors),
                  2u);
        free(results[0]);
        free(results[1]);
    }
    for (int error : {ENOSYS, EPERM}) {
        SCOPED_TRACE(strerrorname_np(error));
        int status;
        const std::string out = testproc::in_child(
            [&] {
                if (!testsys::refuse_call(SYS_io_uring_setup, error))
                    return std::string("no filter");
                if (chdir(cwd().c_str()) != 0)
                    return std::string("chdir");
                std::string result = compare_both(names, [this] { move_cwd(); });
                return differences(result) + (kernel_open_ring_ready() ? "ring used\n" : "");
            },
            &status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
        restore();
        if (out == "no filter")
            GTEST_SKIP() << "a system call filter cannot be installed here";
        EXPECT_EQ(out, "");
    }
}

// RLIMIT_NOFILE from 4 to 70, with the process holding a third of what is
// left beside the standard three: the windows shrink, a window that runs
// out of descriptors opens the rest on its own, and no name fails that
// fails not alone.
TEST_P(NameWindow, AgreesWithOneNameAtATimeWithFewDescriptors)
{
    std::vector<std::string> few(names.begin(), names.begin() + 60);
    for (rlim_t limit : {4, 5, 6, 7, 9, 10, 12, 16, 24, 33, 48, 70}) {
        SCOPED_TRACE("RLIMIT_NOFILE " + std::to_string(limit));
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            // Descriptors 0 to 2 stay; the pipe to the parent becomes 3.
            if (dup2(fds[1], 3) != 3)
                _exit(2);
            close_range(4, ~0u, 0);
            struct rlimit rl = {limit, limit};
            std::string result = "setrlimit\n";
            if (chdir(cwd().c_str()) != 0) {
                result = "chdir\n";
            } else if (setrlimit(RLIMIT_NOFILE, &rl) == 0) {
                for (rlim_t held = 4; held < 4 + (limit - 4) / 3; ++held)
                    if (dup(0) < 0)
                        _exit(3);
                // The windows of more than one name are counted only where
                // the limit leaves room for them.
                result = compare_both(few, [this] { move_cwd(); });
                result = differences(result, limit >= 16);
            }
            const char *p = result.data();
            for (std::size_t left = result.size(); left > 0;) {
                const ssize_t n = write(3, p, left);
                if (n <= 0)
                    _exit(2);
                p += n;
                left -= static_cast<std::size_t>(n);
            }
            _exit(0);
        }
        close(fds[1]);
        int status;
        const std::string got = testproc::collect_child(fds[0], pid, &status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
        EXPECT_EQ(got, "");
        restore();
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, NameWindow, testing::Range(1u, 9u));

// Names through a link that an earlier name taught the hints are opened,
// spliced, with the window's other first opens, and need no read-back: with
// every read-back refused, the kernel walk still answers each of them.
TEST(NameWindowHints, NamesThroughARememberedLinkAreOpenedSplicedInTheBatch)
{
    testtree::TempTree tree;
    const std::string R = tree.root();
    tree.mkdir("d");
    tree.mkdir("d/sub");
    tree.symlink("d", "l");
    std::vector<std::string> names;
    for (int i = 0; i < 20; ++i) {
        tree.file("d/sub/f" + std::to_string(i));
        names.push_back(R + "/l/sub/f" + std::to_string(i));
    }
    int status;
    const std::string out = testproc::in_child(
        [&] {
            testkernel::reset_kernel_path();
            // The first name is read back, and teaches where its link was.
            if (testresolve::outcome(resolve_canonical(names[0].c_str(), RESOLVE_EXISTING))
                != R + "/d/sub/f0")
                return std::string("first name");
            if (!testsys::refuse_call(SYS_readlinkat, EPERM))
                return std::string("no filter");
            std::vector<const char *> rest;
            for (std::size_t i = 1; i < names.size(); ++i)
                rest.push_back(names[i].c_str());
            char *results[NAME_WINDOW_MAX];
            static Window window;
            const std::size_t taken = name_window_plan(&window, rest.data(), rest.size(),
                                                       KERNEL_OPEN_RING_NAMES, RESOLVE_EXISTING);
            name_window_open(&window);
            // Each was opened spliced, and its clean form is the answer: the
            // kernel walk finishes it, with no read-back and no component walk.
            std::size_t answered = 0;
            for (std::size_t i = 0; i < taken; ++i) {
                const WindowSlot &slot = window.slots[i];
                results[i] = kernel_walk_finish(&slot.plan, slot.first, RESOLVE_EXISTING);
                if (slot.plan.known == KernelHintKind::SPLICED && slot.first == 0 && results[i] != nullptr)
                    ++answered;
            }
            name_window_release(&window);
            std::string got = "answered " + std::to_string(answered) + " of " + std::to_string(taken) + "\n";
            for (std::size_t i = 0; i < taken; ++i) {
                if (results[i] == nullptr || std::string(results[i]) != R + "/d/sub/f" + std::to_string(i + 1))
                    got += std::string(rest[i]) + ": " + testresolve::outcome(results[i]) + "\n";
                else
                    free(results[i]);
            }
            return got;
        },
        &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    if (out == "no filter")
        GTEST_SKIP() << "a system call filter cannot be installed here";
    EXPECT_EQ(out, "answered 19 of 19\n");
}
