/*
 * Computes keyed fingerprints and hashes of names and, on top of them, stores the visits, links
 * and resolved prefixes of one walk in three tables whose records come from a single arena.
 * loop_sets_init() has to come first, and loop_sets_start() before anything that uses the tables
 * or the track. The track is a shared cursor: visit keys and splices move it forward through the
 * current name, and a splice sets it back to 0 on a new first piece. prefix_at is a second cursor,
 * moved by loop_sets_prefix() and loop_sets_spell(). Stored keys point at pieces in the arena, so
 * tables and arena go together in loop_sets_release().
 */
#include "visited_links.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/auxv.h>
#include <type_traits>

#include "must_alloc.hpp"
#include "visited_links_internal.hpp"

// The tables hand entries to link_key_hash() and link_key_equal() as untyped pointers, which those
// cast to LinkKey. That works only while key is the first member of a standard-layout record.
static_assert(std::is_standard_layout_v<LinkVisit> && offsetof(LinkVisit, key) == 0);
static_assert(std::is_standard_layout_v<ActiveLink> && offsetof(ActiveLink, key) == 0);
static_assert(std::is_standard_layout_v<PrefixName> && offsetof(PrefixName, key) == 0);

// ---------------------------------------------------------------------------
// The process's keys

static std::uint64_t rotl64(std::uint64_t x, int b)
{
    return (x << b) | (x >> (64 - b));
}

namespace {

// SipHash's state; the rounds work on four words kept in registers.
struct SipState {
    std::uint64_t v0, v1, v2, v3;

    SipState(std::uint64_t k0, std::uint64_t k1)
        : v0(k0 ^ 0x736f6d6570736575u), v1(k1 ^ 0x646f72616e646f6du),
          v2(k0 ^ 0x6c7967656e657261u), v3(k1 ^ 0x7465646279746573u)
    {
    }

