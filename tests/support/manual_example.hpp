// The example with which both manuals show how a bash script reads the
// canonical name of its operand: found in a manual's text as the reader sees
// it, and run as written.
#pragma once

#include <gtest/gtest.h>
#include <string>

#include "process.hpp"
#include "temp_tree.hpp"

namespace testhelp {

// The line of text that holds marker, without its indentation, or "".
inline std::string line_holding(const std::string &text, const std::string &marker)
{
    const std::size_t at = text.find(marker);
    if (at == std::string::npos)
        return "";
    const std::size_t start = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(start, end == std::string::npos ? end : end - start);
    return line.substr(line.find_first_not_of(' '));
}

// Runs the example line in bash, from cwd, with operand as $1 and the built
// program as sympath in PATH, and gives what it left in the variable dir,
// exactly, as out.
inline testproc::Result run_example(const std::string &line, const std::string &operand,
                                    const std::string &cwd)
{
    testtree::TempTree bin;
    bin.symlink(testproc::sympath_path(), "sympath");
    testproc::Options options;
    options.program = "/bin/bash";
    options.argv = {"bash", "-c", line + "\nprintf '%s' \"$dir\"", "bash", operand};
    options.env = {"LC_ALL=C", "PATH=" + bin.root() + ":/usr/bin:/bin"};
    options.cwd = cwd;
    return testproc::run(options);
}

// The example as both manuals show it.
inline const std::string example_script =
    "IFS= read -r -d '' dir < <(sympath -z -m -- \"$1\") || exit";

// The example line keeps every byte of the name, trailing newlines and
// leading blanks included, takes an operand that begins with "-", and stops
// when the program fails (on an empty operand).
inline void expect_example_runs(const std::string &line)
{
    testtree::TempTree tree;
    for (const std::string operand : {"new\n\n", " lead\t", "-dash"}) {
        SCOPED_TRACE(testproc::escape_bytes(operand));
        const testproc::Result r = run_example(line, operand, tree.root());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, tree.path(operand)) << testproc::escape_bytes(r.out);
    }
    const testproc::Result failed = run_example(line, "", tree.root());
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
}

} // namespace testhelp
