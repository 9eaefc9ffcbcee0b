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
#include "work_buffer.hpp"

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

// HtHashFn of the set: SipHash-2-4 of the inode number (eight bytes, least
// significant first) followed by the name, with the process's key, reduced
// below bucket_count. The device number takes no part.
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
[[nodiscard]] char *resolve_canonical(const char *name, ResolveMode mode);
