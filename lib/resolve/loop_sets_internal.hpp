// What the loop sets' own code and their tests see of the inside: the
// records behind the verdicts and the steps that loop_sets_meet() and
// loop_sets_component_starts() are made of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>

#include "loop_sets.hpp"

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

// Whether the names of two keys of equal length have the same bytes.
[[nodiscard]] bool texts_equal(const LinkKey *a, const LinkKey *b);

// A visit: the key, and the number of the link meeting at which it was made.
struct LinkVisit {
    LinkKey key;
    std::size_t meeting;
};

// What a link's target came to: the prefix node at which it ended, whether
// the prefix had a "/" after it, and, when the target's last step appended a
// component that is no link, what its existence test needs to be made again
// against a new rest: the kind of text that lay between that component and
// the rest, and the error that reading it as a link gave.
struct Remembered {
    PrefixName *value;  // null: nothing remembered
    bool slash;
    TailKind tail;      // NONE: no test to make again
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

// A link met past the threshold, by directory and name. It stays in the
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

inline constexpr std::size_t LOOP_SETS_INITIAL_SIZE = 7;

// Starts the sets at the first checked link: name is the current name, length
// bytes long, and at the offset of the link's component in it. When name is
// the caller's own text, which stays unchanged for the whole call, borrow may
// be true and it is not copied.
void loop_sets_start(LoopSets *sets, const char *name, std::size_t length, std::size_t at,
                     bool borrow);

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
