/*
 * Blocks are chained newest first through a header at their start, and requests are cut from the
 * newest alone, so room left in an older one stays unused until release. arena_init() must come
 * first, since the other calls read the fields it sets.
 */
#include "arena.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "must_alloc.hpp"

struct ArenaBlock {
    ArenaBlock *previous;
};

static constexpr std::size_t ARENA_HEADER =
    (sizeof(ArenaBlock) + ARENA_ALIGNMENT - 1) / ARENA_ALIGNMENT * ARENA_ALIGNMENT;
// The first block; each further block doubles the last one.
static constexpr std::size_t ARENA_FIRST_BLOCK = 4096;

void *arena_alloc_in_new_block(Arena *arena, std::size_t n)
{
    // A sum that wraps would round to a tiny size; SIZE_MAX, no multiple of the alignment, marks
    // that case.
    const std::size_t rounded = n + (ARENA_ALIGNMENT - 1) < n
        ? SIZE_MAX
        : (n + ARENA_ALIGNMENT - 1) / ARENA_ALIGNMENT * ARENA_ALIGNMENT;
    if (rounded == SIZE_MAX)
        out_of_memory();
    std::size_t size = arena->next_size;
    // With a 16-byte header and alignment, 4080 bytes fit a first block of 4096, while 4081 round
    // to 4096 and get a block of 4112.
    if (size - ARENA_HEADER < rounded) {
        if (rounded > SIZE_MAX - ARENA_HEADER)
            out_of_memory();
        size = rounded + ARENA_HEADER;
    }
    ArenaBlock *block = static_cast<ArenaBlock *>(must_alloc(size));
    block->previous = arena->block;
    arena->block = block;
    arena->next = reinterpret_cast<char *>(block) + ARENA_HEADER;
    arena->end = reinterpret_cast<char *>(block) + size;
    arena->next_size = size <= SIZE_MAX / 2 ? size * 2 : size;
    void *p = arena->next;
    arena->next += rounded;
    return p;
}

void arena_give_back(Arena *arena, void *p)
{
    char *c = static_cast<char *>(p);
    // A pointer into an older block fails this test and changes nothing.
    if (arena->block != nullptr && c >= reinterpret_cast<char *>(arena->block) + ARENA_HEADER
        && c < arena->next)
        arena->next = c;
}

void arena_release(Arena *arena)
{
    const int saved = errno;
    for (ArenaBlock *block = arena->block; block != nullptr;) {
        // Read before free(), which ends the header's life.
        ArenaBlock *previous = block->previous;
        free(block);
        block = previous;
    }
    arena->block = nullptr;
    arena->next = arena->end = nullptr;
    arena->next_size = ARENA_FIRST_BLOCK;
    errno = saved;
}

void arena_init(Arena *arena)
{
    arena->block = nullptr;
    arena->next = arena->end = nullptr;
    arena->next_size = ARENA_FIRST_BLOCK;
}
