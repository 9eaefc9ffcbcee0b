#include "loop_sets.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "hash_table.hpp"
#include "keyed_hash.hpp"
#include "loop_sets_internal.hpp"
#include "must_alloc.hpp"

static_assert(std::is_standard_layout_v<LinkVisit> && offsetof(LinkVisit, key) == 0);
static_assert(std::is_standard_layout_v<ActiveLink> && offsetof(ActiveLink, key) == 0);
static_assert(std::is_standard_layout_v<PrefixName> && offsetof(PrefixName, key) == 0);

// ---------------------------------------------------------------------------
// Keys

// Two words carry the four fields into SipHash: the place, and the name's
// fingerprint (below 2^61) with the length in the bits above it. Keys that
// the words confuse still differ in the fields, which equality compares.
static std::size_t key_hash_value(const LinkKey *key)
{
    const std::uint64_t place = key->inode ^ ((key->device << 32) | (key->device >> 32));
    const std::uint64_t text =
        key->fingerprint ^ (static_cast<std::uint64_t>(key->length) << 61);
    return static_cast<std::size_t>(keyed_hash_words(place, text));
}

std::size_t link_key_hash(const void *entry, std::size_t bucket_count)
{
    return static_cast<const LinkKey *>(entry)->hash % bucket_count;
}

// The next stretch of a name: *piece and *offset move past it.
static std::size_t take_stretch(const NamePiece **piece, std::size_t *offset, const char **text)
{
    while (*piece != nullptr && *offset >= (*piece)->length) {
        *offset = (*piece)->next_offset + (*offset - (*piece)->length);
        *piece = (*piece)->next;
    }
    if (*piece == nullptr)
        abort(); // a key's length never runs past the end of its pieces
    *text = (*piece)->text + *offset;
    const std::size_t n = (*piece)->length - *offset;
    *offset = (*piece)->length;
    return n;
}

bool texts_equal(const LinkKey *a, const LinkKey *b)
{
    const NamePiece *pa = a->piece, *pb = b->piece;
    std::size_t oa = a->offset, ob = b->offset;
    const char *ta = nullptr, *tb = nullptr;
    std::size_t na = 0, nb = 0;
    for (std::size_t left = a->length; left > 0;) {
        if (na == 0)
            na = take_stretch(&pa, &oa, &ta);
        if (nb == 0)
            nb = take_stretch(&pb, &ob, &tb);
        std::size_t n = na < nb ? na : nb;
        if (n > left)
            n = left;
        if (memcmp(ta, tb, n) != 0)
            return false;
        ta += n, tb += n, na -= n, nb -= n, left -= n;
    }
    return true;
}

bool link_keys_same(const LinkKey *a, const LinkKey *b)
{
    return a->inode == b->inode && a->device == b->device && a->length == b->length
        && a->fingerprint == b->fingerprint && texts_equal(a, b);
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
    HashTable *table =
        ht_create(LOOP_SETS_INITIAL_SIZE, nullptr, link_key_hash, link_key_equal, nullptr);
    if (table == nullptr)
        out_of_memory();
    return table;
}

// Inserts entry, which was the arena's last allocation, unless an equal one
// is stored; returns the stored one.
static void *insert_or_find(LoopSets *sets, HashTable *table, void *entry)
{
    void *stored = ht_insert(table, entry);
    if (stored == nullptr)
        out_of_memory();
    if (stored != entry)
        arena_give_back(&sets->arena, entry);
    return stored;
}

// Only what tells whether the sets have started: starting them sets the rest.
void loop_sets_init(LoopSets *sets)
{
    sets->started = false;
    sets->top = nullptr;
}

void loop_sets_start(LoopSets *sets, const char *name, std::size_t length, std::size_t at,
                     bool borrow)
{
    memset(sets, 0, sizeof *sets);
    arena_init(&sets->arena);
    sets->started = true;
    sets->visits = create_table();
    sets->links = create_table();
    sets->prefixes = create_table();

    // The text still to be read is the first piece of every remaining name.
    NamePiece *piece = static_cast<NamePiece *>(arena_alloc(&sets->arena, sizeof *piece));
    const std::size_t rest = length - at;
    piece->text = borrow ? name + at : arena_copy(&sets->arena, name + at, rest);
    piece->length = rest;
    piece->next = nullptr;
    piece->next_offset = 0;

    NameTrack *track = &sets->track;
    track->piece = piece;
    track->offset = 0;
    track->at = at;
    track->length = length;
    track->rest = fingerprint_before(0, name + at, rest);

    PrefixName *root = static_cast<PrefixName *>(arena_alloc(&sets->arena, sizeof *root));
    memset(root, 0, sizeof *root);
    root->name = {"", 0, nullptr, 0};
    root->key.piece = &root->name;
    root->end = 1;
    root->serial = ++sets->next_serial;
    sets->root = root;
    sets->prefix_at = root;
}

