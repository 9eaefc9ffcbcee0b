/*
 * Starts programs in forked children and gathers their output and how they ended. run() does one
 * whole round: it makes the pipes and an input file, forks, lets the child arrange its descriptors
 * and limits before execve(), then drains the pipes and waits. run_program() sits on top of it
 * and, when the environment names a wrapper, rewrites the arguments, PATH and report file first;
 * run_sympath() goes through run_program(). Setup errors in run()'s child end in child_fail(),
 * while those of the parent abort the test program. in_child() and collect_child() pass back a
 * string from a forked child without any exec.
 */
#include "process.hpp"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "temp_tree.hpp"

namespace testproc {

namespace {

// The processor time that one run may take.
constexpr rlim_t CHILD_CPU_SECONDS = 120;

// The pointers borrow the text of strings, so the vector passed in must outlive the result and
// stay unchanged. The closing null pointer is what execve() takes as the end of the array.
std::vector<char *> c_strings(const std::vector<std::string> &strings)
{
    std::vector<char *> result;
    for (const std::string &s : strings)
        result.push_back(const_cast<char *>(s.c_str()));
    result.push_back(nullptr);
    return result;
}

// Called only between fork() and a successful exec. _exit() skips the atexit handlers and stdio
// buffers copied from the test. The message goes to descriptor 2 as it is at that moment: once
// standard error has been turned into the collecting pipe, it shows up in Result::err beside
// status 127.
[[noreturn]] void child_fail(const char *what)
{
    dprintf(2, "test runner: %s: %s\n", what, strerror(errno));
    _exit(127);
}

// Sets up descriptor fd of the child according to sink; pipe_write is the
// write end of the collecting pipe for Sink::Pipe.
void child_sink(int fd, Sink sink, int pipe_write, int broken_write)
{
    switch (sink) {
    case Sink::Pipe:
        // The pipe ends are close-on-exec, but the copy that dup2() makes is not, so the program
        // keeps fd and loses the original.
        if (dup2(pipe_write, fd) < 0)
            child_fail("dup2");
        break;
    case Sink::Closed:
        close(fd);
        break;
    case Sink::DevFull:
    case Sink::DevNull: {
        int d = open(sink == Sink::DevFull ? "/dev/full" : "/dev/null", O_WRONLY);
        if (d < 0 || dup2(d, fd) < 0)
            child_fail("open");
        close(d);
        break;
    }
    case Sink::BrokenPipe:
        if (dup2(broken_write, fd) < 0)
            child_fail("dup2");
        break;
    case Sink::Out:
        if (dup2(1, fd) < 0)
            child_fail("dup2");
        break;
    }
}

// Empties the bounding set, where this process may (a process without
// privileges has nothing there to lose on exec), and then every capability
// set; no exec may gain privileges afterwards.
bool drop_privileges_for_good()
{
    // Reading a capability number beyond the kernel's last one fails, which ends the loop without
    // a fixed count. EPERM is accepted only from a process that is not root; for root it means
    // that the set could not be emptied.
    for (int cap = 0; prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap) {
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && (errno != EPERM || geteuid() == 0))
            return false;
    }
    // The capability sets go last, because dropping from the bounding set needs a capability
    // (CAP_SETPCAP) itself.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && drop_capabilities();
}

} // namespace

std::vector<std::string> base_env()
{
    return {"LC_ALL=C", "PATH=/usr/bin:/bin"};
}

// The path is fixed when the tests are compiled, through the SYMPATH_BINARY macro.
const char *sympath_path()
{
    return SYMPATH_BINARY;
}

