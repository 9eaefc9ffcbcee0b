// sympath: prints the target of each symbolic link named on the command
// line, or with -e, -f or -m the canonical absolute form of each name.

#include <cerrno>
#include <clocale>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <error.h>
#include <getopt.h>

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
// Both values stay clear of the option letters, of '?' and of the -1 that ends the parsing loop.
constexpr int OPT_VERSION = -131;

// Long names return the matching short letter, so both spellings reach the same case in main. The
// zeroed entry ends the table and must stay last.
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

// No letter is followed by a colon, so none takes an argument and -fv reads as -f -v.
constexpr char short_options[] = "efmnqsvz";

// The expected length of a link target: the first buffer holds 64 bytes.
constexpr std::size_t LINK_SIZE_HINT = 63;

// Read the operands as symbolic links instead of canonicalizing them.
constexpr int NO_CANONICAL_MODE = -1;

// What the command line asks for.
struct Options {
    int canonical_mode;     // a ResolveMode, or NO_CANONICAL_MODE
    bool no_newline;
    bool verbose;
    int delimiter;
};

} // namespace

// Reads the options, and exits where they say so or are wrong; optind is
// then the first operand.
static Options parse_options(int argc, char **argv)
{
    Options options = {NO_CANONICAL_MODE, false, false, '\n'};
    int opt;
    while ((opt = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
        switch (opt) {
        case 'e':
            options.canonical_mode = RESOLVE_EXISTING;
            break;
        case 'f':
            options.canonical_mode = RESOLVE_ALL_BUT_LAST;
            break;
        case 'm':
            options.canonical_mode = RESOLVE_MISSING;
            break;
        case 'n':
            options.no_newline = true;
            break;
        case 'q':
        case 's':
            options.verbose = false;
            break;
        case 'v':
            options.verbose = true;
            break;
        case 'z':
            options.delimiter = '\0';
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
    return options;
}

// Resolves or reads the first of the left operands, and as many more as are
// best done together; returns how many.
static std::size_t resolve_some(const Options &options, const char *const *operands,
                                std::size_t left, char **results, int *errors)
{
    if (options.canonical_mode == NO_CANONICAL_MODE) {
        results[0] = read_link_alloc(operands[0], LINK_SIZE_HINT);
        errors[0] = errno;
        return 1;
    }
    return resolve_names(operands, left, static_cast<ResolveMode>(options.canonical_mode), results,
                         errors);
}

// Prints each result, or reports its operand's failure; returns false when
// one failed.
static bool print_results(const Options &options, const char *const *operands, std::size_t count,
                          char **results, const int *errors)
{
    bool all_done = true;
    for (std::size_t k = 0; k < count; ++k) {
        if (results[k] != nullptr) {
            fputs_unlocked(results[k], stdout);
            if (!options.no_newline)
                putchar_unlocked(options.delimiter);
            free(results[k]);
        } else {
            all_done = false;
            if (options.verbose)
                error(0, errors[k], "%s", quote_slot_style_colon(0, QUOTE_SHELL_ESCAPE, operands[k]));
        }
    }
    return all_done;
}

int main(int argc, char **argv)
{
    remember_program_name(argv[0]);
    setlocale(LC_ALL, "");
    bindtextdomain(MESSAGE_DOMAIN, MESSAGE_CATALOGUE_DIR);
    textdomain(MESSAGE_DOMAIN);
    atexit(check_streams_at_exit);

    Options options = parse_options(argc, argv);
    if (optind >= argc) {
        error(0, 0, "%s", _("missing operand"));
        print_usage_and_exit(EXIT_FAILURE);
    }
    if (argc - optind > 1) {
        if (options.no_newline)
            error(0, 0, "%s", _("ignoring --no-newline with multiple arguments"));
        options.no_newline = false;
    }

    int status = EXIT_SUCCESS;
    char *results[NAME_WINDOW_MAX];
    int errors[NAME_WINDOW_MAX];
    for (int i = optind; i < argc;) {
        const char *const *operands = argv + i;
        const std::size_t count
            = resolve_some(options, operands, static_cast<std::size_t>(argc - i), results, errors);
        if (!print_results(options, operands, count, results, errors))
            status = EXIT_FAILURE;
        i += static_cast<int>(count);
    }
    return status;
}
