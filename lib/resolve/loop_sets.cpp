#include "loop_sets.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "hash_table.hpp"
#include "keyed_hash.hpp"
#include "loop_sets_internal.hpp"
#include "loop_sets_tables.hpp"

static_assert(std::is_standard_layout_v<LinkVisit> && offsetof(LinkVisit, key) == 0);
static_assert(std::is_standard_layout_v<ActiveLink> && offsetof(ActiveLink, key) == 0);

// ---------------------------------------------------------------------------
// Keys

// Two words carry the key into SipHash: the place, and the text's fingerprint
// (below 2^61) with the length in the bits above it. Keys that the words
// confuse still differ in the fields, which equality compares.
static std::size_t key_hash_value(const LinkKey *key)
{
    const std::uint64_t text =
        key->text.fingerprint ^ (static_cast<std::uint64_t>(key->text.length) << 61);
    return static_cast<std::size_t>(keyed_hash_words(key->place, text));
}

std::size_t link_key_hash(const void *entry, std::size_t bucket_count)
{
    return static_cast<const LinkKey *>(entry)->hash % bucket_count;
}

bool link_keys_same(const LinkKey *a, const LinkKey *b)
{
    return a->place == b->place && name_texts_same(&a->text, &b->text);
}

bool link_key_equal(const void *sought, const void *stored)
{
    const LinkKey *a = static_cast<const LinkKey *>(sought);
    const LinkKey *b = static_cast<const LinkKey *>(stored);
    return a->hash == b->hash && link_keys_same(a, b);
}

// ---------------------------------------------------------------------------
// The sets

static HashTable *create_table()
{
    return must_table_create(LOOP_SETS_INITIAL_SIZE, link_key_hash, link_key_equal);
}

// Inserts entry, which was the arena's last allocation, unless an equal one
// is stored; returns the stored one.
static void *insert_or_find(LoopSets *sets, HashTable *table, void *entry)
{
    void *stored = must_table_insert(table, entry);
    if (stored != entry)
        arena_give_back(&sets->arena, entry);
    return stored;
}

void loop_sets_start(LoopSets *sets, const char *name, std::size_t length, std::size_t at,
                     bool borrow)
{
    sets->started = true;
    sets->tail.appended = false;
    sets->top = nullptr;
    sets->taken = nullptr;
    sets->meetings = sets->loops = sets->last_reuse = 0;
    sets->last_reuse_rest = sets->previous_length = 0;
    sets->shortest_reuse_rest = SIZE_MAX;
    arena_init(&sets->arena);
    sets->visits = create_table();
    sets->links = create_table();
    prefix_names_start(&sets->prefixes, &sets->arena);
    name_track_start(&sets->track, &sets->arena, name, length, at, borrow);
}

void loop_sets_release(LoopSets *sets)
{
    if (!sets->started)
        return;
    const int saved = errno;
    ht_destroy(sets->visits);
    ht_destroy(sets->links);
    prefix_names_release(&sets->prefixes);
    arena_release(&sets->arena);
    loop_sets_init(sets, sets->rules, sets->recall);
    errno = saved;
}

LinkKey loop_sets_visit_key(LoopSets *sets, const char *name, std::size_t at,
                            const PrefixName *directory)
{
    return {directory->serial, name_track_text(&sets->track, name, at), 0};
}

const LinkVisit *loop_sets_record(LoopSets *sets, ActiveLink *link, const LinkKey *key,
                                  std::size_t meeting, bool *known)
{
    if (!link->visited) {
        link->visited = true;
        link->first_visit = {*key, meeting};
        *known = false;
        return &link->first_visit;
    }
    if (link_keys_same(key, &link->first_visit.key)) {
        *known = true;
        return &link->first_visit;
    }
    LinkVisit *visit = static_cast<LinkVisit *>(arena_alloc(&sets->arena, sizeof *visit));
    visit->key = *key;
    visit->key.hash = key_hash_value(key);
    visit->meeting = meeting;
    const LinkVisit *stored =
        static_cast<const LinkVisit *>(insert_or_find(sets, sets->visits, visit));
    *known = stored != visit;
    return stored;
}

