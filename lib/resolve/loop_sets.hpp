// Loop sets: what the canonical-name resolver remembers once it has followed
// LINK_CHECK_THRESHOLD links of one name, and the verdict on every link it
// meets from then on.
//
// The walk tells the sets what happened (a component that is no link was
// appended and what reading it gave, a "." was read, the prefix was cut at
// a point, a target was spliced in, a component starts) and asks them one
// question per checked link: follow it, a loop, or an answer to take. Inside,
// one LoopSets record of the walk's frame keeps:
//
//   - the visit set: every (directory, remaining name) pair at which a link
//     was met. The directory is the resolved prefix in which the link was
//     met, interned (prefix_names.hpp): its text is what the walk resolves
//     ".." and relative targets from, so the pair is the walk's whole state,
//     and meeting a stored pair again means that the walk repeats itself.
//     Where every directory has one name this is the same as telling
//     directories by device and inode; where bind mounts give one directory
//     several names, each name is a state of its own, as it is for the
//     walk. A remaining name begins with the link's own component, so only
//     the same link can meet a visit again: each link keeps its first visit
//     in its own record, and only the later ones go into the visit table.
//   - the links: each link met, by directory and component. A link whose
//     target is still being walked is on a stack as well, since the walk
//     leaves them innermost first; meeting one of them again is a loop that
//     grows the name on every round (l -> l/x).
//   - answers: a link whose target has been walked completely keeps the
//     prefix node at which its target ended. Meeting the same link in the
//     same directory again, the walk takes that answer instead of walking
//     the target once more, so that a target that names other links many
//     times costs their number, not the number of their expansions.
//
// Remaining names are never copied whole (name_pieces.hpp). Every key
// carries the name's length and fingerprint, and the tables hash it with the
// process's SipHash key (keyed_hash.hpp). Equal keys are always confirmed by
// comparing the texts themselves: no answer rests on a hash.
//
// Under RESOLVE_MISSING a loop leaves its link unfollowed and the walk goes
// on, so what the walk that remembers nothing gives can depend on every
// visit before: a remembered answer is exact only where no loop was found
// while its target was walked, and otherwise says so (met_loop), and the
// walk decides (canonicalize.hpp says how). The walk repeated to find what
// the walk without answers gives takes only the answers that are that
// walk's: those that met no loop, up to its own first loop (see Recall).
//
// Everything lives in one arena (arena.hpp), released at once with the
// tables when the call ends. Running out of memory ends the process through
// out_of_memory(). The walk holds the record and passes it to these
// functions; its fields are the sets' own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arena.hpp"
#include "name_pieces.hpp"
#include "prefix_names.hpp"
#include "resolve_mode.hpp"

struct HashTable;
struct ActiveLink;

// Which remembered answers a walk takes. NONE: none, every link is walked.
// EVERY: each one, whether or not its target met a loop. EXACT: only those
// that are the walk without answers' own, and otherwise the verdict says
// that this walk cannot tell (LOOP_ELSEWHERE, UNSURE).
//
// Up to its first loop a walk that takes answers is in the state of the
// walk without them wherever it is at all: an answer whose target met no
// loop ends where that walk's walk of the target ends, in any context in
// which that walk meets no loop in the target either, and the loop that
// ends this agreement is told apart by the rule of LOOP_ELSEWHERE. An EXACT
// walk takes answers up to then only, whose targets met no loop. Past its
// first loop it takes none, so that both walks make the same steps from
// then on, with the same links being walked; they differ in their visits
// only by those that the answers taken skipped, and each of those has a
// remaining name longer than the rest after the link whose answer was
// taken. So a link met with a remaining name no longer than the shortest
// such rest gets the verdict that the walk without answers gives it, and
// only a longer one is UNSURE.
enum class Recall : unsigned char { NONE, EVERY, EXACT };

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

// A link just met, as the walk asks about it.
struct LinkMeeting {
    const char *name;         // the current name
    std::size_t name_length;
    std::size_t at;           // where the link's component starts in it
    bool borrowed;            // name is the caller's text, unchanged all call
    const char *prefix;       // the resolved prefix, the link's component last
    std::size_t dest;         // its length
    std::size_t length;       // the component's
    std::size_t rest_length;  // of the name after the component
    bool may_walk_again;      // a loop may ask for the walk without answers
};

