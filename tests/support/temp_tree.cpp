#include "temp_tree.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testtree {

namespace {

[[noreturn]] void fail(const std::string &what)
{
    fprintf(stderr, "temp tree: %s: %s\n", what.c_str(), strerror(errno));
    abort();
}

int remove_entry(const char *path, const struct stat *, int type, struct FTW *)
{
    // Directories made unreadable by a test must still go. Only directories
    // are touched: chmod() follows symbolic links, and a link to / must not
    // change the modes of /.
    if (type == FTW_DP)
        chmod(path, 0700);
    remove(path);
    return 0;
}

int open_up(const char *path, const struct stat *st, int type, struct FTW *)
{
    if (type == FTW_D || type == FTW_DNR)
        chmod(path, (st->st_mode & 07777) | 0700);
    return 0;
}

} // namespace

std::string temp_dir()
{
    const char *dir = getenv("TMPDIR");
    return dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
}

TempTree::TempTree()
{
    std::string templ = temp_dir() + "/sympath-test-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr)
        fail("mkdtemp");
    char *real = realpath(templ.c_str(), nullptr);
    if (real == nullptr)
        fail("realpath");
    root_ = real;
    free(real);
}

TempTree::~TempTree() { remove_tree(root_); }

std::string TempTree::path(const std::string &relative) const
{
    return relative.empty() ? root_ : root_ + "/" + relative;
}

void TempTree::mkdir(const std::string &relative, unsigned mode) const
{
    if (::mkdir(path(relative).c_str(), mode) < 0)
        fail("mkdir " + relative);
}

void TempTree::mkdirs(const std::string &relative) const
{
    for (size_t pos = 0; pos != std::string::npos;) {
        pos = relative.find('/', pos + 1);
        std::string prefix = path(relative.substr(0, pos));
        if (::mkdir(prefix.c_str(), 0755) < 0 && errno != EEXIST)
            fail("mkdir " + prefix);
    }
}

void TempTree::file(const std::string &relative, const std::string &content) const
{
    int fd = open(path(relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        fail("file " + relative);
    close(fd);
}

void TempTree::symlink(const std::string &target, const std::string &relative) const
{
    if (::symlink(target.c_str(), path(relative).c_str()) < 0)
        fail("symlink " + relative);
}

std::string TempTree::read(const std::string &relative) const
{
    int fd = open(path(relative).c_str(), O_RDONLY);
    if (fd < 0)
        fail("read " + relative);
    std::string content;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        content.append(buffer, static_cast<size_t>(n));
    if (n < 0)
        fail("read " + relative);
    close(fd);
    return content;
}

void remove_tree(const std::string &path)
{
    // First make every directory searchable, then remove depth first.
    nftw(path.c_str(), open_up, 64, FTW_PHYS);
    nftw(path.c_str(), remove_entry, 64, FTW_PHYS | FTW_DEPTH);
}

ScopedCwd::ScopedCwd(const std::string &dir)
{
    saved_fd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (saved_fd_ < 0 || chdir(dir.c_str()) < 0)
        fail("chdir " + dir);
}

ScopedCwd::~ScopedCwd()
{
    if (fchdir(saved_fd_) < 0)
        fail("fchdir");
    close(saved_fd_);
}

std::string repeat(const std::string &s, std::size_t n)
{
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

bool others_can_reach(const std::string &dir)
{
    for (std::string d = dir;; d = d.substr(0, std::max<std::size_t>(d.rfind('/'), 1))) {
        struct stat st;
        if (stat(d.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
            return false;
        if (d == "/")
            return true;
    }
}

} // namespace testtree
