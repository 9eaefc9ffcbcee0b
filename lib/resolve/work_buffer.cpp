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

// old (null: no block yet) moved into a block of twice size bytes, as
// realloc(3) moves it; null with errno set when there is no memory, and with
// ENOMEM when twice size does not fit in a size_t. An in-object buffer is
// always 1024 bytes, so the check guards only a corrupted size: a block of
// the wrapped size would be overrun by the bytes it takes over.
static char *realloc_twice(char *old, std::size_t size)
{
    const std::size_t doubled = size * 2;
    if (doubled < size) {
        errno = ENOMEM;
        return nullptr;
    }
    return static_cast<char *>(realloc(old, doubled));
}

bool wb_grow_discard(WorkBuffer *buf)
{
    const std::size_t size = buf->size;
    // Free before allocating so that two blocks are never held at once.
    if (wb_on_heap(buf))
        free(buf->data);
    wb_init(buf);
    char *block = realloc_twice(nullptr, size);
    if (block == nullptr)
        return false;
    buf->data = block;
    buf->size = size * 2;
    return true;
}

bool wb_grow_preserve(WorkBuffer *buf)
{
    const bool on_heap = wb_on_heap(buf);
    char *block = realloc_twice(on_heap ? buf->data : nullptr, buf->size);
    if (block == nullptr) {
        if (on_heap) {
            int saved = errno;
            free(buf->data);
            wb_init(buf);
            errno = saved;
        }
        return false;
    }
    if (!on_heap)
        memcpy(block, buf->inline_storage, buf->size);
    buf->data = block;
    buf->size *= 2;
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
