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

struct ArenaBlock;

struct Arena {
    ArenaBlock *block;     // the newest block, null before the first request
    char *next;            // the free room of the newest block
    char *end;
    std::size_t next_size; // of the block after it
};

// Makes the arena empty; allocates nothing.
void arena_init(Arena *arena);

// n bytes aligned for any type, valid until the arena is released.
[[nodiscard]] void *arena_alloc(Arena *arena, std::size_t n);

// A copy of n bytes of text (not NUL-terminated).
[[nodiscard]] char *arena_copy(Arena *arena, const char *text, std::size_t n);

// Gives back p, the most recent allocation, when nothing was allocated after
// it; otherwise does nothing.
void arena_give_back(Arena *arena, void *p);

// Frees every block and leaves the arena empty; errno is left unchanged.
void arena_release(Arena *arena);
