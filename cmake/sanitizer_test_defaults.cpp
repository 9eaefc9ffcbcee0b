// Sanitizer settings compiled into every test executable of a sanitized build
// (the preset asan): the same as the program's, and no leak check in the
// children of death tests. Such a child ends in the middle of a test, on
// purpose, while blocks that the test would have freed are still allocated;
// those are no leaks of the code under test.
//
// The leak check runs from an exit handler that the sanitizer registers while
// it starts, before any of the program's. A handler registered later runs
// earlier: in a death-test child it flushes the streams and ends the process
// at once with the status that exit() was given, so the child's status and
// output reach the test as they would have, without the leak check.
//
// The C library's newlocale() keeps a block of its own when LOCPATH is set:
// the list of directories that __argz_add_sep builds and that is never
// freed. Tests that look up a system text in a test locale call it, and that
// block is not ours either. (The C library has no frame pointers, so the
// sanitizer's fast unwinding sees __argz_add_sep and nothing above it.)

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

extern "C" const char *__asan_default_options();
extern "C" const char *__ubsan_default_options();
extern "C" const char *__lsan_default_suppressions();

extern "C" const char *__asan_default_options()
{
    return "exitcode=86:detect_leaks=1:allocator_may_return_null=1";
}

extern "C" const char *__ubsan_default_options()
{
    return "exitcode=86:print_stacktrace=1";
}

extern "C" const char *__lsan_default_suppressions()
{
    return "leak:__argz_add_sep\n";
}

namespace {

void end_death_test_child(int status, void *)
{
    if (testing::internal::InDeathTestChild()) {
        fflush(nullptr);
        _exit(status);
    }
}

__attribute__((constructor)) void register_death_test_exit()
{
    on_exit(end_death_test_child, nullptr);
}

} // namespace
