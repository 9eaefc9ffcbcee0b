#include "stream_check.hpp"

#include <cerrno>
#include <error.h>
#include <stdio_ext.h>
#include <unistd.h>

#include "must_alloc.hpp"
#include "quote.hpp"
#include "translate.hpp"

constinit const char *exit_check_file_name = nullptr;
constinit bool exit_check_broken_pipe_ignored = false;

void exit_check_set_file_name(const char *name)
{
    exit_check_file_name = name;
}

void exit_check_ignore_broken_pipe(bool ignore)
{
    exit_check_broken_pipe_ignored = ignore;
}

void check_streams_at_exit()
{
    if (close_stream_checked(stdout) != 0) {
        const int err = errno;
        if (!(exit_check_broken_pipe_ignored && err == EPIPE)) {
            const char *text = _("write error");
            if (exit_check_file_name != nullptr)
                error(0, err, "%s: %s", quote_colon(exit_check_file_name), text);
            else
                error(0, err, "%s", text);
            // Standard error is left open and no further exit processing
            // runs: the failure is already reported.
            _exit(failure_status);
        }
    }
    if (close_stream_checked(stderr) != 0)
        _exit(failure_status);
}

int close_stream_checked(FILE *stream)
{
    // Both must be noted before the close, which discards them.
    const bool output_pending = __fpending(stream) != 0;
    const bool error_seen = ferror(stream) != 0;
    const bool close_failed = flush_and_close(stream) != 0;

    if (error_seen) {
        if (!close_failed)
            errno = 0;
        return EOF;
    }
    if (!close_failed)
        return 0;
    if (output_pending)
        return EOF;
    // A descriptor closed before the program started is no failure as long
    // as nothing was to be written to it.
    return errno == EBADF ? 0 : EOF;
}

int flush_and_close(FILE *stream)
{
    const int fd = fileno(stream);
    if (fd < 0)
        return fclose(stream);

    // A read stream on a pipe or terminal has no position to restore.
    if (__freading(stream) != 0 && lseek(fd, 0, SEEK_CUR) == -1)
        return fclose(stream);

    if (flush_stream(stream) == 0)
        return fclose(stream);

    const int flush_error = errno;
    const int result = fclose(stream);
    if (flush_error != 0) {
        errno = flush_error;
        return EOF;
    }
    return result;
}

int flush_stream(FILE *stream)
{
    // Flushing a read stream puts the descriptor back at the stream's
    // position, but the C library counts from the wrong buffer while the
    // stream reads pushed-back characters. So a read stream first drops
    // what it holds, push-back included, and moves the descriptor to where
    // the stream stands itself; the flush then only forgets the stream's
    // cached offset.
    if (stream != nullptr && __freading(stream) != 0) {
        const off_t pos = ftello(stream);
        if (pos != -1) {
            __fpurge(stream);
            (void)lseek(fileno(stream), pos, SEEK_SET);
        }
    }
    return fflush(stream);
}

int seek_stream(FILE *stream, off_t offset, int whence)
{
    // Output to write, input read ahead or pushed back (the stream stands
    // elsewhere than its descriptor), or an error indicator that must
    // survive the seek: the stream's own seek handles them.
    if (__fpending(stream) != 0 || ferror(stream) != 0)
        return fseeko(stream, offset, whence);
    if (__freading(stream) != 0) {
        const off_t pos = ftello(stream);
        if (pos == -1)
            return -1;
        if (pos != lseek(fileno(stream), 0, SEEK_CUR))
            return fseeko(stream, offset, whence);
    }

    // Nothing is buffered, so the descriptor's position is the stream's.
    const off_t pos = lseek(fileno(stream), offset, whence);
    if (pos == -1)
        return -1;
    // Only the end-of-file indicator can be set here. The flush of a stream
    // that holds nothing just forgets its cached offset, so that the stream
    // takes its position from the descriptor again.
    clearerr(stream);
    (void)fflush(stream);
    return 0;
}
