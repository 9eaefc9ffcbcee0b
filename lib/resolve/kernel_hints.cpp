#include "kernel_hints.hpp"

#include <climits>
#include <cstdint>
#include <cstring>
#include <unistd.h>

#include "kernel_hints_internal.hpp"
#include "lexical_rules.hpp"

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

// The table, the process's own.
struct HintTable {
    HintEntry entries[KERNEL_HINT_SLOTS];
    std::size_t used;       // entries that are not NONE
};

constinit HintTable table = {};

// The links the kernel follows in one walk before it fails with ELOOP.
constexpr int KERNEL_LINK_LIMIT = 40;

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
    return table.entries + ((hash >> 32) & (SETS - 1)) * WAYS;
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
            ++table.used;
        entry->uses = 0;
    }
    entry->hash = hash;
    entry->prefix_len = static_cast<std::uint32_t>(prefix_len);
    entry->kind = kind;
}

// Whether the absolute name (len bytes, no trailing slash) is in clean form:
// no repeated slash and no "." or ".." component.
bool is_clean(const char *name, std::size_t len)
{
    for (std::size_t i = 1; i < len; ++i) {
        if (name[i - 1] == '/' && (name[i] == '/' || component_kind(name + i) != ComponentKind::NAME))
            return false;
    }
    return true;
}

// Where the components that name[0, len) and other[0, other_len), both in
// clean form, share at their end begin in name: the index of the slash in
// front of them, or len when they share none.
std::size_t shared_end_slash(const char *name, std::size_t len, const char *other,
                             std::size_t other_len)
{
    std::size_t shared = 0;
    while (shared < len && shared < other_len
           && name[len - 1 - shared] == other[other_len - 1 - shared])
        ++shared;
    // The bytes shared may begin inside a component; the components begin
    // after the first slash among them, where the other has one too.
    const void *slash = memchr(name + len - shared, '/', shared);
    return slash == nullptr ? len : static_cast<std::size_t>(static_cast<const char *>(slash) - name);
}

} // namespace

KernelHint kernel_hints_find(const char *name, std::size_t len)
{
    KernelHint found = {KernelHintKind::NONE, 0};
    if (table.used == 0 || len == 0 || name[0] != '/')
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
        --table.used;
    }
}

// The end of the first component in which name (len bytes, absolute, no
// trailing slash) and answer differ: the one that holds the first byte that
// differs, or the next one when the answer ends before a slash. 0 when they
// do not differ.
static std::size_t first_difference_end(const char *name, std::size_t len, const char *answer,
                                        std::size_t answer_len)
{
    std::size_t i = 0;
    while (i < len && i < answer_len && name[i] == answer[i])
        ++i;
    if (i == len && (i == answer_len || answer[i] == '/'))
        return 0;
    std::size_t first_end;
    if (i < len && name[i] == '/' && i == answer_len) {
        first_end = i + 1;
    } else {
        first_end = i;
        while (first_end > 0 && name[first_end - 1] != '/')
            --first_end;
    }
    while (first_end < len && name[first_end] != '/')
        ++first_end;
    return first_end;
}

// The length of name (len bytes) without its trailing slashes when it is
// absolute and in clean form, the names a guess is made for; otherwise 0.
static std::size_t guessed_length(const char *name, std::size_t len)
{
    while (len > 1 && name[len - 1] == '/')
        --len;
    if (len == 0 || name[0] != '/' || !is_clean(name, len))
        return 0;
    return len;
}

std::size_t kernel_hints_link_guess(const char *name, std::size_t len, const char *answer,
                                    std::size_t answer_len)
{
    len = guessed_length(name, len);
    if (len == 0)
        return 0;
    const std::size_t first_end = first_difference_end(name, len, answer, answer_len);
    if (first_end == 0)
        return 0;
    // Before the components shared at the end; when the last ones differ,
    // before those that the two directories share at their end.
    std::size_t before_shared = shared_end_slash(name, len, answer, answer_len);
    if (before_shared == len) {
        const std::size_t dir_len = static_cast<std::size_t>(
            static_cast<const char *>(memrchr(name, '/', len)) - name);
        const char *answer_slash = static_cast<const char *>(memrchr(answer, '/', answer_len));
        const std::size_t answer_dir_len
            = answer_slash == nullptr ? 0 : static_cast<std::size_t>(answer_slash - answer);
        const std::size_t in_dirs = shared_end_slash(name, dir_len, answer, answer_dir_len);
        if (in_dirs != dir_len)
            before_shared = in_dirs;
    }
    return before_shared > first_end ? before_shared : first_end;
}

void kernel_hints_clear()
{
    table = {};
}

