// The Debian package: built from the build tree with cpack into a
// temporary directory, inspected with dpkg-deb and lintian, unpacked into a
// temporary root, and the program run from there; and built again elsewhere
// and later, to the same bytes.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "config.h"
#include "process.hpp"
#include "temp_tree.hpp"

namespace {

std::string shell_word(const std::string &path)
{
    return "'" + path + "'";
}

// The package's program reads its catalogues where the package puts them
// only when the build was configured with the prefix /usr.
bool is_package_build()
{
    return std::string(MESSAGE_CATALOGUE_DIR) == "/usr/share/locale";
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// A version such as 2.34 as numbers, for comparison.
std::vector<int> version_numbers(const std::string &text)
{
    std::vector<int> numbers;
    for (std::size_t at = 0; at < text.size();) {
        numbers.push_back(std::atoi(text.c_str() + at));
        const std::size_t dot = text.find('.', at);
        at = dot == std::string::npos ? text.size() : dot + 1;
    }
    return numbers;
}

// The package is built once, for the one test below: each test runs in a
// process of its own, and building it is the slow part.
class Package : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        build_log_ = new std::string;
        if (!is_package_build())
            return;
        tree_ = new testtree::TempTree;
        const testproc::Command built = testproc::shell("cpack --config " + shell_word(CPACK_CONFIG) + " -B "
                                    + shell_word(tree_->path("out")) + " 2>&1");
        *build_log_ = built.out;
        DIR *dir = opendir(tree_->path("out").c_str());
        if (built.status != 0 || dir == nullptr)
            return;
        while (const dirent *entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".deb") == 0)
                deb_ = new std::string(tree_->path("out/" + name));
        }
        closedir(dir);
        if (deb_ != nullptr)
            unpacked_ = testproc::shell("dpkg-deb -x " + shell_word(*deb_) + " "
                              + shell_word(tree_->path("root")) + " 2>&1").status == 0;
    }

    static void TearDownTestSuite()
    {
        delete deb_;
        delete build_log_;
        delete tree_;
        deb_ = nullptr;
        build_log_ = nullptr;
        tree_ = nullptr;
    }

    void SetUp() override
    {
        if (!is_package_build())
            GTEST_SKIP() << "this build reads its catalogues from " MESSAGE_CATALOGUE_DIR
                            "; the package is made from a build configured with the prefix /usr";
        ASSERT_NE(deb_, nullptr) << "no package was built:\n" << *build_log_;
        ASSERT_TRUE(unpacked_) << *deb_;
    }

    static std::string field(const std::string &name)
    {
        std::string value = testproc::shell("dpkg-deb -f " + shell_word(*deb_) + " " + name).out;
        while (!value.empty() && value.back() == '\n')
            value.pop_back();
        return value;
    }

    static std::string root(const std::string &relative) { return tree_->path("root/" + relative); }

    static void expect_control_fields();
    static void expect_installed_files();
    static void expect_program_runs();
    static void expect_libc_dependency_holds();
    static void expect_documents();
    static void expect_hardened();
    static void expect_lintian_clean();

    static testtree::TempTree *tree_;
    static std::string *deb_;
    static std::string *build_log_;
    static bool unpacked_;
};

testtree::TempTree *Package::tree_ = nullptr;
std::string *Package::deb_ = nullptr;
std::string *Package::build_log_ = nullptr;
bool Package::unpacked_ = false;

void Package::expect_control_fields()
{
    EXPECT_EQ(field("Package"), "sympath");
    EXPECT_EQ(field("Version").rfind(PACKAGE_VERSION_TEXT "-", 0), 0u) << field("Version");
    EXPECT_EQ(field("Maintainer").rfind("the Kestrel toolbelt developers <", 0), 0u)
        << field("Maintainer");
    // PACKAGE_LIBURING_DEPENDS: the shared liburing's package, when it is
    // linked (SYMPATH_LIBURING_STATIC=OFF).
    EXPECT_EQ(field("Depends"), "libc6 (>= " PACKAGE_LIBC_VERSION ")" PACKAGE_LIBURING_DEPENDS);
    EXPECT_EQ(field("Architecture"), sizeof(void *) == 4 ? "i386" : "amd64");
    EXPECT_NE(field("Description"), "");
}

