#include "help.hpp"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config.h"
#include "program_name.hpp"
#include "translate.hpp"

namespace {

// The program's own name: the documentation address and the info node use it
// whatever name the program was started under.
constexpr char PROGRAM_NAME[] = "sympath";

struct ManualNode {
    const char *program;
    const char *node;
};

void print_manual_pointer()
{
    // Programs whose manual node is not "<program> invocation"; this program
    // uses the default node, so the table holds only its terminating pair.
    static constexpr ManualNode manual_nodes[] = {
        {nullptr, nullptr},
    };
    const ManualNode *entry = manual_nodes;
    while (entry->program != nullptr && strcmp(entry->program, PROGRAM_NAME) != 0)
        ++entry;
    const bool default_node = entry->node == nullptr;
    const char *node = default_node ? PROGRAM_NAME : entry->node;

    printf(_("\n%s online help: <%s>\n"), PACKAGE_DISPLAY_NAME, PACKAGE_HOME_PAGE);

    // English needs no translation, so nobody is asked to report its bugs.
    const char *messages_locale = setlocale(LC_MESSAGES, nullptr);
    if (messages_locale != nullptr && strncmp(messages_locale, "en_", 3) != 0)
        fputs(_("Report any translation bugs to <" TRANSLATION_TEAM_URL ">\n"), stdout);

    printf(_("Full documentation <%s%s>\n"), PACKAGE_HOME_PAGE, PROGRAM_NAME);
    printf(_("or available locally via: info '(toolbelt) %s%s'\n"), node,
           default_node ? " invocation" : "");
}

} // namespace

void print_usage_and_exit(int status)
{
    if (status != 0) {
        fprintf(stderr, _("Try '%s --help' for more information.\n"), invoked_program_name);
        exit(status);
    }

    // Texts without a placeholder are written as they are, so that a "%" in
    // a translation comes out literally.
    printf(_("Usage: %s [OPTION]... FILE...\n"), invoked_program_name);
    fputs(_("Print value of a symbolic link or canonical file name\n\n"), stdout);
    fputs(_("  -f, --canonicalize            canonicalize by following every symlink in\n"
            "                                every component of the given name recursively;\n"
            "                                all but the last component must exist\n"
            "  -e, --canonicalize-existing   canonicalize by following every symlink in\n"
            "                                every component of the given name recursively,\n"
            "                                all components must exist\n"),
          stdout);
    fputs(_("  -m, --canonicalize-missing    canonicalize by following every symlink in\n"
            "                                every component of the given name recursively,\n"
            "                                without requirements on components existence\n"
            "  -n, --no-newline              do not output the trailing delimiter\n"
            "  -q, --quiet\n"
            "  -s, --silent                  suppress most error messages (on by default)\n"
            "  -v, --verbose                 report error messages\n"
            "  -z, --zero                    end each output line with NUL, not newline\n"),
          stdout);
    fputs(_("      --help        display this help and exit\n"), stdout);
    fputs(_("      --version     output version information and exit\n"), stdout);
    print_manual_pointer();
    exit(status);
}