// Blocks until both collected streams have ended and the child has been reaped. A program that
// cannot be started is not an error here: it comes back as status 127.
Result run(const Options &options)
{
    int out_pipe[2], err_pipe[2], broken[2];
    // Close-on-exec keeps the spare ends out of the program. If it held a read end of its own
    // output, closing the parent's end would never look to it like a reader that went away.
    if (pipe2(out_pipe, O_CLOEXEC) < 0 || pipe2(err_pipe, O_CLOEXEC) < 0
        || pipe2(broken, O_CLOEXEC) < 0) {
        perror("pipe");
        abort();
    }
    // The reader of the broken pipe is gone before the child starts.
    close(broken[0]);

    std::string input_path;
    // Input goes through a file rather than a pipe, so the parent never has to feed the child
    // while it drains the output. Empty input makes no file, and the child reads /dev/null.
    if (!options.input.empty()) {
        std::string name = testtree::temp_dir() + "/testproc-input-XXXXXX";
        int fd = mkstemp(name.data());
        if (fd < 0 || write(fd, options.input.data(), options.input.size())
                          != static_cast<ssize_t>(options.input.size())) {
            perror("input");
            abort();
        }
        close(fd);
        input_path = name;
    }

    std::vector<char *> argv = c_strings(options.argv);
    std::vector<char *> env = c_strings(options.env);
    char *empty_argv[] = {nullptr};

    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        abort();
    }
    if (pid == 0) {
        // An ignored signal stays ignored across exec, so the default has to be set explicitly
        // too, in case the test itself was started with SIGPIPE ignored.
        signal(SIGPIPE, options.ignore_sigpipe ? SIG_IGN : SIG_DFL);
        int in = open(input_path.empty() ? "/dev/null" : input_path.c_str(), O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0)
            child_fail("stdin");
        close(in);
        child_sink(1, options.out, out_pipe[1], broken[1]);
        child_sink(2, options.err, err_pipe[1], broken[1]);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) < 0)
            child_fail("chdir");
        if (!options.report_file.empty()) {
            // This must follow the child_sink() calls: descriptor 3 may well be one of the pipe
            // ends, which dup2() overwrites. If standard output was closed, open() can return 1;
            // moving it to 3 and closing the original leaves 1 closed as asked. Coming after
            // chdir(), a relative report name is taken from options.cwd.
            const int report = open(options.report_file.c_str(),
                                    O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (report < 0 || (report != 3 && dup2(report, 3) < 0))
                child_fail("the report file");
            if (report != 3)
                close(report);
        }
        // The redirections, chdir() and the report file above still use the test's own rights;
        // only execve() and the program itself are bound by the reduced ones.
        if (options.unprivileged && !drop_privileges_for_good())
            child_fail("giving up privileges");
        // A run that loops ends by SIGXCPU, which fails the case, even when
        // the test that started it has been ended for its time; no run of
        // the suite comes near the limit, under a memory checker either.
        const struct rlimit cpu = {CHILD_CPU_SECONDS, CHILD_CPU_SECONDS + 1};
        // The soft limit of 120 seconds sends SIGXCPU; should the program catch or ignore that,
        // the hard limit of 121 kills it.
        if (setrlimit(RLIMIT_CPU, &cpu) != 0)
            child_fail("RLIMIT_CPU");
        execve(options.program.c_str(), options.null_argv0 ? empty_argv : argv.data(),
               env.data());
        child_fail("execve");
    }

    // The parent has to give up its write ends, or the reads below would never see end of file and
    // the loop would hang.
    close(out_pipe[1]);
    close(err_pipe[1]);
    close(broken[1]);

    Result result;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    // Both streams are drained together, since a child blocked on one full pipe would never get to
    // finish the other. poll() skips entries whose descriptor is negative, which is how a finished
    // stream is marked.
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            perror("poll");
            abort();
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[65536];
            size_t want = sizeof buffer;
            // Standard output is never read past keep_out. With keep_out at 100000 and 65536 bytes
            // already held, at most 34464 more are asked for. With keep_out at 0 the read asks for
            // nothing and returns 0, so the pipe is closed at its first event.
            if (i == 0 && options.keep_out - result.out.size() < want)
                want = options.keep_out - result.out.size();
            ssize_t n = read(fds[i].fd, buffer, want);
            if (n > 0)
                sinks[i]->append(buffer, static_cast<size_t>(n));
            // A stream is finished when standard output has reached its limit, at end of file, or
            // on an error other than EINTR; an interrupted read is simply tried again after the
            // next poll().
            if ((n > 0 && i == 0 && result.out.size() == options.keep_out)
                || (n <= 0 && (n == 0 || errno != EINTR))) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }

    int wstatus;
    // Reaping comes after the drain, so a child with much to write cannot be left stuck on a full
    // pipe while the parent waits for it.
    while (waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) {
            perror("waitpid");
            abort();
        }
    }
    if (WIFEXITED(wstatus))
        result.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        result.signal = WTERMSIG(wstatus);
    if (!input_path.empty())
        unlink(input_path.c_str());
    return result;
}

// The words of SYMPATH_TEST_WRAPPER (split on spaces), with the first one
// looked up in the test's own PATH when it names no directory; empty when the
// variable is unset or blank.
static std::vector<std::string> test_wrapper()
{
    std::vector<std::string> words;
    const char *value = getenv("SYMPATH_TEST_WRAPPER");
    std::string text = value != nullptr ? value : "";
    // Runs of spaces give no empty words: in "a  b" the second space is found at start itself, so
    // end equals start and nothing is added.
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // run() uses execve(), which does no PATH search, so a bare name has to be turned into a path
    // here. Empty PATH elements are skipped, not read as the current directory. A name found
    // nowhere stays as it was.
    if (!words.empty() && words[0].find('/') == std::string::npos) {
        const char *path = getenv("PATH");
        std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
        for (size_t start = 0; start <= dirs.size();) {
            size_t end = dirs.find(':', start);
            if (end == std::string::npos)
                end = dirs.size();
            std::string candidate = dirs.substr(start, end - start) + "/" + words[0];
            if (end > start && access(candidate.c_str(), X_OK) == 0) {
                words[0] = candidate;
                break;
            }
            start = end + 1;
        }
    }
    return words;
}

