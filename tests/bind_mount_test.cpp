// Names through bind mounts, which give one directory several names: the
// walk's state is the name it resolves ".." and relative targets from, so
// the same link met in one directory under two names is no loop. Every
// mode, the kernel's walk and the component walk alone, and the walk that
// remembers no answers agree with the kernel's walk and realpath(3) where
// those answer (within 40 links), and a chain longer than the kernel
// follows answers as it does through directories of one name each.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <vector>

#include "canonicalize.hpp"
#include "canonicalize_internal.hpp"
#include "kernel_walk_internal.hpp"
#include "process.hpp"
#include "resolve_outcome.hpp"
#include "temp_tree.hpp"

namespace {

using testresolve::outcome;

constexpr ResolveMode ALL_MODES[] = {RESOLVE_EXISTING, RESOLVE_ALL_BUT_LAST, RESOLVE_MISSING};
const char *const MODE_NAMES[] = {"-e", "-f", "-m"};

// Every way of resolving name in mode, one line.
std::string every_way(const std::string &name, ResolveMode mode)
{
    const std::string fast = outcome(resolve_canonical(name.c_str(), mode));
    kernel_walk_force_off(true);
    const std::string walk = outcome(resolve_canonical(name.c_str(), mode));
    kernel_walk_force_off(false);
    const std::string unremembered = outcome(resolve_canonical_unremembered(name.c_str(), mode));
    std::string line = std::string(MODE_NAMES[mode]) + " " + name + ": " + fast;
    if (walk != fast)
        line += ", component walk " + walk;
    if (unremembered != fast)
        line += ", without answers " + unremembered;
    return line + "\n";
}

// data is mounted at p/A and at q/B. data/go -> ../next climbs from the name
// it was reached by: from p/A to p/next -> ../q/B/go, and from q/B to
// q/next -> ../end2. chain links lead to p/A/go: c0 -> c1 -> ... -> p/A/go.
class BindMounts : public testing::Test {
protected:
    testtree::TempTree tree;
    std::string R = tree.root();

    BindMounts()
    {
        for (const char *dir : {"data", "p", "p/A", "q", "q/B", "end2", "single", "single/p",
                                "single/p/A", "single/q", "single/q/B", "single/end2"})
            tree.mkdir(dir);
        tree.symlink("../next", "data/go");
        tree.symlink("../q/B/go", "p/next");
        tree.symlink("../end2", "q/next");
        // The same links through directories of one name each.
        tree.symlink("../next", "single/p/A/go");
        tree.symlink("../next", "single/q/B/go");
        tree.symlink("../q/B/go", "single/p/next");
        tree.symlink("../end2", "single/q/next");
        for (const std::string &top : {std::string(), std::string("single/")}) {
            for (int links : {25, 45}) {
                const std::string prefix = top + "c" + std::to_string(links) + "_";
                for (int i = 0; i < links - 1; ++i)
                    tree.symlink("c" + std::to_string(links) + "_" + std::to_string(i + 1),
                                 prefix + std::to_string(i));
                tree.symlink("p/A/go", prefix + std::to_string(links - 1));
            }
        }
    }

    // Runs body in a child with data mounted at p/A and q/B in a mount
    // namespace of its own; "skip: why" where none can be made.
    std::string with_mounts(const std::function<std::string()> &body)
    {
        int status;
        std::string out = testproc::in_child([&] {
            if (unshare(CLONE_NEWNS) != 0)
                return "skip: no mount namespace can be made here (" + std::string(strerror(errno))
                    + ")";
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return "skip: mounts cannot be made private (" + std::string(strerror(errno)) + ")";
            for (const char *at : {"p/A", "q/B"}) {
                if (mount(tree.path("data").c_str(), tree.path(at).c_str(), nullptr, MS_BIND,
                          nullptr) != 0)
                    return "skip: no bind mount can be made here (" + std::string(strerror(errno))
                        + ")";
            }
            testtree::ScopedCwd cwd(R);
            return body();
        }, &status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
        return out;
    }
};

TEST_F(BindMounts, NoFalseLoopsAndEveryWayAgrees)
{
    const std::string out = with_mounts([&] {
        std::string got;
        for (const char *name : {"c25_0", "c25_0/new", "c25_0/new/x", "p/A/go", "q/B/go/",
                                 "p/A/go/../end2", "c45_0", "c45_0/new"}) {
            for (ResolveMode mode : ALL_MODES)
                got += every_way(name, mode);
        }
        // realpath(3) follows the kernel's 40 links.
        char buffer[PATH_MAX];
        const char *real = realpath("c25_0", buffer);
        got += std::string("realpath c25_0: ") + (real != nullptr ? real : strerror(errno)) + "\n";
        return got;
    });
    if (out.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << out.substr(6);
    const std::string E = R + "/end2";
    // Each name's answers under -e, -f and -m.
    const std::vector<std::vector<std::string>> rows = {
        {"c25_0", E, E, E},
        {"c25_0/new", "ENOENT", E + "/new", E + "/new"},
        {"c25_0/new/x", "ENOENT", "ENOENT", E + "/new/x"},
        {"p/A/go", E, E, E},
        {"q/B/go/", E, E, E},
        {"p/A/go/../end2", E, E, E},
        {"c45_0", E, E, E},
        {"c45_0/new", "ENOENT", E + "/new", E + "/new"},
    };
    std::string want = "realpath c25_0: " + E + "\n";
    for (const std::vector<std::string> &row : rows) {
        for (std::size_t mode = 0; mode < 3; ++mode)
            want += std::string(MODE_NAMES[mode]) + " " + row[0] + ": " + row[1 + mode] + "\n";
    }
    // The rows are not in the order in which the lines were made.
    auto sorted = [](const std::string &text) {
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    EXPECT_EQ(sorted(out), sorted(want));
}

// The same chains through directories of one name each: the same answers.
TEST_F(BindMounts, AnswerAsDirectoriesOfOneNameEach)
{
    const std::string out = with_mounts([&] {
        std::string got;
        for (const char *name : {"c25_0", "c45_0", "c25_0/new", "c45_0/new", "c45_0/new/x"}) {
            for (ResolveMode mode : ALL_MODES) {
                std::string mounted = every_way(name, mode);
                std::string single = every_way("single/" + std::string(name), mode);
                const std::string moved = R + "/single/";
                for (std::size_t at; (at = single.find(moved)) != std::string::npos;)
                    single.replace(at, moved.size(), R + "/");
                single.replace(single.find("single/"), 7, "");
                if (mounted != single)
                    got += "mounted " + mounted + "single  " + single;
            }
        }
        return got + "done";
    });
    if (out.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << out.substr(6);
    EXPECT_EQ(out, "done");
}

} // namespace
