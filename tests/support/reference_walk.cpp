/*
 * Resolves a name one component at a time, keeping the resolved part in a prefix and the text
 * still to be walked in a second string. Each followed link has its target spliced in front of the
 * remaining text, and the walk starts again on the result. Once a set number of links has been
 * followed, each further one is checked for loops by the device and inode of its directory. The
 * rules of the mode decide whether missing entries and loops are errors.
 */
#include "reference_walk.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "resolve_outcome.hpp"

namespace testref {

namespace {

using testresolve::error_name;

using Place = std::tuple<dev_t, ino_t, std::string>;

// Whether the text after a component asks for that component to be a directory. Slashes and "./"
// are skipped first: "/", "/./" and "//../b" give true, "/./a" gives false. Empty text also gives
// true, so the caller rules it out beforehand.
bool needs_directory(const std::string &rest)
{
    std::size_t p = 0;
    for (;;) {
        while (p < rest.size() && rest[p] == '/')
            ++p;
        if (rest.compare(p, 2, "./") == 0)
            ++p;
        else
            break;
    }
    const std::string left = rest.substr(p);
    return left.empty() || left == "." || left == ".." || left.compare(0, 3, "../") == 0;
}

bool only_slashes(const std::string &rest)
{
    return rest.find_first_not_of('/') == std::string::npos;
}

// Removes the last component but keeps the slash before it: "/a/b" becomes "/a/", and "/a/"
// becomes "/". The root stays as it is.
void drop_last(std::string *prefix)
{
    if (prefix->size() > 1) {
        prefix->pop_back();
        while (prefix->size() > 1 && prefix->back() != '/')
            prefix->pop_back();
    }
}

// A link whose target is being walked, and the length of the rest after it.
struct Inside {
    Place link;
    std::size_t rest;
};

} // namespace

std::string resolve_by_inode(const std::string &name, ResolveMode mode)
{
    const ModeRules &rules = mode_rules(mode);
    std::string prefix = "/";
    if (name[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr)
            return error_name(errno);
        prefix = cwd;
    }
    std::string current = name;
    std::size_t end = 0;
    unsigned followed = 0;
    std::set<Place> visits;
    std::vector<Inside> stack;
    for (;;) {
        while (end < current.size() && current[end] == '/')
            ++end;
        if (end == current.size())
            break;
        const std::size_t remaining = current.size() - end;
        // Lengths are counted from the end of the text, so they stay comparable after splicing. If
        // "l" in "l/z" points to "x/y", its rest is 2; at "y" 3 characters remain and the link is
        // still open, at "z" 1 remains and it is popped.
        while (!stack.empty() && stack.back().rest >= remaining)
            stack.pop_back();
        const std::size_t start = end;
        end = std::min(current.find('/', start), current.size());
        const std::string component = current.substr(start, end - start);
        const std::string rest = current.substr(end);
        if (component == ".")
            continue;
        if (component == "..") {
            drop_last(&prefix);
            continue;
        }
        if (prefix.back() != '/')
            prefix += '/';
        const std::size_t directory_length = prefix.size();
        prefix += component;
        if (prefix.size() >= PATH_MAX)
            throw std::length_error("the model takes short names only");
        char target[PATH_MAX];
        const ssize_t n = readlink(prefix.c_str(), target, sizeof target);
        if (n < 0) {
            int error = errno;
            if (!rules.tests_existence)
                continue;
            // EINVAL from readlink() only says that the entry is there and is no link. The added
            // slash makes the kernel check that it is a directory, so "f/" on a plain file fails
            // with ENOTDIR.
            if (!rest.empty() && rest[0] == '/' && needs_directory(rest)) {
                if (faccessat(AT_FDCWD, (prefix + "/").c_str(), F_OK, AT_EACCESS) == 0)
                    continue;
                error = errno;
            } else if (error == EINVAL) {
                continue;
            }
            if (rules.accepts_missing_last && error == ENOENT && only_slashes(rest))
                continue;
            return error_name(error);
        }
        if (followed < LINK_CHECK_THRESHOLD) {
            ++followed;
        } else {
            struct stat st;
            if (stat(prefix.substr(0, directory_length).c_str(), &st) != 0)
                return error_name(errno);
            const Place link{st.st_dev, st.st_ino, component};
            bool loop = false;
            for (const Inside &i : stack)
                loop = loop || i.link == link;
            // Meeting a link inside its own target is a loop at once. Otherwise it is one only if
            // the same text follows as before: in "l/../l" the link is met twice, but with
            // different rests.
            if (!loop)
                loop = !visits.insert(Place{st.st_dev, st.st_ino, component + rest}).second;
            if (loop) {
                if (rules.loop_fails)
                    return "ELOOP";
                continue; // the link stays in the prefix unfollowed
            }
            stack.push_back({link, rest.size()});
        }
        const std::string spliced(target, static_cast<std::size_t>(n));
        current = spliced + rest;
        end = 0;
        if (!spliced.empty() && spliced[0] == '/')
            prefix = "/";
        else
            drop_last(&prefix);
    }
    // A final ".." leaves a slash at the end of the prefix.
    if (prefix.size() > 1 && prefix.back() == '/')
        prefix.pop_back();
    return prefix;
}

} // namespace testref
