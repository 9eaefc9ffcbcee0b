// Installing into a user's own prefix: cmake --install with --prefix and no
// DESTDIR writes every file under that prefix and nowhere else, the info
// manual opens there at the node the help text names and by the entry that
// the installation adds to the info directory's index, the zsh completion
// goes where zsh looks under the prefix given, --strip strips the program,
// and the target "uninstall" takes every file away again.

#include <algorithm>
#include <ftw.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "install_manifest.hpp"
#include "process.hpp"
#include "temp_tree.hpp"

namespace {

std::string shell_quoted(const std::string &word)
{
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        if (end > start)
            lines.push_back(text.substr(start, end - start));
    // The manifest's last line has no newline.
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

// Every file and link below a directory, relative to it, sorted.
std::vector<std::string> *walked = nullptr;
std::size_t walk_root_length = 0;

int note_entry(const char *path, const struct stat *, int type, struct FTW *)
{
    if (type == FTW_F || type == FTW_SL)
        walked->push_back(std::string(path).substr(walk_root_length + 1));
    return 0;
}

std::vector<std::string> files_below(const std::string &root)
{
    std::vector<std::string> files;
    walked = &files;
    walk_root_length = root.size();
    nftw(root.c_str(), note_entry, 16, FTW_PHYS);
    walked = nullptr;
    std::sort(files.begin(), files.end());
    return files;
}

// Where the zsh completion goes under a prefix: the distribution's
// directory under /usr, the one zsh reads under any other prefix, unless the
// build names one.
std::string zsh_completion_dir(const std::string &prefix)
{
    const std::string chosen = ZSH_COMPLETION_DIR;
    if (!chosen.empty())
        return chosen;
    return prefix == "/usr" ? DATADIR "/zsh/vendor-completions" : DATADIR "/zsh/site-functions";
}

// What an installation puts under a prefix other than /usr.
std::vector<std::string> expected_files()
{
    std::vector<std::string> files = {
        "bin/sympath",
        INSTALL_MANDIR "/man1/sympath.1.gz",
        INSTALL_INFODIR "/toolbelt.info.gz",
        "share/bash-completion/completions/sympath",
        zsh_completion_dir("") + "/_sympath",
        FISH_COMPLETION_DIR "/sympath.fish",
        INSTALL_DOCDIR "/copyright",
        INSTALL_DOCDIR "/changelog.gz",
        INSTALL_DOCDIR "/NEWS.gz",
    };
    const std::string localedir = INSTALL_LOCALEDIR;
    if (!localedir.empty())
        for (const char *lang : {"de", "fr"})
            files.push_back(localedir + "/" + lang + "/LC_MESSAGES/toolbelt.mo");
    std::sort(files.begin(), files.end());
    return files;
}

testproc::Command install(const std::string &prefix, const std::string &extra = "",
                          const std::string &destdir = "")
{
    const std::string env = destdir.empty() ? "env -u DESTDIR" : "env DESTDIR=" + shell_quoted(destdir);
    return testproc::shell(env + " cmake --install " + shell_quoted(BUILD_DIR) + " --prefix "
                           + shell_quoted(prefix) + " " + extra + " 2>&1");
}

TEST(Install, WritesOnlyUnderTheUsersPrefixAndUninstalls)
{
    testinstall::ManifestGuard manifest(BUILD_DIR);
    testtree::TempTree home;
    const std::string prefix = home.path("local");

    const testproc::Command installed = install(prefix);
    ASSERT_EQ(installed.status, 0) << installed.out;

    // The manifest is every file the installation wrote, under the prefix.
    const testproc::Command manifest_text = testproc::shell("cat " + shell_quoted(manifest.path()));
    std::vector<std::string> relative;
    for (const std::string &file : lines_of(manifest_text.out)) {
        SCOPED_TRACE(file);
        ASSERT_EQ(file.rfind(prefix + "/", 0), 0u) << "installed outside the prefix";
        relative.push_back(file.substr(prefix.size() + 1));
    }
    std::sort(relative.begin(), relative.end());
    EXPECT_EQ(relative, expected_files());
    // Beside them, the index of the info directory, which others share, with
    // the manual's entry.
    ASSERT_EQ(testproc::shell("command -v install-info >/dev/null").status, 0)
        << "install-info is not installed (Debian package install-info)";
    std::vector<std::string> below = expected_files();
    below.push_back(INSTALL_INFODIR "/dir");
    std::sort(below.begin(), below.end());
    EXPECT_EQ(files_below(prefix), below);

    // The installed program runs.
    testproc::Options options;
    options.program = prefix + "/bin/sympath";
    options.argv = {"sympath", "--version"};
    options.env = testproc::base_env();
    const testproc::Result version = testproc::run_program(options);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("sympath (Kestrel toolbelt) ", 0), 0u) << version.out;

    // info opens the manual of the installed tree at the node that the help
    // text names, word for word.
    const std::string help = testproc::run_sympath({"--help"}).out;
    const std::string lead = "or available locally via: info '";
    const std::size_t at = help.find(lead);
    ASSERT_NE(at, std::string::npos) << help;
    const std::size_t start = at + lead.size();
    const std::string node = help.substr(start, help.find('\'', start) - start);
    EXPECT_EQ(node, "(toolbelt) sympath invocation");
    const testproc::Command info = testproc::shell(
        "env -i PATH=/usr/bin:/bin info --directory " + shell_quoted(prefix + "/" INSTALL_INFODIR)
        + " --output - " + shell_quoted(node) + " 2>&1");
    EXPECT_EQ(info.status, 0) << info.out;
    EXPECT_EQ(info.out.rfind("File: toolbelt.info,  Node: sympath invocation,", 0), 0u) << info.out;
    // The index leads "info sympath" there too, where INFOPATH names the
    // prefix's info directory.
    const testproc::Command by_name = testproc::shell(
        "env -i PATH=/usr/bin:/bin INFOPATH=" + shell_quoted(prefix + "/" INSTALL_INFODIR)
        + " info --output - sympath 2>&1");
    EXPECT_EQ(by_name.status, 0) << by_name.out;
    EXPECT_EQ(by_name.out.rfind("File: toolbelt.info,  Node: sympath invocation,", 0), 0u) << by_name.out;

    const testproc::Command removed = testproc::shell(
        "env -u DESTDIR cmake --build " + shell_quoted(BUILD_DIR) + " --target uninstall 2>&1");
    EXPECT_EQ(removed.status, 0) << removed.out;
    EXPECT_EQ(files_below(prefix), std::vector<std::string>{}) << removed.out;
}

// The zsh completion follows the prefix given when installing, whatever
// prefix the build was configured with.
TEST(Install, PutsTheZshCompletionWhereZshLooksForThePrefix)
{
    testinstall::ManifestGuard manifest(BUILD_DIR);
    testtree::TempTree root;
    for (const std::string &prefix : {std::string("/usr"), root.path("local")}) {
        SCOPED_TRACE(prefix);
        const std::string destdir = prefix == "/usr" ? root.path("dest") : "";
        const testproc::Command installed = install(prefix, "", destdir);
        ASSERT_EQ(installed.status, 0) << installed.out;
        const std::string zsh = destdir + prefix + "/" + zsh_completion_dir(prefix) + "/_sympath";
        struct stat st;
        EXPECT_EQ(stat(zsh.c_str(), &st), 0) << zsh << "\n" << installed.out;
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
}

TEST(Install, StripRemovesTheSymbolsAndTheCompilersNotes)
{
    testinstall::ManifestGuard manifest(BUILD_DIR);
    testtree::TempTree home;
    const testproc::Command installed = install(home.path("local"), "--strip");
    ASSERT_EQ(installed.status, 0) << installed.out;
    const testproc::Command sections =
        testproc::shell("readelf -S --wide " + shell_quoted(home.path("local/bin/sympath")));
    ASSERT_EQ(sections.status, 0);
    for (const char *section : {" .symtab ", " .debug_info ", " .comment "})
        EXPECT_EQ(sections.out.find(section), std::string::npos) << section;
    EXPECT_NE(sections.out.find(" .text "), std::string::npos);
}

} // namespace
