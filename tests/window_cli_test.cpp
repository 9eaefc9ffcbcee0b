// Many operands in one run of the built program print what the same
// operands print one run each: the same bytes on standard output, the
// diagnostics of -v in their places between the results, and the same exit
// status. The program resolves such operands a window at a time, and a long
// list through io_uring.
#include <algorithm>
#include <cstddef>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "link_tree.hpp"
#include "name_window.hpp"
#include "process.hpp"
#include "temp_tree.hpp"

namespace {

using testtree::repeat;

// Standard output and standard error into one pipe, from cwd.
testproc::Result run(const std::vector<std::string> &args, const std::string &cwd)
{
    testproc::Options options;
    options.argv = {testproc::sympath_path()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = testproc::base_env();
    options.cwd = cwd;
    options.err = testproc::Sink::Out;
    return testproc::run_program(options);
}

class WindowCli : public testing::Test {
protected:
    testtree::TempTree tree;
    std::string R = tree.root();

    WindowCli() { testtree::build_link_tree(tree); }

    // More operands than one window holds and a few over: relative and
    // absolute names, through links and chains, missing and looping ones,
    // the empty name, names that -v quotes, and names of about 4 KiB.
    std::vector<std::string> operands() const
    {
        const std::vector<std::string> bases
            = {"d/f", "rel/f", "abs/sub/..", "t/l", "c1", "l/../d", "nope", "nope/x", "d/f/",
               "dangling", "a", "grow", "sl/sl/sub", "m/sub/", "lp20", "flink/", "."};
        std::vector<std::string> out;
        for (int round = 0; out.size() < 70; ++round) {
            for (const std::string &b : bases) {
                switch (round % 4) {
                case 0:
                    out.push_back(b);
                    break;
                case 1:
                    out.push_back(R + "/" + b);
                    break;
                case 2:
                    out.push_back(repeat("./", 1900) + b);
                    break;
                default:
                    out.push_back("d/sub/../../" + b);
                    break;
                }
            }
        }
        out.insert(out.begin() + 5, "");
        out.insert(out.begin() + 20, "no such 'name'");
        out.push_back("d/sub");
        return out;
    }

    // Expects names with options in one run to print what they print in
    // runs of piece operands each, one after the other, and to end with the
    // same status; *pieces_out is what those runs printed.
    void expect_printed_as_in_pieces(const std::vector<std::string> &options,
                                     const std::vector<std::string> &names, std::size_t piece,
                                     std::string *pieces_out)
    {
        std::vector<std::string> all = options;
        all.insert(all.end(), names.begin(), names.end());
        const testproc::Result together = run(all, R);
        std::string out;
        int status = 0;
        for (std::size_t i = 0; i < names.size(); i += piece) {
            std::vector<std::string> some = options;
            some.insert(some.end(), names.begin() + static_cast<std::ptrdiff_t>(i),
                        names.begin() + static_cast<std::ptrdiff_t>(std::min(i + piece, names.size())));
            const testproc::Result part = run(some, R);
            ASSERT_EQ(part.signal, 0);
            out += part.out;
            if (part.status != 0)
                status = part.status;
        }
        EXPECT_EQ(together.signal, 0);
        EXPECT_EQ(together.status, status);
        EXPECT_EQ(together.out, out);
        *pieces_out = out;
    }
};

TEST_F(WindowCli, ManyOperandsPrintWhatEachPrintsAlone)
{
    const std::vector<std::string> names = operands();
    const std::vector<std::vector<std::string>> option_sets
        = {{"-v", "-e"}, {"-v", "-f"}, {"-z", "-m"}};
    // Each operand in a run of its own; under a wrapper, whose start-up is
    // slow, in runs of too few operands for a window, which the program
    // resolves one at a time.
    const std::size_t piece = testproc::wrapped() ? NAME_WINDOW_MIN - 1 : 1;
    for (const std::vector<std::string> &options : option_sets) {
        std::string label;
        for (const std::string &o : options)
            label += o + " ";
        SCOPED_TRACE(label);
        std::string out;
        expect_printed_as_in_pieces(options, names, piece, &out);
        EXPECT_NE(out.find(R + "/d/f"), std::string::npos);
    }
}

// A list long enough for io_uring prints what its pieces print, each too
// short for it (and each as its operands print alone, above).
TEST_F(WindowCli, ALongListPrintsWhatItsPiecesPrint)
{
    const std::vector<std::string> piece = operands();
    std::vector<std::string> names;
    while (names.size() < 1100)
        names.insert(names.end(), piece.begin(), piece.end());
    for (const std::vector<std::string> &options : {std::vector<std::string>{"-v", "-e"},
                                                    std::vector<std::string>{"-z", "-f"}}) {
        SCOPED_TRACE(options[1]);
        std::string out;
        expect_printed_as_in_pieces(options, names, piece.size(), &out);
    }
}

} // namespace
