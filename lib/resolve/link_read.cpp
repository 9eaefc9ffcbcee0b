#include "link_read.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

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

} // namespace

char *read_link_alloc(const char *name, std::size_t size_hint)
{
    std::size_t size;
    if (size_hint == 0) {
        // Without an estimate, read into the stack first and allocate only
        // once the length is known.
        char stack_buffer[READ_LINK_STACK_SIZE];
        const ssize_t got = readlink(name, stack_buffer, sizeof stack_buffer);
        if (got < 0)
            return nullptr;
        const auto len = static_cast<std::size_t>(got);
        if (len < sizeof stack_buffer) {
            char *copy = static_cast<char *>(malloc(len + 1));
            if (copy == nullptr) {
                errno = ENOMEM;
                return nullptr;
            }
            memcpy(copy, stack_buffer, len);
            copy[len] = '\0';
            return copy;
        }
        size = next_size(sizeof stack_buffer);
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

        const ssize_t got = readlink(name, buffer, size);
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
