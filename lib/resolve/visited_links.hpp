// Loop sets: what the canonical-name resolver remembers from its 21st link on.
//
// A call of the resolver follows its first 20 links unchecked. From the 21st
// on it keeps, in one LoopSets record of its own frame:
//
//   - the visit set: every (remaining name, directory) pair at which a link
//     was met. Meeting a stored pair again means the walk repeats itself.
//     A remaining name begins with the link's own component, so only the
//     same link can meet a visit again: each link keeps its first visit in
//     its own record, and only the later ones go into the visit table.
//   - the links inside the walk: each link whose target is still being
//     walked, keyed by directory and name and kept as a stack as well, since
//     the walk leaves them innermost first. Meeting one of them again is a
//     loop that grows the name on every round (l -> l/x).
//   - prefix names: the resolved prefixes in which links were met and at
//     which their targets ended, interned as a tree of components, so that
//     equal names are one node. A link whose target has been walked
//     completely keeps, for the directory node in which it was met, the node
//     at which its target ended: meeting the same link in the same directory
//     again, the resolver takes that answer instead of walking the target
//     once more, so that a target that names other links many times costs
//     their number, not the number of their expansions.
//
// Remaining names are never copied whole. The text that the walk reads is a
// chain of pieces: each link's target, copied once when it is spliced in,
// followed by the piece and offset where the rest of the earlier name goes
// on. A visit names its text by a piece and an offset, so a visit costs a
// constant however long its name. Every key carries the name's length and a
// fingerprint, a polynomial hash modulo 2^61 - 1 whose base is secret, which
// the walk keeps up to date in constant time per byte read; the tables hash
// the key with SipHash-1-3. Both are keyed once per process from the 16
// random bytes that the kernel hands every program, so nobody can choose
// names that collide. Equal keys are always confirmed by comparing the texts
// themselves: no answer rests on a hash.
//
// Everything lives in one arena of blocks that double in size, released at
// once with the tables when the call ends. Running out of memory ends the
// process through out_of_memory().
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>

#include "hash_table.hpp"

// A stretch of text: length bytes at text, followed by what follows next from
// next_offset on (null: the name ends here).
struct NamePiece {
    const char *text;
    std::size_t length;
    const NamePiece *next;
    std::size_t next_offset;
};

// The key of every entry of the loop sets, first in each entry: a place (a
// directory's device and inode, or for prefix names 0 and the parent's serial
// number) and a name of length bytes that starts offset bytes into piece.
struct LinkKey {
    std::uint64_t device;
    std::uint64_t inode;
    std::uint64_t fingerprint;  // of the name's text
    std::size_t length;
    std::size_t hash;           // of the four fields above, with the process key
    const NamePiece *piece;
    std::size_t offset;
};

// HtHashFn and HtEqualFn of all three tables; their entries begin with a
// LinkKey and belong to the arena, so the tables free nothing. A key's hash
// is filled in when it is stored in or sought in a table.
[[nodiscard]] std::size_t link_key_hash(const void *entry, std::size_t bucket_count);
[[nodiscard]] bool link_key_equal(const void *sought, const void *stored);

// Whether two keys name the same place and text, whatever their hashes.
[[nodiscard]] bool link_keys_same(const LinkKey *a, const LinkKey *b);

// A visit: the key, and the number of the link meeting at which it was made.
struct LinkVisit {
    LinkKey key;
    std::size_t meeting;
};

struct PrefixName;

// What a link's target came to: the prefix node at which it ended, whether
// the prefix had a "/" after it, and, when the target's last step appended a
// component that is no link, what its existence test needs to be made again
// against a new rest: the kind of text that lay between that component and
// the rest, and the error that reading it as a link gave.
enum class TailKind : unsigned char { NONE, EMPTY, SLASHES, DOTS };

struct Remembered {
    PrefixName *value;  // null: nothing remembered
    bool slash;
    TailKind tail;            // NONE: no test to make again
    int error;
};

// A resolved prefix: the parent, the last component (the key's name) and the
// length of the whole prefix's text ("/" for the root, no "/" at the end).
struct PrefixName {
    LinkKey key;
    NamePiece name;
    PrefixName *parent;  // null for the root
    std::size_t end;
    std::size_t depth;
    std::uint64_t serial;
};

// A link's answer in one directory node; a link reached through several
// names of its directory has one for each.
struct Answer {
    PrefixName *directory;
    Remembered remembered;
    Answer *next;
};

