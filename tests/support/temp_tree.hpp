// Real temporary file trees for tests.
//
// A TempTree is a fresh directory under the temporary directory ($TMPDIR
// when it is set, else /tmp) that is removed with everything
// in it when the object goes away. Paths given to its members are relative to
// the tree's root; parent directories are not created implicitly.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace testtree {

// The directory for temporary files: $TMPDIR when it is set and not empty,
// else /tmp.
std::string temp_dir();

class TempTree {
public:
    TempTree();
    ~TempTree();
    TempTree(const TempTree &) = delete;
    TempTree &operator=(const TempTree &) = delete;

    // The tree's root, an absolute name with every link resolved.
    const std::string &root() const { return root_; }
    // root() + "/" + relative
    std::string path(const std::string &relative) const;

    void mkdir(const std::string &relative, unsigned mode = 0755) const;
    // Creates every missing directory of a relative name, like mkdir -p.
    void mkdirs(const std::string &relative) const;
    void file(const std::string &relative, const std::string &content = "") const;
    void symlink(const std::string &target, const std::string &relative) const;
    // The whole content of a file; a file that cannot be read aborts.
    std::string read(const std::string &relative) const;

private:
    std::string root_;
};

// Changes the current directory for the life of the object. A name longer
// than the kernel takes is entered a piece at a time.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::string &dir);
    ~ScopedCwd();
    ScopedCwd(const ScopedCwd &) = delete;
    ScopedCwd &operator=(const ScopedCwd &) = delete;

private:
    int saved_fd_;
};

// Opens a directory (O_RDONLY, close-on-exec) by a name of any length,
// following links as a walk of the whole name would; -1 with errno set when
// it cannot be opened.
int open_dir(const std::string &path);

// Makes levels nested directories named component inside the directory dir,
// through descriptors, and returns the name of the deepest.
std::string make_levels(const std::string &dir, const std::string &component, int levels);

// The names in the directory open as dir, but "." and "..", read through a
// descriptor of its own so that dir stays open and positioned as it was.
std::vector<std::string> entries_of(int dir);

// Removes a tree, following no links; used by TempTree.
void remove_tree(const std::string &path);

// Whether an absolute name has a component "." or "..".
bool has_dot_component(const std::string &name);

// The shortest prefix of an absolute name that is a symbolic link, or "".
std::string first_link(const std::string &name);

// s written n times over.
std::string repeat(const std::string &s, std::size_t n);

// Whether every directory from dir up to the root lets others search it, so
// that an unprivileged user (65534, owning none of them) can reach dir.
bool others_can_reach(const std::string &dir);

} // namespace testtree
