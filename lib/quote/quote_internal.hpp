// The quoting module's slot state, for the tests that check how the result
// slots grow, what they reuse and what quote_slots_release() gives back.
// Nothing outside the module and its tests reads or changes it.
#pragma once

#include <cstddef>

#include "quote.hpp"

// One result slot: its buffer holds its last result, NUL-terminated.
struct QuoteSlot {
    std::size_t slot_size;
    char *slot_buffer;
};

constexpr std::size_t BUILTIN_SLOT_SIZE = 256;

// The slot state, process-wide: quote_slots holds quote_slot_count records
// and is &builtin_slot until a slot beyond the count is first used; then it
// is a heap vector whose record 0 started as a copy of builtin_slot. A
// record's buffer is builtin_slot_buffer, a heap block, or null with size 0.
extern int quote_slot_count;
extern QuoteSlot *quote_slots;
extern QuoteSlot builtin_slot;
extern char builtin_slot_buffer[BUILTIN_SLOT_SIZE];