// A link met from the 21st link on, by directory and name. It stays in the
// table once met; while its target is walked it is on the stack.
struct ActiveLink {
    LinkKey key;
    NamePiece name;
    bool inside;               // on the stack
    std::size_t rest_length;   // of the rest that followed the link
    ActiveLink *below;         // the next outer link on the stack
    PrefixName *met_in;        // its directory, null when nothing is remembered
    Answer *answers;
    std::size_t loops_before;  // loops found before its target was spliced
    std::size_t meeting;       // number of the meeting that spliced its target
    const LinkVisit *visit;    // the visit recorded at that meeting
    bool visited;              // first_visit holds its first visit
    LinkVisit first_visit;
};

struct ArenaBlock;

struct Arena {
    ArenaBlock *block;
    char *next;
    char *end;
    std::size_t next_size;
};

// Where the walk stands in the text of the current name: at, the piece and
// offset of that byte, and the fingerprint of the remaining text from there.
struct NameTrack {
    const NamePiece *piece;
    std::size_t offset;
    std::size_t at;
    std::size_t length;
    std::uint64_t rest;
};

struct LoopSets {
    bool started;
    Arena arena;
    HashTable *visits;
    HashTable *links;
    HashTable *prefixes;
    ActiveLink *top;
    NameTrack track;
    PrefixName *root;
    PrefixName *prefix_at;  // the node last found for the resolved prefix
    std::uint64_t next_serial;
};

inline constexpr std::size_t VISITED_LINKS_INITIAL_SIZE = 7;

// Leaves the sets unstarted; allocates nothing.
void loop_sets_init(LoopSets *sets);

// Starts the sets at the first checked link: name is the current name, length
// bytes long, and at the offset of the link's component in it. When name is
// the caller's own text, which stays unchanged for the whole call, borrow may
// be true and it is not copied.
void loop_sets_start(LoopSets *sets, const char *name, std::size_t length, std::size_t at,
                     bool borrow);

// Releases the tables and the arena; errno is left unchanged.
void loop_sets_release(LoopSets *sets);

// The key of the remaining name that starts at offset at of the current name
// name (at never moves backwards within one current name), in the directory
// described by st.
[[nodiscard]] LinkKey loop_sets_visit_key(LoopSets *sets, const char *name, std::size_t at,
                                          const struct stat *st);

// Records the visit of key, made by link (whose component begins the key's
// name); returns the stored visit, which is an earlier one when *known is
// set true.
const LinkVisit *loop_sets_record(LoopSets *sets, ActiveLink *link, const LinkKey *key,
                                  std::size_t meeting, bool *known);

// The link of the component (length bytes) in the directory st, creating its
// entry when it was never met.
[[nodiscard]] ActiveLink *loop_sets_link(LoopSets *sets, const char *component,
                                         std::size_t length, const struct stat *st);

// Puts link on the stack: its target, followed by a rest of rest_length
// bytes, is about to be walked.
void loop_sets_push(LoopSets *sets, ActiveLink *link, std::size_t rest_length);

// Takes the innermost link off the stack and returns it when its target has
// been walked, now that a component starts with remaining bytes of the
// current name unread; null when there is none.
[[nodiscard]] ActiveLink *loop_sets_leave(LoopSets *sets, std::size_t remaining);

// The current name becomes target (target_length bytes) followed by the rest
// of name (the current name) from offset rest_at on.
void loop_sets_splice(LoopSets *sets, const char *name, std::size_t rest_at, const char *target,
                      std::size_t target_length);

// The node of the resolved prefix: the first dest bytes of prefix, without a
// "/" at the end. The caller guarantees that the bytes before low_water are
// those the previous call saw.
[[nodiscard]] PrefixName *loop_sets_prefix(LoopSets *sets, const char *prefix,
                                           std::size_t dest, std::size_t low_water);

// The answer remembered for link in directory, or null.
[[nodiscard]] const Remembered *loop_sets_answer(const ActiveLink *link,
                                                 const PrefixName *directory);

// Remembers the answer of link in directory.
void loop_sets_remember(LoopSets *sets, ActiveLink *link, PrefixName *directory,
                        const Remembered *answer);

// Writes the text of value into prefix, which holds the text of the node
// returned by the previous loop_sets_prefix() call and has room for
// value->end bytes; makes value the node last found. Returns the length of
// the text that was in place already, which it did not write.
std::size_t loop_sets_spell(LoopSets *sets, char *prefix, PrefixName *value);
