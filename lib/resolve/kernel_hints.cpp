#include "kernel_hints.hpp"

#include <climits>
#include <cstdint>

#include "kernel_hints_internal.hpp"

namespace {

// One entry. The length tells apart most prefixes whose hashes meet in a
// set; the kernel takes no name of PATH_MAX bytes or more. uses counts the
// names that found the entry, less one for each newcomer to its set that
// another entry made way for, so that a prefix met by many names outlives
// a run of prefixes met once.
struct HintEntry {
    std::uint64_t hash;
    std::uint32_t prefix_len;
    KernelHintKind kind;
    unsigned char uses;
};
static_assert(PATH_MAX <= UINT32_MAX);

// Entries are kept in sets of WAYS, a set chosen by a mask of the hash.
constexpr std::size_t WAYS = 4;
constexpr std::size_t SETS = KERNEL_HINT_SLOTS / WAYS;
static_assert(SETS * WAYS == KERNEL_HINT_SLOTS && (SETS & (SETS - 1)) == 0,
              "a set is chosen by a mask");
constexpr unsigned char MOST_USES = UCHAR_MAX;

constinit HintEntry table[KERNEL_HINT_SLOTS] = {};
constinit std::size_t used = 0;      // entries that are not NONE

// 64-bit FNV-1a, one byte at a time, so that the hash of every prefix is on
// the way to the next.
constexpr std::uint64_t FNV_OFFSET = 0xcbf29ce484222325u;
constexpr std::uint64_t FNV_PRIME = 0x100000001b3u;

constexpr std::uint64_t hash_step(std::uint64_t hash, char byte)
{
    return (hash ^ static_cast<unsigned char>(byte)) * FNV_PRIME;
}

// The high bits of the product are the best mixed.
HintEntry *set_of(std::uint64_t hash)
{
    return table + ((hash >> 32) & (SETS - 1)) * WAYS;
}

std::uint64_t hash_of(const char *text, std::size_t len)
{
    std::uint64_t hash = FNV_OFFSET;
    for (std::size_t i = 0; i < len; ++i)
        hash = hash_step(hash, text[i]);
    return hash;
}

bool matches(const HintEntry &entry, std::uint64_t hash, std::size_t prefix_len)
{
    return entry.kind != KernelHintKind::NONE && entry.hash == hash && entry.prefix_len == prefix_len;
}

HintEntry *find_entry(std::uint64_t hash, std::size_t prefix_len)
{
    HintEntry *set = set_of(hash);
    for (std::size_t way = 0; way < WAYS; ++way) {
        if (matches(set[way], hash, prefix_len))
            return &set[way];
    }
    return nullptr;
}

void note(const char *name, std::size_t prefix_len, KernelHintKind kind)
{
    if (prefix_len == 0 || prefix_len >= PATH_MAX || name[0] != '/')
        return;
    const std::uint64_t hash = hash_of(name, prefix_len);
    HintEntry *entry = find_entry(hash, prefix_len);
    if (entry == nullptr) {
        // The newcomer takes an empty place or the least used one, and the
        // others of the set age.
        HintEntry *set = set_of(hash);
        entry = &set[0];
        for (std::size_t way = 0; way < WAYS; ++way) {
            if (set[way].kind == KernelHintKind::NONE) {
                entry = &set[way];
                break;
            }
            if (set[way].uses < entry->uses)
                entry = &set[way];
        }
        for (std::size_t way = 0; way < WAYS; ++way) {
            if (&set[way] != entry && set[way].uses > 0)
                --set[way].uses;
        }
        if (entry->kind == KernelHintKind::NONE)
            ++used;
        entry->uses = 0;
    }
    entry->hash = hash;
    entry->prefix_len = static_cast<std::uint32_t>(prefix_len);
    entry->kind = kind;
}

// The components of a name, one after another: repeated slashes are skipped.
struct Components {
    const char *text;
    std::size_t len;
    std::size_t end;        // one past the current component
    std::size_t start;      // its first byte
};

bool next_component(Components &c)
{
    std::size_t i = c.end;
    while (i < c.len && c.text[i] == '/')
        ++i;
    if (i == c.len)
        return false;
    c.start = i;
    while (i < c.len && c.text[i] != '/')
        ++i;
    c.end = i;
    return true;
}

// The same from the end: start and end are those of the current component.
bool previous_component(Components &c)
{
    std::size_t i = c.start;
    while (i > 0 && c.text[i - 1] == '/')
        --i;
    if (i == 0)
        return false;
    c.end = i;
    while (i > 0 && c.text[i - 1] != '/')
        --i;
    c.start = i;
    return true;
}

bool same_component(const Components &a, const Components &b)
{
    const std::size_t len = a.end - a.start;
    if (len != b.end - b.start)
        return false;
    for (std::size_t i = 0; i < len; ++i) {
        if (a.text[a.start + i] != b.text[b.start + i])
            return false;
    }
    return true;
}

bool is_dot_or_dot_dot(const Components &c)
{
    const std::size_t len = c.end - c.start;
    return c.text[c.start] == '.' && (len == 1 || (len == 2 && c.text[c.start + 1] == '.'));
}

} // namespace

