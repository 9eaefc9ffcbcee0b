// Prefix names: the resolved prefixes of one walk, interned as a tree of
// components so that equal texts are one node.
//
// The loop sets key what they record by the prefix in which a link was met,
// since that text is what the walk resolves ".." and relative targets from;
// a node stands for its text, and its serial number for the node. A node is
// found from the walk's prefix by reading only what changed since the last
// lookup: the walk says where it cut its prefix (prefix_names_cut()), and the
// lookup climbs from the node found last to the deepest one below that mark
// and goes down from there through the components appended since. A node's
// text can be written back into the walk's prefix, again only where it
// differs from the node found last. Nodes live in the caller's arena; the
// table of children is the structure's own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arena.hpp"

struct HashTable;

// A resolved prefix. Its key in the table is the parent's serial number and
// the last component (length bytes at component).
struct PrefixName {
    std::uint64_t parent_serial;  // 0 for the root
    const char *component;
    std::size_t length;
    std::size_t hash;             // of the key, with the process's key
    PrefixName *parent;           // null for the root
    std::size_t end;              // of the whole text: "/" for the root, no "/" at the end
    std::size_t depth;
    std::uint64_t serial;         // from 1, one for each node
};

struct PrefixNames {
    HashTable *table;
    PrefixName *root;
    PrefixName *at;               // the node last found or written back
    std::size_t low_water;        // no byte of the prefix below it changed since
                                  // the prefix was last read
    std::uint64_t next_serial;
};

// Readies the record to be told of cuts before the tree is started;
// allocates nothing.
inline void prefix_names_init(PrefixNames *names)
{
    names->low_water = SIZE_MAX;
}

// Makes the tree hold the root alone.
void prefix_names_start(PrefixNames *names, Arena *arena);

// Releases the table; the nodes go with the arena. errno is left unchanged.
void prefix_names_release(PrefixNames *names);

// The walk's prefix changes from its first length bytes on.
inline void prefix_names_cut(PrefixNames *names, std::size_t length)
{
    if (length < names->low_water)
        names->low_water = length;
}

// The node of the first length bytes of prefix (a "/" at their end is no
// component). Bytes of prefix up to dest (length or more) are as the next
// lookup may rely on, unless cut before it.
[[nodiscard]] PrefixName *prefix_names_find(PrefixNames *names, Arena *arena, const char *prefix,
                                            std::size_t length, std::size_t dest);

// Writes the text of value into prefix, which holds the text of the node
// found last and has room for value->end bytes; makes value the node found
// last. Returns the length of the text that was in place already, which it
// did not write.
std::size_t prefix_names_spell(PrefixNames *names, char *prefix, PrefixName *value);