ActiveLink *loop_sets_link(LoopSets *sets, const PrefixName *directory, const char *component,
                           std::size_t length)
{
    // Made in the arena before the table is asked, so that one lookup both
    // finds a link met before and stores a new one; a link found gives the
    // two allocations back.
    ActiveLink *link = static_cast<ActiveLink *>(arena_alloc(&sets->arena, sizeof *link));
    char *name = arena_copy(&sets->arena, component, length);
    memset(link, 0, sizeof *link);
    link->name = {name, length, nullptr, 0};
    link->key = {directory->serial, name_text_of(&link->name), 0};
    link->key.hash = key_hash_value(&link->key);
    ActiveLink *stored = static_cast<ActiveLink *>(must_table_insert(sets->links, link));
    if (stored != link) {
        arena_give_back(&sets->arena, name);
        arena_give_back(&sets->arena, link);
    }
    return stored;
}

void loop_sets_push(LoopSets *sets, ActiveLink *link, std::size_t rest_length)
{
    link->inside = true;
    link->rest_length = rest_length;
    link->below = sets->top;
    sets->top = link;
}

ActiveLink *loop_sets_leave(LoopSets *sets, std::size_t remaining)
{
    ActiveLink *link = sets->top;
    if (link == nullptr || link->rest_length < remaining)
        return nullptr;
    sets->top = link->below;
    link->inside = false;
    link->below = nullptr;
    return link;
}

void loop_sets_splice(LoopSets *sets, const char *name, std::size_t rest_at, const char *target,
                      std::size_t target_length)
{
    name_track_splice(&sets->track, &sets->arena, name, rest_at, target, target_length);
}

// ---------------------------------------------------------------------------
// The verdicts

// What lay between the last appended component and a rest of rest_len bytes.
static TailKind tail_kind(const LoopSets *sets, std::size_t rest_len)
{
    const Tail *t = &sets->tail;
    if (!t->appended || !sets->rules.tests_existence || t->after < rest_len)
        return TailKind::NONE;
    const TailKind between = t->after == rest_len ? TailKind::EMPTY
        : t->dot > rest_len                        ? TailKind::DOTS
                                                   : TailKind::SLASHES;
    if (t->inner == TailKind::DOTS || between == TailKind::DOTS)
        return TailKind::DOTS;
    if (t->inner == TailKind::SLASHES || between == TailKind::SLASHES)
        return TailKind::SLASHES;
    return TailKind::EMPTY;
}

void loop_sets_component_starts(LoopSets *sets, std::size_t remaining, const char *prefix,
                                std::size_t dest)
{
    PrefixName *value = nullptr;
    while (ActiveLink *link = loop_sets_leave(sets, remaining)) {
        if (sets->recall == Recall::NONE)
            continue;
        if (value == nullptr)
            value = prefix_names_find(&sets->prefixes, &sets->arena, prefix, dest, dest);
        link->remembered = {value, dest > value->end, tail_kind(sets, link->rest_length),
                            sets->tail.error, link->loops_before != sets->loops};
    }
}

// Whether the loop just found (by link, repeating visit, or inside its own
// target) is the one that the walk without remembered answers finds first.
// It relies on this invariant: every visit made since the last answer was
// taken is recorded, and every visit that an answer skipped has a remaining
// name longer than the rest at which that answer was taken. So the walk
// without answers meets the repeated visit, at meeting k, no later than
// this walk when no answer was taken from k on, and, when one was taken at
// k - 1, when the name at the meeting before this one was no longer than
// that answer's rest. A link met inside its own target with another rest
// grows the name, which no repeated visit does. Past the first loop the
// walks may differ in what they left unfollowed.
static bool same_loop_without_answers(const LoopSets *sets, const ActiveLink *link,
                                      const LinkVisit *visit, const LinkKey *key)
{
    if (sets->loops > 0)
        return false;
    std::size_t k;
    if (link->inside) {
        if (!link_keys_same(key, &link->visit->key))
            return true;
        k = link->meeting;
    } else {
        k = visit->meeting;
    }
    if (sets->last_reuse >= k)
        return false;
    return sets->last_reuse != k - 1 || sets->previous_length <= sets->last_reuse_rest;
}

