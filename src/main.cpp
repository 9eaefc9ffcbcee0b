// sympath: prints the target of each symbolic link named on the command
// line, or with -e, -f or -m the canonical absolute form of each name.

#include <cerrno>
#include <clocale>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <error.h>
#include <getopt.h>

#include "canonicalize.hpp"
#include "config.h"
#include "help.hpp"
#include "link_read.hpp"
#include "name_window.hpp"
#include "program_name.hpp"
#include "quote.hpp"
#include "stream_check.hpp"
#include "translate.hpp"
#include "version_report.hpp"

namespace {

// Values getopt_long() returns for the options that have no short letter.
constexpr int OPT_HELP = -130;
constexpr int OPT_VERSION = -131;

constexpr option long_options[] = {
    {"canonicalize", no_argument, nullptr, 'f'},
    {"canonicalize-existing", no_argument, nullptr, 'e'},
    {"canonicalize-missing", no_argument, nullptr, 'm'},
    {"no-newline", no_argument, nullptr, 'n'},
    {"quiet", no_argument, nullptr, 'q'},
    {"silent", no_argument, nullptr, 's'},
    {"verbose", no_argument, nullptr, 'v'},
    {"zero", no_argument, nullptr, 'z'},
    {"help", no_argument, nullptr, OPT_HELP},
    {"version", no_argument, nullptr, OPT_VERSION},
    {nullptr, 0, nullptr, 0},
};

constexpr char short_options[] = "efmnqsvz";

// The expected length of a link target: the first buffer holds 64 bytes.
constexpr std::size_t LINK_SIZE_HINT = 63;

// Read the operands as symbolic links instead of canonicalizing them.
constexpr int NO_CANONICAL_MODE = -1;

constinit bool no_newline = false;
constinit bool verbose = false;

} // namespace

int main(int argc, char **argv)
{
    remember_program_name(argv[0]);
    setlocale(LC_ALL, "");
    bindtextdomain(MESSAGE_DOMAIN, MESSAGE_CATALOGUE_DIR);
    textdomain(MESSAGE_DOMAIN);
    atexit(check_streams_at_exit);

    int canonical_mode = NO_CANONICAL_MODE;
    bool nul_delimiter = false;

    int opt;
    while ((opt = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
        switch (opt) {
        case 'e':
            canonical_mode = RESOLVE_EXISTING;
            break;
        case 'f':
            canonical_mode = RESOLVE_ALL_BUT_LAST;
            break;
        case 'm':
            canonical_mode = RESOLVE_MISSING;
            break;
        case 'n':
            no_newline = true;
            break;
        case 'q':
        case 's':
            verbose = false;
            break;
        case 'v':
            verbose = true;
            break;
        case 'z':
            nul_delimiter = true;
            break;
        case OPT_HELP:
            print_usage_and_exit(EXIT_SUCCESS);
        case OPT_VERSION:
            print_version(stdout, "sympath", PACKAGE_DISPLAY_NAME, PACKAGE_VERSION_TEXT,
                          PROGRAM_AUTHOR_NAME, static_cast<const char *>(nullptr));
            exit(EXIT_SUCCESS);
        default:
            // getopt_long() has already said what was wrong.
            print_usage_and_exit(EXIT_FAILURE);
        }
    }

    if (optind >= argc) {
        error(0, 0, "%s", _("missing operand"));
        print_usage_and_exit(EXIT_FAILURE);
    }
    if (argc - optind > 1) {
        if (no_newline)
            error(0, 0, "%s", _("ignoring --no-newline with multiple arguments"));
        no_newline = false;
    }

    const int delimiter = nul_delimiter ? '\0' : '\n';
    int status = EXIT_SUCCESS;
    // One operand alone, or a window of them resolved together when enough
    // are left; the results are printed in order either way.
    char *results[NAME_WINDOW_MAX];
    int errors[NAME_WINDOW_MAX];
    for (int i = optind; i < argc;) {
        const char *const *operands = argv + i;
        std::size_t count = 1;
        if (canonical_mode == NO_CANONICAL_MODE) {
            results[0] = read_link_alloc(operands[0], LINK_SIZE_HINT);
            errors[0] = errno;
        } else {
            const std::size_t left = static_cast<std::size_t>(argc - i);
            const std::size_t room = left >= NAME_WINDOW_MIN ? name_window_capacity() : 1;
            count = left < room ? left : room;
            const auto mode = static_cast<ResolveMode>(canonical_mode);
            if (count == 1) {
                results[0] = resolve_canonical(operands[0], mode);
                errors[0] = errno;
            } else {
                count = resolve_window(operands, count, left, mode, results, errors);
            }
        }
        for (std::size_t k = 0; k < count; ++k) {
            if (results[k] != nullptr) {
                fputs_unlocked(results[k], stdout);
                if (!no_newline)
                    putchar_unlocked(delimiter);
                free(results[k]);
            } else {
                status = EXIT_FAILURE;
                if (verbose)
                    error(0, errors[k], "%s", quote_slot_style_colon(0, QUOTE_SHELL_ESCAPE, operands[k]));
            }
        }
        i += static_cast<int>(count);
    }
    return status;
}
