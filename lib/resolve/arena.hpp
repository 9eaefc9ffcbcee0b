// An arena: memory handed out in order from blocks that double in size and
// given back all at once.
//
// The loop sets keep every record of one call here, so that a call that
// meets thousands of links costs a few dozen allocations, and ending the
// call frees them with no walk over the records. An arena allocates nothing
// until its first request. Running out of memory ends the process through
// out_of_memory().
#pragma once

#include <cstddef>
#include <cstring>

struct ArenaBlock;

struct Arena {
    ArenaBlock *block;     // the newest block, null before the first request
    char *next;            // the free room of the newest block
    char *end;
    std::size_t next_size; // of the block after it
};

// Makes the arena empty; allocates nothing.
void arena_init(Arena *arena);

// Every allocation is a multiple of this, so that each is aligned for any
// type.
inline constexpr std::size_t ARENA_ALIGNMENT = alignof(std::max_align_t);

// n bytes from a new block, for arena_alloc().
[[nodiscard]] void *arena_alloc_in_new_block(Arena *arena, std::size_t n);

// n bytes aligned for any type, valid until the arena is released. Inline,
// since the arena's records are many and small.
[[nodiscard]] inline void *arena_alloc(Arena *arena, std::size_t n)
{
    if (n <= static_cast<std::size_t>(arena->end - arena->next)) {
        const std::size_t rounded = (n + ARENA_ALIGNMENT - 1) / ARENA_ALIGNMENT * ARENA_ALIGNMENT;
        if (rounded <= static_cast<std::size_t>(arena->end - arena->next)) {
            void *p = arena->next;
            arena->next += rounded;
            return p;
        }
    }
    return arena_alloc_in_new_block(arena, n);
}

// A copy of n bytes of text (not NUL-terminated).
[[nodiscard]] inline char *arena_copy(Arena *arena, const char *text, std::size_t n)
{
    char *copy = static_cast<char *>(arena_alloc(arena, n));
    memcpy(copy, text, n);
    return copy;
}

// Gives back p, the most recent allocation, when nothing was allocated after
// it; otherwise does nothing.
void arena_give_back(Arena *arena, void *p);

// Frees every block and leaves the arena empty; errno is left unchanged.
void arena_release(Arena *arena);
