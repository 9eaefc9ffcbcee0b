#include "program_name.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "process.hpp"

namespace {

// Restores the C library's name variables, which every call overwrites.
class RememberProgramName : public testing::Test {
protected:
    void SetUp() override
    {
        saved_name_ = program_invocation_name;
        saved_short_ = program_invocation_short_name;
        program_invocation_short_name = sentinel_;
    }
    void TearDown() override
    {
        program_invocation_name = saved_name_;
        program_invocation_short_name = saved_short_;
        invoked_program_name = nullptr;
    }

    // Stands for the short name the C library set at start-up.
    char sentinel_[8] = "initial";

private:
    char *saved_name_ = nullptr;
    char *saved_short_ = nullptr;
};

struct NameCase {
    const char *argv0;
    // Offset into argv0 at which the recorded name starts.
    std::size_t recorded_offset;
    // Whether program_invocation_short_name is set to the recorded name.
    bool sets_short_name;
};

TEST_F(RememberProgramName, RecordsNamesAndDropsBuildDirectories)
{
    const NameCase cases[] = {
        {"sympath", 0, false},
        {"/usr/bin/sympath", 0, false},
        {"/build/src/.libs/lt-sympath", strlen("/build/src/.libs/lt-"), true},
        {"/build/src/.libs/sympath", strlen("/build/src/.libs/"), false},
        // The directory part ".libs/" is one character short of "/.libs/".
        {".libs/lt-sympath", 0, false},
        {"/.libs/lt-sympath", strlen("/.libs/lt-"), true},
        {"/build/.libs/lt-", strlen("/build/.libs/lt-"), true},
        {"/build/.libs/lt", strlen("/build/.libs/"), false},
        {"/build/x.libs/lt-sympath", 0, false},
        {"/build/.libs/sub/lt-sympath", 0, false},
        {"lt-sympath", 0, false},
        {"", 0, false},
    };
    for (const NameCase &c : cases) {
        SCOPED_TRACE(c.argv0);
        // A private copy, so that pointer identity shows nothing was copied.
        std::string argv0 = c.argv0;
        program_invocation_short_name = sentinel_;
        remember_program_name(argv0.c_str());

        const char *want = argv0.c_str() + c.recorded_offset;
        EXPECT_EQ(invoked_program_name, want);
        EXPECT_EQ(program_invocation_name, want);
        if (c.sets_short_name) {
            EXPECT_EQ(program_invocation_short_name, want);
        } else {
            EXPECT_EQ(program_invocation_short_name, sentinel_);
        }
    }
}

TEST(RememberProgramNameDeathTest, NullArgv0WritesTheFixedMessageAndAborts)
{
    EXPECT_EXIT(remember_program_name(nullptr), testing::KilledBySignal(SIGABRT),
                "^A NULL argv\\[0\\] was passed through an exec system call\\.\n$");
}

// Started with an empty argument vector, the program either gets the empty
// name from the kernel (Linux 5.18 and later) and works with it, or sees a
// null argv[0] and aborts with the fixed message.
TEST(ProgramNameEndToEnd, EmptyArgumentVector)
{
    testproc::Options options;
    options.program = testproc::sympath_path();
    options.null_argv0 = true;
    options.env = testproc::base_env();
    const testproc::Result r = testproc::run_program(options);
    if (r.signal == SIGABRT) {
        EXPECT_EQ(r.err, "A NULL argv[0] was passed through an exec system call.\n");
        EXPECT_EQ(r.out, "");
        return;
    }
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, ": missing operand\nTry ' --help' for more information.\n")
        << testproc::escape_bytes(r.err);
}

} // namespace
