#include "anchor.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "lexical_rules.hpp"

namespace {

// Where a long name is reached from: a directory descriptor (AT_FDCWD with
// an absolute rest for the root) and the rest of the name after it.
struct Reach {
    int fd;
    const char *rest;
};

} // namespace

void anchor_close_all(Anchor *anchor)
{
    const int saved_errno = errno;
    while (anchor->count > 0)
        close(anchor->slots[--anchor->count].fd);
    errno = saved_errno;
}

// Closes the anchors that a cut since the last check may have changed, and
// any at or beyond the name of len bytes (the walk names nothing above its
// deepest anchor, but an anchor there would be of no use).
static void drop_changed(Anchor *anchor, std::size_t len)
{
    const std::size_t limit = len < anchor->low_water ? len : anchor->low_water;
    while (anchor->count > 0 && anchor->slots[anchor->count - 1].length >= limit)
        close(anchor->slots[--anchor->count].fd);
    anchor->low_water = SIZE_MAX;
}

// Puts a new anchor on top and merges the levels: of three anchors on one
// level the middle one goes and the lowest moves up, so that the distances
// grow downwards and the stack stays within ANCHOR_SLOTS.
static void push(Anchor *anchor, int fd, std::size_t length)
{
    if (anchor->count == ANCHOR_SLOTS)
        abort(); // cannot happen: at most two anchors share a level
    AnchorSlot *slots = anchor->slots;
    slots[anchor->count++] = {fd, 0, length};
    std::size_t top = anchor->count - 1;
    while (top >= 2 && slots[top - 1].level == slots[top].level
           && slots[top - 2].level == slots[top].level) {
        close(slots[top - 1].fd);
        memmove(slots + top - 1, slots + top, (anchor->count - top) * sizeof *slots);
        --anchor->count;
        ++slots[top - 2].level;
        top -= 2;
    }
}

// The length of the directory holding the last component of the first len
// bytes of name (slashes after it ignored), or 0 when that is the root.
static std::size_t parent_length(const char *name, std::size_t len)
{
    std::size_t start;
    last_component(name, len, &start);
    return start > 0 ? start - 1 : 0;
}

// The end of the next piece to open from the directory at from (0: the root,
// whose piece is the absolute name) towards the one at target: target itself
// when the piece fits, else the last slash that keeps it below PATH_MAX. A
// single component too long for any piece is left to the kernel to refuse.
static std::size_t piece_end(const char *name, std::size_t from, std::size_t target)
{
    const std::size_t start = from == 0 ? 0 : from + 1;
    if (target - start < PATH_MAX)
        return target;
    for (std::size_t end = start + PATH_MAX - 1; end > from + 1; --end) {
        if (name[end] == '/')
            return end;
    }
    return target;
}

// Opens anchors from the deepest one still valid down to the directory at
// target, and returns the deepest. False with errno set when one cannot be
// opened.
static bool descend(Anchor *anchor, char *name, std::size_t target, Reach *reach)
{
    std::size_t from = anchor->count > 0 ? anchor->slots[anchor->count - 1].length : 0;
    while (from < target) {
        const std::size_t end = piece_end(name, from, target);
        const int base = from == 0 ? AT_FDCWD : anchor->slots[anchor->count - 1].fd;
        const char saved = name[end];
        name[end] = '\0';
        const int fd = openat(base, name + (from == 0 ? 0 : from + 1),
                              O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        name[end] = saved;
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE)
                anchor->lost = true;
            return false;
        }
        push(anchor, fd, end);
        from = end;
    }
    reach->fd = anchor->slots[anchor->count - 1].fd;
    reach->rest = name + target + 1;
    return true;
}

// Where the long name (len bytes) is reached from: the deepest valid anchor
// when the rest after it fits, else an anchor opened at the directory that
// holds its last component.
static bool reach_long(Anchor *anchor, char *name, std::size_t len, Reach *reach)
{
    drop_changed(anchor, len);
    std::size_t from = 0;
    reach->fd = AT_FDCWD;
    reach->rest = name;
    if (anchor->count > 0) {
        const AnchorSlot &top = anchor->slots[anchor->count - 1];
        from = top.length;
        reach->fd = top.fd;
        reach->rest = name + from + 1;
    }
    if (len - static_cast<std::size_t>(reach->rest - name) < PATH_MAX)
        return true;
    const std::size_t target = parent_length(name, len);
    if (target <= from)
        return true; // a last component the kernel refuses as it is
    return descend(anchor, name, target, reach);
}

ssize_t anchor_readlink_long(Anchor *anchor, char *name, std::size_t len, char *buffer,
                             std::size_t size)
{
    anchor->lost = false;
    Reach reach;
    if (!reach_long(anchor, name, len, &reach))
        return -1;
    return readlinkat(reach.fd, reach.rest, buffer, size);
}

int anchor_access_long(Anchor *anchor, char *name, std::size_t len)
{
    anchor->lost = false;
    Reach reach;
    if (!reach_long(anchor, name, len, &reach))
        return -1;
    return faccessat(reach.fd, reach.rest, F_OK, AT_EACCESS);
}
