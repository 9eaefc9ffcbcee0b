// Closing the standard streams at exit.
//
// check_streams_at_exit() is registered with atexit() at start-up. At every
// normal end of the process it closes standard output and then standard
// error, and turns a failure to deliver what was written (a full device, a
// reader that has gone, a descriptor that was never open) into the diagnostic
// "write error" and the exit status failure_status.
//
// close_stream_checked() decides whether closing a stream counts as a
// failure: output that could not be written, or an error indicator set by an
// earlier write. A stream whose descriptor was already closed and that had
// nothing to write is not a failure. The wrappers below it flush and close so
// that the error number of the first failure survives, and so that a read
// stream is closed without losing its position. They use only the C
// library's public stream queries (ferror and those of <stdio_ext.h>).
#pragma once

#include <cstdio>
#include <sys/types.h>

static_assert(sizeof(off_t) == 8, "streams are positioned with 64-bit offsets");

// When set, the write-error message names this file; kept by pointer.
extern const char *exit_check_file_name;
// When true, standard output failing with EPIPE is passed over silently.
extern bool exit_check_broken_pipe_ignored;

void exit_check_set_file_name(const char *name);
void exit_check_ignore_broken_pipe(bool ignore);

// The exit handler. Returns when both standard streams closed cleanly.
// Otherwise it ends the process with _exit(failure_status), after writing
// "write error" (with the system's text for the error number, and the quoted
// file name when one is set) when standard output failed, and silently when
// only standard error failed.
void check_streams_at_exit();

// Closes stream in every case. Returns 0 on success, or EOF with errno
// describing the failure (0 when the only sign was the error indicator).
[[nodiscard]] int close_stream_checked(FILE *stream);

// Flushes and closes stream as fclose() does, but a read stream on a
// descriptor that cannot seek is closed without a separate flush, and when
// the flush fails its error number is the one reported.
int flush_and_close(FILE *stream);

// As fflush() (null flushes every stream); pushed-back input of a read stream
// is dropped first so that the stream keeps its logical position.
int flush_stream(FILE *stream);

// As fseeko(); when the stream holds no buffered data the descriptor is
// repositioned directly.
int seek_stream(FILE *stream, off_t offset, int whence);