void loop_sets_release(LoopSets *sets)
{
    if (!sets->started)
        return;
    const int saved = errno;
    ht_destroy(sets->visits);
    ht_destroy(sets->links);
    ht_destroy(sets->prefixes);
    arena_release(&sets->arena);
    loop_sets_init(sets);
    errno = saved;
}

// Moves the track to offset at of the current name, taking the bytes passed
// off the front of the remaining text's fingerprint.
static void track_advance(NameTrack *track, const char *name, std::size_t at)
{
    track->rest = fingerprint_without_front(track->rest, name + track->at, at - track->at);
    track->offset += at - track->at;
    while (track->offset >= track->piece->length && track->piece->next != nullptr) {
        track->offset = track->piece->next_offset + (track->offset - track->piece->length);
        track->piece = track->piece->next;
    }
    track->at = at;
}

LinkKey loop_sets_visit_key(LoopSets *sets, const char *name, std::size_t at,
                            const struct stat *st)
{
    NameTrack *track = &sets->track;
    track_advance(track, name, at);
    LinkKey key;
    key.device = static_cast<std::uint64_t>(st->st_dev);
    key.inode = static_cast<std::uint64_t>(st->st_ino);
    key.fingerprint = track->rest;
    key.length = track->length - at;
    key.piece = track->piece;
    key.offset = track->offset;
    key.hash = 0;
    return key;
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

// A key whose name is one stretch of text, in a place given by two numbers.
static LinkKey single_key(std::uint64_t device, std::uint64_t inode, const NamePiece *name)
{
    LinkKey key;
    key.device = device;
    key.inode = inode;
    key.fingerprint = fingerprint_of(name->text, name->length);
    key.length = name->length;
    key.piece = name;
    key.offset = 0;
    key.hash = key_hash_value(&key);
    return key;
}

ActiveLink *loop_sets_link(LoopSets *sets, const char *component, std::size_t length,
                           const struct stat *st)
{
    // Made in the arena before the table is asked, so that one lookup both
    // finds a link met before and stores a new one; a link found gives the
    // two allocations back.
    ActiveLink *link = static_cast<ActiveLink *>(arena_alloc(&sets->arena, sizeof *link));
    char *name = arena_copy(&sets->arena, component, length);
    memset(link, 0, sizeof *link);
    link->name = {name, length, nullptr, 0};
    link->key = single_key(static_cast<std::uint64_t>(st->st_dev),
                           static_cast<std::uint64_t>(st->st_ino), &link->name);
    ActiveLink *stored = static_cast<ActiveLink *>(ht_insert(sets->links, link));
    if (stored == nullptr)
        out_of_memory();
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
    NameTrack *track = &sets->track;
    track_advance(track, name, rest_at);

    NamePiece *piece = static_cast<NamePiece *>(arena_alloc(&sets->arena, sizeof *piece));
    piece->text = arena_copy(&sets->arena, target, target_length);
    piece->length = target_length;
    const bool at_end = track->at == track->length;
    piece->next = at_end ? nullptr : track->piece;
    piece->next_offset = at_end ? 0 : track->offset;

    track->rest = fingerprint_before(track->rest, target, target_length);
    track->length = target_length + (track->length - rest_at);
    track->at = 0;
    track->piece = piece;
    track->offset = 0;
}

// The child of parent named by the component (length bytes).
static PrefixName *prefix_child(LoopSets *sets, PrefixName *parent,
                                      const char *component, std::size_t length)
{
    const NamePiece sought_name{component, length, nullptr, 0};
    const LinkKey sought = single_key(0, parent->serial, &sought_name);
    PrefixName *found = static_cast<PrefixName *>(ht_find(sets->prefixes, &sought));
    if (found != nullptr)
        return found;
    PrefixName *node = static_cast<PrefixName *>(arena_alloc(&sets->arena, sizeof *node));
    memset(node, 0, sizeof *node);
    node->name = {arena_copy(&sets->arena, component, length), length, nullptr, 0};
    node->key = sought;
    node->key.piece = &node->name;
    node->parent = parent;
    node->end = parent->end + (parent->parent != nullptr ? 1 : 0) + length;
    node->depth = parent->depth + 1;
    node->serial = ++sets->next_serial;
    if (ht_insert(sets->prefixes, node) != node)
        out_of_memory();
    return node;
}

PrefixName *loop_sets_prefix(LoopSets *sets, const char *prefix, std::size_t dest,
                             std::size_t low_water)
{
    const std::size_t valid = low_water < dest ? low_water : dest;
    PrefixName *node = sets->prefix_at;
    while (node->end > valid)
        node = node->parent;
    for (;;) {
        const std::size_t start = node->end + (node->parent != nullptr ? 1 : 0);
        if (start >= dest)
            break;
        const char *slash = static_cast<const char *>(memchr(prefix + start, '/', dest - start));
        const std::size_t stop = slash != nullptr ? static_cast<std::size_t>(slash - prefix) : dest;
        node = prefix_child(sets, node, prefix + start, stop - start);
    }
    sets->prefix_at = node;
    return node;
}

const Remembered *loop_sets_answer(const ActiveLink *link, const PrefixName *directory)
{
    for (const Answer *a = link->answers; a != nullptr; a = a->next) {
        if (a->directory == directory)
            return &a->remembered;
    }
    return nullptr;
}

void loop_sets_remember(LoopSets *sets, ActiveLink *link, PrefixName *directory,
                        const Remembered *answer)
{
    for (Answer *a = link->answers; a != nullptr; a = a->next) {
        if (a->directory == directory) {
            a->remembered = *answer;
            return;
        }
    }
    Answer *a = static_cast<Answer *>(arena_alloc(&sets->arena, sizeof *a));
    a->directory = directory;
    a->remembered = *answer;
    a->next = link->answers;
    link->answers = a;
}

std::size_t loop_sets_spell(LoopSets *sets, char *prefix, PrefixName *value)
{
    PrefixName *a = sets->prefix_at, *b = value;
    while (a->depth > b->depth)
        a = a->parent;
    while (b->depth > a->depth)
        b = b->parent;
    while (a != b) {
        a = a->parent;
        b = b->parent;
    }
    // The text up to the common ancestor a is in place; write the rest from
    // the end backwards.
    for (PrefixName *node = value; node != a; node = node->parent) {
        const std::size_t start = node->end - node->name.length;
        memcpy(prefix + start, node->name.text, node->name.length);
        if (node->parent->parent != nullptr)
            prefix[start - 1] = '/';
    }
    sets->prefix_at = value;
    return a->end;
}


// ---------------------------------------------------------------------------
// The verdicts

// The node of the first length bytes of the walk's prefix.
static PrefixName *prefix_node(LoopSets *sets, const PrefixView *prefix, std::size_t length)
{
    PrefixName *node = loop_sets_prefix(sets, prefix->text, length, *prefix->low_water);
    *prefix->low_water = prefix->dest;
    return node;
}

// What lay between the last appended component and a rest of rest_len bytes.
static TailKind tail_kind(const LoopSets *sets, const Tail *t, std::size_t rest_len)
{
    if (!t->appended || !sets->tests_existence || t->after < rest_len)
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

// A target during which a loop was found is not remembered, since walking it
// again could find other loops.
void loop_sets_component_starts(LoopSets *sets, std::size_t remaining, const PrefixView *prefix,
                                const Tail *tail)
{
    PrefixName *value = nullptr;
    while (ActiveLink *link = loop_sets_leave(sets, remaining)) {
        if (link->met_in == nullptr || link->loops_before != sets->loops)
            continue;
        if (value == nullptr)
            value = prefix_node(sets, prefix, prefix->dest);
        const Remembered m{value, prefix->dest > value->end,
                           tail_kind(sets, tail, link->rest_length), tail->error};
        loop_sets_remember(sets, link, link->met_in, &m);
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

Verdict loop_sets_meet(LoopSets *sets, const LinkMeeting *m, TakenAnswer *answer)
{
    if (!sets->started) {
        loop_sets_start(sets, m->name, m->name_length, m->at, m->borrowed);
        sets->tests_existence = m->tests_existence;
    }
    ++sets->meetings;
    const LinkKey key = loop_sets_visit_key(sets, m->name, m->at, m->directory);
    ActiveLink *link = loop_sets_link(sets, m->component, m->length, m->directory);
    // The links inside the walk are asked first, so a loop found there
    // records nothing.
    bool loop = link->inside;
    const LinkVisit *visit =
        loop ? nullptr : loop_sets_record(sets, link, &key, sets->meetings, &loop);
    if (loop) {
        const bool elsewhere = m->may_walk_again && sets->last_reuse != 0
            && !same_loop_without_answers(sets, link, visit, &key);
        ++sets->loops;
        sets->previous_length = key.length;
        return elsewhere ? Verdict::LOOP_ELSEWHERE : Verdict::LOOP;
    }
    sets->previous_length = key.length;
    // Along a chain of links in one directory its node stays the one found
    // last, so finding it costs nothing.
    PrefixName *directory = m->remember ? prefix_node(sets, &m->prefix, m->prefix_length) : nullptr;
    if (directory != nullptr) {
        if (const Remembered *r = loop_sets_answer(link, directory)) {
            sets->last_reuse = sets->meetings;
            sets->last_reuse_rest = m->rest_length;
            sets->taken = r->value;
            *answer = {r->value->end, r->slash, r->tail, r->error};
            return Verdict::TAKE_ANSWER;
        }
    }
    link->met_in = directory;
    link->loops_before = sets->loops;
    link->meeting = sets->meetings;
    link->visit = visit;
    loop_sets_push(sets, link, m->rest_length);
    return Verdict::FOLLOW;
}

std::size_t loop_sets_spell_answer(LoopSets *sets, char *prefix)
{
    return loop_sets_spell(sets, prefix, sets->taken);
}