// The name (len bytes) through the links remembered, the first at its first
// prefix_len bytes, spliced in buffer as kernel_hints_ask() says. Out of
// line, so that the buffer for a link's target is on the stack only for a
// name that needs it: most names have no prefix that ended at a link.
// The target of the link at prefix (prefix_len bytes), into target (of
// KERNEL_HINT_NAME_SIZE + 1 bytes): from memo when it holds the prefix,
// otherwise read and added to it. Its length, or -1 when it is no link.
static ssize_t link_target(const char *prefix, std::size_t prefix_len, char *target,
                           KernelLinkMemo *memo)
{
    if (memo != nullptr) {
        for (std::size_t i = 0; i < memo->count; ++i) {
            const auto &link = memo->links[i];
            if (link.prefix_len == prefix_len
                && memcmp(memo->bytes + link.prefix_at, prefix, prefix_len) == 0) {
                memcpy(target, memo->bytes + link.prefix_at + prefix_len, link.target_len);
                return static_cast<ssize_t>(link.target_len);
            }
        }
    }
    const ssize_t n = readlink(prefix, target, KERNEL_HINT_NAME_SIZE);
    if (n < 0 || memo == nullptr || memo->count == KERNEL_MEMO_LINKS)
        return n;
    const std::size_t target_len = static_cast<std::size_t>(n);
    if (target_len < KERNEL_HINT_NAME_SIZE && prefix_len + target_len <= KERNEL_MEMO_BYTES - memo->used) {
        auto &link = memo->links[memo->count++];
        link = {memo->used, prefix_len, target_len};
        memcpy(memo->bytes + memo->used, prefix, prefix_len);
        memcpy(memo->bytes + memo->used + prefix_len, target, target_len);
        memo->used += prefix_len + target_len;
    }
    return n;
}

[[gnu::noinline]] static KernelGuess through_remembered_links(const char *name, std::size_t len,
                                                              std::size_t prefix_len, char *buffer,
                                                              KernelLinkMemo *memo)
{
    // The name ends at the last byte of buffer, and the rest after each link
    // stays there while the target and what is kept of the prefix are
    // written in front of it.
    char *spliced = buffer + KERNEL_HINT_NAME_SIZE - 1 - len;
    memcpy(spliced, name, len + 1);
    // One byte more than a name may have: a target that fills it may have
    // been cut short, and does not fit.
    char target[KERNEL_HINT_NAME_SIZE + 1];
    bool link_met = false;
    // Each splice is a link that the kernel's walk of the result no longer
    // follows; it follows at most 40 in all.
    for (int links = 0; links < KERNEL_LINK_LIMIT; ++links) {
        const char saved = spliced[prefix_len];
        spliced[prefix_len] = '\0';
        const ssize_t n = link_target(spliced, prefix_len, target, memo);
        spliced[prefix_len] = saved;
        if (n < 0) {
            kernel_hints_forget(spliced, prefix_len);
            if (!link_met)
                return {KernelHintKind::NONE, nullptr};
            break;
        }
        link_met = true;
        const std::size_t target_len = static_cast<std::size_t>(n);
        target[target_len] = '\0';
        const std::size_t kept = splice_kept(spliced, prefix_len, target);
        char *rest = spliced + prefix_len;
        if (target_len > static_cast<std::size_t>(rest - buffer) - kept)
            return {KernelHintKind::LINK, nullptr};
        spliced = splice_in_front(rest, target, target_len, spliced, kept);
        len = kept + target_len + (len - prefix_len);
        const KernelHint next = kernel_hints_find(spliced, len);
        if (next.kind != KernelHintKind::LINK)
            break;
        prefix_len = next.prefix_len;
    }
    return {KernelHintKind::SPLICED, spliced};
}

KernelGuess kernel_hints_ask(const char *name, std::size_t len, char *buffer, KernelLinkMemo *memo)
{
    const KernelHint hint = kernel_hints_find(name, len);
    if (hint.kind == KernelHintKind::GIVE_UP)
        return {KernelHintKind::GIVE_UP, nullptr};
    if (hint.kind == KernelHintKind::NONE || len >= KERNEL_HINT_NAME_SIZE)
        return {KernelHintKind::NONE, nullptr};
    return through_remembered_links(name, len, hint.prefix_len, buffer, memo);
}

void kernel_hints_learn_outer(const char *name, std::size_t len, const char *answer,
                              std::size_t answer_len)
{
    len = guessed_length(name, len);
    if (len == 0)
        return;
    const std::size_t first_end = first_difference_end(name, len, answer, answer_len);
    if (first_end != 0)
        kernel_hints_note_link(name, first_end);
}

void kernel_hints_learn(const char *name, std::size_t len, const char *answer,
                        std::size_t answer_len)
{
    if (answer == nullptr) {
        kernel_hints_note_give_up(name, len);
        return;
    }
    const std::size_t link_end = kernel_hints_link_guess(name, len, answer, answer_len);
    if (link_end != 0)
        kernel_hints_note_link(name, link_end);
}
