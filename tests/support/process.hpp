// Runs a program as a separate process and collects what it did.
//
// The child gets exactly the environment it is given, a chosen working
// directory, standard input from a string (or /dev/null), and standard output
// and standard error each as a pipe to the test, closed, a full device, or a
// pipe whose reader has already gone. The result holds the exact bytes of both
// streams and how the process ended.
#pragma once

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
    Out,        // standard error only: where standard output goes, in order
};

struct Options {
    std::string program;            // path of the executable
    std::vector<std::string> argv;  // argv[0] included
    bool null_argv0 = false;        // exec with an empty argument vector
    std::vector<std::string> env;   // the whole environment
    std::string cwd;                // empty: the test's own directory
    std::string input;              // standard input
    Sink out = Sink::Pipe;
    Sink err = Sink::Pipe;
    bool ignore_sigpipe = false;
};

struct Result {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or -1 when killed by a signal
    int signal = 0;   // terminating signal, or 0
};

Result run(const Options &options);

// The default environment for running the program under test: the C locale
// and nothing else that could change its behaviour.
std::vector<std::string> base_env();

// Runs the built sympath with the given arguments (argv[0] is its path),
// standard error going where err says.
Result run_sympath(const std::vector<std::string> &args,
                   const std::vector<std::string> &env = base_env(),
                   const std::string &cwd = "", Sink err = Sink::Pipe);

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
