// The current directory renamed and swapped while the program resolves a
// long list of relative names: a second thread moves the directory away and
// back, and puts a decoy of another directory at its name in between, while
// the program runs. No file that never left the directory may be reported
// missing, and no name that only the decoy holds may be answered: each
// answer names the file in the directory under one of the names it had.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <linux/openat2.h>
#include <gtest/gtest.h>
#include <set>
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
            tree.file("decoy/g" + std::to_string(i));
        }
    }

    // f names that the directory holds, g names that only the decoy holds,
    // each alone or through sub/.. .
    static std::vector<std::string> operands()
    {
        std::vector<std::string> out;
        for (int i = 0; static_cast<int>(out.size()) < OPERANDS; ++i) {
            const std::string n = std::to_string(i % FILES);
            out.push_back(i % 4 == 3 ? "sub/../f" + n : "f" + n);
            if (i % 3 == 0)
                out.push_back("g" + n);
        }
        return out;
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
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
}

TEST_F(WindowRace, RenamesAndADecoyChangeNoAnswer)
{
    const std::vector<std::string> names = operands();
    if (testproc::wrapped()) {
        // A memory checker knows no openat2(): the program is run once,
        // with nothing moving.
        std::vector<std::string> args = {"-e"};
        args.insert(args.end(), names.begin(), names.end());
        const testproc::Result r = testproc::run_sympath(args, testproc::base_env(), tree.path("cwd"));
        EXPECT_EQ(r.status, 1);
        GTEST_SKIP() << "under a wrapper the kernel's path is the wrapper's";
    }
    if (!testsys::kernel_takes_openat2())
        GTEST_SKIP() << "the kernel refuses openat2(): every name is the component walk's";
    std::set<std::string> want_f;
    for (int i = 0; i < FILES; ++i) {
        want_f.insert(R + "/cwd/f" + std::to_string(i) + "\n");
        want_f.insert(R + "/moved/f" + std::to_string(i) + "\n");
    }
    // The directory itself, wherever it goes.
    const int dir = open((R + "/cwd").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    std::atomic<bool> stop{false};
    std::atomic<long> moves{0};
    std::thread mover(move_around, R, std::cref(stop), std::ref(moves));
    std::string problems;
    int runs = 0;
    // Bounded in time: as many runs as two seconds take, at least three.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while ((runs < 3 || std::chrono::steady_clock::now() < until) && runs < 200 && problems.empty()) {
        ++runs;
        testproc::Options options;
        options.argv = {testproc::sympath_path(), "-e"};
        options.argv.insert(options.argv.end(), names.begin(), names.end());
        options.env = testproc::base_env();
        // The directory is the child's current directory wherever it has
        // gone by then.
        if (fchdir(dir) != 0)
            problems += "fchdir\n";
        options.cwd = ".";
        const testproc::Result result = testproc::run_program(options);
        // Every f name answered, under one of the directory's names, and
        // every g name failed: as many lines as f names, each one of them.
        std::size_t lines = 0;
        for (std::size_t pos = 0; pos < result.out.size();) {
            const std::size_t end = result.out.find('\n', pos);
            const std::string line = result.out.substr(pos, end - pos + 1);
            if (want_f.count(line) == 0)
                problems += "answered " + line;
            ++lines;
            pos = end + 1;
        }
        std::size_t f_names = 0;
        for (const std::string &n : names)
            f_names += n[0] != 'g';
        if (lines != f_names)
            problems += std::to_string(lines) + " answers for " + std::to_string(f_names) + " f names\n";
        if (result.status != 1)
            problems += "status " + std::to_string(result.status) + "\n";
    }
    stop = true;
    mover.join();
    EXPECT_EQ(chdir(R.c_str()), 0);
    close(dir);
    EXPECT_EQ(problems, "") << "after " << runs << " runs";
    EXPECT_GT(moves.load(), 8) << "the directory hardly moved";
}

} // namespace
