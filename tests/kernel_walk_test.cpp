// The kernel's one-walk answers against the component walk: every name in
// every mode gives the same result and the same error number with the kernel
// walk on and forced off, and each case the kernel walk must leave to the
// component walk is left to it. Names longer than the kernel takes get, both
// ways, what the same names get in a short directory of the same contents.
#include "kernel_walk.hpp"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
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
#include "link_tree.hpp"
#include "process.hpp"
#include "resolve_outcome.hpp"
#include "random_tree.hpp"
#include "system_calls.hpp"
#include "temp_tree.hpp"

namespace {

constexpr ResolveMode ALL_MODES[] = {RESOLVE_EXISTING, RESOLVE_ALL_BUT_LAST, RESOLVE_MISSING};
const char *const MODE_NAMES[] = {"-e", "-f", "-m"};

using testtree::repeat;

// The resolved name, or the name of the error number.
std::string resolve(const std::string &name, ResolveMode mode)
{
    errno = 0;
    return testresolve::outcome(resolve_canonical(name.c_str(), mode));
}

// The same, as resolve_canonical() makes it: the kernel walk's answer, or
// the component walk's; *answered says whether the kernel walk gave it.
std::string resolve_counting(const std::string &name, ResolveMode mode, bool *answered)
{
    errno = 0;
    char *found = kernel_walk_resolve(name.c_str(), mode);
    *answered = found != nullptr;
    if (found == nullptr)
        found = resolve_canonical_walked(name.c_str(), mode);
    return testresolve::outcome(found);
}

// One name in one mode, with the kernel walk on and then forced off.
struct Outcome {
    std::string fast;
    std::string walk;
    bool answered; // by the kernel walk
};

Outcome both_ways(const std::string &name, ResolveMode mode)
{
    Outcome o;
    o.fast = resolve_counting(name, mode, &o.answered);
    kernel_walk_force_off(true);
    o.walk = resolve(name, mode);
    kernel_walk_force_off(false);
    return o;
}

// Every difference between the two ways for name in the three modes, one
// line each; empty when they agree.
std::string differences(const std::string &name, int *answered = nullptr)
{
    std::string out;
    for (ResolveMode mode : ALL_MODES) {
        Outcome o = both_ways(name, mode);
        if (o.fast != o.walk)
            out += std::string(MODE_NAMES[mode]) + " " + name + ": kernel walk " + o.fast
                + ", component walk " + o.walk + "\n";
        if (answered != nullptr && o.answered)
            ++*answered;
    }
    return out;
}

// Whether the kernel walk answered name in each of the three modes: "yyy",
// "nnn" and so on.
std::string answered_in_modes(const std::string &name)
{
    std::string out;
    for (ResolveMode mode : ALL_MODES)
        out += both_ways(name, mode).answered ? 'y' : 'n';
    return out;
}

// Runs body in a child process and returns what it returned.
std::string in_child(const std::function<std::string()> &body)
{
    int status;
    std::string out = testproc::in_child(body, &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return out;
}

using testproc::drop_capabilities;

constexpr char CANNOT_DROP[] = "capabilities could not be dropped";

class KernelWalk : public testing::Test {
protected:
    testtree::TempTree tree;
    std::string R = tree.root();

    void SetUp() override
    {
        ASSERT_TRUE(kernel_walk_enabled());
        if (answered_in_modes("/") != "yyy") {
            // Only a kernel (or a filter) that refuses openat2() excuses it.
            ASSERT_FALSE(testsys::kernel_takes_openat2())
                << "the kernel takes openat2(), yet the kernel walk answered nothing";
            GTEST_SKIP() << "the kernel refuses openat2(): no kernel walk to test";
        }
    }

    // prefix1 -> prefix2 -> ... -> prefix<n> -> target, in the tree's root.
    void chain(const std::string &prefix, int n, const std::string &target)
    {
        testtree::symlink_chain(tree, prefix, n, target);
    }
};

// ---------------------------------------------------------------------------
// The cases named one by one: what the kernel walk answers and what it leaves.

TEST_F(KernelWalk, ListedCasesAgreeAndOnlyWholeNamesAreAnswered)
{
    testtree::build_link_tree(tree);
    for (int n : {10, 39, 40, 41, 1000})
        chain("k" + std::to_string(n) + "_", n, "d");

    struct Row {
        std::string cwd;
        std::string name;
        std::string answered; // by the kernel walk in -e, -f, -m
    };
    const Row rows[] = {
        {"", "d/f", "yyy"},
        {"d/sub", ".", "yyy"},
        {"d/sub", "..", "yyy"},
        {"d/sub", "../..", "yyy"},
        {"d/sub", repeat("../", 40) + R.substr(1) + "/d", "yyy"},
        {"", "/", "yyy"},
        {"", "//", "yyy"},
        {"", "//" + R + "//d///f", "yyy"},
        {"", "d/", "yyy"},
        {"", "d/.", "yyy"},
        {"", "d//sub/./../", "yyy"},
        {"", "rel/", "yyy"},
        {"", "abs/sub/..", "yyy"},
        {"", "rel/../x", "yyy"},
        // The kernel follows 40 links in one walk and not one more.
        {"", "k10_1/f", "yyy"},
        {"", "k39_1", "yyy"},
        {"", "k39_1/sub", "yyy"},
        {"", "k40_1/sub", "yyy"},
        {"", "k40_1/../rel", "nnn"},
        {"", "k41_1", "nnn"},
        {"", "k1000_1/f", "nnn"},
        // A missing last component with nothing but slashes after it is
        // answered under -f and -m, when no link leads to it.
        {"", "nope", "nyy"},
        {"", "nope/", "nyy"},
        {"", "d/sub/../nope//", "nyy"},
        {"d/sub", "../../nope", "nyy"},
        {"", "/nope-at-the-root", "nyy"},
        {"", "//" + R + "/d//nope", "nyy"},
        // Anything else missing, and every failure, is the component walk's.
        {"", "nope/.", "nnn"},
        {"", "nope/..", "nnn"},
        {"", "nope/x", "nnn"},
        {"", "d/nope/x/", "nnn"},
        {"", "rel/nope", "nnn"},
        {"", "d/f/nope", "nnn"},
        {"", "d/nope/..", "nnn"},
        {"", "d/f/", "nnn"},
        {"", "d/f/.", "nnn"},
        {"", "d/f/..", "nnn"},
        {"", "flink/", "nnn"},
        {"", "dangling", "nnn"},
        {"", "dangling/x", "nnn"},
        {"", "a", "nnn"},
        {"", "a/x", "nnn"},
        {"", std::string(NAME_MAX + 1, 'n'), "nnn"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("cwd " + row.cwd + ", name " + row.name);
        testtree::ScopedCwd cwd(tree.path(row.cwd));
        EXPECT_EQ(differences(row.name), "");
        EXPECT_EQ(answered_in_modes(row.name), row.answered);
    }

    // Without links followed the kernel walk is never asked: with openat2()
    // refused, a kernel walk that tried it would turn itself off.
    testtree::ScopedCwd cwd(R);
    const std::string out = in_child([&] {
        if (!testsys::refuse_call(SYS_openat2, ENOSYS))
            return std::string("no filter");
        std::string got;
        for (ResolveMode mode : ALL_MODES)
            got += resolve("d/f", mode | RESOLVE_NO_LINKS) + "\n";
        return got + (kernel_walk_enabled() ? "on" : "off");
    });
    if (out != "no filter") {
        EXPECT_EQ(out, repeat(R + "/d/f\n", 3) + "on");
    }
}

// ---------------------------------------------------------------------------
// Random trees, like those of the resolver's own properties, with the chains
// around the kernel's limit and directories that cannot be searched.

// Names end now and then in "/", "/.", "//", "/..", "/./" or a missing tail.
constexpr const char *KERNEL_TAILS[] = {"/", "/.", "//", "/..", "/nope", "/nope/", "/./"};

// Beside the random directories, files and links: a directory that nobody
// without privileges may search and one that may be listed but not searched,
// three loops, and chains of links around the kernel's limit of 40 and far
// beyond it, each ending in a directory. Returns names resolved from
// directories the process can search.
std::vector<testtree::RandomName> kernel_random_names(testtree::RandomTree &random,
                                                      const testtree::TempTree &tree, int count)
{
    random.add_dirs(6);
    random.add_files(4);
    const std::size_t locked = random.add_dir(0, "locked");
    const std::size_t locked_in = random.add_dir(locked, "in");
    const std::size_t listed = random.add_dir(0, "listed");
    tree.file("listed/f");
    random.enter(listed, "f", -1);
    random.add_links(10);
    tree.symlink("lb", "la");
    tree.symlink("la", "lb");
    tree.symlink("lself", "lself");
    tree.symlink("grow/y", "grow");
    for (const char *name : {"la", "lself", "grow"})
        random.enter(0, name, -1);
    for (int n : {10, 39, 40, 41, 1000}) {
        const std::string prefix = "k" + std::to_string(n) + "_";
        const std::size_t end = 1 + random.pick(random.dirs.size() - 1);
        testtree::symlink_chain(tree, prefix, n, tree.path(random.dirs[end]));
        random.enter(0, prefix + "1", static_cast<long>(end));
    }
    chmod(tree.path("locked").c_str(), 0);
    chmod(tree.path("listed").c_str(), 0600);
    return random.names(count, 5, {locked, locked_in, listed});
}

std::string differences_over(const std::vector<testtree::RandomName> &names, int *answered)
{
    std::string out;
    for (const testtree::RandomName &n : names) {
        testtree::ScopedCwd cwd(n.cwd);
        std::string d = differences(n.name, answered);
        if (!d.empty())
            out += "cwd " + n.cwd + ": " + d;
    }
    return out;
}

// Compares the names both ways. The comparison means something only if the
// kernel walk answers a good share of them.
void expect_agreement_with_answers(const std::vector<testtree::RandomName> &names)
{
    int answered = 0;
    EXPECT_EQ(differences_over(names, &answered), "");
    EXPECT_GT(answered, static_cast<int>(names.size()) / 4);
}

testtree::NameTails kernel_tails()
{
    return {KERNEL_TAILS, sizeof KERNEL_TAILS / sizeof *KERNEL_TAILS, 4};
}

class KernelWalkRandomTrees : public KernelWalk, public testing::WithParamInterface<unsigned> {};

TEST_P(KernelWalkRandomTrees, AgreeWithTheComponentWalk)
{
    testtree::RandomTree random(tree, GetParam(), kernel_tails());
    const auto names = kernel_random_names(random, tree, 80);
    expect_agreement_with_answers(names);

    // The same names in a process without privileges, where the locked
    // directories refuse to be searched.
    std::string unprivileged = in_child([&] {
        if (!drop_capabilities())
            return std::string(CANNOT_DROP);
        return differences_over(names, nullptr);
    });
    if (unprivileged == CANNOT_DROP)
        GTEST_SKIP() << unprivileged;
    EXPECT_EQ(unprivileged, "");
}

INSTANTIATE_TEST_SUITE_P(Seeds, KernelWalkRandomTrees, testing::Range(1u, 31u));

// ---------------------------------------------------------------------------
// What earlier names taught: a prefix that held a link, and a name on which
// the kernel gave up. The file system may change between two names; the
// memory may then be wrong, and the answers must not be.

KernelHintKind hint_for(const std::string &name)
{
    return kernel_hints_find(name.c_str(), name.size()).kind;
}

// The same names on the same random tree, before and after it changes
// under them: some directories become links to others, some links become
// directories, and every name is resolved again twice (once with the
// memory of the tree as it was, once with what the first pass taught).
class KernelWalkChangingTrees : public KernelWalk, public testing::WithParamInterface<unsigned> {};

TEST_P(KernelWalkChangingTrees, AgreeWithTheComponentWalk)
{
    kernel_hints_clear();
    testtree::RandomTree random(tree, GetParam(), kernel_tails());
    const auto names = kernel_random_names(random, tree, 80);
    expect_agreement_with_answers(names);

    // A directory is made inside one made before it: from the last one
    // back, every directory is still where its name says when it moves.
    for (std::size_t d = random.dirs.size() - 1; d > 0; --d) {
        const std::string dir = tree.path(random.dirs[d]);
        if (random.dirs[d].rfind("locked", 0) == 0 || random.dirs[d].rfind("listed", 0) == 0
            || random.pick(3) != 0)
            continue;
        const std::string other = tree.path(random.dirs[random.pick(random.dirs.size())]);
        ASSERT_EQ(rename(dir.c_str(), (dir + "-was").c_str()), 0) << dir;
        ASSERT_EQ(symlink(other.c_str(), dir.c_str()), 0);
    }
    std::size_t links_made_dirs = 0;
    for (std::size_t d = 0; d < random.dirs.size(); ++d) {
        for (const testtree::RandomTree::Entry &e : random.entries[d]) {
            const std::string at = tree.path(random.in_dir(d, e.name));
            struct stat st;
            if (lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && random.pick(2) == 0
                && unlink(at.c_str()) == 0 && mkdir(at.c_str(), 0755) == 0)
                ++links_made_dirs;
        }
    }
    EXPECT_GT(links_made_dirs, 0u);
    // Names resolved from a directory that is no longer one, or that this
    // process may no longer enter (a link now leads into a locked one), are
    // left out.
    std::vector<testtree::RandomName> still;
    for (const testtree::RandomName &n : names) {
        struct stat st;
        if (stat(n.cwd.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && access(n.cwd.c_str(), X_OK) == 0)
            still.push_back(n);
    }
    EXPECT_GT(still.size(), names.size() / 2);
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "the tree changed" : "again");
        EXPECT_EQ(differences_over(still, nullptr), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, KernelWalkChangingTrees, testing::Range(1u, 16u));

// One process, several names: a directory that was a link for one name and
// is a directory for the next, and the other way round; a link that leads
// elsewhere from one name to the next; a chain the kernel gave up on that
// becomes short enough for it, and the other way round.
TEST_F(KernelWalk, NamesAfterTheTreeChanged)
{
    kernel_hints_clear();
    tree.mkdirs("d/sub");
    tree.mkdirs("e/sub");
    tree.file("d/sub/f");
    tree.file("e/sub/f");
    tree.symlink("d", "x");
    const std::string x = tree.path("x");
    const std::string through = R + "/x/sub/f";
    struct Step {
        std::string what;
        std::function<void()> change;
        std::string want;
        KernelHintKind hint; // for x afterwards
    };
    const Step steps[] = {
        {"x a link to d", [] {}, R + "/d/sub/f", KernelHintKind::LINK},
        {"x a directory", [&] {
             ASSERT_EQ(unlink(x.c_str()), 0);
             tree.mkdirs("x/sub");
             tree.file("x/sub/f");
         }, R + "/x/sub/f", KernelHintKind::NONE},
        {"x a link to e", [&] {
             testtree::remove_tree(x);
             tree.symlink(R + "/e", "x");
         }, R + "/e/sub/f", KernelHintKind::LINK},
        {"x a link to d again", [&] {
             ASSERT_EQ(unlink(x.c_str()), 0);
             tree.symlink("d/.", "x");
         }, R + "/d/sub/f", KernelHintKind::LINK},
        {"x/sub a link too", [&] {
             ASSERT_EQ(rename(tree.path("d/sub").c_str(), tree.path("d/sub2").c_str()), 0);
             tree.symlink("sub2", "d/sub");
         }, R + "/d/sub2/f", KernelHintKind::LINK},
        {"x/sub a missing link", [&] {
             ASSERT_EQ(unlink(tree.path("d/sub").c_str()), 0);
             tree.symlink("nowhere", "d/sub");
         }, "ENOENT", KernelHintKind::LINK},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        for (const std::string &name : {through, std::string("x/sub/f"), R + "/x/sub/", R + "/x"}) {
            testtree::ScopedCwd cwd(R);
            // Twice: the first time may teach the second.
            for (int i = 0; i < 2; ++i)
                EXPECT_EQ(differences(name), "") << name;
        }
        EXPECT_EQ(resolve(through, RESOLVE_EXISTING), step.want);
        EXPECT_EQ(hint_for(through), step.hint);
    }

    // A chain of 41 links is the component walk's, at once after the first
    // time; when it is shorter, the answers are still right.
    chain("c", 41, R + "/d");
    const std::string long_chain = R + "/c1/sub2/f";
    EXPECT_EQ(differences(long_chain), "");
    EXPECT_EQ(answered_in_modes(long_chain), "nnn");
    EXPECT_EQ(hint_for(long_chain), KernelHintKind::GIVE_UP);
    EXPECT_EQ(hint_for(R + "/c1/sub2"), KernelHintKind::NONE);
    ASSERT_EQ(unlink(tree.path("c40").c_str()), 0);
    tree.symlink(R + "/d", "c40");
    ASSERT_EQ(unlink(tree.path("c1").c_str()), 0);
    tree.symlink(R + "/d", "c1");
    EXPECT_EQ(differences(long_chain), "");
    EXPECT_EQ(resolve(long_chain, RESOLVE_EXISTING), R + "/d/sub2/f");
    // A name the kernel answered becomes one it gives up on.
    const std::string short_chain = R + "/c2/sub2/f";
    EXPECT_EQ(answered_in_modes(short_chain), "yyy");
    ASSERT_EQ(unlink(tree.path("c40").c_str()), 0);
    tree.symlink("c2", "c40");
    EXPECT_EQ(differences(short_chain), "");
    EXPECT_EQ(resolve(short_chain, RESOLVE_EXISTING), "ELOOP");
    EXPECT_EQ(hint_for(short_chain), KernelHintKind::GIVE_UP);
}

// ---------------------------------------------------------------------------
// Permissions.

// Directories the process cannot search, and a current directory below one
// of them: the component walk reads every name from the root, so the kernel
// walk must not answer from the current directory where that walk cannot.
TEST_F(KernelWalk, DirectoriesThatCannotBeSearched)
{
    tree.mkdirs("hidden/pub/sub");
    tree.file("hidden/pub/x");
    tree.symlink("sub", "hidden/pub/to_sub");
    tree.mkdirs("locked/in");
    tree.symlink("locked/in", "to_locked");
    const std::string pub = tree.path("hidden/pub");
    std::string out = in_child([&] {
        // Into the directory first and then lock the way to it, so that an
        // ordinary user gets there as root does.
        if (chdir(pub.c_str()) != 0)
            return std::string("chdir failed");
        if (chmod(tree.path("hidden").c_str(), 0) != 0 || chmod(tree.path("locked").c_str(), 0) != 0)
            return std::string("chmod failed");
        if (!drop_capabilities())
            return std::string(CANNOT_DROP);
        std::string d;
        const std::vector<std::string> names = {
            "x", ".", "..", "sub", "sub/..", "to_sub", "nope", R + "/locked", R + "/locked/",
            R + "/locked/.", R + "/locked/in", R + "/to_locked", R + "/locked/..",
            R + "/hidden/pub/x"};
        for (const std::string &name : names)
            d += differences(name);
        // The walk itself still fails where it always did.
        if (resolve("x", RESOLVE_EXISTING) != "EACCES")
            d += "-e x: " + resolve("x", RESOLVE_EXISTING) + "\n";
        return d;
    });
    if (out == CANNOT_DROP)
        GTEST_SKIP() << out;
    EXPECT_EQ(out, "");
}

// ---------------------------------------------------------------------------
// The cases that must go to the component walk.

TEST_F(KernelWalk, MagicLinksAreTheComponentWalks)
{
    tree.mkdir("d");
    tree.file("d/f");
    tree.file("gone");
    const int dir_fd = open(tree.path("d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int gone_fd = open(tree.path("gone").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    ASSERT_GE(gone_fd, 0);
    ASSERT_EQ(unlink(tree.path("gone").c_str()), 0);
    testtree::ScopedCwd cwd(tree.path("d"));
    const std::string fd_dir = "/proc/self/fd/" + std::to_string(dir_fd);
    const std::string fd_gone = "/proc/self/fd/" + std::to_string(gone_fd);
    const std::vector<std::string> names = {"/proc/self/cwd", "/proc/self/cwd/f",
                                            "/proc/self/cwd/../d/f", fd_dir, fd_dir + "/f",
                                            fd_dir + "/../d", fd_gone, "/proc/self/root" + R + "/d/f"};
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(differences(name), "");
        EXPECT_EQ(answered_in_modes(name), "nnn");
    }
    // The removed file reads back with " (deleted)" after its name.
    EXPECT_EQ(resolve(fd_gone, RESOLVE_MISSING), R + "/gone (deleted)");
    EXPECT_EQ(resolve(fd_dir + "/f", RESOLVE_EXISTING), R + "/d/f");
    // /proc/self is a plain link, and what lies behind it has a name.
    EXPECT_EQ(differences("/proc/self/fd"), "");
    EXPECT_EQ(answered_in_modes("/proc/self/fd"), "yyy");
    close(dir_fd);
    close(gone_fd);
}

// The kernel names a removed file by its name and " (deleted)": a name that
// reads back so may be either, and only the component walk can tell.
TEST_F(KernelWalk, AFileNamedAsARemovedOne)
{
    tree.file("x (deleted)");
    tree.symlink("x (deleted)", "to_x");
    testtree::ScopedCwd cwd(R);
    EXPECT_EQ(differences("to_x"), "");
    EXPECT_EQ(answered_in_modes("to_x"), "nnn");
    EXPECT_EQ(resolve("to_x", RESOLVE_EXISTING), R + "/x (deleted)");
    // Without a link in the way the answer is lexical, and exact.
    EXPECT_EQ(differences("x (deleted)"), "");
    EXPECT_EQ(answered_in_modes("x (deleted)"), "yyy");
}

TEST_F(KernelWalk, RemovedCurrentDirectory)
{
    tree.mkdir("gone");
    tree.file("x");
    testtree::ScopedCwd cwd(tree.path("gone"));
    ASSERT_EQ(rmdir(tree.path("gone").c_str()), 0);
    for (const char *name : {"../x", ".", "x", "..", R.c_str()}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(differences(name), "");
    }
    // Opened from the removed directory, "../x" would be found: the kernel
    // walk leaves relative names to the component walk, which fails.
    EXPECT_EQ(answered_in_modes("../x"), "nnn");
    EXPECT_EQ(resolve("../x", RESOLVE_MISSING), "ENOENT");
    EXPECT_EQ(answered_in_modes(R + "/x"), "yyy");
}

// Answers a few bytes short of PATH_MAX, at it and beyond it, reached by
// their own names (the lexical answer) and through a link (read back).
TEST_F(KernelWalk, AnswersAroundPathMax)
{
    const std::string c99(99, 'c');
    std::string deep;
    for (int i = 0; i < 39; ++i)
        deep += (i ? "/" : "") + c99;
    tree.mkdirs(deep);
    tree.symlink(R + "/" + deep, "s");
    const std::string dir = R + "/" + deep;
    const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    testtree::ScopedCwd cwd(R);
    for (std::size_t len = PATH_MAX - 3; len <= PATH_MAX + 2; ++len) {
        const std::string file(len - dir.size() - 1, 'f');
        ASSERT_LE(file.size(), static_cast<std::size_t>(NAME_MAX));
        const int fd = openat(dir_fd, file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
        const bool fits = len < PATH_MAX;
        for (const std::string &name : {dir + "/" + file, "s/" + file, "s/" + file + "/"}) {
            SCOPED_TRACE("answer of " + std::to_string(len) + " bytes, name of "
                         + std::to_string(name.size()));
            EXPECT_EQ(differences(name), "");
            const bool to_a_file = name.back() != '/';
            EXPECT_EQ(answered_in_modes(name), fits && to_a_file ? "yyy" : "nnn");
        }
        EXPECT_EQ(resolve("s/" + file, RESOLVE_EXISTING), dir + "/" + file);
        EXPECT_EQ(resolve("s/" + file, RESOLVE_MISSING), dir + "/" + file);
    }
    close(dir_fd);
}

// An absolute name longer than the kernel takes, whose first prefix is a
// link that an earlier name taught: it is never spliced, and goes to the
// component walk as a name without a known link does.
TEST_F(KernelWalk, LongNameThroughARememberedLink)
{
    kernel_hints_clear();
    tree.mkdir("d");
    tree.file("d/f");
    tree.symlink("d", "s");
    EXPECT_EQ(resolve(R + "/s/f", RESOLVE_EXISTING), R + "/d/f");
    ASSERT_EQ(hint_for(R + "/s/f"), KernelHintKind::LINK);
    const std::string climbs = repeat("../s/", PATH_MAX / 5 + 1);
    for (const std::string &name : {R + "/s/" + climbs + "f", R + "/s/" + climbs + "g"}) {
        ASSERT_GT(name.size(), static_cast<std::size_t>(PATH_MAX));
        EXPECT_EQ(differences(name), "");
        EXPECT_EQ(answered_in_modes(name), "nnn");
    }
    EXPECT_EQ(resolve(R + "/s/" + climbs + "f", RESOLVE_EXISTING), R + "/d/f");
}

// A current directory longer than PATH_MAX: the kernel walk leaves every
// relative name to the component walk, which gives the same answers whether
// they are short or long.
TEST_F(KernelWalk, CurrentDirectoryBeyondPathMaxIsTheWalks)
{
    tree.mkdir("d");
    tree.file("d/f");
    const std::string component(255, 'z');
    const int levels = PATH_MAX / 256 + 1;
    int saved = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(chdir(R.c_str()), 0);
    for (int i = 0; i < levels; ++i) {
        ASSERT_EQ(mkdir(component.c_str(), 0755), 0);
        ASSERT_EQ(chdir(component.c_str()), 0);
    }
    ASSERT_EQ(symlink((R + "/d").c_str(), "up"), 0);
    ASSERT_EQ(symlink("up/f", "upf"), 0);
    close(open("x", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    const std::string cwd = R + repeat("/" + component, levels);

    const std::string climb = repeat("../", static_cast<std::size_t>(levels)) + "d/f";
    struct Row {
        std::string name;
        std::string want;
    };
    const Row rows[] = {
        {"up", R + "/d"},
        {"up/", R + "/d"},
        {"up/f", R + "/d/f"},
        {"upf", R + "/d/f"},
        {"./up/../d/f", R + "/d/f"},
        {"x", cwd + "/x"},
        {".", cwd},
        {"..", cwd.substr(0, cwd.size() - component.size() - 1)},
        {climb, R + "/d/f"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        for (ResolveMode mode : ALL_MODES) {
            Outcome o = both_ways(row.name, mode);
            EXPECT_EQ(o.fast, row.want) << MODE_NAMES[mode];
            EXPECT_EQ(o.walk, row.want) << MODE_NAMES[mode];
            EXPECT_FALSE(o.answered) << MODE_NAMES[mode];
        }
    }
    for (const char *name : {"nope", "up/nope", "up/f/", "x/", "nope/more"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(differences(name), "");
    }
    EXPECT_EQ(resolve("nope", RESOLVE_EXISTING), "ENOENT");
    EXPECT_EQ(resolve("nope", RESOLVE_ALL_BUT_LAST), cwd + "/nope");
    EXPECT_EQ(resolve("x/", RESOLVE_EXISTING), "ENOTDIR");

    // Climb back, removing each level: a walk by full names would fail
    // beyond the path limit.
    unlink("up");
    unlink("upf");
    unlink("x");
    for (int i = 0; i < levels; ++i) {
        ASSERT_EQ(chdir(".."), 0);
        ASSERT_EQ(rmdir(component.c_str()), 0);
    }
    ASSERT_EQ(fchdir(saved), 0);
    close(saved);
}

// ---------------------------------------------------------------------------
// The process: its descriptors, its children, its kernel and its /proc.

class KernelWalkProcess : public KernelWalk {
protected:
    void SetUp() override
    {
        KernelWalk::SetUp();
        tree.mkdir("d");
        tree.file("d/f");
        tree.symlink("d", "rel");
        tree.symlink(R + "/d/f", "abs");
    }

    // Names with and without links, and the expected answers.
    std::vector<std::pair<std::string, std::string>> names() const
    {
        return {{R + "/d/f", R + "/d/f"}, {"rel/f", R + "/d/f"}, {"abs", R + "/d/f"},
                {"d/nope", "ENOENT"}, {"rel/", R + "/d"}};
    }

    // Resolves names() in -e and returns any difference from the expected
    // answers, then "answered N", where N counts the kernel walk's answers.
    std::string resolve_all()
    {
        std::string out;
        unsigned long answers = 0;
        if (chdir(R.c_str()) != 0)
            return "chdir failed";
        for (const auto &[name, want] : names()) {
            bool answered;
            std::string got = resolve_counting(name, RESOLVE_EXISTING, &answered);
            answers += answered;
            if (got != want)
                out += name + ": " + got + "\n";
        }
        return out + "answered " + std::to_string(answers)
            + (kernel_walk_enabled() ? "" : ", off");
    }
};

// With no descriptor to spare every name goes to the component walk, and the
// kernel walk stays on for when descriptors are free again. With one to spare
// the names without links are answered, and the others, which would need a
// second descriptor for /proc/self/fd, go to the walk.
TEST_F(KernelWalkProcess, DescriptorLimit)
{
    for (rlim_t limit : {3, 4}) {
        SCOPED_TRACE("RLIMIT_NOFILE " + std::to_string(limit));
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            // Descriptors 0 to 2 stay; the pipe to the parent becomes 2.
            dup2(fds[1], 2);
            close_range(3, ~0u, 0);
            struct rlimit rl = {limit, limit};
            std::string result = setrlimit(RLIMIT_NOFILE, &rl) == 0 ? resolve_all() : "setrlimit";
            if (write(2, result.data(), result.size()) < 0)
                _exit(2);
            _exit(0);
        }
        close(fds[1]);
        int status;
        const std::string got = testproc::collect_child(fds[0], pid, &status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(got, limit == 3 ? "answered 0" : "answered 1");
    }
}

// A child made by fork() must not read its descriptors back through the
// parent's /proc/self/fd, which is the parent's /proc/PID/fd.
TEST_F(KernelWalkProcess, ChildAfterFork)
{
    testtree::ScopedCwd cwd(R);
    // The parent opens its /proc/self/fd on the first name through a link.
    EXPECT_EQ(resolve("rel/f", RESOLVE_EXISTING), R + "/d/f");
    // The parent holds a decoy where the child's next descriptor will be.
    tree.mkdir("decoy");
    const int probe = dup(0);
    ASSERT_GE(probe, 0);
    close(probe);
    const int decoy = open(tree.path("decoy").c_str(), O_PATH | O_CLOEXEC);
    ASSERT_EQ(decoy, probe);
    std::string out = in_child([&] {
        close(decoy);
        return resolve_all();
    });
    close(decoy);
    EXPECT_EQ(out, "answered 4");
    // And the parent still reads its own.
    EXPECT_EQ(resolve_all(), "answered 4");
}

// A kernel without openat2() or a filter that refuses it: the first name
// finds out, and every name from then on goes to the component walk.
TEST_F(KernelWalkProcess, OpenRefusedByTheSystem)
{
    for (int error : {ENOSYS, EPERM}) {
        SCOPED_TRACE(strerrorname_np(error));
        std::string out = in_child([&] {
            if (!testsys::refuse_call(SYS_openat2, error))
                return std::string("no filter");
            return resolve_all();
        });
        if (out == "no filter")
            GTEST_SKIP() << "a system call filter cannot be installed here";
        EXPECT_EQ(out, "answered 0, off");
    }
}

// The test switch stands in for such a kernel in the differential tests;
// here it is shown to send every name to the walk, and to come back off.
TEST_F(KernelWalkProcess, TheTestSwitch)
{
    kernel_walk_force_off(true);
    EXPECT_FALSE(kernel_walk_enabled());
    EXPECT_EQ(resolve_all(), "answered 0, off");
    kernel_walk_force_off(false);
    EXPECT_EQ(resolve_all(), "answered 4");
}

// Without /proc nothing can be read back: the first name through a link
// finds out, and the kernel walk is off for the rest of the process.
TEST_F(KernelWalkProcess, NoProc)
{
    std::string out = in_child([&] {
        // An ordinary user gets a mount namespace of its own inside a user
        // namespace of its own.
        if ((unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
            return std::string("no mount namespace");
        return resolve_all();
    });
    if (out == "no mount namespace")
        GTEST_SKIP() << "/proc cannot be hidden here";
    // The first name has no link and is answered; the second finds no /proc.
    EXPECT_EQ(out, "answered 1, off");
}

// ---------------------------------------------------------------------------
// Names longer than the kernel takes: every answer and every error is the
// one the same name gets in a short directory of the same contents, with
// the kernel walk on and forced off.

// Makes in the directory open as dir the entries every long-name case
// looks at: a file, a directory, links to a short absolute directory and
// to a relative one, a loop, a fan-out of links that name each other
// (answers remembered and taken) and a chain past the 20 unchecked links
// (the stat of each link's directory).
void populate(int dir, const std::string &absolute_target)
{
    auto check = [](int result) { ASSERT_EQ(result, 0) << strerror(errno); };
    const int fd = openat(dir, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    check(mkdirat(dir, "sub", 0755));
    const int g = openat(dir, "sub/g", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(g, 0);
    close(g);
    check(symlinkat(absolute_target.c_str(), dir, "abs"));
    check(symlinkat("sub", dir, "rel"));
    check(symlinkat("lb", dir, "la"));
    check(symlinkat("la", dir, "lb"));
    check(mkdirat(dir, "fan", 0755));
    check(symlinkat(".", dir, "fan/0"));
    for (int i = 1; i <= 8; ++i) {
        const std::string n = std::to_string(i - 1);
        check(symlinkat((n + "/" + n).c_str(), dir, ("fan/" + std::to_string(i)).c_str()));
    }
    for (int i = 0; i < 30; ++i) {
        const std::string target = i == 29 ? "sub" : "c" + std::to_string(i + 1);
        check(symlinkat(target.c_str(), dir, ("c" + std::to_string(i)).c_str()));
    }
}

// The end of a long name, for failure messages.
std::string tail(const std::string &name)
{
    return name.size() <= 80 ? name : "..." + name.substr(name.size() - 80);
}

// name in every mode, both ways, from the current directory: any
// difference from want (one per mode), one line each.
std::string against(const std::string &name, const std::string (&want)[3])
{
    std::string out;
    for (ResolveMode mode : ALL_MODES) {
        const Outcome o = both_ways(name, mode);
        for (const std::string *got : {&o.fast, &o.walk}) {
            if (*got != want[mode])
                out += std::string(MODE_NAMES[mode]) + (got == &o.fast ? " " : " (walk) ")
                    + tail(name) + ": " + tail(*got) + ", not " + tail(want[mode]) + "\n";
        }
    }
    return out;
}

void all_modes(const std::string &answer, std::string (&want)[3])
{
    for (std::string &w : want)
        w = answer;
}

class LongNames : public testing::Test {
protected:
    static constexpr int LEVELS = 60; // of 250 bytes: over 3 x PATH_MAX

    testtree::TempTree tree;
    const std::string R = tree.root();
    const std::string S = R + "/s";           // the short directory
    const std::string C = std::string(250, 'c');
    std::string D;                            // the long one
    std::string P;                            // its parent

    void SetUp() override
    {
        ASSERT_GT(LEVELS * (C.size() + 1), 3u * PATH_MAX);
        tree.mkdir("x");
        tree.file("x/g");
        tree.mkdir("s");
        tree.mkdir("deep");
        D = testtree::make_levels(tree.path("deep"), C, LEVELS);
        P = D.substr(0, D.size() - C.size() - 1);
        for (const std::string &dir : {S, D}) {
            const int fd = testtree::open_dir(dir);
            ASSERT_GE(fd, 0);
            populate(fd, R + "/x");
            close(fd);
        }
    }

    // The name of k levels below deep, relative to it.
    std::string levels(int k) const
    {
        std::string out;
        for (int i = 0; i < k; ++i)
            out += (i ? "/" : "") + C;
        return out;
    }

    // The answer from S moved to D: the short directory's names become the
    // long one's, and its parent the long one's parent.
    std::string moved(const std::string &answer) const
    {
        if (answer == R)
            return P;
        if (answer.compare(0, S.size(), S) == 0 && (answer.size() == S.size() || answer[S.size()] == '/'))
            return D + answer.substr(S.size());
        return answer;
    }

};

TEST_F(LongNames, EveryNameAsInAShortDirectory)
{
    const std::vector<std::string> names = {
        ".", "f", "x", "x/y", "f/", "f/.", "sub/", "sub/g/", "abs", "abs/", "abs/g",
        "abs/missing", "abs/missing/more", "rel", "rel/", "rel/g", "rel/../f", "la", "la/x",
        "fan/8", "fan/8/f", "fan/8/nope", "c0", "c0/g", "c0/missing/more",
        "sub/" + repeat("../sub/", 300) + "g", "sub/" + repeat("./", 2100) + "g"};
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        std::string short_relative[3], short_absolute[3];
        {
            testtree::ScopedCwd cwd(S);
            for (ResolveMode mode : ALL_MODES) {
                short_relative[mode] = moved(resolve(name, mode));
                short_absolute[mode] = moved(resolve(S + "/" + name, mode));
            }
        }
        testtree::ScopedCwd cwd(D);
        EXPECT_EQ(against(name, short_relative), "");
        EXPECT_EQ(against(D + "/" + name, short_absolute), "");
    }
    // What the short directory says, spelt out for a few of them.
    testtree::ScopedCwd cwd(D);
    EXPECT_EQ(resolve("f", RESOLVE_EXISTING), D + "/f");
    EXPECT_EQ(resolve("x", RESOLVE_EXISTING), "ENOENT");
    EXPECT_EQ(resolve("x", RESOLVE_ALL_BUT_LAST), D + "/x");
    EXPECT_EQ(resolve("abs/missing", RESOLVE_MISSING), R + "/x/missing");
    EXPECT_EQ(resolve("abs/missing", RESOLVE_ALL_BUT_LAST), R + "/x/missing");
    EXPECT_EQ(resolve("rel", RESOLVE_MISSING), D + "/sub");
    EXPECT_EQ(resolve("la", RESOLVE_EXISTING), "ELOOP");
    EXPECT_EQ(resolve("fan/8", RESOLVE_EXISTING), D + "/fan");
}

TEST_F(LongNames, ClimbsAndChains)
{
    std::string want[3];
    testtree::ScopedCwd cwd(D);
    all_modes(P, want);
    EXPECT_EQ(against("..", want), "");
    // From deep to shallow and back down, relative and absolute; five times
    // over, an operand of more than 64 KiB.
    const std::string down = "deep/" + levels(LEVELS);
    all_modes(D + "/f", want);
    EXPECT_EQ(against(repeat("../", LEVELS + 1) + down + "/f", want), "");
    std::string cycles = D;
    for (int i = 0; i < 5; ++i)
        cycles += repeat("/..", LEVELS + 1) + "/" + down;
    ASSERT_GT(cycles.size(), std::size_t{64} << 10);
    EXPECT_EQ(against(cycles + "/f", want), "");
    const std::string more[3] = {"ENOENT", "ENOENT", D + "/missing/more"};
    EXPECT_EQ(against(cycles + "/missing/more", more), "");
    // ".." runs that climb partway, after the walk went down through the
    // whole name, into another directory at that depth.
    for (int at : {15, 40, 55}) {
        const std::string dir = tree.path("deep/" + levels(at));
        const int fd = testtree::open_dir(dir);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(mkdirat(fd, "o", 0755), 0);
        close(openat(fd, "o/g", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        close(fd);
        SCOPED_TRACE(at);
        all_modes(dir + "/o/g", want);
        EXPECT_EQ(against(D + repeat("/..", LEVELS - at) + "/o/g", want), "");
        EXPECT_EQ(against("c0/../" + repeat("../", LEVELS - at) + "o/g", want), "");
        const std::string o_missing[3] = {"ENOENT", "ENOENT", dir + "/o/nope/g"};
        EXPECT_EQ(against(D + "/sub/" + repeat("/..", LEVELS - at + 1) + "/o/nope/g", o_missing), "");
    }
    // Partway and back down, through links as well.
    all_modes(D + "/sub/g", want);
    EXPECT_EQ(against(repeat("../", 20) + levels(20) + "/rel/" + repeat("../rel/", 50) + "g", want), "");

    // A remembered answer taken in a deep directory spells another branch
    // from D on, so anchors opened below D since are not the new prefix's.
    // Past the 20 links of c0, x in a/... leads through y into b/..., and
    // is taken there the second time.
    const std::string half = levels(15), branch = levels(30);
    for (const char *top : {"a", "b"}) {
        const int fd = testtree::open_dir(D);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(mkdirat(fd, top, 0755), 0);
        close(fd);
        testtree::make_levels(D + "/" + top, C, 30);
    }
    {
        const int a = testtree::open_dir(D + "/a/" + branch);
        const int b = testtree::open_dir(D + "/b/" + half);
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        ASSERT_EQ(symlinkat((repeat("../", 31) + "b/" + half + "/y").c_str(), a, "x"), 0);
        ASSERT_EQ(symlinkat(half.c_str(), b, "y"), 0);
        close(openat(b, (half + "/only_b").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        close(a);
        close(b);
    }
    all_modes(D + "/b/" + branch + "/only_b", want);
    const std::string twice = "c0/../a/" + branch + "/x/" + repeat("../", 31) + "a/" + branch + "/x/only_b";
    EXPECT_EQ(against(twice, want), "");

    // A chain from a short name whose answer passes PATH_MAX: each link
    // leads 15 levels further down.
    for (int at = 0; at < LEVELS; at += 15) {
        const std::string dir = at == 0 ? R : tree.path("deep/" + levels(at));
        const std::string target = (at == 0 ? "deep/" : "") + levels(15) + (at == 45 ? "/sub" : "/j");
        const int fd = testtree::open_dir(dir);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(symlinkat(target.c_str(), fd, "j"), 0);
        close(fd);
    }
    testtree::ScopedCwd short_cwd(R);
    all_modes(D + "/sub", want);
    EXPECT_EQ(against("j", want), "");
    all_modes(D + "/sub/g", want);
    EXPECT_EQ(against("j/g", want), "");
    const std::string missing[3] = {"ENOENT", D + "/sub/nope", D + "/sub/nope"};
    EXPECT_EQ(against("j/nope", missing), "");
}

// A directory above the anchor that cannot be searched fails every name
// below it as it fails a short one: EACCES where the mode tests the name,
// the lexical answer under -m.
TEST_F(LongNames, DirectoryWithoutSearchPermissionAboveTheAnchor)
{
    const int above = testtree::open_dir(tree.path("deep/" + levels(29)));
    ASSERT_GE(above, 0);
    ASSERT_EQ(fchmodat(above, C.c_str(), 0600, 0), 0);
    close(above);
    ASSERT_EQ(chmod(tree.path("s/sub").c_str(), 0600), 0);
    std::string out = in_child([&] {
        if (!drop_capabilities())
            return std::string(CANNOT_DROP);
        std::string d;
        const std::string eacces[3] = {"EACCES", "EACCES", D + "/f"};
        d += against(D + "/f", eacces);
        const std::string rel[3] = {"EACCES", "EACCES", D + "/rel/g"};
        d += against(D + "/rel/g", rel);
        // A short name with the same fault, for comparison.
        const std::string short_rel[3] = {"EACCES", "EACCES", S + "/sub/g"};
        d += against(S + "/rel/g", short_rel);
        return d;
    });
    if (out == CANNOT_DROP)
        GTEST_SKIP() << out;
    EXPECT_EQ(out, "");
}

// With the descriptor table full, a long name fails with EMFILE, the reason
// it cannot be reached, in every mode; short names are answered. With a
// few descriptors to spare each long name is answered or fails so, never
// answered wrongly.
TEST_F(LongNames, DescriptorLimit)
{
    const std::vector<std::pair<std::string, std::string>> rows = {
        {D + "/f", D + "/f"}, {D + "/rel/g", D + "/sub/g"}, {D + "/abs/g", R + "/x/g"},
        {D + "/fan/8", D + "/fan"}, {D + "/c0/g", D + "/sub/g"}};
    for (rlim_t spare = 0; spare <= 9; ++spare) {
        SCOPED_TRACE("descriptors to spare: " + std::to_string(spare));
        std::string out = in_child([&] {
            // Every descriptor below the lowest free one is in use.
            const int free_fd = dup(0);
            close(free_fd);
            struct rlimit rl = {free_fd + spare, free_fd + spare};
            if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
                return std::string("setrlimit");
            std::string d;
            for (const auto &[name, want] : rows) {
                for (ResolveMode mode : ALL_MODES) {
                    const Outcome o = both_ways(name, mode);
                    for (const std::string &got : {o.fast, o.walk}) {
                        if (got != want && (got != "EMFILE" || spare > 5))
                            d += std::string(MODE_NAMES[mode]) + " " + name.substr(D.size())
                                + ": " + got.substr(0, 60) + "\n";
                        if (spare == 0 && got != "EMFILE")
                            d += "answered at the floor\n";
                    }
                }
            }
            if (resolve(S + "/rel/g", RESOLVE_EXISTING) != S + "/sub/g")
                d += "short name not answered\n";
            return d + "done";
        });
        EXPECT_EQ(out, "done");
    }
}

// Random trees: each is built short, its absolute links made relative, and
// copied below a long directory; every random name from the copy gets the
// short tree's answer moved there, or the same error.
class LongRandomTrees : public testing::TestWithParam<unsigned> {};

// Copies the tree open as from into the directory open as to. A link whose
// target starts with root is made relative first, in the original too: no
// absolute name into the copy fits a link.
void copy_relative(int from, int to, const std::string &root, int depth)
{
    for (const std::string &name : testtree::entries_of(from)) {
        struct stat st;
        ASSERT_EQ(fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            const ssize_t n = readlinkat(from, name.c_str(), target, sizeof target);
            ASSERT_GT(n, 0);
            std::string t(target, static_cast<std::size_t>(n));
            if (t.compare(0, root.size(), root) == 0 && (t.size() == root.size() || t[root.size()] == '/')) {
                const std::string up = depth == 0 ? "." : repeat("../", depth - 1) + "..";
                t = up + t.substr(root.size());
                ASSERT_EQ(unlinkat(from, name.c_str(), 0), 0);
                ASSERT_EQ(symlinkat(t.c_str(), from, name.c_str()), 0);
            }
            ASSERT_EQ(symlinkat(t.c_str(), to, name.c_str()), 0);
        } else if (S_ISDIR(st.st_mode)) {
            ASSERT_EQ(mkdirat(to, name.c_str(), 0755), 0);
            const int a = openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            const int b = openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(a, 0);
            ASSERT_GE(b, 0);
            copy_relative(a, b, root, depth + 1);
            close(a);
            close(b);
        } else {
            const int fd = openat(to, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            close(fd);
        }
    }
}

TEST_P(LongRandomTrees, AnswerAsTheShortTree)
{
    testtree::TempTree tree;
    const std::string R = tree.root();
    testtree::RandomTree random(tree, GetParam(),
                                {KERNEL_TAILS, sizeof KERNEL_TAILS / sizeof *KERNEL_TAILS, 4});
    random.add_dirs(6);
    random.add_files(4);
    random.add_links(12);
    tree.symlink("lb", "la");
    tree.symlink("la", "lb");
    for (const char *name : {"la", "lb"})
        random.enter(0, name, -1);
    testtree::symlink_chain(tree, "k", 25, R + "/" + random.dirs[random.dirs.size() - 1]);
    random.enter(0, "k1", static_cast<long>(random.dirs.size() - 1));
    const auto names = random.names(60, 6);

    testtree::TempTree far;
    far.mkdir("deep");
    const std::string base = R.substr(R.rfind('/') + 1);
    const std::string D = testtree::make_levels(far.path("deep"), std::string(250, 'e'), 50) + "/" + base;
    {
        const int from = testtree::open_dir(R);
        const int above = testtree::open_dir(D.substr(0, D.rfind('/')));
        ASSERT_EQ(mkdirat(above, base.c_str(), 0755), 0);
        const int to = openat(above, base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        copy_relative(from, to, R, 0);
        close(from);
        close(above);
        close(to);
    }
    auto moved = [&](const std::string &s) {
        return s.compare(0, R.size(), R) == 0 && (s.size() == R.size() || s[R.size()] == '/')
            ? D + s.substr(R.size()) : s;
    };
    int compared = 0;
    for (const testtree::RandomName &n : names) {
        std::string want[3];
        bool inside = true;
        {
            testtree::ScopedCwd cwd(n.cwd);
            for (ResolveMode mode : ALL_MODES) {
                want[mode] = resolve(n.name, mode);
                // An answer that climbed out of the tree is somewhere else
                // for the copy.
                if (want[mode][0] == '/' && moved(want[mode]) == want[mode])
                    inside = false;
                want[mode] = moved(want[mode]);
            }
        }
        if (!inside)
            continue;
        ++compared;
        testtree::ScopedCwd cwd(moved(n.cwd));
        EXPECT_EQ(against(n.absolute ? moved(n.name) : n.name, want), "")
            << "cwd " << n.cwd << ", name " << n.name;
    }
    EXPECT_GT(compared, static_cast<int>(names.size()) / 2);
}

INSTANTIATE_TEST_SUITE_P(Seeds, LongRandomTrees, testing::Range(1u, 11u));

} // namespace
