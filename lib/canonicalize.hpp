// Canonical file names.
//
// resolve_canonical() turns a file name into an absolute name with every
// symbolic link followed, every "." and ".." resolved, no repeated "/" and no
// trailing "/". It walks the name one component at a time and keeps the
// resolved prefix in a work buffer: "." is dropped, ".." removes the last
// resolved component, and any other component is appended and read with
// readlink(). When a component turns out to be a link, its target is spliced
// in front of the still unprocessed rest of the name and the walk goes on
// from the start of the spliced name; an absolute target restarts the prefix
// at "/", a relative one replaces only the link's own component. The mode
// says how much of the name must exist.
//
// Work buffers keep 1024 bytes inside the object, so names, link targets and
// rests of ordinary length cost no heap allocation; longer ones double the
// buffer on the heap as often as needed. A call owns three of them in its own
// frame.
//
// Loops are caught without a fixed limit on the number of links. The first 20
// links of a call are followed unchecked. From the 21st on, the directory
// holding each link is examined with stat() and two sets come into use, both
// hash tables: the visit set, which records every (remaining name, directory)
// pair at which a link was met, and the set of links whose target is still
// being walked (keyed by directory and component name, and kept as a stack as
// well, since the walk leaves them innermost first). Meeting a recorded visit
// again, or meeting a link again while its own target is still being walked
// (a target that runs through its own link and grows the name for ever), is a
// loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>

#include "hash_table.hpp"

// ---------------------------------------------------------------------------
// Work buffers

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

// ---------------------------------------------------------------------------
// Link-loop detection set

// One visit: the remaining name (from the link's component to the end of the
// name being resolved) was about to be resolved in the directory with these
// numbers. An entry of the set holds its name in its own block, right after
// the record, and is released with one free().
struct LinkVisit {
    char *name;
    std::uint64_t inode;
    std::uint64_t device;
};

// A hash table of LinkVisit entries made with VISITED_LINKS_INITIAL_SIZE, the
// default load policy and the link_visit_* functions. A null pointer stands
// for a set not created yet; both operations accept it.
using VisitedLinks = HashTable;

inline constexpr std::size_t VISITED_LINKS_INITIAL_SIZE = 7;

// Records the visit of name in the directory described by st (name is
// copied). Returns false when an equal visit was already stored (the set is
// left as it was), true otherwise; a null set records nothing and returns
// true, as it has no members. Running out of memory ends the process through
// out_of_memory().
bool visited_links_record(VisitedLinks *set, const char *name, const struct stat *st);

// Whether the visit of name in the directory described by st is stored. A
// null set has no members. Copies and allocates nothing.
[[nodiscard]] bool visited_links_seen(const VisitedLinks *set, const char *name,
                                      const struct stat *st);

// HtHashFn of the set: the name's rot9 hash (string_hash_rot9 before its
// reduction) XOR the inode number, multiplied by 0x9E3779B97F4A7C15 modulo
// 2^64, whose high 32 bits are reduced below bucket_count. The device number
// takes no part.
[[nodiscard]] std::size_t link_visit_hash(const void *entry, std::size_t bucket_count);

// HtEqualFn of the set: inode, then device, then name.
[[nodiscard]] bool link_visit_equal(const void *sought, const void *stored);

// HtFreeFn of the set: frees the name and then the entry.
void link_visit_free(void *entry);

// Hash of a NUL-terminated text below n (n >= 1): each byte, taken as a
// signed 8-bit value, is added to a 32-bit value rotated left by 9 bits.
[[nodiscard]] std::size_t string_hash_rot9(const char *text, std::size_t n);

// ---------------------------------------------------------------------------
// Resolution

// The low two bits select how much of the name must exist (3 is invalid);
// RESOLVE_NO_LINKS keeps links as ordinary names, so the walk is lexical apart
// from the existence tests. Other bits are ignored.
using ResolveMode = unsigned;
inline constexpr ResolveMode RESOLVE_EXISTING = 0, RESOLVE_ALL_BUT_LAST = 1, RESOLVE_MISSING = 2,
                             RESOLVE_NO_LINKS = 4;

// Returns the canonical absolute form of name (relative names are taken from
// the current directory) in a heap block of exactly its length plus one, which
// the caller frees. Otherwise returns null with errno set: EINVAL for a null
// name or an invalid mode, ENOENT for an empty name or a missing component
// the mode does not accept, ELOOP for a link loop (outside RESOLVE_MISSING),
// or the error of getcwd(), readlink(), faccessat() or stat() that stopped
// the walk. Running out of memory ends the process through out_of_memory().
// Unless links are not to be followed, the name is first offered to the
// kernel's own path walk (kernel_walk.hpp), whose answer is taken only where
// it is this walk's; that module keeps a descriptor of /proc/self/fd open for
// the life of the process, the only state that outlives a call.
[[nodiscard]] char *resolve_canonical(const char *name, ResolveMode mode);
