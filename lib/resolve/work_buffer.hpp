// Work buffers: growable byte buffers that start in storage inside the object.
//
// A WorkBuffer holds WORK_BUFFER_INLINE_SIZE bytes inside itself and moves to
// the heap only when its owner asks it to grow, doubling each time, so that
// contents of ordinary length cost no allocation at all while longer ones
// still fit. The buffer knows nothing of what it holds: its owner keeps its
// own positions as offsets, asks only for a doubling or for the contents, and
// recomputes its pointers after every successful grow. Failures are reported
// (false or null with errno ENOMEM), never fatal: the owner decides.
#pragma once

#include <cstddef>

inline constexpr std::size_t WORK_BUFFER_INLINE_SIZE = 1024;

// A growable byte buffer. data points either at inline_storage (size is then
// WORK_BUFFER_INLINE_SIZE) or at a heap block of size bytes. The buffer knows
// nothing about its contents: the owner keeps its own positions as offsets and
// recomputes pointers from data after every successful grow. It refers to
// itself, so it lives in its owner's frame and is never copied or moved.
struct WorkBuffer {
    char *data;
    std::size_t size;
    alignas(std::max_align_t) char inline_storage[WORK_BUFFER_INLINE_SIZE];

    WorkBuffer() = default;
    WorkBuffer(const WorkBuffer &) = delete;
    WorkBuffer(WorkBuffer &&) = delete;
    WorkBuffer &operator=(const WorkBuffer &) = delete;
    WorkBuffer &operator=(WorkBuffer &&) = delete;
};

// Points the buffer at its in-object storage. Allocates nothing.
void wb_init(WorkBuffer *buf);

// Doubles the capacity without keeping the contents. On failure (the doubled
// size overflows, or no memory) returns false with errno ENOMEM and leaves a
// valid in-object buffer of WORK_BUFFER_INLINE_SIZE bytes.
[[nodiscard]] bool wb_grow_discard(WorkBuffer *buf);

// Doubles the capacity and keeps the first size bytes. On failure returns
// false with errno ENOMEM and leaves a valid in-object buffer; its contents
// survive only when the buffer was in-object before the call.
[[nodiscard]] bool wb_grow_preserve(WorkBuffer *buf);

// Hands the first n bytes (1 <= n <= size) to the caller as a heap block of
// exactly n bytes, released with free(). The buffer is consumed whatever the
// result: the owner neither uses nor releases it afterwards. Returns null with
// errno ENOMEM only when the buffer was in-object and the copy could not be
// allocated; a heap buffer that cannot be shrunk is handed over as it is.
[[nodiscard]] char *wb_take_exact(WorkBuffer *buf, std::size_t n);

// Frees the heap block if one is held; errno is left unchanged.
void wb_release(WorkBuffer *buf);
