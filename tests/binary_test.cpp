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
        EXPECT_TRUE(library == "libc.so.6" || library == "ld-linux-x86-64.so.2"
                    || library == "ld-linux.so.2")
            << "needs " << library;
    }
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
