#include "stream_check.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio_ext.h>
#include <string>
#include <unistd.h>

#include "must_alloc.hpp"
#include "temp_tree.hpp"

// Counts the calls of fflush() made by the stream wrappers (and everything
// else in this program), then does what the C library does.
namespace {
// Set to zero right before the call being measured, because flushes made elsewhere in the program
// count too.
int fflush_calls = 0;
}

extern "C" int fflush(FILE *stream)
{
    using Fflush = int (*)(FILE *);
    // RTLD_NEXT finds the definition after this one, the C library's; calling fflush() by name
    // here would recurse. The lookup is done once.
    static const auto real = reinterpret_cast<Fflush>(dlsym(RTLD_NEXT, "fflush"));
    ++fflush_calls;
    return real(stream);
}

namespace {

bool descriptor_open(int fd)
{
    // F_GETFD changes nothing and fails when the descriptor is closed.
    return fcntl(fd, F_GETFD) != -1;
}

class StreamCheck : public testing::Test {
protected:
    // A file holding "abcdef", opened for reading.
    FILE *open_letters()
    {
        tree_.file("letters", "abcdef");
        FILE *f = fopen(tree_.path("letters").c_str(), "r");
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot
        // be used in a function that returns one.
        EXPECT_NE(f, nullptr);
        return f;
    }

