/*
 * Keeps the unread part of a name as a linked chain of pieces, so that splicing in a link's target
 * copies the target alone. Start lays down the first piece; reading and splicing both advance the
 * track first, which moves its position and its fingerprint together. A splice puts a new piece in
 * front that points back into the old chain, so texts handed out earlier still read the same.
 * Comparison walks two chains side by side, whatever their splits.
 */
#include "name_pieces.hpp"

#include <cstdlib>
#include <cstring>

#include "keyed_hash.hpp"

void name_track_start(NameTrack *track, Arena *arena, const char *name, std::size_t length,
                      std::size_t at, bool borrow)
{
    // The text still to be read is the first piece of every remaining name.
    NamePiece *piece = static_cast<NamePiece *>(arena_alloc(arena, sizeof *piece));
    const std::size_t rest = length - at;
    piece->text = borrow ? name + at : arena_copy(arena, name + at, rest);
    piece->length = rest;
    piece->next = nullptr;
    piece->next_offset = 0;

    track->piece = piece;
    track->offset = 0;
    track->at = at;
    track->length = length;
    track->rest = fingerprint_before(0, name + at, rest);
}

// Moves the track to offset at of the current name, taking the bytes passed
// off the front of the remaining text's fingerprint.
static void track_advance(NameTrack *track, const char *name, std::size_t at)
{
    // Needs the old track->at, so it comes before the update below; an at smaller than that would
    // wrap the unsigned difference.
    track->rest = fingerprint_without_front(track->rest, name + track->at, at - track->at);
    track->offset += at - track->at;
    // A loop, since one step may cross several pieces, empty ones included. On the last piece the
    // offset may rest at its length, which is the end of the name.
    while (track->offset >= track->piece->length && track->piece->next != nullptr) {
        track->offset = track->piece->next_offset + (track->offset - track->piece->length);
        track->piece = track->piece->next;
    }
    track->at = at;
}

NameText name_track_text(NameTrack *track, const char *name, std::size_t at)
{
    track_advance(track, name, at);
    return {track->rest, track->length - at, track->piece, track->offset};
}

void name_track_splice(NameTrack *track, Arena *arena, const char *name, std::size_t rest_at,
                       const char *target, std::size_t target_length)
{
    track_advance(track, name, rest_at);

    NamePiece *piece = static_cast<NamePiece *>(arena_alloc(arena, sizeof *piece));
    piece->text = arena_copy(arena, target, target_length);
    piece->length = target_length;
    // With nothing left of the old name the chain ends at the target. Otherwise, splicing "xy"
    // over "a/b/c" at 3 links to offset 3 of the old piece, giving "xy/c", length 2 + (5 - 3) = 4.
    const bool at_end = track->at == track->length;
    piece->next = at_end ? nullptr : track->piece;
    piece->next_offset = at_end ? 0 : track->offset;

    track->rest = fingerprint_before(track->rest, target, target_length);
    track->length = target_length + (track->length - rest_at);
    track->at = 0;
    track->piece = piece;
    track->offset = 0;
}

NameText name_text_of(const NamePiece *piece)
{
    return {fingerprint_of(piece->text, piece->length), piece->length, piece, 0};
}

// The next stretch of a text: *piece and *offset move past it.
static std::size_t take_stretch(const NamePiece **piece, std::size_t *offset, const char **text)
{
    while (*piece != nullptr && *offset >= (*piece)->length) {
        *offset = (*piece)->next_offset + (*offset - (*piece)->length);
        *piece = (*piece)->next;
    }
    if (*piece == nullptr)
        abort(); // a text's length never runs past the end of its pieces
    *text = (*piece)->text + *offset;
    const std::size_t n = (*piece)->length - *offset;
    *offset = (*piece)->length;
    return n;
}

bool name_texts_equal(const NameText *a, const NameText *b)
{
    const NamePiece *pa = a->piece, *pb = b->piece;
    std::size_t oa = a->offset, ob = b->offset;
    const char *ta = nullptr, *tb = nullptr;
    std::size_t na = 0, nb = 0;
    // Only a's length bounds the loop, hence the need for equal lengths; two empty texts are equal
    // without a piece being read.
    for (std::size_t left = a->length; left > 0;) {
        if (na == 0)
            na = take_stretch(&pa, &oa, &ta);
        if (nb == 0)
            nb = take_stretch(&pb, &ob, &tb);
        // Stretches of 5 and 3 bytes compare 3; a keeps 2 and b takes its next stretch.
        std::size_t n = na < nb ? na : nb;
        if (n > left)
            n = left;
        if (memcmp(ta, tb, n) != 0)
            return false;
        ta += n, tb += n, na -= n, nb -= n, left -= n;
    }
    return true;
}
