/*
 * Finds or creates the tree node for a path by walking its components down from the node used
 * last, and writes a node's text back over the path buffer. Both directions share at and
 * low_water, which say what the buffer holds and how much of it can still be relied on, so
 * prefix_names_start() has to run before either. The table maps a parent's serial and a component
 * to the child.
 */
#include "prefix_names.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "hash_table.hpp"
#include "keyed_hash.hpp"
#include "loop_sets_tables.hpp"

// The table's functions: a node's hash is computed once, when it is made or
// sought, from the parent's serial number and the component's fingerprint
// and length.
static std::size_t name_hash(const void *entry, std::size_t bucket_count)
{
    return static_cast<const PrefixName *>(entry)->hash % bucket_count;
}

static bool name_equal(const void *sought, const void *stored)
{
    // A matching hash only rules out most strangers cheaply; the parent's serial and the bytes
    // decide.
    const PrefixName *a = static_cast<const PrefixName *>(sought);
    const PrefixName *b = static_cast<const PrefixName *>(stored);
    return a->hash == b->hash && a->parent_serial == b->parent_serial && a->length == b->length
        && memcmp(a->component, b->component, a->length) == 0;
}

static std::size_t key_hash(std::uint64_t parent_serial, const char *component,
                            std::size_t length)
{
    // The fingerprint is a residue modulo 2^61 - 1, so the top three bits are free for the low
    // three bits of the length: length 9 puts 1 there.
    const std::uint64_t text =
        fingerprint_of(component, length) ^ (static_cast<std::uint64_t>(length) << 61);
    return static_cast<std::size_t>(keyed_hash_words(parent_serial, text));
}

inline constexpr std::size_t PREFIX_NAMES_INITIAL_SIZE = 7;

void prefix_names_start(PrefixNames *names, Arena *arena)
{
    names->table = must_table_create(PREFIX_NAMES_INITIAL_SIZE, name_hash, name_equal);
    PrefixName *root = static_cast<PrefixName *>(arena_alloc(arena, sizeof *root));
    memset(root, 0, sizeof *root);
    root->component = "";
    // The root's text is its own slash, and it is never put in the table; climbing parents is what
    // reaches it.
    root->end = 1;
    names->next_serial = 0;
    root->serial = ++names->next_serial;
    names->root = root;
    names->at = root;
    names->low_water = SIZE_MAX;
}

void prefix_names_release(PrefixNames *names)
{
    const int saved = errno;
    ht_destroy(names->table);
    names->table = nullptr;
    errno = saved;
}

// The child of parent named by the component (length bytes).
static PrefixName *child(PrefixNames *names, Arena *arena, PrefixName *parent,
                         const char *component, std::size_t length)
{
    PrefixName sought;
    sought.parent_serial = parent->serial;
    sought.component = component;
    sought.length = length;
    sought.hash = key_hash(parent->serial, component, length);
    PrefixName *found = static_cast<PrefixName *>(ht_find(names->table, &sought));
    if (found != nullptr)
        return found;
    PrefixName *node = static_cast<PrefixName *>(arena_alloc(arena, sizeof *node));
    *node = sought;
    // The sought component points into the walk's buffer, which later changes, so the stored node
    // needs its own copy.
    node->component = arena_copy(arena, component, length);
    node->parent = parent;
    // A separator is counted except below the root: in "/a/b", a ends at 1 + 0 + 1 = 2 and b at 2
    // + 1 + 1 = 4.
    node->end = parent->end + (parent->parent != nullptr ? 1 : 0) + length;
    node->depth = parent->depth + 1;
    node->serial = ++names->next_serial;
    if (must_table_insert(names->table, node) != node)
        abort(); // no equal node is stored: it was sought first
    return node;
}

PrefixName *prefix_names_find(PrefixNames *names, Arena *arena, const char *prefix,
                              std::size_t length, std::size_t dest)
{
    const std::size_t valid = names->low_water < length ? names->low_water : length;
    PrefixName *node = names->at;
    // Needs length and every cut to be at least 1, since the root ends at 1 and has no parent.
    while (node->end > valid)
        node = node->parent;
    for (;;) {
        // For "/a/" the node a ends at 2, so start is 3, the length, and the final slash adds
        // nothing.
        const std::size_t start = node->end + (node->parent != nullptr ? 1 : 0);
        if (start >= length)
            break;
        const char *slash = static_cast<const char *>(memchr(prefix + start, '/', length - start));
        const std::size_t stop = slash != nullptr ? static_cast<std::size_t>(slash - prefix) : length;
        node = child(names, arena, node, prefix + start, stop - start);
    }
    names->at = node;
    names->low_water = dest;
    return node;
}

std::size_t prefix_names_spell(PrefixNames *names, char *prefix, PrefixName *value)
{
    PrefixName *a = names->at, *b = value;
    while (a->depth > b->depth)
        a = a->parent;
    while (b->depth > a->depth)
        b = b->parent;
    // Equal texts are one node, so comparing pointers finds the common ancestor.
    while (a != b) {
        a = a->parent;
        b = b->parent;
    }
    // The text up to the common ancestor a is in place; write the rest from
    // the end backwards.
    for (PrefixName *node = value; node != a; node = node->parent) {
        const std::size_t start = node->end - node->length;
        memcpy(prefix + start, node->component, node->length);
        if (node->parent->parent != nullptr)
            prefix[start - 1] = '/';
    }
    names->at = value;
    // Bytes past the new end may be left over from a longer text, so the next lookup must not rely
    // on them.
    names->low_water = value->end;
    return a->end;
}
