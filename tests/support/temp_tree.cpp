/*
 * Builds, reads and removes real file trees, and handles directory names longer than PATH_MAX by
 * moving from descriptor to descriptor. TempTree creates its root in the constructor and hands it
 * to remove_tree in the destructor; its members turn relative names into full ones through path().
 * make_levels and ScopedCwd rely on open_dir for long names. A step that cannot build or read what
 * a test needs ends the process through fail, while removal passes over errors.
 */
#include "temp_tree.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace testtree {

// The entries of the directory open as dir, but "." and "..".
std::vector<std::string> entries_of(int dir)
{
    std::vector<std::string> out;
    if (DIR *d = fdopendir(dup(dir))) {
        while (const struct dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                out.emplace_back(e->d_name);
        }
        closedir(d);
    }
    return out;
}

namespace {

// Prints errno, so it must be called before anything else can change it. abort runs no
// destructors, so a tree already built stays on disk.
[[noreturn]] void fail(const std::string &what)
{
    fprintf(stderr, "temp tree: %s: %s\n", what.c_str(), strerror(errno));
    abort();
}

// Removes the entry name of the directory open as dir, and everything below
// it. It works through descriptors, so that trees deeper than the longest
// name the kernel takes (which some tests build) go too, and it never
// follows a link. Directories made unreadable or unsearchable by a test are
// opened up first; only directories are touched, so a link to / cannot
// change the modes of /.
void remove_at(int dir, const char *name)
{
    struct stat st;
    // A name that is already gone is no error, so a test may remove parts of its tree, or all of
    // it, itself.
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        unlinkat(dir, name, 0);
        return;
    }
    // A directory that cannot be opened up (one not the user's) is tried as
    // it is.
    [[maybe_unused]] const bool opened_up = fchmodat(dir, name, (st.st_mode & 07777) | 0700, 0) == 0;
    const int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        // The names are read first and the directory closed, so that only
        // one descriptor per level is open however deep the tree is.
        for (const std::string &entry : entries_of(fd))
            remove_at(fd, entry.c_str());
        close(fd);
    }
    // Succeeds only on an empty directory: an entry that could not be removed keeps each directory
    // above it in place too.
    unlinkat(dir, name, AT_REMOVEDIR);
}

} // namespace

std::string temp_dir()
{
    const char *dir = getenv("TMPDIR");
    return dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
}

TempTree::TempTree()
{
    // mkdtemp overwrites the six X in place, so the string must be writable and end with them.
    std::string templ = temp_dir() + "/sympath-test-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr)
        fail("mkdtemp");
    // With links resolved here, a linked temporary directory does not make root() differ from a
    // canonical name. The buffer comes from malloc and is freed below.
    char *real = realpath(templ.c_str(), nullptr);
    if (real == nullptr)
        fail("realpath");
    root_ = real;
    free(real);
}

TempTree::~TempTree() { remove_tree(root_); }

std::string TempTree::path(const std::string &relative) const
{
    // An empty name gives the root without a trailing slash.
    return relative.empty() ? root_ : root_ + "/" + relative;
}

void TempTree::mkdir(const std::string &relative, unsigned mode) const
{
    if (::mkdir(path(relative).c_str(), mode) < 0)
        fail("mkdir " + relative);
}

void TempTree::mkdirs(const std::string &relative) const
{
    // Each turn makes one longer prefix: "d/sub" gives "d", then "d/sub" when find returns npos,
    // which also ends the loop. EEXIST is accepted so that calls may share parents.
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
    // A short write counts as failure too.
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
    // Only the top name has to be short enough for the kernel; everything below it is reached by
    // single components.
    remove_at(AT_FDCWD, path.c_str());
}

