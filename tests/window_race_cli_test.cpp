// The current directory renamed and swapped while the program resolves a
// long list of relative names: a second thread moves the directory away and
// back, and puts a decoy of another directory at its name in between, while
// the program runs. Under RESOLVE_EXISTING no file that never left the
// directory may be reported missing; under RESOLVE_MISSING a name missing
// from the directory is answered as missing there, never through the link of
// the same name that only the decoy holds. Each answer names the directory
// under one of the names it had.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <linux/openat2.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "process.hpp"
#include "system_calls.hpp"
#include "temp_tree.hpp"

namespace {

constexpr int FILES = 200;
constexpr int OPERANDS = 5000;

class WindowRace : public testing::Test {
protected:
    testtree::TempTree tree;
    std::string R = tree.root();

    void SetUp() override
    {
        tree.mkdir("cwd");
        tree.mkdir("cwd/sub");
        tree.mkdir("decoy");
        for (int i = 0; i < FILES; ++i) {
            tree.file("cwd/f" + std::to_string(i));
            tree.symlink("/nonexistent-decoy-target", "decoy/g" + std::to_string(i));
        }
    }

    // f names that the directory holds, alone or through sub/.., and with
    // missing, g names that only the decoy holds.
    static std::vector<std::string> operands(bool missing)
    {
        std::vector<std::string> out;
        for (int i = 0; static_cast<int>(out.size()) < OPERANDS; ++i) {
            const std::string n = std::to_string(i % FILES);
            out.push_back(i % 4 == 3 ? "sub/../f" + n : "f" + n);
            if (missing && i % 3 == 0)
                out.push_back("g" + n);
        }
        return out;
    }

    // What is wrong with the output of a run over names: each line must be
    // the name under one of the directory's names.
    std::string check(const std::vector<std::string> &names, const testproc::Result &result) const
    {
        std::string problems;
        std::size_t at = 0;
        for (const std::string &name : names) {
            const std::size_t end = result.out.find('\n', at);
            if (end == std::string::npos)
                return problems + "no answer for " + name + " and after it\n";
            const std::string line = result.out.substr(at, end - at);
            const std::string file = name.substr(name.rfind('/') + 1);
            if (line != R + "/cwd/" + file && line != R + "/moved/" + file)
                problems += name + ": " + line + "\n";
            at = end + 1;
        }
        if (at != result.out.size())
            problems += "more answers than names\n";
        if (result.status != 0)
            problems += "status " + std::to_string(result.status) + "\n";
        return problems;
    }
};

// Renames the directory to "moved", puts the decoy at its name, takes it away
// and moves the directory back, a pause between each, until stop is set.
void move_around(const std::string &R, const std::atomic<bool> &stop, std::atomic<long> &moves)
{
    const std::string here = R + "/cwd", away = R + "/moved", decoy = R + "/decoy";
    const std::pair<const std::string *, const std::string *> steps[] = {
        {&here, &away}, {&decoy, &here}, {&here, &decoy}, {&away, &here}};
    while (!stop.load()) {
        for (const auto &[from, to] : steps) {
            if (std::rename(from->c_str(), to->c_str()) != 0)
                return;
            ++moves;
            // About as often as a build that moves directories around does:
            // one rename a millisecond.
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    }
}

TEST_F(WindowRace, RenamesAndADecoyChangeNoAnswer)
{
    const std::vector<std::string> existing = operands(false);
    const std::vector<std::string> missing = operands(true);
    if (testproc::wrapped()) {
        // A memory checker knows no openat2(): the program is run once,
        // with nothing moving.
        std::vector<std::string> args = {"-e"};
        args.insert(args.end(), existing.begin(), existing.end());
        const testproc::Result r = testproc::run_sympath(args, testproc::base_env(), tree.path("cwd"));
        EXPECT_EQ(check(existing, r), "");
        GTEST_SKIP() << "under a wrapper the kernel's path is the wrapper's";
    }
    if (!testsys::kernel_takes_openat2())
        GTEST_SKIP() << "the kernel refuses openat2(): every name is the component walk's";
    // The directory itself, wherever it goes.
    const int dir = open((R + "/cwd").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    std::atomic<bool> stop{false};
    std::atomic<long> moves{0};
    std::thread mover(move_around, R, std::cref(stop), std::ref(moves));
    std::string problems;
    int runs = 0;
    // Bounded in time: as many runs as two seconds take, at least four.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while ((runs < 4 || std::chrono::steady_clock::now() < until) && runs < 200 && problems.empty()) {
        const bool in_missing = runs++ % 2 == 1;
        const std::vector<std::string> &names = in_missing ? missing : existing;
        testproc::Options options;
        options.argv = {testproc::sympath_path(), in_missing ? "-m" : "-e"};
        options.argv.insert(options.argv.end(), names.begin(), names.end());
        options.env = testproc::base_env();
        // The directory is the child's current directory wherever it has
        // gone by then.
        if (fchdir(dir) != 0)
            problems += "fchdir\n";
        options.cwd = ".";
        problems += check(names, testproc::run_program(options));
    }
    stop = true;
    mover.join();
    EXPECT_EQ(chdir(R.c_str()), 0);
    close(dir);
    EXPECT_EQ(problems.substr(0, 2000), "") << "after " << runs << " runs";
    EXPECT_GT(moves.load(), 8) << "the directory hardly moved";
}

} // namespace
