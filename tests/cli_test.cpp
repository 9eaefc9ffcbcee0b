// The built program, run as a separate process: exact standard output,
// standard error and exit status for command lines over a real tree of links.

#include <cerrno>
#include <csignal>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "config.h"
#include "help_text.hpp"
#include "process.hpp"
#include "temp_tree.hpp"

namespace {

using helptext::help_text;
using testproc::Sink;

// Expected messages take the C library's own wording for the error number at run time, so they
// match whatever text the system uses. The result is copied into a string at once, because a later
// strerror call may overwrite the buffer it returned.
std::string text_of(int error)
{
    return strerror(error);
}

// The name is a parameter because the hint repeats the name the program was started under, which
// is a full path in some tests.
std::string hint(const std::string &program)
{
    return "Try '" + program + " --help' for more information.\n";
}


// The capitalised names must be macros that expand to string literals: the compiler joins them
// with the text around them, and a variable in their place would not compile.
const std::string version_text =
    "sympath (Kestrel toolbelt) " PACKAGE_VERSION_TEXT "\n"
    "Copyright (C) 2022 " RIGHTS_HOLDER "\n"
    "License MIT: <" LICENSE_URL ">.\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n"
    "\n"
    "Written by " PROGRAM_AUTHOR_NAME ".\n";

// The tables fill this by position. Rows may stop after want_status and take the defaults, but a
// row that sets a later member has to spell out the ones before it: to set ignore_sigpipe, both
// sinks must be given.
struct CliCase {
    const char *name;
    std::vector<std::string> args;
    std::string want_out;
    std::string want_err;
    int want_status;
    Sink out = Sink::Pipe;
    Sink err = Sink::Pipe;
    bool ignore_sigpipe = false;
};

// A tree of links, run from its root, with the program started as
// "sympath" so that diagnostics begin with that name.
class Cli : public testing::Test {
protected:
    // googletest builds a new fixture for each test, so names that one test adds to the tree are
    // not seen by another.
    void SetUp() override
    {
        tree_.symlink("target-one", "l1");
        tree_.symlink("/absolute/t2", "l2");
        // The target holds a newline, a control byte and a byte that is not valid UTF-8, to show
        // that targets are printed unchanged. The blank after \x01 matters: without it the c would
        // be read as a further hexadecimal digit of the escape.
        tree_.symlink("a\nb\x01 c\xff", "odd");
        // A name that looks like an option: it can be reached as an operand after "--", or behind
        // another operand when POSIXLY_CORRECT is set.
        tree_.symlink("d", "-dash");
        tree_.file("file");
        tree_.mkdir("dir");
    }

    testproc::Result run(const std::vector<std::string> &args,
                         const std::string &argv0 = "sympath",
                         const std::vector<std::string> &env = testproc::base_env(),
                         Sink out = Sink::Pipe, Sink err = Sink::Pipe, bool ignore_sigpipe = false)
    {
        testproc::Options options;
        options.argv.push_back(argv0);
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.env = env;
        // Operands such as "l1" or "file/x" are relative, so they resolve only because the program
        // runs in the root of the tree.
        options.cwd = tree_.root();
        options.out = out;
        options.err = err;
        options.ignore_sigpipe = ignore_sigpipe;
        return testproc::run_program(options);
    }

    // Runs one row under the name "sympath". The checks are EXPECT and not ASSERT, so a failing
    // row still reports its signal, both streams and status, and the rows after it still run. The
    // escaped copy makes NUL and control bytes readable in a failure message.
    void check(const CliCase &c)
    {
        SCOPED_TRACE(c.name);
        const testproc::Result r =
            run(c.args, "sympath", testproc::base_env(), c.out, c.err, c.ignore_sigpipe);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.out, c.want_out) << testproc::escape_bytes(r.out);
        EXPECT_EQ(r.err, c.want_err) << testproc::escape_bytes(r.err);
        EXPECT_EQ(r.status, c.want_status);
    }

    testtree::TempTree tree_;
};

TEST_F(Cli, UsageErrors)
{
    // Each row wants empty standard output, even where l1 is a good link: a usage error stops the
    // program before any operand is printed. The last row shows that options are taken in order,
    // since -x fails before --help is reached.
    const CliCase cases[] = {
        {"no operand", {}, "", "sympath: missing operand\n" + hint("sympath"), 1},
        {"options but no operand", {"-v", "-z"}, "", "sympath: missing operand\n" + hint("sympath"),
         1},
        {"unknown short option", {"-x", "l1"}, "",
         "sympath: invalid option -- 'x'\n" + hint("sympath"), 1},
        {"unknown long option", {"--bogus", "l1"}, "",
         "sympath: unrecognized option '--bogus'\n" + hint("sympath"), 1},
        {"unknown option before --help", {"-x", "--help"}, "",
         "sympath: invalid option -- 'x'\n" + hint("sympath"), 1},
    };
    for (const CliCase &c : cases)
        check(c);
}