int open_dir(const std::string &path)
{
    // Pieces of fewer than PATH_MAX bytes, cut at slashes.
    int fd = path[0] == '/' ? open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : AT_FDCWD;
    std::size_t start = 0;
    // AT_FDCWD is negative as well, so it needs its own test; a failed open leaves -1 and ends the
    // loop.
    while (fd >= 0 || fd == AT_FDCWD) {
        // A piece that kept its leading slash would be absolute, and openat would ignore fd and
        // start again from the root.
        while (start < path.size() && path[start] == '/')
            ++start;
        // The whole name is used up. fd is still AT_FDCWD only when the name was empty, which
        // opens the current directory.
        if (start == path.size())
            return fd == AT_FDCWD ? open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : fd;
        std::size_t end = path.size();
        if (end - start >= PATH_MAX) {
            // The piece ends at the last slash that keeps it below PATH_MAX: with 4096 and start 1
            // the search begins at byte 4096, so it has at most 4095 bytes and room for the
            // terminator. Without such a slash the rest goes in whole and the kernel refuses it.
            end = path.rfind('/', start + PATH_MAX - 1);
            if (end == std::string::npos || end <= start)
                end = path.size();
        }
        const int next = openat(fd, path.substr(start, end - start).c_str(),
                                O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // close may change errno, and the caller needs the value openat left.
        const int saved_errno = errno;
        if (fd != AT_FDCWD)
            close(fd);
        errno = saved_errno;
        fd = next;
        start = end;
    }
    return -1;
}

// Holds one level open at a time, so depth costs no descriptors. The returned name, "/t/a/a" for
// "/t", "a" and 2, may be too long for a plain open; open_dir and ScopedCwd still take it.
std::string make_levels(const std::string &dir, const std::string &component, int levels)
{
    int fd = open_dir(dir);
    if (fd < 0)
        fail("open " + dir);
    std::string name = dir;
    for (int i = 0; i < levels; ++i) {
        if (mkdirat(fd, component.c_str(), 0755) < 0)
            fail("mkdir " + component);
        const int next = openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (next < 0)
            fail("open " + component);
        close(fd);
        fd = next;
        name += "/" + component;
    }
    close(fd);
    return name;
}

ScopedCwd::ScopedCwd(const std::string &dir)
{
    // A descriptor rather than a name leads back even if the old directory is renamed meanwhile.
    saved_fd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (saved_fd_ < 0)
        fail("open .");
    if (dir.size() < PATH_MAX) {
        if (chdir(dir.c_str()) < 0)
            fail("chdir " + dir);
        return;
    }
    const int fd = open_dir(dir);
    if (fd < 0 || fchdir(fd) < 0)
        fail("chdir to a long name");
    close(fd);
}

ScopedCwd::~ScopedCwd()
{
    if (fchdir(saved_fd_) < 0)
        fail("fchdir");
    close(saved_fd_);
}

// Expects a leading slash: pos stands on the slash before each component, so "/a/../b" yields "a"
// at 0 and ".." at 2. An empty component, as after a trailing slash, does not count.
bool has_dot_component(const std::string &name)
{
    std::size_t pos = 0;
    while (pos < name.size()) {
        std::size_t next = name.find('/', pos + 1);
        std::string comp =
            name.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
        if (comp == "." || comp == "..")
            return true;
        pos = next == std::string::npos ? name.size() : next;
    }
    return false;
}

std::string first_link(const std::string &name)
{
    // Searching from 1 passes over the leading slash, so "/a/b" tests "/a", then the whole name
    // once pos is npos. Prefixes that do not exist are passed over.
    for (std::size_t pos = name.find('/', 1);; pos = name.find('/', pos + 1)) {
        struct stat st;
        std::string prefix = name.substr(0, pos);
        if (lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return prefix;
        if (pos == std::string::npos)
            return "";
    }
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
    // Cuts one component a turn: "/a/b", "/a", then "/", where max keeps the slash that rfind
    // finds at 0. The name must be absolute, since only "/" or a failed check ends the loop.
    for (std::string d = dir;; d = d.substr(0, std::max<std::size_t>(d.rfind('/'), 1))) {
        struct stat st;
        if (stat(d.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
            return false;
        if (d == "/")
            return true;
    }
}

} // namespace testtree