    // Later steps read words that earlier ones changed, so the order of the steps and the rotation
    // counts are part of the result.
    void round()
    {
        v0 += v1;
        v1 = rotl64(v1, 13);
        v1 ^= v0;
        v0 = rotl64(v0, 32);
        v2 += v3;
        v3 = rotl64(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl64(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl64(v1, 17);
        v1 ^= v2;
        v2 = rotl64(v2, 32);
    }

    // c compression rounds per message word.
    void absorb(std::uint64_t m, int c)
    {
        v3 ^= m;
        for (int i = 0; i < c; ++i)
            round();
        v0 ^= m;
    }

    // d finalisation rounds.
    std::uint64_t finish(int d)
    {
        v2 ^= 0xff;
        for (int i = 0; i < d; ++i)
            round();
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

} // namespace

// Builds the word byte by byte, so neither the alignment of p nor the machine's byte order
// matters: the bytes 01 02 followed by six zeros give 0x0201.
static std::uint64_t load_le64(const unsigned char *p)
{
    std::uint64_t x = 0;
    for (int i = 7; i >= 0; --i)
        x = (x << 8) | p[i];
    return x;
}

// For n = 17 the loop absorbs two whole words and leaves p at byte 16, which then goes into the
// low byte of the last word, below 17 in the top byte. A last word is absorbed even when n is a
// multiple of 8, and then holds the length alone.
std::uint64_t sip_hash_2_4(std::uint64_t k0, std::uint64_t k1, const void *data, std::size_t n)
{
    SipState state(k0, k1);
    const unsigned char *p = static_cast<const unsigned char *>(data);
    const std::size_t whole_words = n / 8;
    for (std::size_t i = 0; i < whole_words; ++i, p += 8)
        state.absorb(load_le64(p), 2);
    // The last word holds the remaining bytes and the length's low byte.
    std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
    for (std::size_t i = 0; i < n % 8; ++i)
        last |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    state.absorb(last, 2);
    return state.finish(4);
}

// Gives SipHash-1-3 of the 16 bytes that w0 and w1 make in little-endian order. No bytes are left
// over, so the closing word carries just the length, 16, in its top byte.
std::uint64_t sip_hash_1_3_words(std::uint64_t k0, std::uint64_t k1, std::uint64_t w0,
                                 std::uint64_t w1)
{
    SipState state(k0, k1);
    state.absorb(w0, 1);
    state.absorb(w1, 1);
    state.absorb(std::uint64_t{16} << 56, 1);
    return state.finish(3);
}

// Multiplies modulo FINGERPRINT_PRIME; both factors must already be below it. Since 2^61 counts as
// 1, the bits of the product from 61 up are simply added to the low 61 bits. That sum stays below
// twice the prime, so one subtraction is enough to reduce it.
static inline std::uint64_t mul61(std::uint64_t a, std::uint64_t b)
{
#if defined(__SIZEOF_INT128__)
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    const std::uint64_t sum = (static_cast<std::uint64_t>(product) & FINGERPRINT_PRIME)
        + static_cast<std::uint64_t>(product >> 61);
    return sum >= FINGERPRINT_PRIME ? sum - FINGERPRINT_PRIME : sum;
#else
    // Both factors are below 2^61. With 32-bit halves the four partial
    // products fit in 64 bits, on 32-bit targets too, and 2^61 = 1 folds
    // the high parts back.
    const std::uint64_t a1 = a >> 32, a0 = a & 0xffffffffu;
    const std::uint64_t b1 = b >> 32, b0 = b & 0xffffffffu;
    const std::uint64_t low = a0 * b0;
    const std::uint64_t mid = a1 * b0 + a0 * b1;  // below 2^62
    const std::uint64_t high = a1 * b1;           // below 2^58
    // high has weight 2^64, which is 2^3 here. mid has weight 2^32, so its bits from 29 up reach
    // 2^61 and count as units, while its low 29 bits are shifted into place. The sum stays below
    // 2^63 and cannot overflow; the second fold brings it close enough to the prime for a single
    // subtraction.
    std::uint64_t sum = (low & FINGERPRINT_PRIME) + (low >> 61) + (high << 3) + (mid >> 29)
        + ((mid & ((std::uint64_t{1} << 29) - 1)) << 32);
    sum = (sum & FINGERPRINT_PRIME) + (sum >> 61);
    return sum >= FINGERPRINT_PRIME ? sum - FINGERPRINT_PRIME : sum;
#endif
}

std::uint64_t fingerprint_mul(std::uint64_t a, std::uint64_t b)
{
    return mul61(a, b);
}

// Both operands must be reduced already: the sum is then below 2^62, and one subtraction reduces
// it.
static std::uint64_t fingerprint_add(std::uint64_t a, std::uint64_t b)
{
    const std::uint64_t sum = a + b;
    return sum >= FINGERPRINT_PRIME ? sum - FINGERPRINT_PRIME : sum;
}

static std::uint64_t fingerprint_sub(std::uint64_t a, std::uint64_t b)
{
    // The prime is added before b is taken away, so the unsigned value never wraps: 3 - 5 gives
    // the prime less 2.
    return a >= b ? a - b : a + FINGERPRINT_PRIME - b;
}

// Squares base once per bit of the exponent and multiplies in the powers whose bit is set: for 13,
// binary 1101, these are base^1, base^4 and base^8.
static std::uint64_t fingerprint_pow(std::uint64_t base, std::uint64_t exponent)
{
    std::uint64_t result = 1;
    for (; exponent != 0; exponent >>= 1) {
        if (exponent & 1)
            result = mul61(result, base);
        base = mul61(base, base);
    }
    return result;
}

namespace {

// Filled in by keys() at the first use and unchanged afterwards. Stored hashes and fingerprints
// can be compared only with values made from the same keys, so these must not change while any
// sets are alive.
struct ProcessKeys {
    bool made;
    std::uint64_t k0, k1;
    std::uint64_t base, inverse;  // of the fingerprints, and its inverse
};

constinit ProcessKeys process_keys{false, 0, 0, 0, 0};

} // namespace

static const ProcessKeys &keys()
{
    if (!process_keys.made) {
        // The kernel puts 16 random bytes into every program's auxiliary
        // vector; reading them is no system call.
        const unsigned char *random =
            reinterpret_cast<const unsigned char *>(getauxval(AT_RANDOM));
        if (random != nullptr) {
            process_keys.k0 = load_le64(random);
            process_keys.k1 = load_le64(random + 8);
        }
        // The base is drawn from the key too, between 2 and p - 2.
        const unsigned char label[] = "fingerprint base";
        const std::uint64_t drawn =
            sip_hash_2_4(process_keys.k0, process_keys.k1, label, sizeof label);
        process_keys.base = 2 + drawn % (FINGERPRINT_PRIME - 3);
        // By Fermat's little theorem base^(p - 2) is the inverse of base modulo the prime p.
        // track_advance() needs it to undo the multiplication by base for each byte it passes.
        process_keys.inverse = fingerprint_pow(process_keys.base, FINGERPRINT_PRIME - 2);
        process_keys.made = true;
    }
    return process_keys;
}

// The fingerprint of n bytes of text followed by a text whose fingerprint is
// after: one multiplication per byte, from the last byte to the first.
static std::uint64_t fingerprint_before(std::uint64_t after, const char *text, std::size_t n)
{
    const std::uint64_t base = keys().base;
    // Each step multiplies what is there by base and adds one byte, so "ab" gives a + b * base.
    // The first byte has weight 1, which is what allows it to be taken off the front later without
    // reading the rest.
    std::uint64_t f = after;
    for (std::size_t i = n; i-- > 0;)
        f = fingerprint_add(mul61(f, base), static_cast<unsigned char>(text[i]));
    return f;
}

std::uint64_t fingerprint_base()
{
    return keys().base;
}

std::uint64_t fingerprint_of(const char *text, std::size_t n)
{
    return fingerprint_before(0, text, n);
}

// ---------------------------------------------------------------------------
// Keys

// Two words carry the four fields into SipHash: the place, and the name's
// fingerprint (below 2^61) with the length in the bits above it. Keys that
// the words confuse still differ in the fields, which equality compares.
static std::size_t key_hash_value(const LinkKey *key)
{
    // The rotation keeps small device and inode numbers from falling on the same bits; for prefix
    // names the device is 0 and the word is just the parent's serial. Of the length only the low
    // three bits survive the shift: 9 contributes the same as 1.
    const std::uint64_t words[2] = {key->inode ^ rotl64(key->device, 32),
                                    key->fingerprint ^ (static_cast<std::uint64_t>(key->length) << 61)};
    const ProcessKeys &k = keys();
    return static_cast<std::size_t>(sip_hash_1_3_words(k.k0, k.k1, words[0], words[1]));
}

// Only reduces the hash kept in the key, so a key needs its hash filled in before it is given to a
// table. No text is read here, however long the name.
std::size_t link_key_hash(const void *entry, std::size_t bucket_count)
{
    return static_cast<const LinkKey *>(entry)->hash % bucket_count;
}

// The next stretch of a name: *piece and *offset move past it.
static std::size_t take_stretch(const NamePiece **piece, std::size_t *offset, const char **text)
{
    // An offset at or past the end of a piece is carried into the next one: with length 3,
    // next_offset 5 and offset 3, reading goes on at byte 5 of the next piece. It is a loop
    // because the next piece may be used up, or empty, as well.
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

// The same text may be cut into pieces at different places, so each side keeps its own stretch and
// the shorter one sets the step. "ab" + "c" against "a" + "bc" is compared in three steps of one
// byte. left stops the comparison at the key's length, as a stretch may reach beyond it.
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

// The numbers are compared first, so texts are read only when all of them agree, and texts_equal()
// can rely on equal lengths. The hash is left out because a first visit is stored without one.
bool link_keys_same(const LinkKey *a, const LinkKey *b)
{
    return a->inode == b->inode && a->device == b->device && a->length == b->length
        && a->fingerprint == b->fingerprint && texts_equal(a, b);
}

// Both hashes must be filled in: a key with its hash still 0 would be taken for a different one
// even if its text is the same.
bool link_key_equal(const void *sought, const void *stored)
{
    const LinkKey *a = static_cast<const LinkKey *>(sought);
    const LinkKey *b = static_cast<const LinkKey *>(stored);
    return a->hash == b->hash && link_keys_same(a, b);
}

// ---------------------------------------------------------------------------
// The arena

struct ArenaBlock {
    ArenaBlock *previous;
};

static constexpr std::size_t ARENA_ALIGNMENT = alignof(std::max_align_t);
static constexpr std::size_t ARENA_HEADER =
    (sizeof(ArenaBlock) + ARENA_ALIGNMENT - 1) / ARENA_ALIGNMENT * ARENA_ALIGNMENT;
// The first block; each further block doubles the last one.
static constexpr std::size_t ARENA_FIRST_BLOCK = 4096;

// Hands out memory by moving next forward; the contents are not cleared. Sizes are rounded up to
// the alignment, so with an alignment of 16 a request for 20 bytes takes 32 and the next pointer
// is aligned too. SIZE_MAX marks a size that would overflow when rounded.
static void *arena_alloc(Arena *arena, std::size_t n)
{
    const std::size_t rounded = n + (ARENA_ALIGNMENT - 1) < n
        ? SIZE_MAX
        : (n + ARENA_ALIGNMENT - 1) / ARENA_ALIGNMENT * ARENA_ALIGNMENT;
    if (rounded == SIZE_MAX)
        out_of_memory();
    // In a fresh arena next and end are both null, so the first request that needs room makes the
    // first block. When a later block is too small for a request, its unused end is abandoned. A
    // request larger than the planned block gets one of exactly its size, and the doubling goes on
    // from there.
    if (static_cast<std::size_t>(arena->end - arena->next) < rounded) {
        std::size_t size = arena->next_size;
        if (size - ARENA_HEADER < rounded) {
            if (rounded > SIZE_MAX - ARENA_HEADER)
                out_of_memory();
            size = rounded + ARENA_HEADER;
        }
        ArenaBlock *block = static_cast<ArenaBlock *>(must_alloc(size));
        block->previous = arena->block;
        arena->block = block;
        arena->next = reinterpret_cast<char *>(block) + ARENA_HEADER;
        arena->end = reinterpret_cast<char *>(block) + size;
        arena->next_size = size <= SIZE_MAX / 2 ? size * 2 : size;
    }
    void *p = arena->next;
    arena->next += rounded;
    return p;
}

// Gives back the most recent allocation p, when it is still the last one.
static void arena_give_back(Arena *arena, void *p)
{
    // Moves next back to p, which also drops whatever followed p in the same block. If p lies in
    // an older block nothing happens, and its room is freed with the arena.
    char *c = static_cast<char *>(p);
    if (arena->block != nullptr && c >= reinterpret_cast<char *>(arena->block) + ARENA_HEADER
        && c < arena->next)
        arena->next = c;
}

static void arena_release(Arena *arena)
{
    for (ArenaBlock *block = arena->block; block != nullptr;) {
        // The link to the older block is stored inside the block, so it has to be read before the
        // block is freed.
        ArenaBlock *previous = block->previous;
        free(block);
        block = previous;
    }
    arena->block = nullptr;
    arena->next = arena->end = nullptr;
    arena->next_size = ARENA_FIRST_BLOCK;
}

static char *arena_copy(Arena *arena, const char *text, std::size_t n)
{
    char *copy = static_cast<char *>(arena_alloc(arena, n));
    memcpy(copy, text, n);
    return copy;
}

// ---------------------------------------------------------------------------
// The sets

static HashTable *create_table()
{
    HashTable *table =
        ht_create(VISITED_LINKS_INITIAL_SIZE, nullptr, link_key_hash, link_key_equal, nullptr);
    if (table == nullptr)
        out_of_memory();
    return table;
}

// Inserts entry, which was the arena's last allocation, unless an equal one
// is stored; returns the stored one.
static void *insert_or_find(LoopSets *sets, HashTable *table, void *entry)
{
    // ht_insert() gives back the entry that is in the table, new or equal. Once entry has been
    // given back, the next allocation may overwrite it, so callers must go on with the returned
    // pointer.
    void *stored = ht_insert(table, entry);
    if (stored == nullptr)
        out_of_memory();
    if (stored != entry)
        arena_give_back(&sets->arena, entry);
    return stored;
}

void loop_sets_init(LoopSets *sets)
{
    memset(sets, 0, sizeof *sets);
    // Must follow the memset: arena_alloc() subtracts the header's size from next_size, which
    // would wrap around with 0.
    sets->arena.next_size = ARENA_FIRST_BLOCK;
}

void loop_sets_start(LoopSets *sets, const char *name, std::size_t length, std::size_t at,
                     bool borrow)
{
    sets->started = true;
    sets->visits = create_table();
    sets->links = create_table();
    sets->prefixes = create_table();

    // The text still to be read is the first piece of every remaining name.
    NamePiece *piece = static_cast<NamePiece *>(arena_alloc(&sets->arena, sizeof *piece));
    // Text before the link is never read again, so it is left out: for "a/l/x" with at = 2 the
    // piece is "l/x", and the track's offset 0 stands for byte 2 of the name.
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

    // The root is the one node that is not in the prefixes table; it is reached through sets->root
    // and prefix_at. Its end of 1 counts the "/" itself, and its null parent is how other code
    // recognises it.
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
    int saved = errno;
    // The tables exist only after loop_sets_start(). The call to loop_sets_init() below clears the
    // flag and the pointers, so a second release does nothing harmful and the sets can be started
    // again.
    if (sets->started) {
        ht_destroy(sets->visits);
        ht_destroy(sets->links);
        ht_destroy(sets->prefixes);
    }
    arena_release(&sets->arena);
    loop_sets_init(sets);
    errno = saved;
}

// Moves the track to offset at of the current name, taking the bytes passed
// off the front of the remaining text's fingerprint.
static void track_advance(NameTrack *track, const char *name, std::size_t at)
{
    // For the text "ab" rest is a + b * base; subtracting a and multiplying by the inverse leaves
    // b. The bytes must be those the fingerprint was made from, and at must not lie before
    // track->at, since passed bytes cannot be put back.
    const std::uint64_t inverse = keys().inverse;
    std::uint64_t rest = track->rest;
    for (std::size_t i = track->at; i < at; ++i)
        rest = mul61(fingerprint_sub(rest, static_cast<unsigned char>(name[i])), inverse);
    track->rest = rest;
    track->offset += at - track->at;
    // Moves on from a finished piece at once, so that keys and splices refer to the piece that
    // holds the next byte. At the very end of the name there is no next piece, and offset stays
    // equal to the length.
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
    // The hash is left out here, as a link's first visit never needs one; loop_sets_record()
    // computes it for visits that go into the table.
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
    // First visits are not in the table, so this comparison is needed before the lookup below. In
    // both cases an earlier visit comes back with the number of its own meeting, not the present
    // one.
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
    // Computed last, since it reads the fields above. The key keeps a pointer to name, which must
    // live as long as the key or be replaced, as prefix_child() does.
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
    // Arena memory is not cleared and may hold an entry given back earlier. Zeroing makes the new
    // link one that is off the stack, has no answers and was never visited.
    memset(link, 0, sizeof *link);
    link->name = {name, length, nullptr, 0};
    link->key = single_key(static_cast<std::uint64_t>(st->st_dev),
                           static_cast<std::uint64_t>(st->st_ino), &link->name);
    ActiveLink *stored = static_cast<ActiveLink *>(ht_insert(sets->links, link));
    if (stored == nullptr)
        out_of_memory();
    if (stored != link) {
        // Latest allocation first. If the name opened a new block, only the name's room is
        // regained, and the link's stays unused until the arena is released.
        arena_give_back(&sets->arena, name);
        arena_give_back(&sets->arena, link);
    }
    return stored;
}

// The link must not be on the stack already: it has a single below field, and pushing it twice
// would tie the stack into a loop.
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
    // With l -> a/b, the name "l/x" has a rest of 2 bytes and becomes "a/b/x". At b 3 bytes
    // remain, so l stays; at x 1 remains, and l is left. One call takes off one link, but several
    // can end at the same place, so the caller repeats it until null.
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
    // Needs the old name, because the passed bytes are taken out of the fingerprint one by one.
    // Afterwards track->rest covers exactly the text that will follow the target.
    track_advance(track, name, rest_at);

    NamePiece *piece = static_cast<NamePiece *>(arena_alloc(&sets->arena, sizeof *piece));
    piece->text = arena_copy(&sets->arena, target, target_length);
    piece->length = target_length;
    const bool at_end = track->at == track->length;
    piece->next = at_end ? nullptr : track->piece;
    piece->next_offset = at_end ? 0 : track->offset;

    // Only the target's bytes are read, as the rest's fingerprint is already known. Splicing "a/b"
    // into "l/x" at 1 gives a length of 3 + 2 = 5.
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
    // The parent's serial stands in the inode field, so equal components under different parents
    // have different keys.
    const LinkKey sought = single_key(0, parent->serial, &sought_name);
    PrefixName *found = static_cast<PrefixName *>(ht_find(sets->prefixes, &sought));
    if (found != nullptr)
        return found;
    PrefixName *node = static_cast<PrefixName *>(arena_alloc(&sets->arena, sizeof *node));
    memset(node, 0, sizeof *node);
    node->name = {arena_copy(&sets->arena, component, length), length, nullptr, 0};
    node->key = sought;
    // The copied key still points at sought_name, which is gone when this function returns; it has
    // to point at the node's own copy.
    node->key.piece = &node->name;
    node->parent = parent;
    // Below the root no separator is added, as the root's text is the "/" itself: "usr" ends at 1
    // + 3 = 4, and "lib" under it at 4 + 1 + 3 = 8.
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
    // Climbs to the deepest known node whose text is unchanged, then adds only the components
    // after it. From "/usr/lib" to "/usr/share/x" with low_water 5, it climbs to "/usr" and looks
    // up "share" and "x". dest and low_water must be at least 1, or the climb would pass the root.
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
        // Comparing pointers is enough, since equal prefixes share one node.
        if (a->directory == directory)
            return &a->remembered;
    }
    return nullptr;
}

void loop_sets_remember(LoopSets *sets, ActiveLink *link, PrefixName *directory,
                        const Remembered *answer)
{
    // An earlier answer for the same directory is replaced, so the list holds at most one for
    // each.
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
    // Brings both nodes to the same depth, then climbs in step until they meet, at the root at the
    // latest. From "/usr/lib" to "/usr/share/x" they meet at "/usr": "x" is written at 11, "/" at
    // 10, "share" at 5 and "/" at 4, and 4 is returned.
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
    // Keeps prefix_at in step with the text just written; the next loop_sets_prefix() call starts
    // from this node and trusts its bytes.
    sets->prefix_at = value;
    return a->end;
}

// ---------------------------------------------------------------------------
// The hash the sets used to have

// The full 32-bit value of string_hash_rot9, before its reduction.
static std::uint32_t rot9_value(const char *text)
{
    std::uint32_t h = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; ++p) {
        // The byte counts as a signed 8-bit value; adding its two's
        // complement in 32 bits is the same as subtracting for 0x80..0xFF.
        std::uint32_t byte = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(*p)));
        // For "ab" h is 97 after the first byte, and 97 * 512 + 98 = 49762 after the second; with
        // n = 7 the result is 6.
        h = ((h << 9) | (h >> 23)) + byte;
    }
    return h;
}

std::size_t string_hash_rot9(const char *text, std::size_t n)
{
    return rot9_value(text) % n;
}
