#include "canonicalize.hpp"

#include "canonicalize_internal.hpp"
#include "work_buffer.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fail_alloc.hpp"
#include "kernel_walk.hpp"
#include "link_tree.hpp"
#include "process.hpp"
#include "random_tree.hpp"
#include "reference_walk.hpp"
#include "resolve_outcome.hpp"
#include "temp_tree.hpp"
#include "walk_only.hpp"

namespace {

constexpr ResolveMode ALL_MODES[] = {RESOLVE_EXISTING, RESOLVE_ALL_BUT_LAST, RESOLVE_MISSING};

using testresolve::error_name;

std::string mode_name(ResolveMode mode)
{
    static const char *const names[] = {"existing", "all-but-last", "missing", "invalid"};
    std::string s = names[mode & 3];
    if (mode & RESOLVE_NO_LINKS)
        s += "+no-links";
    return s;
}

// The resolved name, or the name of the error number.
std::string resolve(const char *name, ResolveMode mode)
{
    errno = 0;
    return testresolve::outcome(resolve_canonical(name, mode));
}

std::string resolve(const std::string &name, ResolveMode mode)
{
    return resolve(name.c_str(), mode);
}

// The same by the walk that remembers no link's answer.
std::string resolve_unremembered(const std::string &name, ResolveMode mode)
{
    errno = 0;
    return testresolve::outcome(resolve_canonical_unremembered(name.c_str(), mode));
}

using testtree::repeat;

// A tree with directories, files, links of every kind and link loops.
class ResolveTree : public testing::Test {
protected:
    testtree::TempTree tree;
    std::string R = tree.root();

    ResolveTree() { testtree::build_link_tree(tree); }

    // prefix1 -> prefix2 -> ... -> prefix<n> -> target
    void chain(const std::string &prefix, int n, const std::string &target)
    {
        testtree::symlink_chain(tree, prefix, n, target);
    }