// Exactly the installed tree, owned by root.
void Package::expect_installed_files()
{
    const testproc::Command listing = testproc::shell("dpkg-deb -c " + shell_word(*deb_));
    ASSERT_EQ(listing.status, 0);
    std::vector<std::string> files;
    std::size_t start = 0;
    for (std::size_t end; (end = listing.out.find('\n', start)) != std::string::npos;
         start = end + 1) {
        const std::string line = listing.out.substr(start, end - start);
        SCOPED_TRACE(line);
        EXPECT_NE(line.find(" root/root "), std::string::npos);
        if (line[0] == '-')
            files.push_back(line.substr(line.rfind(' ') + 1));
    }
    std::sort(files.begin(), files.end());
    const std::vector<std::string> want = {
        "./usr/bin/sympath",
        "./usr/share/bash-completion/completions/sympath",
        "./usr/share/doc/sympath/NEWS.gz",
        "./usr/share/doc/sympath/changelog.Debian.gz",
        "./usr/share/doc/sympath/changelog.gz",
        "./usr/share/doc/sympath/copyright",
        "./usr/share/fish/vendor_completions.d/sympath.fish",
        "./usr/share/info/toolbelt.info.gz",
        "./usr/share/lintian/overrides/sympath",
        "./usr/share/locale/de/LC_MESSAGES/toolbelt.mo",
        "./usr/share/locale/fr/LC_MESSAGES/toolbelt.mo",
        "./usr/share/man/man1/sympath.1.gz",
        "./usr/share/zsh/vendor-completions/_sympath",
    };
    EXPECT_EQ(files, want);

    struct stat st;
    ASSERT_EQ(stat(root("usr/bin/sympath").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // The catalogues are the ones the build compiled, and valid.
    for (const char *lang : {"de", "fr"}) {
        SCOPED_TRACE(lang);
        const std::string mo = root(std::string("usr/share/locale/") + lang
                                    + "/LC_MESSAGES/toolbelt.mo");
        EXPECT_EQ(testproc::shell("cmp -s " + shell_word(mo) + " "
                        + shell_word(std::string(CATALOGUE_BUILD_DIR) + "/" + lang
                                 + "/LC_MESSAGES/toolbelt.mo"))
                      .status,
                  0);
        EXPECT_EQ(testproc::shell("msgunfmt " + shell_word(mo) + " >/dev/null 2>&1").status, 0);
    }
}

void Package::expect_program_runs()
{
    testproc::Options options;
    options.program = root("usr/bin/sympath");
    options.argv = {"sympath", "--version"};
    options.env = testproc::base_env();
    const testproc::Result version = testproc::run_program(options);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(version.out.rfind("sympath (" PACKAGE_DISPLAY_NAME ") " PACKAGE_VERSION_TEXT "\n", 0),
              0u)
        << version.out;

    testtree::TempTree links;
    links.symlink("some/target", "link");
    options.argv = {"sympath", "link"};
    options.cwd = links.root();
    const testproc::Result read = testproc::run_program(options);
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.out, "some/target\n");
}

// The dependency on the C library is at least as new as every symbol
// version the program asks of it.
void Package::expect_libc_dependency_holds()
{
    const testproc::Command versions = testproc::shell("readelf -V --wide " + shell_word(root("usr/bin/sympath")));
    ASSERT_EQ(versions.status, 0);
    const std::vector<int> declared = version_numbers(PACKAGE_LIBC_VERSION);
    const std::string marker = "Name: GLIBC_";
    std::size_t found = 0;
    for (std::size_t at = versions.out.find(marker); at != std::string::npos;
         at = versions.out.find(marker, at + 1)) {
        const std::size_t start = at + marker.size();
        const std::string version =
            versions.out.substr(start, versions.out.find_first_of(" \n", start) - start);
        if (version == "PRIVATE")
            continue;
        ++found;
        EXPECT_LE(version_numbers(version), declared) << "GLIBC_" << version;
    }
    EXPECT_GT(found, 0u) << versions.out;
}

// The documents are compressed as the distributions ship them (gzip -9n:
// no name and no time stamp in the header) and hold their sources; the
// package's changelog names the package's version.
void Package::expect_documents()
{
    struct Document {
        const char *installed;
        std::string source;
    };
    const std::string source_dir = std::string(TEST_SOURCE_DIR) + "/..";
    const Document documents[] = {
        {"usr/share/man/man1/sympath.1.gz", MANUAL_PAGE},
        {"usr/share/doc/sympath/changelog.Debian.gz", PACKAGE_CHANGELOG},
        {"usr/share/doc/sympath/changelog.gz", source_dir + "/ChangeLog"},
        {"usr/share/doc/sympath/NEWS.gz", source_dir + "/NEWS.md"},
    };
    for (const Document &document : documents) {
        SCOPED_TRACE(document.installed);
        const std::string path = root(document.installed);
        const testproc::Command header = testproc::shell("od -An -tx1 -N8 " + shell_word(path));
        EXPECT_EQ(header.out, " 1f 8b 08 00 00 00 00 00\n");
        EXPECT_EQ(testproc::shell("gzip -dc " + shell_word(path) + " | cmp -s - "
                                  + shell_word(document.source)).status,
                  0);
    }
    const std::string changelog =
        testproc::shell("gzip -dc " + shell_word(root("usr/share/doc/sympath/changelog.Debian.gz")))
            .out;
    EXPECT_EQ(changelog.rfind("sympath (" + field("Version") + ") ", 0), 0u) << changelog;
    const std::string copyright = testproc::shell("cat " + shell_word(root("usr/share/doc/sympath/copyright"))).out;
    EXPECT_EQ(copyright.rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0), 0u);
}