// Whether the answer r is to be taken (Recall says which are).
static bool takes_answer(const LoopSets *sets, const Remembered *r)
{
    switch (sets->recall) {
    case Recall::NONE:
        return false;
    case Recall::EVERY:
        return r->value != nullptr;
    case Recall::EXACT:
        return r->value != nullptr && !r->met_loop && sets->loops == 0;
    }
    abort(); // no other recall exists
}

// The verdict on a loop just found: whether the walk without remembered
// answers may have found another one first. Past the first loop of an EXACT
// walk, which takes no answer from then on, the loop is that walk's.
static Verdict loop_verdict(const LoopSets *sets, const LinkMeeting *m, const ActiveLink *link,
                            const LinkVisit *visit, const LinkKey *key)
{
    if (!m->may_walk_again || sets->last_reuse == 0)
        return Verdict::LOOP;
    if (sets->recall == Recall::EXACT && sets->loops > 0)
        return Verdict::LOOP;
    return same_loop_without_answers(sets, link, visit, key) ? Verdict::LOOP
                                                             : Verdict::LOOP_ELSEWHERE;
}

Verdict loop_sets_meet(LoopSets *sets, const LinkMeeting *m, TakenAnswer *answer)
{
    if (!sets->started)
        loop_sets_start(sets, m->name, m->name_length, m->at, m->borrowed);
    ++sets->meetings;
    // Along a chain of links in one directory its node stays the one found
    // last, so finding it costs nothing.
    const std::size_t directory_length = m->dest - m->length;
    PrefixName *directory =
        prefix_names_find(&sets->prefixes, &sets->arena, m->prefix, directory_length, m->dest);
    const LinkKey key = loop_sets_visit_key(sets, m->name, m->at, directory);
    ActiveLink *link = loop_sets_link(sets, directory, m->prefix + directory_length, m->length);
    // The links inside the walk are asked first, so a loop found there
    // records nothing.
    bool loop = link->inside;
    const LinkVisit *visit =
        loop ? nullptr : loop_sets_record(sets, link, &key, sets->meetings, &loop);
    if (loop) {
        const Verdict verdict = loop_verdict(sets, m, link, visit, &key);
        ++sets->loops;
        sets->previous_length = key.text.length;
        // The link stays in the prefix unfollowed, or the name fails.
        sets->tail.appended = false;
        return verdict;
    }
    // A visit that an answer skipped may be this one (see Recall).
    if (sets->recall == Recall::EXACT && m->may_walk_again && sets->loops > 0
        && key.text.length > sets->shortest_reuse_rest)
        return Verdict::UNSURE;
    sets->previous_length = key.text.length;
    const Remembered *r = &link->remembered;
    if (takes_answer(sets, r)) {
        sets->last_reuse = sets->meetings;
        sets->last_reuse_rest = m->rest_length;
        if (m->rest_length < sets->shortest_reuse_rest)
            sets->shortest_reuse_rest = m->rest_length;
        sets->taken = r->value;
        *answer = {r->value->end, r->slash, r->tail, r->error, r->met_loop};
        if (r->tail == TailKind::NONE)
            sets->tail.appended = false;
        else
            sets->tail = {true, r->tail, m->rest_length, 0, r->error};
        return Verdict::TAKE_ANSWER;
    }
    link->loops_before = sets->loops;
    link->meeting = sets->meetings;
    link->visit = visit;
    loop_sets_push(sets, link, m->rest_length);
    return Verdict::FOLLOW;
}

std::size_t loop_sets_spell_answer(LoopSets *sets, char *prefix)
{
    return prefix_names_spell(&sets->prefixes, prefix, sets->taken);
}
