// The options -e, -f and -m of the built program, end to end.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "link_tree.hpp"
#include "process.hpp"
#include "temp_tree.hpp"

namespace {

using testtree::repeat;

// Each test gets a fresh instance from gtest, hence its own temporary tree filled with the shared
// set of files and links. The tests run the built program on names in that tree and compare
// output, exit status and, where it matters, the error text.
class ResolveCli : public testing::Test {
protected:
    testtree::TempTree tree;
    // Declared after tree because its initializer calls tree.root(), and members are initialized
    // in declaration order.
    std::string R = tree.root();

    ResolveCli() { testtree::build_link_tree(tree); }

    std::string expand(std::string s) const
    {
        // The search starts over from the front after each replacement, so the loop ends only if R
        // itself holds no '@'. With root /tmp/t, "@/d/f\n@/x\n" becomes "/tmp/t/d/f\n/tmp/t/x\n".
        for (std::size_t pos; (pos = s.find('@')) != std::string::npos;)
            s.replace(pos, 1, R);
        return s;
    }
};

struct CliCase {
    // The arguments without the program's own name, options and names mixed in command-line order.
    std::vector<std::string> args;
    std::string out; // "@" stands for the tree's root
    // One failing name is enough for 1, even when the other names are answered: "rel/f", "nope",
    // "t/l" under -e prints two lines and still ends with 1.
    int status;
};

TEST_F(ResolveCli, ModesPrintCanonicalNames)
{
    // The rows tell the modes apart by what may be missing: nothing under -e, the last component
    // under -f, anything under -m. So "nope/x" fails under -f because "nope" is not last, while -m
    // takes "nope/../x//" by dropping "nope" again and the trailing slashes, leaving "@/x".
    const std::vector<CliCase> cases = {
        {{"-e", "rel/f"}, "@/d/f\n", 0},
        {{"-e", "abs/../t/l"}, "@/x\n", 0},
        {{"--canonicalize-existing", "c1"}, "@/d/f\n", 0},
        {{"-e", "dangling"}, "", 1},
        {{"-e", "d/f/"}, "", 1},
        {{"-e", "rel/f", "nope", "t/l"}, "@/d/f\n@/x\n", 1},
        {{"-f", "dangling"}, "@/missing_target\n", 0},
        {{"-f", "nope/"}, "@/nope\n", 0},
        {{"--canonicalize", "nope/x"}, "", 1},
        {{"-m", "nope/../x//"}, "@/x\n", 0},
        {{"--canonicalize-missing", "d/f/x/.."}, "@/d/f\n", 0},
        {{"-m", "/", "//.", "rel/"}, "/\n/\n@/d\n", 0},
        // Loops end in failure, or under -m in the unfollowed link.
        {{"-e", "a"}, "", 1},
        {{"-f", "a"}, "", 1},
        {{"-m", "a"}, "@/a\n", 0},
        {{"-e", "grow"}, "", 1},
        {{"-f", "grow/z"}, "", 1},
        {{"-e", "ga", "rel"}, "@/d\n", 1},
        {{"-m", "grow"}, "@/grow" + repeat("/y", 21) + "\n", 0},
        // Of -e, -f and -m the last one given wins: d/nope answers under
        // -f and -m, nope/x under -m alone.
        {{"-e", "-f", "d/nope", "nope/x"}, "@/d/nope\n", 1},
        {{"-f", "-e", "d/nope", "nope/x"}, "", 1},
        {{"-e", "-m", "d/nope", "nope/x"}, "@/d/nope\n@/nope/x\n", 0},
        {{"-m", "-e", "d/nope", "nope/x"}, "", 1},
        {{"-f", "-m", "d/nope", "nope/x"}, "@/d/nope\n@/nope/x\n", 0},
        {{"-m", "-f", "d/nope", "nope/x"}, "@/d/nope\n", 1},
        {{"-e", "-f", "-m", "d/nope", "nope/x"}, "@/d/nope\n@/nope/x\n", 0},
        {{"-f", "-e", "-m", "d/nope", "nope/x"}, "@/d/nope\n@/nope/x\n", 0},
        {{"-e", "-m", "-f", "d/nope", "nope/x"}, "@/d/nope\n", 1},
        {{"-m", "-e", "-f", "d/nope", "nope/x"}, "@/d/nope\n", 1},
        {{"-f", "-m", "-e", "d/nope", "nope/x"}, "", 1},
        {{"-m", "-f", "-e", "d/nope", "nope/x"}, "", 1},
        {{"-mfe", "d/nope", "nope/x"}, "", 1},
        {{"--canonicalize-missing", "d/nope", "-f", "nope/x"}, "@/d/nope\n", 1},
    };
    for (const CliCase &c : cases) {
        std::string trace;
        for (const std::string &a : c.args)
            trace += a + " ";
        SCOPED_TRACE(trace);
        // The last argument is the child's current directory, so the relative names in the table
        // resolve against the tree's root.
        testproc::Result r = testproc::run_sympath(c.args, testproc::base_env(), R);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(testproc::escape_bytes(r.out), testproc::escape_bytes(expand(c.out)));
        // This holds for the failing rows too: without -v a failure shows in the status alone.
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(ResolveCli, VerboseReportsTheErrorNumber)
{
    struct Row {
        const char *option;
        const char *name;
        const char *text;
    };
    // The texts are the C library's untranslated messages, so the rows rely on base_env()
    // selecting no translated locale. "d/f/x" fails differently from a missing name because d/f is
    // a regular file.
    const Row rows[] = {
        {"-e", "a", "Too many levels of symbolic links"},
        {"-e", "grow", "Too many levels of symbolic links"},
        {"-e", "dangling", "No such file or directory"},
        {"-f", "d/f/x", "Not a directory"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.option) + " " + row.name);
        testproc::Result r = testproc::run_sympath({"-v", row.option, row.name}, testproc::base_env(), R);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // The message carries the name as it was given, not a resolved form of it.
        EXPECT_EQ(r.err, std::string(testproc::sympath_path()) + ": " + row.name + ": " + row.text
                             + "\n");
    }
}

// The program without privileges, as root or not: a directory that cannot
// be searched refuses what lies below it.
TEST_F(ResolveCli, PermissionDeniedWithoutPrivileges)
{
    // Mode 0 denies searching "locked" but not looking it up in its parent, which is why "locked/"
    // itself still resolves under -e while "locked/f" does not.
    tree.mkdir("locked", 0);
    struct Row {
        const char *option;
        // An owning string, since the rows are built from temporaries such as R + "/locked/f" that
        // a plain pointer would outlive.
        std::string name;
        std::string out;
        int status;
    };
    const Row rows[] = {
        {"-e", R + "/locked/f", "", 1},
        {"-f", R + "/locked/f", "", 1},
        {"-m", R + "/locked/f", R + "/locked/f\n", 0},
        {"-e", R + "/locked/", R + "/locked\n", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.option) + " " + row.name);
        testproc::Options options;
        options.argv = {testproc::sympath_path(), "-v", row.option, row.name};
        options.env = testproc::base_env();
        options.cwd = "/";
        // Root passes over permission bits. With privileges the lookup would find that "f" is
        // merely missing, so -e would report another error and -f would succeed.
        options.unprivileged = true;
        testproc::Result r = testproc::run_program(options);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, row.status) << r.err;
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, row.status == 0 ? std::string()
                                         : std::string(testproc::sympath_path()) + ": " + row.name
                                               + ": Permission denied\n");
    }
}