// The memory checker knows no openat2(): it answers ENOSYS, on which the
// program walks names component by component as on an old kernel, and it
// says so in its report, in lines of its own ("--PID-- ...") that begin
// with "WARNING: unhandled" and the call's number. Those lines, and only
// those, are taken out of the report; anything else in it fails the test.
static std::string without_unhandled_call_warnings(const std::string &err)
{
    std::string out;
    bool in_warning = false;
    for (size_t start = 0; start < err.size();) {
        size_t end = err.find('\n', start);
        end = end == std::string::npos ? err.size() : end + 1;
        const std::string line = err.substr(start, end - start);
        start = end;
        // For a line that begins "--1234-- WARNING: unhandled ", digits stops at 6, the "-- " is
        // matched there and the text at 9. When own is true the line has at least digits + 3
        // characters, so the comparison below stays in range.
        size_t digits = 2;
        while (digits < line.size() && isdigit(static_cast<unsigned char>(line[digits])))
            ++digits;
        const bool own = line.compare(0, 2, "--") == 0 && digits > 2
            && line.compare(digits, 3, "-- ") == 0;
        // A warning may run over several lines: after its first one, further lines with the same
        // kind of prefix are dropped as well, until a line without the prefix ends it. Prefixed
        // lines before any warning are kept.
        if (own && line.compare(digits + 3, 19, "WARNING: unhandled ") == 0)
            in_warning = true;
        else if (!own)
            in_warning = false;
        if (!in_warning)
            out += line;
    }
    return out;
}

// Adds the line of one run to the file named by SYMPATH_TEST_WRAP_LOG, if
// any, in one write so that tests running at once do not mix their lines.
static void log_run(bool wrapped)
{
    const char *log = getenv("SYMPATH_TEST_WRAP_LOG");
    if (log == nullptr || log[0] == '\0')
        return;
    // There is no current test when a run is started outside a test body, for instance while the
    // whole program is being set up.
    const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
    std::string line = test == nullptr ? std::string("(no test)")
                                       : std::string(test->test_suite_name()) + "." + test->name();
    line += wrapped ? " wrapped\n" : " unwrapped\n";
    const int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        ADD_FAILURE() << "cannot add to " << log << ": " << strerror(errno);
    if (fd >= 0)
        close(fd);
}

// The real name of file taken in the directory dir (empty: the test's own),
// or empty when it cannot be had.
static std::string real_name(const std::string &dir, const std::string &file)
{
    const std::string name = file[0] == '/' || dir.empty() ? file : dir + "/" + file;
    char *real = realpath(name.c_str(), nullptr);
    const std::string result = real != nullptr ? real : "";
    free(real);
    return result;
}