TEST_F(Cli, LinkTargetsAndDelimiters)
{
    const std::string warning = "sympath: ignoring --no-newline with multiple arguments\n";
    // The NULs are added as single characters, because a string built from one literal would end
    // at the first NUL and lose the second target.
    const std::string nul_ended = std::string("target-one") + '\0' + "/absolute/t2" + '\0';
    // -n drops the delimiter only when there is a single operand, and then it also drops the NUL
    // of -z. With two operands it is ignored with a warning, the delimiters stay and the status is
    // still 0. The last row relies on options being recognised after operands.
    const CliCase cases[] = {
        {"one link", {"l1"}, "target-one\n", "", 0},
        {"several links in order", {"l1", "l2", "l1"}, "target-one\n/absolute/t2\ntarget-one\n",
         "", 0},
        {"target bytes written as they are", {"odd"}, "a\nb\x01 c\xff\n", "", 0},
        {"-n with one operand", {"-n", "l1"}, "target-one", "", 0},
        {"--no-newline with one operand", {"--no-newline", "l1"}, "target-one", "", 0},
        {"-n with two operands", {"-n", "l1", "l2"}, "target-one\n/absolute/t2\n", warning, 0},
        {"-z", {"-z", "l1", "l2"}, nul_ended, "", 0},
        {"--zero and -n with one operand", {"--zero", "-n", "l1"}, "target-one", "", 0},
        {"-z and -n with two operands", {"-z", "-n", "l1", "l2"},
         nul_ended, warning, 0},
        {"operand after --", {"--", "-dash"}, "d\n", "", 0},
        {"option after the operand", {"l1", "-n"}, "target-one", "", 0},
    };
    for (const CliCase &c : cases)
        check(c);
}

// With POSIXLY_CORRECT set the options end at the first operand, as the
// manuals say; the ones before it still count.
TEST_F(Cli, PosixlyCorrectEndsTheOptionsAtTheFirstOperand)
{
    std::vector<std::string> env = testproc::base_env();
    env.push_back("POSIXLY_CORRECT=1");
    // l1 gives "target-one" and -dash gives "d", both with their newline, as -n no longer counts
    // as an option. It is looked up as a name instead, fails silently, and makes the status 1.
    const testproc::Result after = run({"l1", "-dash", "-n"}, "sympath", env);
    EXPECT_EQ(after.out, "target-one\nd\n");
    EXPECT_EQ(after.err, "");
    EXPECT_EQ(after.status, 1) << "-n is an operand and no link";
    const testproc::Result before = run({"-n", "l1"}, "sympath", env);
    EXPECT_EQ(before.out, "target-one");
    EXPECT_EQ(before.status, 0);
}

TEST_F(Cli, FailedOperands)
{
    // Reading a link from something that exists but is not a link fails with EINVAL, for a plain
    // file as for a directory.
    const std::string einval = "sympath: file: " + text_of(EINVAL) + "\n";
    // Failures are silent unless -v is in force, and the last of -v, -q and -s decides. A failed
    // operand does not stop the later ones: "missing l1 file l2" still prints both targets, but
    // the status is 1.
    const CliCase cases[] = {
        {"not a link, silently", {"file"}, "", "", 1},
        {"missing, silently", {"missing"}, "", "", 1},
        {"-v not a link", {"-v", "file"}, "", einval, 1},
        {"--verbose directory", {"--verbose", "dir"}, "", "sympath: dir: " + text_of(EINVAL) + "\n",
         1},
        {"-v missing", {"-v", "missing"}, "", "sympath: missing: " + text_of(ENOENT) + "\n", 1},
        {"-v below a file", {"-v", "file/x"}, "", "sympath: file/x: " + text_of(ENOTDIR) + "\n",
         1},
        {"-v then -q", {"-v", "-q", "file"}, "", "", 1},
        {"-q then -v", {"-q", "-v", "file"}, "", einval, 1},
        {"-v then -s", {"-v", "-s", "file"}, "", "", 1},
        {"-s then -v", {"-s", "-v", "file"}, "", einval, 1},
        {"--verbose then --quiet", {"--verbose", "--quiet", "file"}, "", "", 1},
        {"--silent then --verbose", {"--silent", "--verbose", "file"}, "", einval, 1},
        {"failures between results", {"missing", "l1", "file", "l2"},
         "target-one\n/absolute/t2\n", "", 1},
        {"-v failures between results", {"-v", "missing", "l1", "file"}, "target-one\n",
         "sympath: missing: " + text_of(ENOENT) + "\n" + einval, 1},
    };
    for (const CliCase &c : cases)
        check(c);
}

TEST_F(Cli, HelpAndVersion)
{
    // Whichever of --help and --version comes first decides the output. Operands beside them are
    // not looked at: "l1 --help missing" prints no target and ends with status 0.
    const CliCase cases[] = {
        {"--help", {"--help"}, help_text("sympath"), "", 0},
        {"--help among operands", {"l1", "--help", "missing"}, help_text("sympath"), "", 0},
        {"--help before --version", {"--help", "--version"}, help_text("sympath"), "", 0},
        {"--version", {"--version"}, version_text, "", 0},
        {"--version before --help", {"--version", "--help"}, version_text, "", 0},
        {"--version among operands", {"file", "--version"}, version_text, "", 0},
    };
    for (const CliCase &c : cases)
        check(c);
}

