// Anchors: reaching names longer than the kernel takes through descriptors.
//
// The kernel refuses a name of PATH_MAX bytes or more, but the walk's
// resolved prefix has no such limit. A name below PATH_MAX bytes is handed to
// the kernel whole, as it is; a longer one is reached from an anchor, an
// O_PATH descriptor of a directory of the prefix, by the short rest after it.
// Anchors are opened from the root or from a shallower anchor, a piece of
// fewer than PATH_MAX bytes per openat(), refusing a link in the last
// component: the walk's prefix holds no links. Every piece is looked up as
// the whole name would be, so each directory on the way needs search
// permission as it does for a full name.
//
// The anchors form a stack, shallowest first, of the directories where
// they were opened as the walk went down; a ".." that climbs above one closes
// it, and the walk goes on from the next one below. So that neither a deep
// walk holds a descriptor per piece nor a climb has to reopen from far above,
// the stack keeps them at growing distances: each anchor has a level, opened
// at 0, and when three anchors share a level the middle one is closed and
// the lowest moves up a level. At most two anchors share a level, an anchor
// of level k lies about 2^k pieces above the next deeper one, and the stack holds
// about 2 log2(depth / PATH_MAX) descriptors, so a climb of d pieces reopens
// at most a few times d pieces.
//
// The prefix is the caller's text: it tells where bytes of it changed
// through anchor_cut(), and the anchors are checked against that mark only
// when a long name is next reached, never compared with the text.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

// Two anchors per level, a level for each bit of a count of pieces, and the
// one just opened before the levels are merged.
inline constexpr std::size_t ANCHOR_SLOTS = 2 * sizeof(std::size_t) * CHAR_BIT + 1;

struct AnchorSlot {
    int fd;
    unsigned level;
    std::size_t length;  // the directory is the first length bytes of the prefix
};

struct Anchor {
    AnchorSlot slots[ANCHOR_SLOTS];
    std::size_t count;
    std::size_t low_water;  // no byte of the prefix below it changed since the
                            // anchors were last checked
    bool lost;              // the last long name failed for want of a descriptor
};

// An empty stack; opens nothing.
inline void anchor_init(Anchor *anchor)
{
    anchor->count = 0;
    anchor->low_water = SIZE_MAX;
    anchor->lost = false;
}

// Closes the anchors of a stack that has some; errno is left unchanged.
void anchor_close_all(Anchor *anchor);

// Closes every anchor; errno is left unchanged. Inline, like the calls on
// short names below, so that a walk that opened none pays a test for it.
inline void anchor_release(Anchor *anchor)
{
    if (anchor->count > 0)
        anchor_close_all(anchor);
}

// Bytes of the prefix from length on may change: anchors at or beyond it are
// no longer to be used.
inline void anchor_cut(Anchor *anchor, std::size_t length)
{
    if (length < anchor->low_water)
        anchor->low_water = length;
}

// The calls below take a name that is the first len bytes of the prefix,
// NUL-terminated at len, and may write into the prefix for a moment; it is
// as it was when they return. Below PATH_MAX bytes they make exactly the
// call named, with the same arguments; a longer name is reached from an
// anchor with the corresponding *at() call. On failure they return -1 with
// that call's errno, or the errno of opening an anchor on the way (EACCES,
// ENOENT, ENOTDIR, ...). When no descriptor is to be had the name fails with
// the error that said so (EMFILE, ENFILE), and anchor_lost() says so.

// The long names' side of the calls below, out of line.
[[nodiscard]] ssize_t anchor_readlink_long(Anchor *anchor, char *name, std::size_t len,
                                           char *buffer, std::size_t size);
[[nodiscard]] int anchor_access_long(Anchor *anchor, char *name, std::size_t len);

// readlink(name, buffer, size). The calls on short names are inline, so
// that they cost the walk no more than the call they make.
[[nodiscard]] inline ssize_t anchor_readlink(Anchor *anchor, char *name, std::size_t len,
                                             char *buffer, std::size_t size)
{
    if (len >= PATH_MAX)
        return anchor_readlink_long(anchor, name, len, buffer, size);
    return readlink(name, buffer, size);
}

// faccessat(AT_FDCWD, name, F_OK, AT_EACCESS).
[[nodiscard]] inline int anchor_access(Anchor *anchor, char *name, std::size_t len)
{
    if (len >= PATH_MAX)
        return anchor_access_long(anchor, name, len);
    return faccessat(AT_FDCWD, name, F_OK, AT_EACCESS);
}

// Whether the last call on a long name failed only because no descriptor
// could be opened, so that its error says nothing about the name.
[[nodiscard]] inline bool anchor_lost(const Anchor *anchor)
{
    return anchor->lost;
}
