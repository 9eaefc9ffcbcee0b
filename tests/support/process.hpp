// Runs a program as a separate process and collects what it did.
//
// The child gets exactly the environment it is given, a chosen working
// directory, standard input from a string (or /dev/null), and standard output
// and standard error each as a pipe to the test, closed, a full device, or a
// pipe whose reader has already gone. The result holds the exact bytes of both
// streams and how the process ended.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testproc {

enum class Sink {
    Pipe,       // collected into the result
    Closed,     // descriptor closed before exec
    DevFull,    // /dev/full: every write fails with ENOSPC
    BrokenPipe, // a pipe whose read end is closed before the child runs
    DevNull,
};

struct Options {
    std::string program;            // path of the executable; for run_program(),
                                    // empty for the built sympath
    std::vector<std::string> argv;  // argv[0] included
    bool null_argv0 = false;        // exec with an empty argument vector
    std::vector<std::string> env;   // the whole environment
    std::string cwd;                // empty: the test's own directory
    std::string input;              // standard input
    Sink out = Sink::Pipe;
    Sink err = Sink::Pipe;
    bool ignore_sigpipe = false;
    // With out a pipe: how many bytes of standard output are read before
    // its read end is closed, as by a reader that went away.
    std::size_t keep_out = SIZE_MAX;
    // The child gives up every capability for good (its bounding set too)
    // before it starts the program, so that permission bits bind it and what
    // it runs as they bind anybody, whether the test runs as root or not.
    bool unprivileged = false;
    // Non-empty: a file created for writing as descriptor 3 of the child,
    // where a wrapper writes its own report.
    std::string report_file;
};

struct Result {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or -1 when killed by a signal
    int signal = 0;   // terminating signal, or 0
};

// Runs any program exactly as options say.
Result run(const Options &options);

// Runs a build of this program: the one runner of every test that starts
// it. A wrapper named by the test's environment (SYMPATH_TEST_WRAPPER, the
// memory checker, say) runs it with argv[0] as given: a name without a slash
// is found through a directory put first in the program's PATH, which the
// program never reads; a name with one must name the program. The wrapper
// reports on descriptor 3 (valgrind's --log-fd=3), so that the program's
// own streams can be closed or full: anything it says there but warnings of
// calls it does not know fails the test. When
// SYMPATH_TEST_WRAP_LOG names a file, each run adds a line to it: the test's
// name, then "wrapped" or, where no wrapper can run it (an empty argument
// vector), "unwrapped".
Result run_program(const Options &options);

// Whether run_program() runs the program under a wrapper.
bool wrapped();

// The default environment for running the program under test: the C locale
// and nothing else that could change its behaviour.
std::vector<std::string> base_env();

// Runs the built sympath with the given arguments (argv[0] is its path),
// through run_program().
Result run_sympath(const std::vector<std::string> &args,
                   const std::vector<std::string> &env = base_env(),
                   const std::string &cwd = "");

// Path of the built sympath binary.
const char *sympath_path();

// The output and wait status of a shell command run through popen(); its
// standard error goes where the command line sends it.
struct Command {
    std::string out;
    int status = -1;
};
Command shell(const std::string &command);

// What a forked child writes to the read end fd of a pipe, read to its end;
// fd is closed and the child waited for, its wait status put in *status.
std::string collect_child(int fd, pid_t pid, int *status);

// Runs body in a forked child and returns the text it returned, its wait
// status in *status. The child ends with _exit, so nothing of the caller's
// own state (its test framework, its atexit handlers) runs twice.
std::string in_child(const std::function<std::string()> &body, int *status);

// Gives up every capability of the process, so that permission bits bind it
// as they bind anybody; its user stays what it was. False when the call is
// refused.
bool drop_capabilities();

// Shows bytes with control and non-ASCII bytes escaped, for failure messages.
std::string escape_bytes(const std::string &bytes);

} // namespace testproc