// The usage line, the hint and diagnostics show the name the program was
// started under; the documentation lines keep the program's own name.
TEST_F(Cli, InvocationNameAppearsWhereItShould)
{
    // Names of the program in the tree, so that a wrapper can start it by
    // the very name it is to see.
    tree_.mkdirs("usr/local/bin");
    tree_.symlink(testproc::sympath_path(), "usr/local/bin/sympath");
    tree_.mkdirs("build/src/.libs");
    tree_.symlink(testproc::sympath_path(), "build/src/.libs/lt-sympath");
    // This absolute path is passed as argv[0], so the full path, not just its last part, is
    // expected in the messages below.
    const std::string path = tree_.path("usr/local/bin/sympath");
    testproc::Result r = run({"--help"}, path);
    EXPECT_EQ(r.out, help_text(path));
    EXPECT_EQ(r.status, 0);

    r = run({}, path);
    EXPECT_EQ(r.err, path + ": missing operand\n" + hint(path));
    EXPECT_EQ(r.status, 1);

    r = run({"-v", "file"}, path);
    EXPECT_EQ(r.err, path + ": file: " + text_of(EINVAL) + "\n");

    // An uninstalled build's directory and prefix are dropped.
    r = run({}, tree_.path("build/src/.libs/lt-sympath"));
    // Both the directory up to .libs/ and the "lt-" before the name are gone, in the diagnostic
    // and in the hint alike.
    EXPECT_EQ(r.err, "sympath: missing operand\n" + hint("sympath"));
}

// Whatever could not be delivered at exit turns into "write error" and
// status 1; a failing standard error changes the status silently.
TEST_F(Cli, DeliveryFailuresAtExit)
{
    // Every write to a full device fails with ENOSPC.
    const std::string full = "sympath: write error: " + text_of(ENOSPC) + "\n";
    // An error needs something to deliver. With the operand "file" nothing is written, so there is
    // no "write error" and the status 1 comes from the failed operand; likewise a full standard
    // error leaves status 0 until a warning is written to it. With both streams full the message
    // itself is lost and only the status tells. The broken pipe row ignores SIGPIPE, so that the
    // write returns EPIPE instead of killing the program.
    const CliCase cases[] = {
        {"results to a full device", {"l1"}, "", full, 1, Sink::DevFull},
        {"help to a full device", {"--help"}, "", full, 1, Sink::DevFull},
        {"version to a full device", {"--version"}, "", full, 1, Sink::DevFull},
        {"nothing to a full device", {"file"}, "", "", 1, Sink::DevFull},
        {"results to a closed descriptor", {"l1"}, "",
         "sympath: write error: " + text_of(EBADF) + "\n", 1, Sink::Closed},
        {"nothing to a closed descriptor", {"file"}, "", "", 1, Sink::Closed},
        {"diagnostic only, output closed", {"-v", "file"}, "",
         "sympath: file: " + text_of(EINVAL) + "\n", 1, Sink::Closed},
        {"results to a broken pipe", {"l1"}, "", "sympath: write error: " + text_of(EPIPE) + "\n",
         1, Sink::BrokenPipe, Sink::Pipe, true},
        {"full standard error, nothing written to it", {"l1"}, "target-one\n", "", 0, Sink::Pipe,
         Sink::DevFull},
        {"full standard error after a warning", {"-n", "l1", "l2"}, "target-one\n/absolute/t2\n",
         "", 1, Sink::Pipe, Sink::DevFull},
        {"closed standard error after a warning", {"-n", "l1", "l2"},
         "target-one\n/absolute/t2\n", "", 1, Sink::Pipe, Sink::Closed},
        {"both streams full", {"l1"}, "", "", 1, Sink::DevFull, Sink::DevFull},
    };
    for (const CliCase &c : cases)
        check(c);
}

// Into a pipe whose reader has gone, with SIGPIPE as it comes: the signal
// ends the program at its first write, with nothing said (a shell shows
// status 141, 128 + SIGPIPE's 13); ignored, the write fails instead.
TEST_F(Cli, ClosedPipeEndsTheProgramBySigpipe)
{
    // Each command line must produce output, since without a write no signal would come; "file"
    // therefore goes with -e, as it prints nothing without it. The first element names its type so
    // that the type of the whole list can be deduced from it.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"l1"}, {"-e", "file"}, {"--help"}, {"--version"}}) {
        SCOPED_TRACE(args.back());
        const testproc::Result r = run(args, "sympath", testproc::base_env(), Sink::BrokenPipe);
        EXPECT_EQ(r.signal, SIGPIPE);
        // A process ended by a signal has no exit status, and -1 stands for that here.
        EXPECT_EQ(r.status, -1);
        EXPECT_EQ(r.err, "");
    }
}

} // namespace