KernelHint kernel_hints_find(const char *name, std::size_t len)
{
    KernelHint found = {KernelHintKind::NONE, 0};
    if (used == 0 || len == 0 || name[0] != '/')
        return found;
    std::uint64_t hash = FNV_OFFSET;
    for (std::size_t i = 0; i <= len; ++i) {
        // A prefix ends at each "/" or at the end that follows a component.
        if ((i == len || name[i] == '/') && i > 0 && name[i - 1] != '/') {
            if (HintEntry *entry = find_entry(hash, i)) {
                if (entry->uses < MOST_USES)
                    ++entry->uses;
                if (entry->kind == KernelHintKind::GIVE_UP)
                    return {KernelHintKind::GIVE_UP, i};
                if (found.kind == KernelHintKind::NONE)
                    found = {KernelHintKind::LINK, i};
            }
        }
        if (i < len)
            hash = hash_step(hash, name[i]);
    }
    return found;
}

void kernel_hints_note_link(const char *name, std::size_t prefix_len)
{
    note(name, prefix_len, KernelHintKind::LINK);
}

void kernel_hints_note_give_up(const char *name, std::size_t len)
{
    while (len > 0 && name[len - 1] == '/')
        --len;
    note(name, len, KernelHintKind::GIVE_UP);
}

void kernel_hints_forget(const char *name, std::size_t prefix_len)
{
    if (HintEntry *entry = find_entry(hash_of(name, prefix_len), prefix_len)) {
        *entry = {};
        --used;
    }
}

std::size_t kernel_hints_link_guess(const char *name, std::size_t len, const char *answer,
                                    std::size_t answer_len)
{
    // From the start: the first component that differs, counted from 1.
    Components n = {name, len, 0, 0};
    Components a = {answer, answer_len, 0, 0};
    std::size_t name_components = 0;
    std::size_t first_difference = 0;
    while (next_component(n)) {
        ++name_components;
        if (is_dot_or_dot_dot(n))
            return 0;
        if (first_difference == 0 && (!next_component(a) || !same_component(n, a)))
            first_difference = name_components;
    }
    if (first_difference == 0)
        return 0;
    // From the end: the components shared there. When the last ones differ,
    // a second link may end the name (a library's short name, say), and the
    // directories before it tell where the first is.
    n = {name, len, len, len};
    a = {answer, answer_len, answer_len, answer_len};
    std::size_t shared_at_end = 0;
    std::size_t last_differs = 0;
    if (previous_component(n) && previous_component(a) && !same_component(n, a))
        last_differs = 1;
    else
        n = {name, len, len, len}, a = {answer, answer_len, answer_len, answer_len};
    while (previous_component(n) && previous_component(a) && same_component(n, a))
        ++shared_at_end;
    if (last_differs != 0 && shared_at_end == 0)
        last_differs = 0;
    std::size_t link = first_difference;
    const std::size_t before_shared = name_components - last_differs - shared_at_end;
    if (shared_at_end + last_differs < name_components && before_shared > link)
        link = before_shared;
    // The end of that component in name.
    n = {name, len, 0, 0};
    for (std::size_t i = 0; i < link; ++i)
        next_component(n);
    return n.end;
}

void kernel_hints_clear()
{
    for (HintEntry &entry : table)
        entry = {};
    used = 0;
}
