#include "link_read.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "anchor.hpp"
#include "canonicalize.hpp"
#include "lexical_rules.hpp"

namespace {

// Size of the stack buffer of the first attempt when there is no hint.
constexpr std::size_t READ_LINK_STACK_SIZE = 128;
// The largest first buffer that a size hint can ask for.
constexpr std::size_t READ_LINK_HINT_CAP = 1025;

// readlink() reports its length in a ssize_t, so no buffer may be larger.
constexpr std::size_t LARGEST_BUFFER = static_cast<std::size_t>(SSIZE_MAX);

// The buffer size to try after one of the given size was filled completely,
// or 0 when no larger buffer can be used.
std::size_t next_size(std::size_t size)
{
    if (size <= LARGEST_BUFFER / 2)
        return 2 * size;
    if (size < LARGEST_BUFFER)
        return LARGEST_BUFFER;
    return 0;
}

// The link to read: a name the kernel takes as it is, or the canonical name
// of a long name's directory with its last component after it, reached from
// anchors.
struct LinkName {
    const char *name;
    char *long_name;  // heap, or null for name as it is
    std::size_t long_len;
    Anchor anchor;
};

ssize_t read_once(LinkName *link, char *buffer, std::size_t size)
{
    if (link->long_name == nullptr)
        return readlink(link->name, buffer, size);
    return anchor_readlink(&link->anchor, link->long_name, link->long_len, buffer, size);
}

// Sets link up for name. A name of PATH_MAX bytes or more has its directory
// resolved with RESOLVE_EXISTING, links and ".." taken as the kernel takes
// them, so that the rest is a directory without links followed by the last
// component (and its slashes); a single component is left to the kernel to
// refuse. False with errno set when the directory cannot be resolved or
// memory ran out.
bool link_name_init(LinkName *link, const char *name)
{
    link->name = name;
    link->long_name = nullptr;
    anchor_init(&link->anchor);
    const std::size_t len = strlen(name);
    if (len < PATH_MAX)
        return true;
    std::size_t last;
    last_component(name, len, &last);
    if (last == 0)
        return true;
    std::size_t dir_len = last - 1;
    while (dir_len > 0 && name[dir_len - 1] == '/')
        --dir_len;

    const std::size_t dir_size = dir_len == 0 ? 1 : dir_len;
    char *dir = static_cast<char *>(malloc(dir_size + 1));
    if (dir == nullptr) {
        errno = ENOMEM;
        return false;
    }
    memcpy(dir, dir_len == 0 ? "/" : name, dir_size);
    dir[dir_size] = '\0';
    char *canonical = resolve_canonical(dir, RESOLVE_EXISTING);
    const int saved = errno;
    free(dir);
    if (canonical == nullptr) {
        errno = saved;
        return false;
    }
    // The root's canonical name already ends in its slash.
    const std::size_t prefix = canonical[1] == '\0' ? 0 : strlen(canonical);
    const std::size_t rest = len - last;
    link->long_name = static_cast<char *>(malloc(prefix + 1 + rest + 1));
    if (link->long_name == nullptr) {
        free(canonical);
        errno = ENOMEM;
        return false;
    }
    memcpy(link->long_name, canonical, prefix);
    link->long_name[prefix] = '/';
    memcpy(link->long_name + prefix + 1, name + last, rest + 1);
    link->long_len = prefix + 1 + rest;
    free(canonical);
    return true;
}

// Releases what link_name_init() set up; errno is left unchanged.
void link_name_release(LinkName *link)
{
    const int saved = errno;
    anchor_release(&link->anchor);
    free(link->long_name);
    errno = saved;
}

// read_link_alloc() for a link set up: the loop of growing buffers.
// Without an estimate of the length: reads into the stack first and
// allocates only once the length is known. Returns the target, or null with
// *size 0 and errno set, or null with *size the next buffer's size when the
// target did not fit.
static char *read_through_stack(LinkName *link, std::size_t *size)
{
    *size = 0;
    char stack_buffer[READ_LINK_STACK_SIZE];
    const ssize_t got = read_once(link, stack_buffer, sizeof stack_buffer);
    if (got < 0)
        return nullptr;
    const auto len = static_cast<std::size_t>(got);
    if (len >= sizeof stack_buffer) {
        *size = next_size(sizeof stack_buffer);
        return nullptr;
    }
    char *copy = static_cast<char *>(malloc(len + 1));
    if (copy == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    memcpy(copy, stack_buffer, len);
    copy[len] = '\0';
    return copy;
}

char *read_link_name(LinkName *link, std::size_t size_hint)
{
    std::size_t size;
    if (size_hint == 0) {
        char *target = read_through_stack(link, &size);
        if (target != nullptr || size == 0)
            return target;
    } else {
        size = size_hint < READ_LINK_HINT_CAP ? size_hint + 1 : READ_LINK_HINT_CAP;
    }

    for (;;) {
        if (size == 0) {
            errno = ENOMEM;
            return nullptr;
        }
        char *buffer = static_cast<char *>(malloc(size));
        if (buffer == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }

        const ssize_t got = read_once(link, buffer, size);
        if (got < 0) {
            const int saved = errno;
            free(buffer);
            errno = saved;
            return nullptr;
        }

        const auto len = static_cast<std::size_t>(got);
        if (len < size) {
            buffer[len] = '\0';
            if (len + 1 == size)
                return buffer;
            // A failed shrink still leaves a good, if larger, result.
            char *shrunk = static_cast<char *>(realloc(buffer, len + 1));
            return shrunk != nullptr ? shrunk : buffer;
        }

        // readlink() filled the whole buffer: the target may have been cut
        // short, so try again with a larger one.
        free(buffer);
        size = next_size(size);
    }
}

} // namespace

char *read_link_alloc(const char *name, std::size_t size_hint)
{
    LinkName link;
    if (!link_name_init(&link, name))
        return nullptr;
    char *target = read_link_name(&link, size_hint);
    link_name_release(&link);
    return target;
}