// The shipped program is hardened: a position-independent executable,
// relocations read-only after start-up and bound then, the checked buffer
// functions of the C library and stack protection in use.
void Package::expect_hardened()
{
    // The sanitizer builds are built without it, and make no package to ship.
    if (!PACKAGE_HARDENED)
        return;
    const std::string program = shell_word(root("usr/bin/sympath"));
    const std::string header = testproc::shell("readelf -h " + program).out;
    EXPECT_NE(header.find("DYN (Position-Independent Executable file)"), std::string::npos) << header;
    const std::string segments = testproc::shell("readelf -l --wide " + program).out;
    EXPECT_NE(segments.find("GNU_RELRO"), std::string::npos);
    const std::string dynamic = testproc::shell("readelf -d --wide " + program).out;
    EXPECT_NE(dynamic.find("BIND_NOW"), std::string::npos) << dynamic;
    EXPECT_NE(dynamic.find("Flags: NOW PIE"), std::string::npos) << dynamic;
    const std::string symbols = testproc::shell("readelf --dyn-syms --wide " + program).out;
    EXPECT_NE(symbols.find(" __stack_chk_fail"), std::string::npos);
    bool checked_calls = false;
    for (const std::string &line : lines_of(symbols))
        checked_calls = checked_calls
            || (line.find("_chk@GLIBC_") != std::string::npos
                && line.find("__stack_chk_fail") == std::string::npos);
    EXPECT_TRUE(checked_calls) << symbols;
}

// lintian finds nothing at any of its levels: no error, no warning, and
// nothing at the info and pedantic levels either.
void Package::expect_lintian_clean()
{
    if (!PACKAGE_HARDENED)
        return;
    ASSERT_EQ(testproc::shell("command -v lintian >/dev/null").status, 0)
        << "lintian is not installed (Debian package lintian)";
    const testproc::Command report = testproc::shell(
        "lintian --fail-on error,warning,info,pedantic --display-info --pedantic " + shell_word(*deb_)
        + " 2>&1");
    // A build with clang calls the C library's printf family unchecked:
    // their checked forms need GCC's __va_arg_pack. lintian notes that at
    // the info level; the package that is shipped is GCC's.
    const bool by_clang =
#ifdef __clang__
        true;
#else
        false;
#endif
    const std::string clang_note = "I: sympath: hardening-no-fortify-functions [usr/bin/sympath]";
    bool other_than_clang_note = false;
    for (const std::string &line : lines_of(report.out)) {
        if (by_clang && line == clang_note)
            continue;
        for (const char *level : {"E: ", "W: ", "I: ", "P: "}) {
            EXPECT_NE(line.rfind(level, 0), 0u) << line;
            other_than_clang_note = other_than_clang_note || line.rfind(level, 0) == 0;
        }
    }
    if (!by_clang || other_than_clang_note) {
        EXPECT_EQ(report.status, 0) << report.out;
    }
}

