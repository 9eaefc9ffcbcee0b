#include "link_read.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fail_alloc.hpp"
#include "process.hpp"
#include "temp_tree.hpp"

namespace {

// A link in a fresh tree whose target is len bytes long (it need not exist).
class LinkReadTest : public testing::Test {
protected:
    std::string make_link(std::size_t len)
    {
        const std::string name = "link" + std::to_string(len);
        if (targets_.count(len) != 0)
            return tree_.path(name);
        std::string target(len, 'x');
        for (std::size_t i = 0; i < len; i += 10)
            target[i] = static_cast<char>('0' + i / 10 % 10);
        tree_.symlink(target, name);
        targets_[len] = target;
        return tree_.path(name);
    }
    const std::string &target(std::size_t len) { return targets_[len]; }

    testtree::TempTree tree_;

private:
    std::map<std::size_t, std::string> targets_;
};

struct SizeCase {
    std::size_t target_len;
    std::size_t hint;
    // Allocation calls made: one per buffer tried, and a final shrink unless
    // the last buffer fitted exactly (or the stack buffer was used).
    unsigned long allocations;
};

TEST_F(LinkReadTest, ResultIsSizedExactly)
{
    const SizeCase cases[] = {
        // 64-byte first buffer: shrunk, exact, too small twice, ...
        {62, 63, 2},
        {63, 63, 1},
        {64, 63, 3},
        {127, 63, 2},
        {128, 63, 4},
        // No hint: the stack buffer, then one allocation of the exact size.
        {62, 0, 1},
        {63, 0, 1},
        {64, 0, 1},
        {127, 0, 1},
        {128, 0, 2},
        {4095, 0, 5},
        // A hint is capped: 1025 bytes are the most it buys at first.
        {3, 1, 2},
        {1024, 5000, 1},
        {1025, 1024, 3},
    };
    for (const SizeCase &c : cases) {
        SCOPED_TRACE("target " + std::to_string(c.target_len) + ", hint "
                     + std::to_string(c.hint));
        const std::string name = make_link(c.target_len);
        fail_alloc::reset_counters();
        char *result = read_link_alloc(name.c_str(), c.hint);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(std::string(result), target(c.target_len));
        EXPECT_EQ(fail_alloc::calls(), c.allocations);
        // The last request made is the size of the block handed back.
        EXPECT_EQ(fail_alloc::last_request_bytes(), c.target_len + 1);
        EXPECT_EQ(fail_alloc::live_blocks(), 1);
        free(result);
    }
}

TEST_F(LinkReadTest, TargetBytesComeBackAsTheyAre)
{
    const std::string target = "a\nb\x01 c\xff/../";
    tree_.symlink(target, "odd");
    for (std::size_t hint : {0, 63}) {
        char *result = read_link_alloc(tree_.path("odd").c_str(), hint);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(std::string(result), target);
        free(result);
    }
}

TEST_F(LinkReadTest, FailuresKeepTheErrorOfReadlink)
{
    tree_.file("file");
    tree_.mkdir("dir");
    struct Case {
        std::string name;
        int error;
    };
    const Case cases[] = {
        {tree_.path("file"), EINVAL},
        {tree_.path("dir"), EINVAL},
        {tree_.path("missing"), ENOENT},
        {tree_.path("file/x"), ENOTDIR},
        {"", ENOENT},
    };
    for (const Case &c : cases) {
        for (std::size_t hint : {0, 63, 5000}) {
            SCOPED_TRACE(c.name + ", hint " + std::to_string(hint));
            fail_alloc::reset_counters();
            errno = 0;
            EXPECT_EQ(read_link_alloc(c.name.c_str(), hint), nullptr);
            EXPECT_EQ(errno, c.error);
            EXPECT_EQ(fail_alloc::live_blocks(), 0);
        }
    }
}

// A name the kernel refuses whole is read all the same: its directory is
// resolved by the walk and the link read from an anchor there. With no
// descriptor to spare it fails with EMFILE, as the walk does, while a short
// name still reads.
TEST_F(LinkReadTest, LongNamesAreReadThroughAnchors)
{
    const std::string deep = testtree::make_levels(tree_.path(""), std::string(200, 'd'),
                                                   PATH_MAX / 201 + 2);
    ASSERT_GT(deep.size(), static_cast<std::size_t>(PATH_MAX));
    const int dir = testtree::open_dir(deep);
    ASSERT_GE(dir, 0);
    ASSERT_EQ(symlinkat("the/target", dir, "l"), 0);
    close(dir);
    tree_.symlink("short/target", "s");
    const std::string name = deep + "/l";
    for (std::size_t hint : {0, 63}) {
        SCOPED_TRACE("hint " + std::to_string(hint));
        fail_alloc::reset_counters();
        char *result = read_link_alloc(name.c_str(), hint);
        ASSERT_NE(result, nullptr) << strerror(errno);
        EXPECT_EQ(std::string(result), "the/target");
        EXPECT_EQ(fail_alloc::live_blocks(), 1);
        free(result);
    }
    errno = 0;
    EXPECT_EQ(read_link_alloc((deep + "/nope").c_str(), 0), nullptr);
    EXPECT_EQ(errno, ENOENT);

    const std::string short_name = tree_.path("s");
    int status;
    const std::string out = testproc::in_child(
        [&] {
            // Every descriptor taken.
            std::vector<int> taken;
            for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
                taken.push_back(fd);
            errno = 0;
            char *got = read_link_alloc(name.c_str(), 0);
            std::string says = got != nullptr ? got : strerrorname_np(errno);
            free(got);
            got = read_link_alloc(short_name.c_str(), 0);
            says += std::string(" ") + (got != nullptr ? got : strerrorname_np(errno));
            free(got);
            for (int fd : taken)
                close(fd);
            return says;
        },
        &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(out, "EMFILE short/target");
}

// Every allocation that can fail is failed in turn, alone and together with
// all later ones. A failed shrink still yields the result; any other failure
// yields ENOMEM, and nothing is leaked either way.
TEST_F(LinkReadTest, AllocationFailuresGiveEnomemAndLeakNothing)
{
    for (std::size_t len : {62, 63, 64, 128, 1025}) {
        const std::string name = make_link(len);
        for (std::size_t hint : {0, 63}) {
            for (auto mode : {fail_alloc::Scope::Mode::Nth, fail_alloc::Scope::Mode::From}) {
                for (unsigned long n = 1;; ++n) {
                    SCOPED_TRACE("target " + std::to_string(len) + ", hint "
                                 + std::to_string(hint) + ", failing call "
                                 + std::to_string(n));
                    fail_alloc::reset_counters();
                    char *result;
                    bool delivered;
                    {
                        fail_alloc::Scope scope(mode, n);
                        errno = 0;
                        result = read_link_alloc(name.c_str(), hint);
                        delivered = fail_alloc::failure_delivered();
                    }
                    if (result == nullptr) {
                        EXPECT_TRUE(delivered);
                        EXPECT_EQ(errno, ENOMEM);
                        EXPECT_EQ(fail_alloc::live_blocks(), 0);
                    } else {
                        EXPECT_EQ(std::string(result), target(len));
                        EXPECT_EQ(fail_alloc::live_blocks(), 1);
                        free(result);
                    }
                    if (!delivered)
                        break;
                    ASSERT_LT(n, 20u);
                }
            }
        }
    }
}

} // namespace
