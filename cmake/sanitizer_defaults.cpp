// Sanitizer settings compiled into the program of a sanitized build (the
// preset asan). The tests run the program with an environment of their own,
// so the options cannot come from ASAN_OPTIONS there. A finding, a leak
// included, ends the program with the status 86, which no test expects,
// instead of the sanitizers' default 1, which is also the program's own
// failure status. A request the allocator cannot meet (an overflowing size,
// say) gives null, as the C library's allocator does, and not a report: the
// program handles that null itself.

extern "C" const char *__asan_default_options();
extern "C" const char *__ubsan_default_options();

extern "C" const char *__asan_default_options()
{
    return "exitcode=86:detect_leaks=1:allocator_may_return_null=1";
}

extern "C" const char *__ubsan_default_options()
{
    return "exitcode=86:print_stacktrace=1";
}
