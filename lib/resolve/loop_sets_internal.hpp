// What the loop sets' own code and their tests see of the inside: the
// records behind the verdicts and the steps that loop_sets_meet() and
// loop_sets_component_starts() are made of.
#pragma once

#include <cstddef>
#include <cstdint>

#include "loop_sets.hpp"

// The key of the visits and the links: a directory, by the serial number of
// its prefix node, and a name (a remaining name, or a link's component).
struct LinkKey {
    std::uint64_t place;
    NameText text;
    std::size_t hash;  // of the place and the text's fingerprint and length
};

// HtHashFn and HtEqualFn of both tables; their entries begin with a LinkKey
// and belong to the arena, so the tables free nothing. A key's hash is filled
// in when it is stored in or sought in a table.
[[nodiscard]] std::size_t link_key_hash(const void *entry, std::size_t bucket_count);
[[nodiscard]] bool link_key_equal(const void *sought, const void *stored);

// Whether two keys name the same place and text, whatever their hashes.
[[nodiscard]] bool link_keys_same(const LinkKey *a, const LinkKey *b);

// A visit: the key, and the number of the link meeting at which it was made.
struct LinkVisit {
    LinkKey key;
    std::size_t meeting;
};

// What a link's target came to: the prefix node at which it ended, whether
// the prefix had a "/" after it, and, when the target's last step appended a
// component that is no link, what its existence test needs to be made again
// against a new rest: the kind of text that lay between that component and
// the rest, and the error that reading it as a link gave. met_loop: a loop
// was found while the target was walked.
struct Remembered {
    PrefixName *value;  // null: nothing remembered
    bool slash;
    TailKind tail;      // NONE: no test to make again
    int error;
    bool met_loop;
};

// A link met past the threshold, by directory and component. It stays in
// the table once met; while its target is walked it is on the stack.
struct ActiveLink {
    LinkKey key;
    NamePiece name;
    bool inside;               // on the stack
    std::size_t rest_length;   // of the rest that followed the link
    ActiveLink *below;         // the next outer link on the stack
    Remembered remembered;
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
// name (at never moves backwards within one current name), in directory.
[[nodiscard]] LinkKey loop_sets_visit_key(LoopSets *sets, const char *name, std::size_t at,
                                          const PrefixName *directory);

// Records the visit of key, made by link (whose component begins the key's
// name); returns the stored visit, which is an earlier one when *known is
// set true.
const LinkVisit *loop_sets_record(LoopSets *sets, ActiveLink *link, const LinkKey *key,
                                  std::size_t meeting, bool *known);

// The link of the component (length bytes) in directory, creating its entry
// when it was never met.
[[nodiscard]] ActiveLink *loop_sets_link(LoopSets *sets, const PrefixName *directory,
                                         const char *component, std::size_t length);

// Puts link on the stack: its target, followed by a rest of rest_length
// bytes, is about to be walked.
void loop_sets_push(LoopSets *sets, ActiveLink *link, std::size_t rest_length);

// Takes the innermost link off the stack and returns it when its target has
// been walked, now that a component starts with remaining bytes of the
// current name unread; null when there is none.
[[nodiscard]] ActiveLink *loop_sets_leave(LoopSets *sets, std::size_t remaining);
