// Sanitizer settings compiled into every test executable of a sanitized build
// (the preset asan), the same as the program's, with one exception. A death
// test ends its child in the middle of a test, on purpose, while blocks that
// the test would have freed are still allocated; the leak check must not
// count those. The test preset runs death tests in the threadsafe style, in
// which the child is the test executable started again with the option
// --gtest_internal_run_death_test, and such a child alone runs without the
// leak check.
//
// The sanitizer reads these settings while it starts, before its shadow
// memory is there and before it can serve the C library's string functions:
// this code is not instrumented, and it reads the command line with raw
// system calls and searches it by hand.

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" const char *__asan_default_options();
extern "C" const char *__ubsan_default_options();

#define NOT_INSTRUMENTED __attribute__((no_sanitize("address", "undefined")))

namespace {

// Whether text begins with prefix.
NOT_INSTRUMENTED bool starts_with(const char *text, const char *prefix)
{
    for (; *prefix != '\0'; ++text, ++prefix)
        if (*text != *prefix)
            return false;
    return true;
}

NOT_INSTRUMENTED bool in_death_test_child()
{
    const char flag[] = "--gtest_internal_run_death_test";
    const long fd = syscall(SYS_openat, AT_FDCWD, "/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char arguments[16384];
    long length = 0;
    for (long n; length < static_cast<long>(sizeof arguments) - 1; length += n) {
        n = syscall(SYS_read, fd, arguments + length, sizeof arguments - 1 - length);
        if (n <= 0)
            break;
    }
    syscall(SYS_close, fd);
    // The arguments are NUL-terminated strings one after the other.
    arguments[length] = '\0';
    for (long at = 0; at < length; ++at) {
        if (starts_with(arguments + at, flag))
            return true;
        while (arguments[at] != '\0')
            ++at;
    }
    return false;
}

} // namespace

extern "C" NOT_INSTRUMENTED const char *__asan_default_options()
{
    return in_death_test_child() ? "exitcode=86:allocator_may_return_null=1:detect_leaks=0"
                                 : "exitcode=86:allocator_may_return_null=1:detect_leaks=1";
}

extern "C" const char *__ubsan_default_options()
{
    return "exitcode=86:print_stacktrace=1";
}