    testtree::TempTree tree_;
};

TEST_F(StreamCheck, CleanCloseSucceedsAndDeliversTheOutput)
{
    FILE *f = fopen(tree_.path("out").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("result\n", f);
    // Proves that the text is still in the buffer, so that delivering it is left to the close.
    ASSERT_NE(__fpending(f), 0u);
    EXPECT_EQ(close_stream_checked(f), 0);
    EXPECT_EQ(tree_.read("out"), "result\n");
}

// The two ways to close a stream, for the cases they share.
struct Closer {
    const char *name;
    int (*close)(FILE *);
};

const Closer CLOSERS[] = {
    {"close_stream_checked", close_stream_checked},
    {"flush_and_close", flush_and_close},
};

void PrintTo(const Closer &closer, std::ostream *os)
{
    *os << closer.name;
}

class StreamClosers : public testing::TestWithParam<Closer> {};

TEST_P(StreamClosers, UndeliveredOutputFailsWithTheErrorOfTheFlush)
{
    FILE *f = fopen("/dev/full", "w");
    ASSERT_NE(f, nullptr);
    const int fd = fileno(f);
    fputs("result\n", f);
    errno = 0;
    EXPECT_EQ(GetParam().close(f), EOF);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_FALSE(descriptor_open(fd));
}

INSTANTIATE_TEST_SUITE_P(Both, StreamClosers, testing::ValuesIn(CLOSERS),
                         [](const testing::TestParamInfo<Closer> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(StreamCheck, ErrorIndicatorAloneFailsWithErrnoZero)
{
    FILE *f = fopen(tree_.path("out").c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Reading a write-only stream sets its error indicator.
    EXPECT_EQ(fgetc(f), EOF);
    ASSERT_TRUE(ferror(f));
    // A stale value planted on purpose: the error that set the indicator is no longer known, so
    // the function must report 0 and not whatever errno holds.
    errno = EINVAL;
    EXPECT_EQ(close_stream_checked(f), EOF);
    EXPECT_EQ(errno, 0);
}

TEST_F(StreamCheck, ErrorIndicatorAndFailingCloseReportTheCloseError)
{
    FILE *f = fopen("/dev/full", "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fgetc(f), EOF);
    ASSERT_TRUE(ferror(f));
    // Leaves output pending on top of the indicator, so the close has an error of its own, and
    // that one must win over errno zero.
    fputs("result\n", f);
    errno = 0;
    EXPECT_EQ(close_stream_checked(f), EOF);
    EXPECT_EQ(errno, ENOSPC);
}

TEST_F(StreamCheck, ClosedDescriptorFailsOnlyWithOutputPending)
{
    const int fd = open(tree_.path("out").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    FILE *idle = fdopen(fd, "w");
    ASSERT_NE(idle, nullptr);
    // Closing the descriptor behind the stream's back makes the later close hit EBADF. With
    // nothing pending no output is lost, so this counts as success.
    close(fd);
    EXPECT_EQ(close_stream_checked(idle), 0);

    const int fd2 = open(tree_.path("out").c_str(), O_WRONLY, 0644);
    ASSERT_GE(fd2, 0);
    FILE *busy = fdopen(fd2, "w");
    ASSERT_NE(busy, nullptr);
    fputs("result\n", busy);
    close(fd2);
    errno = 0;
    EXPECT_EQ(close_stream_checked(busy), EOF);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(StreamCheck, ReadStreamOnAPipeIsClosedWithoutAFlush)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "hello", 5), 5);
    close(fds[1]);
    FILE *f = fdopen(fds[0], "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fgetc(f), 'h');
    EXPECT_EQ(ungetc('X', f), 'X');

    fflush_calls = 0;
    EXPECT_EQ(flush_and_close(f), 0);
    // A pipe has no position to restore, so the unread input is simply dropped.
    EXPECT_EQ(fflush_calls, 0);
    EXPECT_FALSE(descriptor_open(fds[0]));
}

TEST_F(StreamCheck, ReadStreamOnAFileIsFlushedBackToItsPosition)
{
    FILE *f = open_letters();
    // A second descriptor sharing the file offset shows where the stream
    // left it.
    const int watcher = dup(fileno(f));
    ASSERT_GE(watcher, 0);
    EXPECT_EQ(fgetc(f), 'a');
    // One character was consumed, but the stream has read all six bytes into its buffer.
    ASSERT_EQ(lseek(watcher, 0, SEEK_CUR), 6);

    fflush_calls = 0;
    EXPECT_EQ(flush_and_close(f), 0);
    EXPECT_EQ(fflush_calls, 1);
    // The flush moved the shared offset from 6 back to 1, just after the "a", so another user of
    // the file could go on with "b".
    EXPECT_EQ(lseek(watcher, 0, SEEK_CUR), 1);
    close(watcher);
}

TEST_F(StreamCheck, FlushAndCloseSimplyClosesAStreamWithoutADescriptor)
{
    char buffer[16];
    FILE *memory = fmemopen(buffer, sizeof buffer, "w");
    ASSERT_NE(memory, nullptr);
    ASSERT_LT(fileno(memory), 0);
    fputs("x", memory);
    fflush_calls = 0;
    EXPECT_EQ(flush_and_close(memory), 0);
    EXPECT_EQ(fflush_calls, 0);
}

TEST_F(StreamCheck, FlushDropsPushedBackInputAndKeepsThePosition)
{
    FILE *f = open_letters();
    EXPECT_EQ(fgetc(f), 'a');
    EXPECT_EQ(fgetc(f), 'b');
    // A character other than the one read goes to the push-back area.
    EXPECT_EQ(ungetc('X', f), 'X');
    // Two characters read and one pushed back: 2 - 1 = 1.
    ASSERT_EQ(ftello(f), 1);

    EXPECT_EQ(flush_stream(f), 0);
    EXPECT_EQ(ftello(f), 1);
    EXPECT_EQ(lseek(fileno(f), 0, SEEK_CUR), 1);
    // The "X" is gone and reading resumes from the file at offset 1.
    EXPECT_EQ(fgetc(f), 'b');
    fclose(f);
}

TEST_F(StreamCheck, FlushOfNullFlushesEveryStream)
{
    FILE *f = fopen(tree_.path("out").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("pending", f);
    EXPECT_EQ(tree_.read("out"), "");
    EXPECT_EQ(flush_stream(nullptr), 0);
    EXPECT_EQ(tree_.read("out"), "pending");
    fclose(f);
}

TEST_F(StreamCheck, SeekWithNothingBufferedMovesTheDescriptor)
{
    FILE *f = open_letters();
    EXPECT_EQ(seek_stream(f, 3, SEEK_SET), 0);
    // Nothing was read yet, so the descriptor itself must stand at the requested offset.
    EXPECT_EQ(lseek(fileno(f), 0, SEEK_CUR), 3);
    EXPECT_EQ(fgetc(f), 'd');

    // At the end of the file the buffer is empty: the end-of-file indicator
    // is cleared and the stream knows its new offset.
    while (fgetc(f) != EOF) {
    }
    ASSERT_TRUE(feof(f));
    EXPECT_EQ(seek_stream(f, 1, SEEK_SET), 0);
    EXPECT_FALSE(feof(f));
    EXPECT_EQ(ftello(f), 1);
    EXPECT_EQ(fgetc(f), 'b');

    // Offsets are 64-bit, also in a 32-bit build.
    while (fgetc(f) != EOF) {
    }
    // 5 * 2^30 = 5368709120 is above 2^32; cut to 32 bits it would become 1073741824. Seeking past
    // the end of the six-byte file is allowed.
    const off_t far = off_t{5} << 30;
    EXPECT_EQ(seek_stream(f, far, SEEK_SET), 0);
    EXPECT_EQ(ftello(f), far);
    EXPECT_EQ(lseek(fileno(f), 0, SEEK_CUR), far);
    fclose(f);
}

TEST_F(StreamCheck, SeekWithBufferedDataGoesThroughTheStream)
{
    FILE *f = open_letters();
    EXPECT_EQ(fgetc(f), 'a');
    EXPECT_EQ(seek_stream(f, 4, SEEK_SET), 0);
    // The buffer still held "bcdef"; had only the descriptor moved, this would read "b".
    EXPECT_EQ(fgetc(f), 'e');
    fclose(f);

    // Pending output is written before the stream moves.
    FILE *out = fopen(tree_.path("out").c_str(), "w");
    ASSERT_NE(out, nullptr);
    fputs("abc", out);
    EXPECT_EQ(seek_stream(out, 0, SEEK_SET), 0);
    fputs("X", out);
    fclose(out);
    // "abc" reached the file first, then "X" replaced its first byte.
    EXPECT_EQ(tree_.read("out"), "Xbc");
}

TEST_F(StreamCheck, SeekOnAPipeFails)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    FILE *f = fdopen(fds[0], "r");
    ASSERT_NE(f, nullptr);
    errno = 0;
    // Even a seek that would not move fails on a pipe.
    EXPECT_EQ(seek_stream(f, 0, SEEK_CUR), -1);
    EXPECT_EQ(errno, ESPIPE);
    fclose(f);
}

// Points standard output at a pipe whose reader has gone, with SIGPIPE
// ignored so that writes fail with EPIPE.
void stdout_to_broken_pipe()
{
    int fds[2];
    if (pipe(fds) != 0)
        abort();
    close(fds[0]);
    // Once the original write end is closed too, descriptor 1 is the pipe's only end left.
    dup2(fds[1], 1);
    close(fds[1]);
    signal(SIGPIPE, SIG_IGN);
}

// Calls the handler as exit() would; a handler that returns ends the child
// with status 7.
void run_handler()
{
    check_streams_at_exit();
    // _exit() runs no exit handlers, so status 7 can only mean that the handler returned.
    _exit(7);
}

std::string system_text(int error)
{
    // Copied into a string because a later strerror() call may overwrite its buffer.
    return strerror(error);
}

// Points standard output at the full device, writes a result there and
// calls the handler: the write error is the handler's to find.
void write_result_to_full_device()
{
    if (freopen("/dev/full", "w", stdout) == nullptr)
        abort();
    fputs("result\n", stdout);
    run_handler();
}

// What the handler says about a write to the full device.
std::string full_device_error(const std::string &file_name = "")
{
    return ": " + (file_name.empty() ? "" : file_name + ": ") + "write error: "
        + system_text(ENOSPC) + "\n$";
}

TEST(CheckStreamsAtExitDeathTest, StandardOutputFailures)
{
    EXPECT_EXIT(
        {
            write_result_to_full_device();
        },
        testing::ExitedWithCode(1), full_device_error());

    // Nothing failed but the error indicator: no system text.
    EXPECT_EXIT(
        {
            fgetc(stdout);
            run_handler();
        },
        testing::ExitedWithCode(1), ": write error\n$");

    EXPECT_EXIT(
        {
            failure_status = 4;
            write_result_to_full_device();
        },
        testing::ExitedWithCode(4), full_device_error());

    EXPECT_EXIT(
        {
            exit_check_set_file_name("listing");
            write_result_to_full_device();
        },
        testing::ExitedWithCode(1), full_device_error("listing"));
}

TEST(CheckStreamsAtExitDeathTest, BrokenPipeIsReportedUnlessIgnored)
{
    EXPECT_EXIT(
        {
            stdout_to_broken_pipe();
            fputs("result\n", stdout);
            run_handler();
        },
        testing::ExitedWithCode(1), ": write error: " + system_text(EPIPE) + "\n$");

    EXPECT_EXIT(
        {
            exit_check_ignore_broken_pipe(true);
            stdout_to_broken_pipe();
            fputs("result\n", stdout);
            run_handler();
        },
        testing::ExitedWithCode(7), "^$");

    // The setting passes over EPIPE only.
    EXPECT_EXIT(
        {
            exit_check_ignore_broken_pipe(true);
            write_result_to_full_device();
        },
        testing::ExitedWithCode(1), full_device_error());
}

TEST(CheckStreamsAtExitDeathTest, FailingStandardErrorChangesOnlyTheStatus)
{
    // Standard error is unbuffered, so the write fails at once. With descriptor 2 on the full
    // device no message can get out, and only the status tells.
    EXPECT_EXIT(
        {
            const int full = open("/dev/full", O_WRONLY);
            dup2(full, 2);
            fputs("diagnostic\n", stderr);
            run_handler();
        },
        testing::ExitedWithCode(1), "^$");

    // Clean streams: the handler returns.
    EXPECT_EXIT(
        {
            fputs("result\n", stdout);
            run_handler();
        },
        testing::ExitedWithCode(7), "^$");
}

} // namespace
