// Properties of the built program as a file: what it needs at run time and
// where installing puts it.

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "config.h"
#include "install_manifest.hpp"
#include "process.hpp"
#include "temp_tree.hpp"

namespace {

// Runs a shell command and returns what it wrote to standard output. A nonzero status is reported
// by appending a marker to the text, which callers must search for. A pipe that can't be opened
// gives an empty string without the marker.
std::string command_output(const std::string &command)
{
    std::string text;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return text;
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        text.append(buffer, n);
    if (pclose(pipe) != 0)
        text += "<command failed>";
    return text;
}

// The program runs on the C library alone: no C++ runtime, no libgcc_s.
TEST(Binary, NeedsOnlyTheCLibrary)
{
    const std::string dynamic =
        command_output(std::string("readelf -d '") + testproc::sympath_path() + "'");
    ASSERT_EQ(dynamic.find("<command failed>"), std::string::npos) << dynamic;

    std::vector<std::string> needed;
    const std::string marker = "Shared library: [";
    for (std::size_t at = dynamic.find(marker); at != std::string::npos;
         at = dynamic.find(marker, at + 1)) {
        const std::size_t start = at + marker.size();
        needed.push_back(dynamic.substr(start, dynamic.find(']', start) - start));
    }
    ASSERT_FALSE(needed.empty()) << dynamic;
    for (const std::string &library : needed) {
        // PROGRAM_LIBURING_SONAME: the shared liburing, when the build links
        // it (SYMPATH_LIBURING_STATIC=OFF), and otherwise empty.
        EXPECT_TRUE(library == "libc.so.6" || library == "ld-linux-x86-64.so.2"
                    || library == "ld-linux.so.2"
                    || (library == PROGRAM_LIBURING_SONAME && library != ""))
            << "needs " << library;
    }
}

// The hardening that the build adds where the compiler's flags lack it, as
// far as the program shows it: GCC records its options in the debugging
// data of each compilation unit, and control-flow protection marks the
// entry of every function (an endbr instruction on x86). The position, the
// relocations and the checked functions are the package test's.
TEST(Binary, IsBuiltWithStackClashAndControlFlowProtection)
{
    if (!PROGRAM_HARDENED)
        GTEST_SKIP() << "the build is not hardened (a sanitizer build)";
    const std::string program = std::string("'") + testproc::sympath_path() + "'";
    const std::string info = command_output("readelf --debug-dump=info " + program + " 2>/dev/null");
    std::size_t units = 0;
    const std::string marker = "DW_AT_producer";
    for (std::size_t at = info.find(marker); at != std::string::npos; at = info.find(marker, at + 1)) {
        const std::string producer = info.substr(at, info.find('\n', at) - at);
        if (producer.find("GNU C++") == std::string::npos)
            continue;
        ++units;
        SCOPED_TRACE(producer);
        EXPECT_NE(producer.find(" -fstack-protector-strong"), std::string::npos);
        EXPECT_NE(producer.find(" -fstack-clash-protection"), std::string::npos);
        EXPECT_NE(producer.find(" -fcf-protection"), std::string::npos);
        EXPECT_EQ(producer.find(" -fcf-protection=none"), std::string::npos);
    }
    if (units == 0)
        std::printf("no compilation unit records the compiler's options (not GCC): "
                    "only the marks of control-flow protection are checked\n");
#if defined(__x86_64__) || defined(__i386__)
    const std::string code = command_output("objdump -d --no-show-raw-insn " + program);
    const std::size_t main_at = code.find("<main>:\n");
    ASSERT_NE(main_at, std::string::npos) << "no main in the disassembly";
    const std::string first = code.substr(main_at, code.find('\n', main_at + 9) - main_at);
    EXPECT_NE(first.find(sizeof(void *) == 8 ? "endbr64" : "endbr32"), std::string::npos) << first;
#endif
}

TEST(Binary, InstallsIntoBin)
{
    const std::string binary = testproc::sympath_path();
    const std::string build_dir = binary.substr(0, binary.rfind('/'));
    // Where the rest of the installation goes is the installation test's.
    testinstall::ManifestGuard manifest(build_dir);
    testtree::TempTree root;
    const std::string command = "DESTDIR='" + root.root() + "' cmake --install '" + build_dir
        + "' --prefix /opt/sympath >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    const std::string installed = root.path("opt/sympath/bin/sympath");
    struct stat st;
    ASSERT_EQ(stat(installed.c_str(), &st), 0) << installed;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(st.st_mode & S_IXUSR, 0u);

    testproc::Options options;
    options.program = installed;
    options.argv = {"sympath", "--version"};
    options.env = testproc::base_env();
    const testproc::Result r = testproc::run_program(options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("sympath (Kestrel toolbelt) ", 0), 0u) << r.out;
}

} // namespace
