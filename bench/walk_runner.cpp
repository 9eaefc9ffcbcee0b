// The component walk alone: resolves every operand as sympath -e, -f or -m
// does (-f when no option is given), with the kernel's one-walk answers
// forced off, and prints each result on a line. It is the third curve of
// bench/compare's picture, beside sympath and realpath(3).
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <libintl.h>

#include "canonicalize.hpp"
#include "kernel_walk_internal.hpp"

int main(int argc, char **argv)
{
    // The same set-up as sympath and the realpath(3) runner.
    setlocale(LC_ALL, "");
    bindtextdomain("toolbelt", "/usr/share/locale");
    textdomain("toolbelt");

    ResolveMode mode = RESOLVE_ALL_BUT_LAST;
    int first = 1;
    if (argc > 1 && argv[1][0] == '-' && argv[1][1] != '\0' && argv[1][2] == '\0') {
        first = 2;
        switch (argv[1][1]) {
        case 'e': mode = RESOLVE_EXISTING; break;
        case 'f': mode = RESOLVE_ALL_BUT_LAST; break;
        case 'm': mode = RESOLVE_MISSING; break;
        default:
            fprintf(stderr, "walk_runner: unknown option %s\n", argv[1]);
            return 2;
        }
    }
    kernel_walk_force_off(true);
    int status = 0;
    for (int i = first; i < argc; ++i) {
        char *result = resolve_canonical(argv[i], mode);
        if (result == nullptr) {
            status = 1;
            continue;
        }
        fputs_unlocked(result, stdout);
        putc_unlocked('\n', stdout);
        free(result);
    }
    return status;
}