    // "R" at the start of an expectation stands for the tree's root.
    std::string expand(const std::string &want) const
    {
        return !want.empty() && want[0] == 'R' ? R + want.substr(1) : want;
    }
};

struct ModeCase {
    std::string cwd;        // relative to the tree's root
    std::string name;
    std::string want[3];    // existing, all-but-last, missing
};

std::vector<ModeCase> mode_cases()
{
    const std::string y21 = repeat("/y", 21);
    return {
        {"", "/", {"/", "/", "/"}},
        {"", "///", {"/", "/", "/"}},
        {"", "//.", {"/", "/", "/"}},
        {"d/sub", ".", {"R/d/sub", "R/d/sub", "R/d/sub"}},
        {"d/sub", "..", {"R/d", "R/d", "R/d"}},
        {"d/sub", repeat("../", 30), {"/", "/", "/"}},
        {"d/sub", "a//b/./../c", {"ENOENT", "ENOENT", "R/d/sub/a/c"}},
        {"d/sub", "m", {"ENOENT", "R/d/sub/m", "R/d/sub/m"}},
        {"d/sub", "m/", {"ENOENT", "R/d/sub/m", "R/d/sub/m"}},
        {"d/sub", "m//", {"ENOENT", "R/d/sub/m", "R/d/sub/m"}},
        {"d/sub", "m/.", {"ENOENT", "ENOENT", "R/d/sub/m"}},
        {"d/sub", "m/x", {"ENOENT", "ENOENT", "R/d/sub/m/x"}},
        {"d/sub", "m/..", {"ENOENT", "ENOENT", "R/d/sub"}},
        {"", "f", {"R/f", "R/f", "R/f"}},
        {"", "f/", {"ENOTDIR", "ENOTDIR", "R/f"}},
        {"", "f/.", {"ENOTDIR", "ENOTDIR", "R/f"}},
        {"", "f/..", {"ENOTDIR", "ENOTDIR", "R"}},
        {"", "f/x", {"ENOTDIR", "ENOTDIR", "R/f/x"}},
        {"", "d/", {"R/d", "R/d", "R/d"}},
        {"", "d/./sub//./", {"R/d/sub", "R/d/sub", "R/d/sub"}},
        {"d", "sub/../f", {"R/d/f", "R/d/f", "R/d/f"}},
        // Absolute and relative targets; ".." after a link climbs from its
        // target.
        {"", "abs/f", {"R/d/f", "R/d/f", "R/d/f"}},
        {"d/sub", "../../abs/sub/..", {"R/d", "R/d", "R/d"}},
        {"", "rel/f", {"R/d/f", "R/d/f", "R/d/f"}},
        {"", "rel/..", {"R", "R", "R"}},
        {"", "rel/", {"R/d", "R/d", "R/d"}},
        {"", "t/l", {"R/x", "R/x", "R/x"}},
        {"t", "l", {"R/x", "R/x", "R/x"}},
        {"", "flink/", {"ENOTDIR", "ENOTDIR", "R/f"}},
        // Dangling links.
        {"", "dangling", {"ENOENT", "R/missing_target", "R/missing_target"}},
        {"", "dangling/", {"ENOENT", "R/missing_target", "R/missing_target"}},
        {"", "dangling/x", {"ENOENT", "ENOENT", "R/missing_target/x"}},
        {"", "dangling/..", {"ENOENT", "ENOENT", "R"}},
        {"", "dangling_deep", {"ENOENT", "ENOENT", "R/nowhere/deeper"}},
        // Loops: a and b point at each other and the 23rd link repeats the
        // visit of the 21st; through q the 23rd link is b instead of a.
        {"", "a", {"ELOOP", "ELOOP", "R/a"}},
        {"", "q", {"ELOOP", "ELOOP", "R/b"}},
        {"", "a/f", {"ELOOP", "ELOOP", "R/a/f"}},
        {"", "self", {"ELOOP", "ELOOP", "R/self"}},
        // Names that grow on every round: the 22nd link (grow) and the 23rd
        // (ga) are met while their own targets are being walked.
        {"", "grow", {"ELOOP", "ELOOP", "R/grow" + y21}},
        {"", "grow/z", {"ELOOP", "ELOOP", "R/grow" + y21 + "/z"}},
        {"", "ga", {"ELOOP", "ELOOP", "R/ga" + repeat("/x", 11)}},
        // A link met again after its first expansion is done is no loop.
        {"", "lp1", {"R/d", "R/d", "R/d"}},
        {"", "mp1", {"R/d", "R/d", "R/d"}},
        {"", "sp1", {"R", "R", "R"}},
        {"", "sp1/", {"R", "R", "R"}},
        // No limit on the number of links.
        {"", "c1", {"R/d/f", "R/d/f", "R/d/f"}},
        {"", "c1/", {"ENOTDIR", "ENOTDIR", "R/d/f"}},
        {"d/sub", "../../c99", {"R/d/f", "R/d/f", "R/d/f"}},
    };
}

class ResolveModes : public ResolveTree, public testing::WithParamInterface<ResolveMode> {};

TEST_P(ResolveModes, EdgeCases)
{
    const ResolveMode mode = GetParam();
    for (const ModeCase &c : mode_cases()) {
        SCOPED_TRACE("cwd " + c.cwd + ", name " + c.name);
        testtree::ScopedCwd cwd(tree.path(c.cwd));
        EXPECT_EQ(resolve(c.name, mode), expand(c.want[mode]));
    }
}

INSTANTIATE_TEST_SUITE_P(AllModes, ResolveModes, testing::ValuesIn(ALL_MODES),
                         [](const testing::TestParamInfo<ResolveMode> &info) {
                             std::string s = mode_name(info.param);
                             s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
                             return s;
                         });

TEST_F(ResolveTree, InvalidArguments)
{
    testtree::ScopedCwd cwd(R);
    EXPECT_EQ(resolve("f", 3), "EINVAL");
    EXPECT_EQ(resolve("f", 3 | RESOLVE_NO_LINKS), "EINVAL");
    EXPECT_EQ(resolve(nullptr, RESOLVE_MISSING), "EINVAL");
    EXPECT_EQ(resolve("", RESOLVE_MISSING), "ENOENT");
    EXPECT_EQ(resolve("", 3), "EINVAL");
    // Bits above the flag are ignored.
    EXPECT_EQ(resolve("rel/f", 8 | RESOLVE_EXISTING), R + "/d/f");
    EXPECT_EQ(resolve("rel", 0x100 | RESOLVE_MISSING | RESOLVE_NO_LINKS), R + "/rel");
}

TEST_F(ResolveTree, WithoutFollowingLinks)
{
    struct Row {
        ResolveMode mode;
        const char *name;
        const char *want;
    };
    const ResolveMode E = RESOLVE_EXISTING | RESOLVE_NO_LINKS;
    const ResolveMode F = RESOLVE_ALL_BUT_LAST | RESOLVE_NO_LINKS;
    const ResolveMode M = RESOLVE_MISSING | RESOLVE_NO_LINKS;
    const Row rows[] = {
        {E, "rel", "R/rel"},
        {E, "rel/f", "R/rel/f"},         // the middle is not tested, the last is
        {E, "rel/missing", "ENOENT"},
        {E, "rel/..", "R"},              // lexical, after rel/ is tested as a directory
        {E, "flink/..", "ENOTDIR"},
        {E, "nox/b", "ENOENT"},
        {F, "nox/b", "R/nox/b"},         // nox is not there, and is not tested
        {F, "nope/b", "R/nope/b"},
        {F, "nope/b/", "R/nope/b"},
        {F, "nope/b/.", "ENOENT"},
        {E, "dangling", "ENOENT"},
        {F, "dangling", "R/dangling"},
        {E, "a", "ELOOP"},
        {F, "a", "ELOOP"},
        {M, "a/../grow/z", "R/grow/z"},
        {E, "f/", "ENOTDIR"},
        {M, "f/../nope/.", "R/nope"},
    };
    testtree::ScopedCwd cwd(R);
    for (const Row &row : rows) {
        SCOPED_TRACE(mode_name(row.mode) + " " + row.name);
        EXPECT_EQ(resolve(row.name, row.mode), expand(row.want));
    }
}

// Ordinary names cost one allocation: the result, at its exact size, whether
// the kernel's walk answers them or the component walk does. Up to 20 links
// are followed without any loop check.
TEST_F(ResolveTree, OneAllocationForOrdinaryNames)
{
    testtree::ScopedCwd cwd(tree.path("d/sub"));
    const std::pair<const char *, std::string> rows[] = {
        {".", R + "/d/sub"},
        {"../../abs/sub/../f", R + "/d/f"},
        {"../../t/l", R + "/x"},
        {"../../c81", R + "/d/f"},
    };
    for (bool walk_only : {false, true}) {
        for (const auto &[name, want] : rows) {
            SCOPED_TRACE(std::string(name) + (walk_only ? ", component walk" : ""));
            if (walk_only)
                kernel_walk_force_off(true);
            fail_alloc::reset_counters();
            EXPECT_EQ(resolve(name, RESOLVE_EXISTING), want);
            EXPECT_EQ(fail_alloc::calls(), 1u);
            EXPECT_EQ(fail_alloc::live_blocks(), 0);
            kernel_walk_force_off(false);
        }
    }
    // The kernel follows 21 links in one call; in the component walk the
    // 21st link brings in the loop sets, whose storage is theirs to free
    // before the call returns: what stays is the result alone, one block of
    // its exact size, asked for last.
    fail_alloc::reset_counters();
    EXPECT_EQ(resolve("../../c80", RESOLVE_EXISTING), R + "/d/f");
    EXPECT_EQ(fail_alloc::calls(), 1u);
    testwalk::WalkOnly walk_only;
    fail_alloc::reset_counters();
    char *result = resolve_canonical("../../c80", RESOLVE_EXISTING);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(std::string(result), R + "/d/f");
    EXPECT_EQ(fail_alloc::live_blocks(), 1);
    EXPECT_EQ(fail_alloc::last_request_bytes(), strlen(result) + 1);
    free(result);
    EXPECT_EQ(fail_alloc::live_blocks(), 0);
}

TEST_F(ResolveTree, LongChainsCostTheirLength)
{
    const int n = 3000;
    tree.mkdir("k");
    for (int i = 1; i <= n; ++i)
        tree.symlink(i == n ? "../d" : "k" + std::to_string(i + 1), "k/k" + std::to_string(i));
    testtree::ScopedCwd cwd(tree.path("k"));
    for (ResolveMode mode : ALL_MODES) {
        SCOPED_TRACE(mode_name(mode));
        fail_alloc::reset_counters();
        EXPECT_EQ(resolve("k1/f", mode), R + "/d/f");
        EXPECT_EQ(fail_alloc::live_blocks(), 0);
        // A visit and an entry for the links inside the walk per checked
        // link, and the tables' own storage: no more than a few blocks a link.
        EXPECT_LT(fail_alloc::calls(), 5ul * n);
    }
}

// Names, targets and rests beyond the in-object buffers.
class ResolveLong : public ResolveTree {
protected:
    const std::string C99 = std::string(99, 'c');

