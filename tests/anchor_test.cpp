// Anchors on their own: a prefix walked down a component at a time as the
// resolver walks it, with its calls below and beyond PATH_MAX, its cuts, the
// descriptors it holds and what it does without one.
#include "anchor.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process.hpp"
#include "temp_tree.hpp"

namespace {

// The descriptors the process has open.
int open_descriptors()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (const struct dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n - 1; // the one reading the list
}

class AnchorTest : public testing::Test {
protected:
    static constexpr int LEVELS = 260; // of 250 bytes: over 64 KiB
    testtree::TempTree tree;
    const std::string C = std::string(250, 'a');
    std::string deep;
    Anchor anchor;

    void SetUp() override
    {
        tree.mkdir("d");
        deep = testtree::make_levels(tree.path("d"), C, LEVELS);
        const int fd = testtree::open_dir(deep);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(symlinkat("target", fd, "link"), 0);
        ASSERT_EQ(mkdirat(fd, "sub", 0755), 0);
        close(fd);
        anchor_init(&anchor);
    }

    void TearDown() override { anchor_release(&anchor); }

    // The link's target read through the first len bytes of prefix, which
    // the call may write into for a moment.
    std::string read_link(std::string &prefix)
    {
        char buffer[64];
        const ssize_t n = anchor_readlink(&anchor, prefix.data(), prefix.size(), buffer, sizeof buffer);
        return n < 0 ? std::string(strerrorname_np(errno)) : std::string(buffer, static_cast<std::size_t>(n));
    }
};

// Going down component by component, reading each as the walk does: every
// call answers as for a short name, the prefix is left as it was, and the
// descriptors held stay few.
TEST_F(AnchorTest, WalkDownHoldsFewDescriptors)
{
    const int before = open_descriptors();
    std::string prefix = tree.path("d");
    int most = 0;
    for (int i = 0; i < LEVELS; ++i) {
        prefix += "/" + C;
        const std::string copy = prefix;
        ASSERT_EQ(read_link(prefix), "EINVAL") << i;
        ASSERT_EQ(prefix, copy);
        if (prefix.size() < PATH_MAX) {
            ASSERT_EQ(open_descriptors(), before) << "a short name opens nothing";
        }
        most = std::max(most, open_descriptors() - before);
    }
    std::string link = prefix + "/link";
    EXPECT_EQ(read_link(link), "target");
    std::string missing = prefix + "/nope";
    EXPECT_EQ(read_link(missing), "ENOENT");
    std::string dir = prefix + "/sub/";
    EXPECT_EQ(anchor_access(&anchor, dir.data(), dir.size()), 0);
    // About 17 pieces of PATH_MAX bytes: two anchors for each bit of that
    // count at most.
    const int pieces = static_cast<int>(prefix.size() / (PATH_MAX - 256)) + 1;
    int bound = 1;
    while ((1 << (bound / 2)) <= pieces)
        ++bound;
    EXPECT_GE(most, 2);
    EXPECT_LE(most, bound + 2);
    anchor_release(&anchor);
    EXPECT_EQ(open_descriptors(), before);
}

// A cut drops the anchors at or beyond it, even when the prefix grows back
// to the same length through other directories before the next call.
TEST_F(AnchorTest, CutPrefixIsReachedAgain)
{
    const int parent = testtree::open_dir(deep.substr(0, deep.size() - C.size() - 1));
    ASSERT_GE(parent, 0);
    const std::string other(250, 'b');
    ASSERT_EQ(mkdirat(parent, other.c_str(), 0755), 0);
    ASSERT_EQ(symlinkat("elsewhere", parent, (other + "/link").c_str()), 0);
    close(parent);

    std::string prefix = deep + "/link";
    EXPECT_EQ(read_link(prefix), "target");
    std::string sibling = deep.substr(0, deep.size() - C.size()) + other + "/link";
    ASSERT_EQ(sibling.size(), prefix.size());
    anchor_cut(&anchor, deep.size() - C.size());
    EXPECT_EQ(read_link(sibling), "elsewhere");
    // From the root again.
    anchor_cut(&anchor, 1);
    EXPECT_EQ(read_link(prefix), "target");
}

// A single component longer than any name the kernel takes is refused as
// it is; a file on the way is no directory.
TEST_F(AnchorTest, ErrorsOfTheNameItself)
{
    std::string huge = deep + "/" + std::string(PATH_MAX, 'z');
    EXPECT_EQ(read_link(huge), "ENAMETOOLONG");
    EXPECT_FALSE(anchor_lost(&anchor));
    const int fd = testtree::open_dir(deep);
    close(openat(fd, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    close(fd);
    std::string through_file = deep + "/file/x";
    EXPECT_EQ(read_link(through_file), "ENOTDIR");
}

// Without a descriptor to spare a long name fails with EMFILE, and
// anchor_lost() tells it from the name's own errors; a short one is read,
// and the next long one with a descriptor free again.
TEST_F(AnchorTest, NoDescriptorToSpare)
{
    int status;
    const std::string out = testproc::in_child([&] {
        // Every descriptor below the lowest free one is in use.
        const int free_fd = dup(0);
        close(free_fd);
        struct rlimit rl;
        getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = static_cast<rlim_t>(free_fd);
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
            return std::string("setrlimit");
        std::string link = deep + "/link";
        std::string got = read_link(link);
        got += anchor_lost(&anchor) ? " lost" : " not lost";
        std::string short_name = tree.path("d/nope");
        got += " " + read_link(short_name);
        rl.rlim_cur = static_cast<rlim_t>(free_fd) + 16;
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
            return std::string("setrlimit");
        got += " " + read_link(link);
        got += anchor_lost(&anchor) ? " lost" : " not lost";
        return got;
    }, &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(out, "EMFILE lost ENOENT target not lost");
}

} // namespace
