/*
 * Manages a byte buffer's storage as it moves from the object to the heap and back. No flag
 * records the state: comparing data with inline_storage decides whether there is a block to free,
 * reallocate or hand over. wb_init() must therefore run before any other call, and the failing
 * grow paths that gave up a block run it again.
 */
#include "work_buffer.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <type_traits>

static_assert(alignof(WorkBuffer) >= alignof(std::max_align_t));
static_assert(sizeof(WorkBuffer::inline_storage) == WORK_BUFFER_INLINE_SIZE);
static_assert(std::is_standard_layout_v<WorkBuffer>);
static_assert(!std::is_copy_constructible_v<WorkBuffer> && !std::is_move_constructible_v<WorkBuffer>);

static bool wb_on_heap(const WorkBuffer *buf)
{
    return buf->data != buf->inline_storage;
}

void wb_init(WorkBuffer *buf)
{
    buf->data = buf->inline_storage;
    buf->size = WORK_BUFFER_INLINE_SIZE;
}

bool wb_grow_discard(WorkBuffer *buf)
{
    std::size_t new_size = buf->size * 2;
    // Unsigned doubling wraps once the top bit is set, so a wrapped result is smaller than the old
    // size.
    bool overflow = new_size < buf->size;
    // Free before allocating so that two blocks are never held at once.
    if (wb_on_heap(buf))
        free(buf->data);
    // Resetting here covers both failure returns below; new_size had to be computed first, since
    // this overwrites size.
    wb_init(buf);
    if (overflow) {
        errno = ENOMEM;
        return false;
    }
    char *block = static_cast<char *>(malloc(new_size));
    if (block == nullptr)
        return false;
    buf->data = block;
    buf->size = new_size;
    return true;
}

bool wb_grow_preserve(WorkBuffer *buf)
{
    std::size_t new_size = buf->size * 2;
    bool overflow = new_size < buf->size;
    if (!wb_on_heap(buf)) {
        // An in-object buffer is always 1024 bytes, so this guards only a
        // corrupted size; copying size bytes into a wrapped block would
        // overrun it.
        if (overflow) {
            errno = ENOMEM;
            return false;
        }
        char *block = static_cast<char *>(malloc(new_size));
        if (block == nullptr)
            return false;
        memcpy(block, buf->inline_storage, buf->size);
        buf->data = block;
        buf->size = new_size;
        return true;
    }
    if (overflow) {
        free(buf->data);
        wb_init(buf);
        errno = ENOMEM;
        return false;
    }
    char *block = static_cast<char *>(realloc(buf->data, new_size));
    if (block == nullptr) {
        // A failed realloc leaves the old block allocated, so it is freed here, with errno kept
        // across the free.
        int saved = errno;
        free(buf->data);
        wb_init(buf);
        errno = saved;
        return false;
    }
    buf->data = block;
    buf->size = new_size;
    return true;
}

char *wb_take_exact(WorkBuffer *buf, std::size_t n)
{
    if (!wb_on_heap(buf)) {
        char *copy = static_cast<char *>(malloc(n));
        if (copy != nullptr)
            memcpy(copy, buf->inline_storage, n);
        return copy;
    }
    // The buffer still points at the old block, so releasing it later would free memory the caller
    // now owns.
    char *shrunk = static_cast<char *>(realloc(buf->data, n));
    return shrunk != nullptr ? shrunk : buf->data;
}

void wb_release(WorkBuffer *buf)
{
    if (wb_on_heap(buf)) {
        int saved = errno;
        free(buf->data);
        errno = saved;
    }
    // Back in the object, a second release finds nothing to free.
    wb_init(buf);
}