    // C99/C99/... with `levels` components.
    std::string level(int levels) const
    {
        std::string s;
        for (int i = 0; i < levels; ++i)
            s += (i ? "/" : "") + C99;
        return s;
    }
};

TEST_F(ResolveLong, DeepTreesLongTargetsAndLongRests)
{
    tree.mkdirs(level(39));
    tree.file(level(30) + "/f");
    const std::string deep_file = level(30) + "/f";     // about 3000 bytes
    tree.symlink(R + "/" + level(29), "deep");           // a target of about 2900 bytes
    // A target of about 4000 bytes, mostly "./".
    const std::string big_target = R + repeat("/.", (4000 - R.size()) / 2) + "/d/f";
    ASSERT_GT(big_target.size(), 3990u);
    tree.symlink(big_target, "big");
    tree.symlink(repeat("d/../", 790) + "d/f", "bigrel");

    testtree::ScopedCwd cwd(R);
    const std::string long_rest = "rel" + repeat("/.", 1500) + "/f";
    for (ResolveMode mode : ALL_MODES) {
        SCOPED_TRACE(mode_name(mode));
        EXPECT_EQ(resolve(deep_file, mode), R + "/" + deep_file);
        EXPECT_EQ(resolve(R + "/" + deep_file, mode), R + "/" + deep_file);
        EXPECT_EQ(resolve("deep/" + repeat("./", 700) + C99 + "/f", mode), R + "/" + deep_file);
        EXPECT_EQ(resolve("big", mode), R + "/d/f");
        EXPECT_EQ(resolve("bigrel", mode), R + "/d/f");
        EXPECT_EQ(resolve(long_rest, mode), R + "/d/f");
        EXPECT_EQ(resolve("deep/../" + level(9) + "/" + repeat("x/", 600) + "../", mode),
                  mode == RESOLVE_MISSING ? R + "/" + level(37) + repeat("/x", 599) : "ENOENT");
    }
}

// Padded targets whose rests pile up: the name still to read outgrows its
// buffer many times over while targets are put in front of it, and every
// byte of it must still come in its order.
TEST_F(ResolveLong, RestsThatOutgrowTheirBufferKeepTheirOrder)
{
    const int n = 300;
    tree.mkdir("p");
    std::string want = R + "/d";
    for (int i = 0; i < n; ++i) {
        const std::string next = i + 1 < n ? "p" + std::to_string(i + 1) : "../d";
        tree.symlink(next + "/" + repeat("./", 100) + "s" + std::to_string(i),
                     "p/p" + std::to_string(i));
        want += "/s" + std::to_string(n - 1 - i);
    }
    testtree::ScopedCwd cwd(tree.path("p"));
    EXPECT_EQ(resolve("p0", RESOLVE_MISSING), want);
    EXPECT_EQ(resolve_unremembered("p0", RESOLVE_MISSING), want);
    EXPECT_EQ(resolve("p0/x/..", RESOLVE_MISSING), want);
    EXPECT_EQ(resolve("p0", RESOLVE_EXISTING), "ENOENT");
}

TEST_F(ResolveLong, CurrentDirectoryBeyondTheBuffer)
{
    const std::string dir = level(15);
    tree.mkdirs(dir);
    testtree::ScopedCwd cwd(tree.path(dir));
    ASSERT_GT(tree.path(dir).size(), WORK_BUFFER_INLINE_SIZE);
    // The kernel's walk reads the directory into a buffer of PATH_MAX bytes
    // on the stack and allocates only the result.
    fail_alloc::reset_counters();
    EXPECT_EQ(resolve(".", RESOLVE_EXISTING), tree.path(dir));
    EXPECT_EQ(fail_alloc::calls(), 1u);
    testwalk::WalkOnly walk_only;
    fail_alloc::reset_counters();
    EXPECT_EQ(resolve(".", RESOLVE_EXISTING), tree.path(dir));
    // One larger buffer for the retried getcwd, then the handover.
    EXPECT_EQ(fail_alloc::calls(), 2u);
    EXPECT_EQ(resolve("m/", RESOLVE_ALL_BUT_LAST), tree.path(dir) + "/m");
    EXPECT_EQ(resolve(repeat("../", 15) + "rel/f", RESOLVE_EXISTING), R + "/d/f");
}

// Past the system's limit on name length the prefix is reached from a
// directory descriptor, and a missing component is missing as anywhere.
TEST_F(ResolveLong, PrefixBeyondPathMax)
{
    tree.mkdirs(level(39));
    const std::string name = R + "/" + level(39) + "/" + std::string(200, 'z') + "/w";
    ASSERT_GT(name.size(), static_cast<std::size_t>(PATH_MAX));
    EXPECT_EQ(resolve(name, RESOLVE_EXISTING), "ENOENT");
    EXPECT_EQ(resolve(name, RESOLVE_ALL_BUT_LAST), "ENOENT");
    EXPECT_EQ(resolve(name, RESOLVE_MISSING), name);
    EXPECT_EQ(resolve(name + "/../w/.", RESOLVE_MISSING), name);
}

TEST_F(ResolveLong, MebibyteNameResolvesLexically)
{
    const std::string segment = "/" + std::string(98, 'c') + "/./dd/..";
    const std::size_t count = (1u << 20) / segment.size() + 1;
    const std::string name = R + "/missing" + repeat(segment, count) + "//";
    const std::string want = R + "/missing" + repeat("/" + std::string(98, 'c'), count);
    fail_alloc::reset_counters();
    EXPECT_EQ(resolve(name, RESOLVE_MISSING), want);
    // The prefix buffer doubles its way up; nothing else is allocated.
    EXPECT_LE(fail_alloc::calls(), 12u);
    EXPECT_EQ(fail_alloc::live_blocks(), 0);
}

using testtree::others_can_reach;

enum class Drop { ToNobody, Capabilities };

// Resolves name in a child process that has given up root's privileges: it
// becomes the user and group 65534 or, where that user cannot reach the tree
// at all, stays user 0 without any capability, so that permission bits bind
// it like anybody else.
std::string without_privileges(Drop drop, const std::string &name, ResolveMode mode)
{
    int fds[2];
    if (pipe(fds) != 0)
        abort();
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        bool dropped;
        if (drop == Drop::ToNobody) {
            dropped = setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0
                && setresuid(65534, 65534, 65534) == 0;
        } else {
            dropped = testproc::drop_capabilities();
        }
        std::string out = dropped ? resolve(name, mode) : "privileges could not be dropped";
        if (write(fds[1], out.data(), out.size()) < 0)
            _exit(2);
        _exit(0);
    }
    close(fds[1]);
    int status;
    std::string out = testproc::collect_child(fds[0], pid, &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return out;
}

TEST_F(ResolveTree, PermissionDenied)
{
    tree.mkdir("locked", 0);
    ASSERT_EQ(chmod(R.c_str(), 0755), 0);
    const bool root = geteuid() == 0;
    const Drop drop = others_can_reach(R) ? Drop::ToNobody : Drop::Capabilities;
    auto run = [&](const std::string &name, ResolveMode mode) {
        return root ? without_privileges(drop, name, mode) : resolve(name, mode);
    };
    if (root && run("/", RESOLVE_EXISTING) != "/")
        GTEST_SKIP() << "no unprivileged process can be had: " << run("/", RESOLVE_EXISTING);
    const std::string f = R + "/locked/f";
    EXPECT_EQ(run(f, RESOLVE_EXISTING), "EACCES");
    EXPECT_EQ(run(f, RESOLVE_ALL_BUT_LAST), "EACCES");
    EXPECT_EQ(run(f + "/", RESOLVE_ALL_BUT_LAST), "EACCES");
    EXPECT_EQ(run(f, RESOLVE_MISSING), f);
    EXPECT_EQ(run(f + "/../g", RESOLVE_MISSING), R + "/locked/g");
    // The directory itself can be named without searching it.
    EXPECT_EQ(run(R + "/locked/", RESOLVE_EXISTING), R + "/locked");
    EXPECT_EQ(run(R + "/locked/./..", RESOLVE_EXISTING), R);
    EXPECT_EQ(run(R + "/locked/..", RESOLVE_ALL_BUT_LAST), R);
}

// ---------------------------------------------------------------------------
// Properties over random trees and names.

class RandomTrees : public testing::TestWithParam<unsigned> {};

using testtree::first_link;
using testtree::has_dot_component;

bool passes_a_link(const std::string &s)
{
    return !first_link(s).empty();
}

TEST_P(RandomTrees, ResultsAreCanonical)
{
    testtree::TempTree tree;
    const std::string R = tree.root();
    static constexpr const char *SLASH[] = {"/"};
    testtree::RandomTree random(tree, GetParam(), {SLASH, 1, 5});
    random.add_dirs(6);
    random.add_files(4);
    random.add_links(8);
    // 20 links that lead back to the root, so that a name walked after them
    // meets the loop checks from its first link on.
    testtree::symlink_chain(tree, "z", 20, R);

    for (const testtree::RandomName &random_name : random.names(60, 5)) {
        const std::string &name = random_name.name;
        const std::string &rel = random_name.rel;
        const bool absolute = random_name.absolute;
        SCOPED_TRACE("cwd " + random_name.cwd + ", name " + name);
        testtree::ScopedCwd cwd(random_name.cwd);

        std::string out[3];
        for (ResolveMode mode : ALL_MODES) {
            out[mode] = resolve(name, mode);
            const std::string &r = out[mode];
            if (r[0] != '/')
                continue;
            SCOPED_TRACE(mode_name(mode) + " gave " + r);
            EXPECT_EQ(r.find("//"), std::string::npos);
            EXPECT_FALSE(has_dot_component(r));
            EXPECT_TRUE(r == "/" || r.back() != '/');
            if (mode != RESOLVE_MISSING || !passes_a_link(r)) {
                EXPECT_EQ(resolve(r, mode), r);
            } else {
                // Only an unfollowed loop leaves a link in the result.
                EXPECT_EQ(resolve(first_link(r), RESOLVE_EXISTING), "ELOOP");
            }
        }

        struct stat by_name, by_result;
        const bool exists = stat(name.c_str(), &by_name) == 0;
        const int stat_error = errno;
        if (out[RESOLVE_EXISTING][0] == '/') {
            ASSERT_TRUE(exists);
            ASSERT_EQ(stat(out[RESOLVE_EXISTING].c_str(), &by_result), 0);
            EXPECT_EQ(by_result.st_ino, by_name.st_ino);
            EXPECT_EQ(by_result.st_dev, by_name.st_dev);
            EXPECT_FALSE(passes_a_link(out[RESOLVE_EXISTING]));
            EXPECT_EQ(out[RESOLVE_ALL_BUT_LAST], out[RESOLVE_EXISTING]);
        } else if (stat_error != ELOOP && out[RESOLVE_EXISTING] != "ELOOP") {
            EXPECT_FALSE(exists);
            EXPECT_EQ(out[RESOLVE_EXISTING], error_name(stat_error));
        }
        if (out[RESOLVE_ALL_BUT_LAST][0] == '/') {
            EXPECT_EQ(out[RESOLVE_MISSING], out[RESOLVE_ALL_BUT_LAST]);
            const std::string &r = out[RESOLVE_ALL_BUT_LAST];
            std::string parent = r.substr(0, std::max<std::size_t>(r.rfind('/'), 1));
            struct stat st;
            EXPECT_TRUE(stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << parent;
        }
        EXPECT_EQ(out[RESOLVE_MISSING][0], '/');
        for (ResolveMode mode : ALL_MODES) {
            EXPECT_EQ(resolve_unremembered(name, mode), out[mode]) << mode_name(mode);
            // Every directory here has one name: keyed by its device and
            // inode, the visits decide the same.
            EXPECT_EQ(testref::resolve_by_inode(name, mode), out[mode]) << mode_name(mode);
        }
        if (absolute) {
            for (ResolveMode mode : ALL_MODES) {
                SCOPED_TRACE(mode_name(mode) + " after 20 links");
                EXPECT_EQ(resolve(R + "/z1/" + rel, mode), out[mode]);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomTrees, testing::Range(1u, 41u));

// ---------------------------------------------------------------------------
// Links that name each other many times: a link met again takes the answer
// its target gave before, and the walk gives what the walk without
// remembered answers gives.

// In one directory: 0 -> ".", and N -> "N-1/N-1/..." (ten times): every N
// names the directory itself, through 10^N expansions without remembering.
class FanOut : public testing::Test {
protected:
    testtree::TempTree tree;
    std::string R = tree.root();

    FanOut()
    {
        tree.mkdir("t");
        tree.file("t/file");
        tree.symlink(".", "t/0");
        for (int n = 1; n <= 12; ++n) {
            std::string target = std::to_string(n - 1);
            for (int i = 1; i < 10; ++i)
                target += "/" + std::to_string(n - 1);
            tree.symlink(target, "t/" + std::to_string(n));
        }
    }
};

TEST_F(FanOut, ResolvesToItsDirectoryInEveryMode)
{
    testtree::ScopedCwd cwd(tree.path("t"));
    const std::string t = R + "/t";
    for (ResolveMode mode : ALL_MODES) {
        for (int n = 1; n <= 12; ++n) {
            const std::string N = std::to_string(n);
            SCOPED_TRACE(mode_name(mode) + " " + N);
            EXPECT_EQ(resolve(N, mode), t);
            EXPECT_EQ(resolve(N + "/", mode), t);
            EXPECT_EQ(resolve(N + "/file", mode), t + "/file");
            EXPECT_EQ(resolve(N + "/file/", mode), mode == RESOLVE_MISSING ? t + "/file" : "ENOTDIR");
            EXPECT_EQ(resolve(N + "/x", mode), mode == RESOLVE_EXISTING ? "ENOENT" : t + "/x");
            EXPECT_EQ(resolve(N + "/x/y", mode), mode == RESOLVE_MISSING ? t + "/x/y" : "ENOENT");
            EXPECT_EQ(resolve(N + "/../t/" + N + "/..", mode), R);
        }
    }
    // Where the walk without remembered answers still finishes quickly, it
    // agrees.
    for (ResolveMode mode : ALL_MODES) {
        for (const char *name : {"3", "3/x", "3/x/y", "3/file/", "2/../t/3/.."}) {
            SCOPED_TRACE(mode_name(mode) + " " + name);
            EXPECT_EQ(resolve(name, mode), resolve_unremembered(name, mode));
        }
    }
}

// Loops as the walk without remembered answers finds them: under
// RESOLVE_MISSING the link at which the loop is found stays in the result,
// so the results show that it is the same link.
TEST_F(FanOut, LoopsAreFoundAtTheSameLink)
{
    tree.symlink("b", "t/a");
    tree.symlink("a", "t/b");
    tree.symlink("self", "t/self");
    tree.symlink("grow/y", "t/grow");
    tree.symlink("gb/x", "t/ga");
    tree.symlink("ga", "t/gb");
    tree.symlink("3/a", "t/la");
    tree.symlink("2/3/grow", "t/lg");
    testtree::ScopedCwd cwd(tree.path("t"));
    for (int chain : {100, 1000, 50000}) {
        for (const char *end : {"a", "b", "self", "grow", "ga"}) {
            if (chain == 50000 && std::string(end) != "a")
                continue;
            const std::string prefix = "k" + std::to_string(chain) + "_" + end + "_";
            for (int i = 1; i <= chain; ++i)
                tree.symlink(i == chain ? end : prefix + std::to_string(i + 1),
                             "t/" + prefix + std::to_string(i));
        }
    }
    std::vector<std::string> names = {"a", "b", "self", "grow", "grow/z", "ga", "la", "lg",
                                      "3/a", "12/a", "12/grow", "a/../3", "3/a/../3",
                                      "2/la/../lg"};
    for (int chain : {100, 1000}) {
        for (const char *end : {"a", "b", "self", "grow", "ga"})
            names.push_back("k" + std::to_string(chain) + "_" + end + "_1");
    }
    names.push_back("k50000_a_1");
    for (const std::string &name : names) {
        for (ResolveMode mode : ALL_MODES) {
            SCOPED_TRACE(mode_name(mode) + " " + name);
            const std::string got = resolve(name, mode);
            if (mode != RESOLVE_MISSING) {
                EXPECT_EQ(got, "ELOOP");
                continue;
            }
            // 12 cannot be walked without remembered answers.
            if (name.find("12") == std::string::npos) {
                EXPECT_EQ(got, resolve_unremembered(name, mode));
            }
        }
    }
    // Past 20 links either way, 12 and 3 meet the loop at the same link.
    EXPECT_EQ(resolve("12/a", RESOLVE_MISSING), resolve_unremembered("3/a", RESOLVE_MISSING));
    EXPECT_EQ(resolve("12/grow", RESOLVE_MISSING), resolve_unremembered("3/grow", RESOLVE_MISSING));
    EXPECT_EQ(resolve("12/grow", RESOLVE_MISSING), R + "/t/grow/y");
}

// A loop whose cycle runs through the fan-out: under RESOLVE_MISSING the
// loop found after remembered answers is not the one the walk without them
// finds first, so the name is walked again without them. Where that walk
// finishes within its bound it gives its own answer; past the bound the
// walk with remembered answers gives its answer, with the loop's link left
// unfollowed, instead of taking time exponential in the depth. Under -e and
// -f the loop fails at once.
TEST_F(FanOut, RepeatedWalkThroughAFanOutIsBounded)
{
    for (int n : {2, 12}) {
        const std::string N = std::to_string(n);
        tree.symlink(N + "/cb" + N, "t/ca" + N);
        tree.symlink("ca" + N, "t/cb" + N);
    }
    testtree::ScopedCwd cwd(tree.path("t"));
    for (ResolveMode mode : {RESOLVE_EXISTING, RESOLVE_ALL_BUT_LAST})
        EXPECT_EQ(resolve("ca12", mode), "ELOOP") << mode_name(mode);
    // Small enough to walk without remembered answers, within the bound.
    unsigned long cut = resolve_replays_cut();
    const std::string small = resolve_unremembered("ca2", RESOLVE_MISSING);
    ASSERT_NE(small, "ELOOP");
    EXPECT_EQ(resolve("ca2", RESOLVE_MISSING), small);
    EXPECT_EQ(resolve_replays_cut(), cut);
    // Past a lowered bound, and past the bound at depth 12, which would take
    // years without remembered answers: the first walk's answer.
    resolve_set_replay_work_limit(0);
    const std::string first = resolve("ca2", RESOLVE_MISSING);
    const std::string first12 = resolve("ca12", RESOLVE_MISSING);
    const std::string first12x = resolve("ca12/x", RESOLVE_MISSING);
    EXPECT_EQ(resolve_replays_cut(), cut + 3);
    resolve_set_replay_work_limit(REPLAY_WORK_LIMIT);
    // Each loop leaves its link in the prefix, and the walk goes on through
    // it.
    std::string ones, elevens;
    for (int i = 0; i < 8; ++i)
        ones += "/1";
    for (int i = 0; i < 9; ++i)
        elevens += "/11";
    EXPECT_EQ(first, R + "/t" + ones + "/cb2");
    EXPECT_EQ(first12, R + "/t" + elevens + "/cb12");
    EXPECT_EQ(first12x, first12 + "/x");
    EXPECT_EQ(resolve("ca12", RESOLVE_MISSING), first12);
    EXPECT_EQ(resolve("ca12/x", RESOLVE_MISSING), first12x);
    EXPECT_EQ(resolve_replays_cut(), cut + 5);
    // Names that need no second walk are not bounded.
    EXPECT_EQ(resolve("12/x", RESOLVE_MISSING), R + "/t/x");
    EXPECT_EQ(resolve_replays_cut(), cut + 5);
}

// Loops that the walk meets again after it left one of their links
// unfollowed, under RESOLVE_MISSING, where the repeated walk decides.
//
// Behind pads: f0 -> ".", and f1, f2, f3 -> 64 times the one below, so that
// f1 to f3 name the directory itself through 64, 4096 and 262 144
// expansions and meet no loop; a chain of 20 links (z1) in front brings the
// loop checks in before the pad, so that every pad, f0 included, gives one
// answer. Behind them a loop of two links (la -> lc/.., lc -> la), a link that
// names itself (s -> s/..) and a ring of three (r1 -> r2/.., r2 -> r3,
// r3 -> r1), with names that end at the loop and that go on past it.
//
// A loop at every level of a fan-out: N -> "a/../N-1/N-1/..." with a <-> b.
// Every "a/.." meets the loop, leaves a link unfollowed under -m and climbs
// back, so every N names the directory itself; -e and -f fail at the first
// loop. Without remembering the answers that met a loop, -m would walk each
// level's target again at every meeting. The families: ten copies a level
// (x, 12 levels), two (y, 20 levels), two beside the plain fan-out (w), and
// ten with the bottom padded to 4000 bytes (p).
class LoopsMetAgain : public FanOut {
protected:
    LoopsMetAgain()
    {
        tree.symlink("b", "t/a");
        tree.symlink("a", "t/b");
        tree.symlink("lc/..", "t/la");
        tree.symlink("la", "t/lc");
        tree.symlink("s/..", "t/s");
        tree.symlink("r2/..", "t/r1");
        tree.symlink("r3", "t/r2");
        tree.symlink("r1", "t/r3");
        tree.symlink(".", "t/f0");
        for (int n = 1; n <= 3; ++n)
            tree.symlink(repeat("f" + std::to_string(n - 1) + "/", 64), "t/f" + std::to_string(n));
        for (int i = 1; i <= 20; ++i)
            tree.symlink(i < 20 ? "z" + std::to_string(i + 1) : ".", "t/z" + std::to_string(i));
        std::string padding = ".";
        while (padding.size() < 4000)
            padding += "/.";
        family("x", 12, 10, ".", "");
        family("y", 20, 2, ".", "");
        family("w", 12, 2, ".", "/12/a/..");
        family("p", 12, 10, padding, "");
    }

    void family(const std::string &prefix, int levels, int copies, const std::string &bottom,
                const std::string &beside)
    {
        tree.symlink(bottom, "t/" + prefix + "0");
        for (int n = 1; n <= levels; ++n) {
            const std::string below = prefix + std::to_string(n - 1);
            std::string target = "a/../" + below + beside;
            for (int i = 1; i < copies; ++i)
                target += "/" + below + beside;
            tree.symlink(target, "t/" + prefix + std::to_string(n));
        }
    }
};

// A name, its answer under RESOLVE_MISSING below the tree's root, and
// whether the walk without remembered answers is quick enough to compare
// with. Under the other modes every name fails with ELOOP.
struct LoopMetAgainRow {
    std::string name;
    std::string want;
    bool compare;
};

std::vector<LoopMetAgainRow> loops_met_again_rows()
{
    const std::pair<const char *, const char *> loops[] = {
        {"la/lc", "/t"}, {"la/lc/x", "/t/x"}, {"lc", "/t"}, {"lc/x", "/t/x"},
        {"s/s", "/t"}, {"s/s/x", "/t/x"}, {"r1/r2", "/t"}, {"r1/r2/x", "/t/x"}, {"r3/x", "/t/x"},
    };
    std::vector<LoopMetAgainRow> rows;
    for (const char *pad : {"f0", "f1", "f2", "f3"}) {
        const bool small = std::string(pad) != "f3";
        for (const auto &[loop, below] : loops) {
            rows.push_back({std::string("z1/") + pad + "/" + loop, below, small});
            if (std::string(pad) != "f0")
                rows.push_back({std::string(pad) + "/" + loop, below, small});
        }
    }
    for (const char *top : {"x12", "y20", "w12", "p12"}) {
        rows.push_back({top, "/t", false});
        rows.push_back({std::string(top) + "/x", "/t/x", false});
        rows.push_back({std::string(top) + "/../t/" + top + "/file", "/t/file", false});
    }
    for (const char *name : {"x1", "x2", "y1", "y3", "p1"})
        rows.push_back({name, "/t", true});
    rows.push_back({"x1/../y2/x", "/y2/x", true});
    return rows;
}

TEST_F(LoopsMetAgain, AnswerAsTheWalkWithoutRememberedAnswers)
{
    testtree::ScopedCwd cwd(tree.path("t"));
    const std::vector<LoopMetAgainRow> rows = loops_met_again_rows();
    for (bool kernel_walk : {true, false}) {
        kernel_walk_force_off(!kernel_walk);
        for (const LoopMetAgainRow &row : rows) {
            SCOPED_TRACE(row.name + (kernel_walk ? "" : ", component walk only"));
            const unsigned long cut = resolve_replays_cut();
            EXPECT_EQ(resolve(row.name, RESOLVE_MISSING), R + row.want);
            // A pad costs the repeated walk nothing that its bound counts.
            if (row.name[0] == 'f' || row.name[0] == 'z') {
                EXPECT_EQ(resolve_replays_cut(), cut);
            }
            for (ResolveMode mode : {RESOLVE_EXISTING, RESOLVE_ALL_BUT_LAST})
                EXPECT_EQ(resolve(row.name, mode), "ELOOP") << mode_name(mode);
        }
        kernel_walk_force_off(false);
    }
    for (const LoopMetAgainRow &row : rows) {
        if (!row.compare)
            continue;
        for (ResolveMode mode : ALL_MODES) {
            SCOPED_TRACE(mode_name(mode) + " " + row.name);
            EXPECT_EQ(resolve(row.name, mode), resolve_unremembered(row.name, mode));
        }
    }
}

// Trees built to make links be met again: targets that name other links
// several times, mixed with "..", ".", files, directories, missing names,
// loops and dangling links, and names that meet a remembered link followed by
// "/", "/." or "/..". Both walks must give the same result or error in every
// mode.
class HostileTrees : public testing::TestWithParam<unsigned> {};

TEST_P(HostileTrees, RememberedAnswersChangeNothing)
{
    testtree::TempTree tree;
    const std::string R = tree.root();
    // The targets and names are built here; the random tree gives only the
    // directories, the files and the places of the links.
    testtree::RandomTree random(tree, GetParam(), {nullptr, 0, 1});
    auto pick = [&](std::size_t n) { return random.pick(n); };
    random.add_dirs(4);
    random.add_files(3);
    const std::vector<std::string> &dirs = random.dirs;
    const std::vector<std::string> &files = random.files;
    const int link_count = 10;
    std::vector<std::string> links;
    for (int i = 0; i < link_count; ++i)
        links.push_back(random.in_dir(pick(dirs.size()), "L" + std::to_string(i)));
    // A piece of a target or name: mostly names of links, relative to the
    // root (the targets climb there first), some of files, directories,
    // missing names, "." and "..".
    auto item = [&]() -> std::string {
        const std::size_t r = pick(20);
        if (r < 10)
            return links[pick(links.size())];
        if (r < 12)
            return files[pick(files.size())];
        if (r < 14)
            return dirs[1 + pick(dirs.size() - 1)];
        if (r < 15)
            return "nope";
        if (r < 17)
            return "..";
        return ".";
    };
    auto tail = [&]() -> std::string {
        switch (pick(8)) {
        case 0: return "/";
        case 1: return "/.";
        case 2: return "/..";
        case 3: return "//";
        default: return "";
        }
    };
    for (int i = 0; i < link_count; ++i) {
        const std::string &l = links[static_cast<std::size_t>(i)];
        const std::size_t depth = static_cast<std::size_t>(std::count(l.begin(), l.end(), '/'));
        std::string target;
        if (pick(4) == 0) {
            target = R;
        } else {
            for (std::size_t k = 0; k < depth; ++k)
                target += k ? "/.." : "..";
        }
        // Up to three references, so that the walk without remembered
        // answers stays within reach.
        const std::size_t n = 1 + pick(3);
        for (std::size_t k = 0; k < n; ++k) {
            target += (target.empty() ? "" : "/") + item();
            if (pick(3) == 0)
                target += "/..";
        }
        target += tail();
        tree.symlink(target, l);
    }
    // 20 links that lead back to the root, so that the loop checks and the
    // remembered answers are in use from the first link of a name on.
    testtree::symlink_chain(tree, "z", 20, R);

    testtree::ScopedCwd cwd(R);
    for (int round = 0; round < 40; ++round) {
        std::string name = pick(4) == 0 ? "" : "z1/";
        const std::size_t n = 1 + pick(4);
        for (std::size_t k = 0; k < n; ++k) {
            std::string piece = item();
            // Meet a link again, now with another rest.
            if (pick(3) == 0)
                piece += "/../" + piece;
            name += (k ? "/" : "") + piece;
        }
        name += tail();
        for (ResolveMode mode : ALL_MODES) {
            SCOPED_TRACE(mode_name(mode) + " " + name);
            const std::string unremembered = resolve_unremembered(name, mode);
            EXPECT_EQ(resolve(name, mode), unremembered);
            EXPECT_EQ(testref::resolve_by_inode(name, mode), unremembered);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, HostileTrees, testing::Range(1u, 201u));

// ---------------------------------------------------------------------------
// Running out of memory anywhere ends the process.

// The component walk's allocations are swept with the kernel's walk off;
// that walk's only allocation is the result, swept on its own.
class ResolveDeathTest : public ResolveLong {
protected:
    ResolveDeathTest() { kernel_walk_force_off(true); }
    ~ResolveDeathTest() override { kernel_walk_force_off(false); }

    // Fails each allocation of the call in turn. Every failure must end the
    // process with "memory exhausted", except that a failed shrink of a
    // result already on the heap (the last allocation) still yields it.
    void sweep(const std::string &name, ResolveMode mode, const std::string &want,
               bool last_survives)
    {
        fail_alloc::reset_counters();
        ASSERT_EQ(resolve(name, mode), want);
        const unsigned long count = fail_alloc::calls();
        ASSERT_GT(count, 0u);
        for (unsigned long n = 1; n <= count; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(count));
            if (n == count && last_survives) {
                fail_alloc::fail_nth(n);
                std::string got = resolve(name, mode);
                bool delivered = fail_alloc::failure_delivered();
                fail_alloc::disarm();
                EXPECT_TRUE(delivered);
                EXPECT_EQ(got, want);
                continue;
            }
            EXPECT_EXIT(
                {
                    fail_alloc::fail_nth(n);
                    (void)resolve_canonical(name.c_str(), mode);
                    fail_alloc::disarm();
                    exit(fail_alloc::failure_delivered() ? 3 : 4);
                },
                testing::ExitedWithCode(1), "memory exhausted");
        }
    }
};

TEST_F(ResolveDeathTest, TheResultCopy)
{
    testtree::ScopedCwd cwd(R);
    sweep("rel/f", RESOLVE_EXISTING, R + "/d/f", false);
    kernel_walk_force_off(false);
    for (const char *name : {"d/f", "rel/f"}) {
        SCOPED_TRACE(std::string("kernel walk, ") + name);
        // The kernel walk answers the name, so the sweep fails its copy.
        char *answer = kernel_walk_resolve(name, RESOLVE_EXISTING);
        EXPECT_NE(answer, nullptr);
        free(answer);
        sweep(name, RESOLVE_EXISTING, R + "/d/f", false);
    }
}

TEST_F(ResolveDeathTest, GrowingEveryBuffer)
{
    tree.mkdirs(level(30));
    tree.file(level(30) + "/f");
    tree.symlink(R + "/" + level(29), "deep");
    testtree::ScopedCwd cwd(R);
    sweep("deep/" + repeat("./", 700) + C99 + "/f", RESOLVE_EXISTING, R + "/" + level(30) + "/f", true);
}

TEST_F(ResolveDeathTest, RetriedCurrentDirectory)
{
    tree.mkdirs(level(15));
    testtree::ScopedCwd cwd(tree.path(level(15)));
    sweep(".", RESOLVE_EXISTING, tree.path(level(15)), true);
}

TEST_F(ResolveDeathTest, LoopSets)
{
    testtree::ScopedCwd cwd(R);
    sweep("c70", RESOLVE_EXISTING, R + "/d/f", false);
    sweep("a", RESOLVE_EXISTING, "ELOOP", false);
    sweep("grow/z", RESOLVE_MISSING, R + "/grow" + repeat("/y", 21) + "/z", false);
}

} // namespace
