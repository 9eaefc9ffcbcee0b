/*
 * Checks the exact text of the version report and of the problem-report notice. capture() turns
 * what a report function writes to a stream into a string, which is compared with report_head plus
 * the expected credit sentence. The same sentences are asked for through a counted array, a
 * null-terminated array, a va_list and plain variadic arguments, so the four ways of passing names
 * are held to one result. The last two tests change state of the whole process, standard output
 * and then the locale and text domain, and put these back before comparing.
 */
#include "version_report.hpp"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <libintl.h>
#include <string>
#include <unistd.h>

#include "catalogue.hpp"
#include "config.h"
#include "process.hpp"
#include "temp_tree.hpp"

namespace {

std::string capture(const std::function<void(FILE *)> &write)
{
    char *data = nullptr;
    std::size_t size = 0;
    // The stream allocates the buffer itself and hands it over to the caller to free. data and
    // size are dependable only after a flush or close, so the string is made after fclose().
    FILE *stream = open_memstream(&data, &size);
    if (stream == nullptr)
        abort();
    write(stream);
    if (fclose(stream) != 0)
        abort();
    std::string text(data, size);
    free(data);
    return text;
}

// Everything a report holds before the credit sentence, for the command
// "cmd", the package "Pkg" and the version "9.9".
const std::string report_head = "cmd (Pkg) 9.9\n"
                                "Copyright (C) 2022 " RIGHTS_HOLDER "\n"
                                "License MIT: <" LICENSE_URL ">.\n"
                                "This is free software: you are free to change and "
                                "redistribute it.\n"
                                "There is NO WARRANTY, to the extent permitted by law.\n"
                                "\n";

// There is no null pointer at the end, so these names suit only the calls that take a count, which
// must not exceed 12.
const char *const names[] = {"N1", "N2", "N3", "N4", "N5", "N6",
                             "N7", "N8", "N9", "N10", "N11", "N12"};

TEST(PrintVersionCounted, CreditSentenceForEveryCount)
{
    // Indexed by the number of names, 0 to 9. No names means no sentence at all, two are joined
    // without a comma, and from four on the sentence is broken over lines.
    const char *const credits[] = {
        "",
        "Written by N1.\n",
        "Written by N1 and N2.\n",
        "Written by N1, N2, and N3.\n",
        "Written by N1, N2, N3,\nand N4.\n",
        "Written by N1, N2, N3,\nN4, and N5.\n",
        "Written by N1, N2, N3,\nN4, N5, and N6.\n",
        "Written by N1, N2, N3,\nN4, N5, N6, and N7.\n",
        "Written by N1, N2, N3,\nN4, N5, N6, N7,\nand N8.\n",
        "Written by N1, N2, N3,\nN4, N5, N6, N7,\nN8, and N9.\n",
    };
    // From ten names on, the first nine are written and the rest become "and others", so counts
    // 10, 11 and 12 give the same text.
    const std::string others = "Written by N1, N2, N3,\nN4, N5, N6, N7,\nN8, N9, and others.\n";
    for (std::size_t count = 0; count <= 12; ++count) {
        SCOPED_TRACE(count);
        const std::string want = report_head + (count < 10 ? credits[count] : others);
        EXPECT_EQ(capture([&](FILE *s) {
                      print_version_counted(s, "cmd", "Pkg", "9.9", names, count);
                  }),
                  want);
    }
}

TEST(PrintVersionCounted, NullCommandNameLeavesItOut)
{
    const std::string text =
        capture([](FILE *s) { print_version_counted(s, nullptr, "Pkg", "9.9", names, 1); });
    // Without a command name the first line is "Pkg 9.9", with no parentheses. The rest is
    // report_head from just after its first newline.
    EXPECT_EQ(text, "Pkg 9.9\n" + report_head.substr(report_head.find('\n') + 1)
                        + "Written by N1.\n");
}

TEST(PrintVersionList, CountsNamesUpToTheNullPointer)
{
    // "D" stands after the null pointer, so it would show up in the text if counting ran past the
    // end.
    const char *const three[] = {"A", "B", "C", nullptr, "D"};
    EXPECT_EQ(capture([&](FILE *s) { print_version_list(s, "cmd", "Pkg", "9.9", three); }),
              report_head + "Written by A, B, and C.\n");

    // A null pointer in first place means no names, and the report ends with the head.
    const char *const none[] = {nullptr};
    EXPECT_EQ(capture([&](FILE *s) { print_version_list(s, "cmd", "Pkg", "9.9", none); }),
              report_head);

    // No upper limit: twelve names are counted, and nine are written.
    const char *const twelve[] = {"N1", "N2", "N3", "N4", "N5", "N6", "N7",
                                  "N8", "N9", "N10", "N11", "N12", nullptr};
    EXPECT_EQ(capture([&](FILE *s) { print_version_list(s, "cmd", "Pkg", "9.9", twelve); }),
              report_head + "Written by N1, N2, N3,\nN4, N5, N6, N7,\nN8, N9, and others.\n");
}

// Wraps its arguments in a va_list, so that print_version_va() can be called directly with the
// same kind of list as print_version(). The caller must pass const char pointers.
void via_va(FILE *s, ...)
{
    va_list authors;
    va_start(authors, s);
    print_version_va(s, "cmd", "Pkg", "9.9", authors);
    va_end(authors);
}

TEST(PrintVersionVariadic, StopsAtTheNullPointerOrAfterTenNames)
{
    // A typed null pointer, because a bare 0 would go through the ellipsis as an int and not as a
    // pointer.
    const char *const no_name = nullptr;
    EXPECT_EQ(capture([&](FILE *s) { print_version(s, "cmd", "Pkg", "9.9", "A", no_name); }),
              report_head + "Written by A.\n");
    // Names after the terminating null pointer are not read.
    EXPECT_EQ(capture([&](FILE *s) {
                  print_version(s, "cmd", "Pkg", "9.9", "A", "B", no_name, "C", no_name);
              }),
              report_head + "Written by A and B.\n");
    EXPECT_EQ(capture([&](FILE *s) { print_version(s, "cmd", "Pkg", "9.9", no_name); }),
              report_head);
    // Nine is the largest number of names that are all written out; the tenth, in the next case,
    // turns the ending into "and others".
    EXPECT_EQ(capture([&](FILE *s) {
                  print_version(s, "cmd", "Pkg", "9.9", "N1", "N2", "N3", "N4", "N5", "N6",
                                "N7", "N8", "N9", no_name);
              }),
              report_head + "Written by N1, N2, N3,\nN4, N5, N6, N7,\nN8, and N9.\n");

    const std::string others =
        report_head + "Written by N1, N2, N3,\nN4, N5, N6, N7,\nN8, N9, and others.\n";
    EXPECT_EQ(capture([&](FILE *s) {
                  print_version(s, "cmd", "Pkg", "9.9", "N1", "N2", "N3", "N4", "N5", "N6",
                                "N7", "N8", "N9", "N10", no_name);
              }),
              others);
    // Eleven names and no terminator within the first ten: reading stops
    // after the tenth.
    EXPECT_EQ(capture([&](FILE *s) {
                  print_version(s, "cmd", "Pkg", "9.9", "N1", "N2", "N3", "N4", "N5", "N6",
                                "N7", "N8", "N9", "N10", "N11", no_name);
              }),
              others);
    // The limit of ten holds for a va_list handed over by the caller as well.
    EXPECT_EQ(capture([&](FILE *s) {
                  via_va(s, "N1", "N2", "N3", "N4", "N5", "N6", "N7", "N8", "N9", "N10", "N11",
                         no_name);
              }),
              others);
    EXPECT_EQ(capture([&](FILE *s) { via_va(s, "A", "B", "C", "D", no_name); }),
              report_head + "Written by A, B, C,\nand D.\n");
}

TEST(PrintProblemReportInfo, WritesToStandardOutput)
{
    testtree::TempTree tree;
    const std::string file = tree.path("out");
    // Text still buffered in stdout would otherwise be written to the file, ahead of the report.
    fflush(stdout);
    // Keeps the real standard output open under another number while descriptor 1 points at the
    // file.
    const int saved = dup(1);
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    dup2(fd, 1);
    close(fd);
    print_problem_report_info();
    // The report may still sit in the stdio buffer. It has to be flushed before descriptor 1 is
    // put back, or it would go to the real output and be absent from the file.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);

    // Compared only after standard output is restored, so that a failure message reaches the
    // test's own output.
    EXPECT_EQ(tree.read("out"), "\nReport bugs to: " PROBLEM_REPORT_ADDRESS "\n"
                    "Kestrel toolbelt home page: <" PACKAGE_HOME_PAGE ">\n"
                    "General help using Kestrel software: <" GENERAL_HELP_URL ">\n");
}

// Every text but the first line comes from the catalogue.
TEST(PrintVersionTranslated, LooksUpEachText)
{
    testtree::TempTree tree;
    testcat::compile_catalogue(
        tree.root(), "de", "toolbelt",
        {{"Copyright %s %d %s\n", "Urheberrecht %s %d bei %s\n"},
         {"(C)", "(c)"},
         {"License MIT: <%s>.\n"
          "This is free software: you are free to change and redistribute it.\n"
          "There is NO WARRANTY, to the extent permitted by law.\n",
          "Lizenz MIT: <%s>.\nFreie Software.\nKEINE GARANTIE.\n"},
         {"Written by %s and %s.\n", "Geschrieben von %s und %s.\n"}});

    // LOCPATH must be set before setlocale(), which searches it for the locale's data.
    setenv("LOCPATH", TEST_LOCPATH, 1);
    // LANGUAGE takes precedence over the locale when gettext picks a catalogue, so a value from
    // the caller's environment could select another language.
    unsetenv("LANGUAGE");
    // Messages are not translated in the C locale, so the test cannot go on if this one fails to
    // load.
    ASSERT_NE(setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    bindtextdomain("toolbelt", tree.root().c_str());
    textdomain("toolbelt");
    const std::string text =
        capture([](FILE *s) { print_version_counted(s, "cmd", "Pkg", "9.9", names, 2); });
    // The locale and text domain belong to the whole process; "C" and gettext's default domain
    // "messages" are put back so that later tests see untranslated text.
    setlocale(LC_ALL, "C");
    textdomain("messages");

    EXPECT_EQ(text, "cmd (Pkg) 9.9\n"
                    "Urheberrecht (c) 2022 bei " RIGHTS_HOLDER "\n"
                    "Lizenz MIT: <" LICENSE_URL ">.\nFreie Software.\nKEINE GARANTIE.\n"
                    "\n"
                    "Geschrieben von N1 und N2.\n");
}

} // namespace