// Long names work end to end: a current directory and a result beyond the
// in-object buffers, and a name past the system's limit under -m.
TEST_F(ResolveCli, LongNames)
{
    const std::string c99(99, 'c');
    // 15 components of 99 bytes with 14 slashes make 1499 bytes below the root.
    const std::string dir = c99 + repeat("/" + c99, 14);
    tree.mkdirs(dir);
    testproc::Result r = testproc::run_sympath({"-e", "."}, testproc::base_env(), tree.path(dir));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, tree.path(dir) + "\n");

    // 100 components add 10000 bytes. Each one is short enough by itself; only the whole name is
    // over the limit.
    const std::string huge = R + "/nope" + repeat("/" + c99, 100);
    r = testproc::run_sympath({"-m", huge + "/."}, testproc::base_env(), R);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, huge + "\n");
    r = testproc::run_sympath({"-e", huge}, testproc::base_env(), R);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
}

// Current directories of PATH_MAX - 1, PATH_MAX and PATH_MAX + 1 bytes,
// where the kernel stops taking the name whole: every mode answers there,
// and so does the default mode.
TEST_F(ResolveCli, CurrentDirectoriesAtThePathLimit)
{
    // PATH_MAX counts the terminating null byte, so a name of PATH_MAX - 1 bytes is the longest
    // the kernel accepts.
    for (const std::size_t length : {std::size_t{PATH_MAX} - 1, std::size_t{PATH_MAX},
                                     std::size_t{PATH_MAX} + 1}) {
        SCOPED_TRACE("a current directory of " + std::to_string(length) + " bytes");
        // Components of 200 bytes, the last one of what is left.
        testtree::TempTree deep;
        std::string cwd = deep.root();
        int fd = open(cwd.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        while (cwd.size() < length) {
            // The 1 is for the slash put before the component. At 4000 bytes of 4096, 95 are left,
            // and 4000 + 1 + 95 meets the length exactly.
            const std::size_t left = length - cwd.size() - 1;
            const std::string component(left > 300 ? 200 : left, 'c');
            // Each level is made relative to the descriptor of the one above, because the full
            // name becomes too long to pass as the tree deepens.
            ASSERT_EQ(mkdirat(fd, component.c_str(), 0755), 0);
            const int next = openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            close(fd);
            ASSERT_GE(next, 0);
            fd = next;
            cwd += "/" + component;
        }
        ASSERT_EQ(cwd.size(), length);
        // If openat() fails, close(-1) fails as well, so this one assertion covers both calls.
        ASSERT_EQ(close(openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644)), 0);
        ASSERT_EQ(symlinkat("f", fd, "l"), 0);
        const std::string parent = cwd.substr(0, cwd.rfind('/'));

        struct Row {
            std::vector<std::string> args;
            std::string out;
            std::string err;
            int status;
        };
        const std::string program = testproc::sympath_path();
        // "l" is a link to "f", so the canonical modes print the file's full name while the
        // default mode prints just the link's text. In "l/../g" the link is followed first: cwd/f,
        // then back to cwd, then cwd/g.
        const Row rows[] = {
            {{"-e", "f"}, cwd + "/f\n", "", 0},
            {{"-e", "."}, cwd + "\n", "", 0},
            {{"-e", ".."}, parent + "\n", "", 0},
            {{"-e", "l"}, cwd + "/f\n", "", 0},
            {{"-f", "x"}, cwd + "/x\n", "", 0},
            {{"-f", "l"}, cwd + "/f\n", "", 0},
            {{"-m", "x/y"}, cwd + "/x/y\n", "", 0},
            {{"-m", "l/../g"}, cwd + "/g\n", "", 0},
            {{"l"}, "f\n", "", 0},
            {{"-v", "-e", "x"}, "", program + ": x: No such file or directory\n", 1},
            {{"-v", "-f", "x/y"}, "", program + ": x/y: No such file or directory\n", 1},
        };
        for (const Row &row : rows) {
            std::string trace;
            for (const std::string &a : row.args)
                trace += a + " ";
            SCOPED_TRACE(trace);
            // The program inherits the current directory: no name of it is
            // taken whole.
            const int saved = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(saved, 0);
            // fchdir() needs no name, so it works at all three lengths.
            ASSERT_EQ(fchdir(fd), 0);
            const testproc::Result r = testproc::run_sympath(row.args, testproc::base_env());
            // The current directory belongs to the whole test process, so it is restored before
            // anything else runs.
            ASSERT_EQ(fchdir(saved), 0);
            close(saved);
            EXPECT_EQ(r.signal, 0);
            EXPECT_EQ(r.out, row.out);
            EXPECT_EQ(r.err, row.err);
            EXPECT_EQ(r.status, row.status);
        }
        // Kept open until here because every row enters the deep directory through it.
        close(fd);
    }
}

} // namespace