TEST_F(Package, DescribesItselfHoldsTheInstalledTreeAndRuns)
{
    {
        SCOPED_TRACE("control fields");
        expect_control_fields();
    }
    {
        SCOPED_TRACE("files");
        expect_installed_files();
    }
    {
        SCOPED_TRACE("the unpacked program");
        expect_program_runs();
    }
    {
        SCOPED_TRACE("the C library");
        expect_libc_dependency_holds();
    }
    {
        SCOPED_TRACE("documents");
        expect_documents();
    }
    {
        SCOPED_TRACE("hardening");
        expect_hardened();
    }
    {
        SCOPED_TRACE("lintian");
        expect_lintian_clean();
    }
}

// Builds the package into dir with the environment changes of env (an env
// command's arguments) and the umask given, and gives its path, or "" with
// the log in *log.
std::string make_package(const testtree::TempTree &tree, const std::string &dir,
                         const std::string &env, std::string *log, const char *umask = "022")
{
    const testproc::Command built =
        testproc::shell(std::string("umask ") + umask + " && env " + env + " cpack --config "
                        + shell_word(CPACK_CONFIG) + " -B " + shell_word(tree.path(dir)) + " 2>&1");
    *log = built.out;
    const testproc::Command found = testproc::shell("ls " + shell_word(tree.path(dir)) + "/*.deb 2>/dev/null");
    if (built.status != 0 || found.out.empty())
        return "";
    return found.out.substr(0, found.out.find('\n'));
}

// The times of the package's members: those of the ar archive and of every
// file and directory of its two tar archives, as "YYYY-MM-DD HH:MM" in UTC.
std::vector<std::string> member_times(const std::string &deb)
{
    const std::string script =
        "export TZ=UTC0; d=$(mktemp -d) && cd \"$d\" && ar x " + shell_word(deb) + " && "
        "for a in control.tar.* data.tar.*; do tar -tvf \"$a\"; done | awk '{print $4, $5}' && "
        "ar tv " + shell_word(deb) + " | awk '{m = (index(\"JanFebMarAprMayJunJulAugSepOctNovDec\", $4) + 2) / 3;"
        " printf \"%s-%02d-%02d %s\\n\", $7, m, $5, $6}'; s=$?; cd / && rm -rf \"$d\"; exit $s";
    const testproc::Command listed = testproc::shell(script);
    std::vector<std::string> times = lines_of(listed.out);
    if (!times.empty() && times.back().empty())
        times.pop_back();
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    return times;
}

// Made twice, in different directories and with the clock a second on, the
// package is the same bytes: its time stamps are those of the last commit.
// With SOURCE_DATE_EPOCH set they are that time.
TEST(PackageBytes, AreTheSameWhenMadeAgainElsewhereLater)
{
    if (!is_package_build())
        GTEST_SKIP() << "the package is made from a build configured with the prefix /usr";
    testtree::TempTree tree;
    std::string log;
    const std::string first = make_package(tree, "first", "-u SOURCE_DATE_EPOCH", &log);
    ASSERT_NE(first, "") << log;
    const std::time_t made = std::time(nullptr);
    while (std::time(nullptr) <= made)
        usleep(50000);
    tree.mkdir("elsewhere");
    const std::string second = make_package(tree, "elsewhere/second", "-u SOURCE_DATE_EPOCH", &log);
    ASSERT_NE(second, "") << log;
    EXPECT_EQ(testproc::shell("cmp " + shell_word(first) + " " + shell_word(second) + " 2>&1").status, 0);

    const std::string source_dir = std::string(TEST_SOURCE_DIR) + "/..";
    const testproc::Command commit = testproc::shell(
        "t=$(git -C " + shell_word(source_dir) + " log -1 --format=%ct 2>/dev/null) && "
        "TZ=UTC0 date -d \"@$t\" '+%Y-%m-%d %H:%M'");
    if (commit.status == 0) {
        EXPECT_EQ(member_times(first), lines_of(commit.out));
    }

    // 2022-06-01 12:00:00 UTC, the date of the package's first changelog entry.
    const std::string dated = make_package(tree, "dated", "SOURCE_DATE_EPOCH=1654084800", &log);
    ASSERT_NE(dated, "") << log;
    EXPECT_EQ(member_times(dated), std::vector<std::string>{"2022-06-01 12:00"});
}