Result run_program(const Options &options)
{
    Options run_options = options;
    if (run_options.program.empty())
        run_options.program = sympath_path();
    const std::vector<std::string> wrapper = test_wrapper();
    // With an empty argument vector there is no argv[0] to hand to a wrapper, so the program runs
    // directly.
    if (wrapper.empty() || options.null_argv0) {
        if (!wrapper.empty())
            log_run(false);
        return run(run_options);
    }

    // The wrapper starts the program by the name of argv[0], and that is
    // the argv[0] the program sees.
    const std::string argv0 = options.argv.empty() ? run_options.program : options.argv[0];
    // With the wrapper words "/usr/bin/w" and "-q" and the arguments "sympath" and "x", the child
    // gets "/usr/bin/w -q sympath x", and run() executes /usr/bin/w.
    std::vector<std::string> argv = wrapper;
    argv.push_back(argv0);
    if (!options.argv.empty())
        argv.insert(argv.end(), options.argv.begin() + 1, options.argv.end());
    run_options.argv = argv;
    run_options.program = wrapper[0];
    std::string link_dir;
    // A bare argv[0] is made findable by a symbolic link of that name in a fresh directory, put
    // ahead of whatever PATH the options carry. "PATH=/bin" becomes "PATH=", the link directory
    // and ":/bin". Only the copy in run_options changes.
    if (argv0.find('/') == std::string::npos) {
        link_dir = testtree::temp_dir() + "/testproc-name-XXXXXX";
        if (mkdtemp(link_dir.data()) == nullptr
            || symlink((options.program.empty() ? sympath_path() : options.program.c_str()),
                       (link_dir + "/" + argv0).c_str())
                   != 0) {
            perror("the program's name for the wrapper");
            abort();
        }
        bool path_set = false;
        for (std::string &setting : run_options.env) {
            if (setting.compare(0, 5, "PATH=") == 0) {
                setting = "PATH=" + link_dir + ":" + setting.substr(5);
                path_set = true;
            }
        }
        if (!path_set)
            run_options.env.push_back("PATH=" + link_dir);
    } else if (real_name(options.cwd, argv0)
               != real_name("", options.program.empty() ? sympath_path() : options.program)) {
        ADD_FAILURE() << "under a wrapper, argv[0] must name the program: " << argv0;
    }
    // mkstemp() reserves a unique name, which the child then opens again as descriptor 3.
    run_options.report_file = testtree::temp_dir() + "/testproc-report-XXXXXX";
    const int report_fd = mkstemp(run_options.report_file.data());
    if (report_fd < 0) {
        perror("the wrapper's report");
        abort();
    }
    close(report_fd);
    log_run(true);
    Result result = run(run_options);
    // The link has to exist until run() returns, since the wrapper looks the program up only after
    // it has started.
    if (!link_dir.empty()) {
        unlink((link_dir + "/" + argv0).c_str());
        rmdir(link_dir.c_str());
    }
    std::string report;
    if (FILE *f = fopen(run_options.report_file.c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;)
            report.append(buffer, n);
        fclose(f);
    }
    unlink(run_options.report_file.c_str());
    report = without_unhandled_call_warnings(report);
    if (!report.empty())
        ADD_FAILURE() << "the wrapper " << wrapper[0] << " reported:\n" << report;
    return result;
}

bool wrapped()
{
    return !test_wrapper().empty();
}

Result run_sympath(const std::vector<std::string> &args, const std::vector<std::string> &env,
                   const std::string &cwd)
{
    Options options;
    options.argv.reserve(args.size() + 1);
    options.argv.emplace_back(sympath_path());
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = env;
    options.cwd = cwd;
    return run_program(options);
}

Command shell(const std::string &command)
{
    Command result;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return result;
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        result.out.append(buffer, n);
    // This is the raw wait status, not the exit code: a command that exits with 1 gives 256. It
    // stays -1 when popen() fails.
    result.status = pclose(pipe);
    return result;
}

// Backslashes are doubled so that an escape cannot be mistaken for literal text. Other bytes
// become three octal digits: a tab shows as \011 and 0xE9 as \351. Taking each byte as unsigned
// char keeps the value at 255 or less, so the escape and its NUL fit in five characters.
std::string escape_bytes(const std::string &bytes)
{
    std::string shown;
    for (unsigned char c : bytes) {
        if (c == '\\') {
            shown += "\\\\";
        } else if (c == '\n') {
            shown += "\\n";
        } else if (c >= 0x20 && c < 0x7f) {
            shown += static_cast<char>(c);
        } else {
            char octal[5];
            snprintf(octal, sizeof octal, "\\%03o", c);
            shown += octal;
        }
    }
    return shown;
}

// The caller must have closed its own copy of the write end first, or the read never ends. Reading
// comes before waiting so that a child with more text than the pipe holds can finish. *status
// becomes -1 if the wait fails.
std::string collect_child(int fd, pid_t pid, int *status)
{
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    close(fd);
    if (waitpid(pid, status, 0) != pid)
        *status = -1;
    return out;
}

std::string in_child(const std::function<std::string()> &body, int *status)
{
    int fds[2];
    if (pipe(fds) != 0)
        abort();
    const pid_t pid = fork();
    if (pid < 0)
        abort();
    if (pid == 0) {
        close(fds[0]);
        const std::string out = body();
        const char *p = out.data();
        std::size_t left = out.size();
        // write() may take only part of a long text, so the rest is offered again. A failed write
        // ends the child with status 2, which tells the caller that the text is incomplete.
        while (left > 0) {
            const ssize_t n = write(fds[1], p, left);
            if (n <= 0)
                _exit(2);
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    return collect_child(fds[0], pid, status);
}

bool drop_capabilities()
{
    // Version 3 describes 64 capabilities in two 32-bit halves, hence two data elements; zeros
    // clear the effective, permitted and inheritable sets of both. Pid 0 means the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    return syscall(SYS_capset, &header, data) == 0;
}

} // namespace testproc
