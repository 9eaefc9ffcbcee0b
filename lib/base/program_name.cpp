/*
 * Trims argv[0] by moving a pointer through it and publishes the result in a global here and in
 * the C library's own name variables, so the string must stay in place while any of them is read.
 */
#include "program_name.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

constinit const char *invoked_program_name = nullptr;

namespace {

constexpr char null_argv0_message[] = "A NULL argv[0] was passed through an exec system call.\n";
static_assert(sizeof null_argv0_message - 1 == 55);

constexpr char libtool_dir[] = "/.libs/";
constexpr std::size_t libtool_dir_len = sizeof libtool_dir - 1;
constexpr char libtool_prefix[] = "lt-";
constexpr std::size_t libtool_prefix_len = sizeof libtool_prefix - 1;

} // namespace

void remember_program_name(const char *argv0)
{
    if (argv0 == nullptr) {
        // Nothing else is set up yet, so the message goes out as it is:
        // untranslated and without a program name.
        fputs(null_argv0_message, stderr);
        abort();
    }

    const char *name = argv0;
    if (const char *slash = strrchr(argv0, '/')) {
        const char *base = slash + 1;
        const auto dir_len = static_cast<std::size_t>(base - argv0);
        // The length test keeps memcmp from reading before argv0. For "src/.libs/lt-x", dir_len is
        // 10 and bytes 3 to 9 match; for "a/b" it is 2, below 7.
        if (dir_len >= libtool_dir_len
            && memcmp(base - libtool_dir_len, libtool_dir, libtool_dir_len) == 0) {
            name = base;
            if (strncmp(name, libtool_prefix, libtool_prefix_len) == 0) {
                name += libtool_prefix_len;
                program_invocation_short_name = const_cast<char *>(name);
            }
        }
    }

    invoked_program_name = name;
    program_invocation_name = const_cast<char *>(name);
}
