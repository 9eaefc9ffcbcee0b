// The version report of --version and the problem-report lines.
//
// A report is the first line "<command> (<package>) <version>", the copyright
// line, the licence notice, an empty line and a sentence crediting the
// authors, whose wording depends on how many there are: up to nine are named,
// and ten or more are written as nine names "and others". The four entry
// points differ only in how the author names are handed over. Every text but
// the first line is looked up in the message catalogue. Write errors are left
// on the stream for the caller (the exit-time stream check) to find.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

// Year of the copyright notice; fixed at build time, not taken from the
// clock or the version.
inline constexpr int NOTICE_YEAR = 2022;

// Writes the report to stream with the first count names of authors. A null
// command_name leaves it out of the first line ("<package> <version>").
void print_version_counted(FILE *stream, const char *command_name, const char *package,
                           const char *version, const char *const *authors, std::size_t count);

// As print_version_counted, with every name of authors before its first null
// pointer.
void print_version_list(FILE *stream, const char *command_name, const char *package,
                        const char *version, const char *const *authors);

// As print_version_counted, with the names of authors up to a null pointer;
// no more than ten names are read from the list.
void print_version_va(FILE *stream, const char *command_name, const char *package,
                      const char *version, va_list authors);

// As print_version_va, over the trailing arguments, which end with a null
// pointer.
void print_version(FILE *stream, const char *command_name, const char *package,
                   const char *version, ...);

// Writes an empty line and where to report bugs and find help, on standard
// output.
void print_problem_report_info();
