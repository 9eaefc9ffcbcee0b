// Loop sets: what the canonical-name resolver remembers once it has followed
// LINK_CHECK_THRESHOLD links of one name.
//
// From the next link on, the walk tells the sets of every link it meets and
// gets one verdict back: follow the link (a new visit), a loop, or an answer
// to take. It tells them too when a component starts, so that they know
// which links' targets have been walked. Inside, one LoopSets record of the
// walk's frame keeps:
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
//     again, the walk takes that answer instead of walking the target once
//     more, so that a target that names other links many times costs their
//     number, not the number of their expansions.
//
// Remaining names are never copied whole. The text that the walk reads is a
// chain of pieces: each link's target, copied once when it is spliced in,
// followed by the piece and offset where the rest of the earlier name goes
// on. A visit names its text by a piece and an offset, so a visit costs a
// constant however long its name. Every key carries the name's length and a
// fingerprint (keyed_hash.hpp), which the sets keep up to date in constant
// time per byte read; the tables hash the key with the process's SipHash
// key. Equal keys are always confirmed by comparing the texts themselves: no
// answer rests on a hash.
//
// Everything lives in one arena (arena.hpp), released at once with the
// tables when the call ends. Running out of memory ends the process through
// out_of_memory(). The walk holds the record and passes it to these
// functions; its fields are the sets' own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>

#include "arena.hpp"

struct HashTable;
struct ActiveLink;
struct PrefixName;
struct NamePiece;

// What lay between a component that is no link and the point where the walk
// goes on: nothing, slashes, or "." components as well.
enum class TailKind : unsigned char { NONE, EMPTY, SLASHES, DOTS };

// The walk's last step that changed the prefix, when it appended a component
// that is no link: a link whose target ends there must, when it is met again
// and its answer taken, test that component against its new rest as the walk
// of its target would. inner is the kind of text that lay between the
// component and the point after, where the current name goes on; dot the
// remaining length at the first "." component read since (0: none).
struct Tail {
    bool appended;
    TailKind inner;
    std::size_t after;
    std::size_t dot;
    int error;  // what reading the component as a link gave
};

// The walk's resolved prefix: its text, one past its end, and the point
// below which no byte changed since the sets last read it, which the sets
// move to dest when they read it.
struct PrefixView {
    const char *text;
    std::size_t dest;
    std::size_t *low_water;
};

// A link just met, as the walk tells the sets of it.
struct LinkMeeting {
    const char *name;         // the current name
    std::size_t name_length;
    std::size_t at;           // where the link's component starts in it
    bool borrowed;            // name is the caller's text, unchanged all call
    const char *component;    // the component (length bytes)
    std::size_t length;
    const struct stat *directory;  // of the directory holding the link
    std::size_t rest_length;  // of the name after the component
    bool remember;            // answers are remembered and taken
    bool may_walk_again;      // a loop may ask for the walk without answers
    bool tests_existence;     // the mode tests components (not -m)
    PrefixView prefix;
    std::size_t prefix_length;  // of the link's directory in the prefix
};

enum class Verdict {
    FOLLOW,           // a new visit: walk the link's target
    LOOP,             // the walk repeats itself
    LOOP_ELSEWHERE,   // a loop that the walk without remembered answers may
                      // find at another link
    TAKE_ANSWER,      // take the answer that the link gave before
};

// The answer to take: the prefix becomes a text of end bytes, spelt by
// loop_sets_spell_answer(), with a "/" after it when slash is set. When tail
// is not NONE its last component is no link (reading it gave error) and is
// tested against the walk's rest as after a component of that kind.
struct TakenAnswer {
    std::size_t end;
    bool slash;
    TailKind tail;
    int error;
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
    bool tests_existence;
    Arena arena;
    HashTable *visits;
    HashTable *links;
    HashTable *prefixes;
    ActiveLink *top;
    NameTrack track;
    PrefixName *root;
    PrefixName *prefix_at;  // the node last found for the resolved prefix
    PrefixName *taken;      // the answer of the last TAKE_ANSWER verdict
    std::uint64_t next_serial;
    std::size_t meetings;   // links met
    std::size_t loops;      // loops found
    std::size_t last_reuse; // the meeting that last took an answer (0: none)
    std::size_t last_reuse_rest;
    std::size_t previous_length;  // the remaining name at the last meeting
};

// Leaves the sets unstarted; allocates nothing.
void loop_sets_init(LoopSets *sets);

// Releases the tables and the arena; errno is left unchanged.
void loop_sets_release(LoopSets *sets);

// Whether a link has been met since the sets were initialised.
[[nodiscard]] inline bool loop_sets_started(const LoopSets *sets)
{
    return sets->started;
}

// Whether some link's target is being walked, so that a component starting
// is news for the sets.
[[nodiscard]] inline bool loop_sets_inside_links(const LoopSets *sets)
{
    return sets->top != nullptr;
}

// The verdict on a link just met (starting the sets at the first one). On
// FOLLOW the walk splices the link's target next; on TAKE_ANSWER *answer
// says what to take.
[[nodiscard]] Verdict loop_sets_meet(LoopSets *sets, const LinkMeeting *meeting,
                                     TakenAnswer *answer);

// Writes the text of the answer of the last TAKE_ANSWER verdict into prefix,
// which holds the prefix as the sets last read it and has room for the
// answer's end bytes. Returns the length of the text that was in place
// already, which it did not write.
std::size_t loop_sets_spell_answer(LoopSets *sets, char *prefix);

// A component starts with remaining bytes of the current name unread: the
// links whose targets have been walked are left, and each remembers where
// its target ended, the prefix as it is now, after the last appended
// component tail.
void loop_sets_component_starts(LoopSets *sets, std::size_t remaining, const PrefixView *prefix,
                                const Tail *tail);

// The current name becomes target (target_length bytes) followed by the rest
// of name (the current name) from offset rest_at on.
void loop_sets_splice(LoopSets *sets, const char *name, std::size_t rest_at, const char *target,
                      std::size_t target_length);