enum class Verdict : unsigned char {
    FOLLOW,           // a new visit: walk the link's target
    LOOP,             // the walk repeats itself
    LOOP_ELSEWHERE,   // a loop that the walk without remembered answers may
                      // find at another link
    TAKE_ANSWER,      // take the answer that the link gave before
    UNSURE,           // (Recall::EXACT) the walk without remembered answers
                      // may find a loop here, where this walk finds none
};

// The answer to take: the prefix becomes a text of end bytes, spelt by
// loop_sets_spell_answer(), with a "/" after it when slash is set. When tail
// is not NONE its last component is no link (reading it gave error) and is
// tested against the walk's rest as after a component of that kind. met_loop:
// a loop was found while the link's target was walked, so that walking it
// again might have given another answer.
struct TakenAnswer {
    std::size_t end;
    bool slash;
    TailKind tail;
    int error;
    bool met_loop;
};

struct LoopSets {
    bool started;
    Recall recall;          // which remembered answers are taken
    ModeRules rules;
    Tail tail;
    PrefixNames prefixes;
    ActiveLink *top;        // the innermost link whose target is walked
    Arena arena;
    HashTable *visits;
    HashTable *links;
    NameTrack track;
    PrefixName *taken;      // the answer of the last TAKE_ANSWER verdict
    std::size_t meetings;   // links met
    std::size_t loops;      // loops found
    std::size_t last_reuse; // the meeting that last took an answer (0: none)
    std::size_t last_reuse_rest;
    std::size_t shortest_reuse_rest;  // of every answer taken (SIZE_MAX: none)
    std::size_t previous_length;  // the remaining name at the last meeting
};

// Leaves the sets unstarted for a walk under rules, which takes the
// remembered answers that recall says; allocates nothing.
inline void loop_sets_init(LoopSets *sets, const ModeRules &rules, Recall recall)
{
    sets->started = false;
    sets->recall = recall;
    sets->rules = rules;
    sets->tail.appended = false;
    prefix_names_init(&sets->prefixes);
    sets->top = nullptr;
}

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
// says what to take. UNSURE comes only to a walk under Recall::EXACT that
// may walk again (meeting->may_walk_again).
[[nodiscard]] Verdict loop_sets_meet(LoopSets *sets, const LinkMeeting *meeting,
                                     TakenAnswer *answer);

// Writes the text of the answer of the last TAKE_ANSWER verdict into prefix,
// which holds the prefix as the sets last read it and has room for the
// answer's end bytes. Returns the length of the text that was in place
// already, which it did not write.
std::size_t loop_sets_spell_answer(LoopSets *sets, char *prefix);

// A component starts with remaining bytes of the current name unread: the
// links whose targets have been walked are left, and each remembers where
// its target ended, the prefix (dest bytes) as it is now.
void loop_sets_component_starts(LoopSets *sets, std::size_t remaining, const char *prefix,
                                std::size_t dest);

// The current name becomes target (target_length bytes) followed by the rest
// of name (the current name) from offset rest_at on.
void loop_sets_splice(LoopSets *sets, const char *name, std::size_t rest_at, const char *target,
                      std::size_t target_length);

// The prefix changed from its first length bytes on: a component or more
// went, or all of it for an absolute target.
inline void loop_sets_cut(LoopSets *sets, std::size_t length)
{
    prefix_names_cut(&sets->prefixes, length);
    sets->tail.appended = false;
}

// A component that is no link (reading it gave error; 0 when links are not
// read) was appended, and remaining bytes of the current name follow it.
inline void loop_sets_appended(LoopSets *sets, std::size_t remaining, int error)
{
    if (sets->started)
        sets->tail = {true, TailKind::EMPTY, remaining, 0, error};
}

// Whether a "." component read now is news for the sets.
[[nodiscard]] inline bool loop_sets_wants_dot(const LoopSets *sets)
{
    return sets->tail.appended && sets->tail.dot == 0;
}

// A "." component starts with remaining bytes of the current name unread.
inline void loop_sets_dot(LoopSets *sets, std::size_t remaining)
{
    sets->tail.dot = remaining;
}
