/*
 * Writes the version report through one function, print_version_counted, which needs the names as
 * an array with a count. The other report functions convert to that form: the variadic one opens a
 * va_list, the va_list one gathers pointers into a local array, and the list one counts up to the
 * null. Name strings are passed along by pointer, not copied. The problem-report lines are
 * separate and share nothing with this path.
 */
#include "version_report.hpp"

#include "config.h"
#include "translate.hpp"

namespace {

// No more names than this are read from an argument list; the credit
// sentence names at most nine of them anyway.
constexpr std::size_t MAX_LISTED_AUTHORS = 10;

void print_credits(FILE *stream, const char *const *a, std::size_t count)
{
    // Each wording is one complete message, so a translation can change word order, punctuation
    // and line breaks around the names. A count of 0 writes nothing.
    switch (count) {
    case 0:
        break;
    case 1:
        fprintf(stream, _("Written by %s.\n"), a[0]);
        break;
    case 2:
        fprintf(stream, _("Written by %s and %s.\n"), a[0], a[1]);
        break;
    case 3:
        fprintf(stream, _("Written by %s, %s, and %s.\n"), a[0], a[1], a[2]);
        break;
    case 4:
        fprintf(stream, _("Written by %s, %s, %s,\nand %s.\n"), a[0], a[1], a[2], a[3]);
        break;
    case 5:
        fprintf(stream, _("Written by %s, %s, %s,\n%s, and %s.\n"), a[0], a[1], a[2], a[3],
                a[4]);
        break;
    case 6:
        fprintf(stream, _("Written by %s, %s, %s,\n%s, %s, and %s.\n"), a[0], a[1], a[2], a[3],
                a[4], a[5]);
        break;
    case 7:
        fprintf(stream, _("Written by %s, %s, %s,\n%s, %s, %s, and %s.\n"), a[0], a[1], a[2],
                a[3], a[4], a[5], a[6]);
        break;
    case 8:
        fprintf(stream, _("Written by %s, %s, %s,\n%s, %s, %s, %s,\nand %s.\n"), a[0], a[1],
                a[2], a[3], a[4], a[5], a[6], a[7]);
        break;
    case 9:
        fprintf(stream, _("Written by %s, %s, %s,\n%s, %s, %s, %s,\n%s, and %s.\n"), a[0], a[1],
                a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
        break;
    default:
        fprintf(stream, _("Written by %s, %s, %s,\n%s, %s, %s, %s,\n%s, %s, and others.\n"),
                a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
        break;
    }
}

} // namespace

void print_version_counted(FILE *stream, const char *command_name, const char *package,
                           const char *version, const char *const *authors, std::size_t count)
{
    if (command_name != nullptr)
        fprintf(stream, "%s (%s) %s\n", command_name, package, version);
    else
        fprintf(stream, "%s %s\n", package, version);

    fprintf(stream, _("Copyright %s %d %s\n"), _("(C)"), NOTICE_YEAR, RIGHTS_HOLDER);
    fprintf(stream,
            _("License MIT: <%s>.\n"
              "This is free software: you are free to change and redistribute it.\n"
              "There is NO WARRANTY, to the extent permitted by law.\n"),
            LICENSE_URL);
    putc('\n', stream);

    print_credits(stream, authors, count);
}

void print_version_list(FILE *stream, const char *command_name, const char *package,
                        const char *version, const char *const *authors)
{
    std::size_t count = 0;
    // The terminating null is the only bound, so an array without one would be read past its end.
    while (authors[count] != nullptr)
        ++count;
    print_version_counted(stream, command_name, package, version, authors, count);
}

void print_version_va(FILE *stream, const char *command_name, const char *package,
                      const char *version, va_list authors)
{
    const char *names[MAX_LISTED_AUTHORS];
    std::size_t count = 0;
    // The bound is tested before each read, so twelve arguments stop the loop at 10 with no null
    // stored, which is why a count goes along. Ten is enough to reach the default wording; with
    // three names, the null lands in names[3] and count stays 3.
    while (count < MAX_LISTED_AUTHORS) {
        names[count] = va_arg(authors, const char *);
        if (names[count] == nullptr)
            break;
        ++count;
    }
    print_version_counted(stream, command_name, package, version, names, count);
}

void print_version(FILE *stream, const char *command_name, const char *package,
                   const char *version, ...)
{
    va_list authors;
    va_start(authors, version);
    print_version_va(stream, command_name, package, version, authors);
    // The callee has advanced authors with va_arg, which leaves its value indeterminate here;
    // va_end is still required.
    va_end(authors);
}

void print_problem_report_info()
{
    putchar('\n');
    // The address is an argument and not part of the message, so changing it leaves the catalogue
    // entry valid.
    printf(_("Report bugs to: %s\n"), PROBLEM_REPORT_ADDRESS);
    printf(_("%s home page: <%s>\n"), PACKAGE_DISPLAY_NAME, PACKAGE_HOME_PAGE);
    printf(_("General help using Kestrel software: <%s>\n"), GENERAL_HELP_URL);
}