// Made by builders whose umasks keep files from their group or from
// everyone, and in other time zones, the package is the same bytes: every
// directory 0755, every file 0644 or 0755, the archive's members 0644.
TEST(PackageBytes, AreTheSameWhateverTheUmaskAndTheTimeZone)
{
    if (!is_package_build())
        GTEST_SKIP() << "the package is made from a build configured with the prefix /usr";
    testtree::TempTree tree;
    std::string log;
    const std::string plain = make_package(tree, "plain", "SOURCE_DATE_EPOCH=1654084800 TZ=UTC0", &log);
    ASSERT_NE(plain, "") << log;
    struct Builder {
        const char *umask;
        const char *zone;
    };
    for (const Builder &builder : {Builder{"027", "Asia/Tokyo"}, Builder{"077", "America/New_York"}}) {
        SCOPED_TRACE(std::string("umask ") + builder.umask + ", TZ=" + builder.zone);
        const std::string dir = std::string("umask-") + builder.umask;
        const std::string made = make_package(
            tree, dir, std::string("SOURCE_DATE_EPOCH=1654084800 TZ=") + builder.zone, &log, builder.umask);
        ASSERT_NE(made, "") << log;
        EXPECT_EQ(testproc::shell("cmp " + shell_word(plain) + " " + shell_word(made) + " 2>&1").status, 0);
        const testproc::Command modes = testproc::shell(
            "dpkg-deb -c " + shell_word(made) + " | awk '$1 !~ /^(drwxr-xr-x|-rwxr-xr-x|-rw-r--r--)$/'; "
            "ar tv " + shell_word(made) + " | awk '$1 != \"rw-r--r--\"'");
        EXPECT_EQ(modes.out, "") << "members of other modes";
    }
}

// A build configured for a prefix other than /usr makes no package: its
// program would look for its catalogues elsewhere than the package puts
// them. cpack says why in one line and writes nothing.
TEST(PackageRefusal, OfABuildForAnotherPrefixSaysWhyInOneLine)
{
    testtree::TempTree tree;
    // This build stands for one configured for /usr/local, unless it is one.
    const std::string as_another = is_package_build()
        ? " -D CPACK_SYMPATH_INSTALL_PREFIX=/usr/local -D CPACK_SYMPATH_CATALOGUE_DIR=/usr/local/share/locale"
        : "";
    const testproc::Command built = testproc::shell("cpack --config " + shell_word(CPACK_CONFIG) + as_another
                                                    + " -B " + shell_word(tree.path("out")) + " 2>&1");
    EXPECT_NE(built.status, 0) << built.out;
    const std::string prefix = is_package_build() ? "/usr/local" : CONFIGURED_PREFIX;
    const std::string reason = "   The Debian package installs under /usr, but this build is configured for "
                               "the prefix " + prefix + " (catalogues in ";
    bool found = false;
    for (const std::string &line : lines_of(built.out))
        if (line.rfind(reason, 0) == 0) {
            found = true;
            EXPECT_NE(line.find("): configure it with -DCMAKE_INSTALL_PREFIX=/usr."), std::string::npos) << line;
        }
    EXPECT_TRUE(found) << built.out;
    EXPECT_EQ(testproc::shell("ls " + shell_word(tree.path("out")) + "/*.deb 2>/dev/null").out, "");
}

} // namespace
