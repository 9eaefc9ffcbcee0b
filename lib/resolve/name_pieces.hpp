// Name pieces: the texts that the component walk reads once links are
// checked, kept without copying a remaining name whole.
//
// The text that the walk reads is a chain of pieces: each link's target,
// copied once when it is spliced in, followed by the piece and offset where
// the rest of the earlier name goes on. A track follows the walk's position
// in that chain and keeps the fingerprint (keyed_hash.hpp) of the text still
// to be read up to date in constant time per byte read or spliced in. A
// remaining name is then named by a NameText, a piece, an offset, a length
// and a fingerprint: a constant however long the name. Equal fingerprints
// decide nothing alone: name_texts_equal() compares the texts themselves.
// Pieces live in the caller's arena (arena.hpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "arena.hpp"

// A stretch of text: length bytes at text, followed by what follows next from
// next_offset on (null: the name ends here).
struct NamePiece {
    const char *text;
    std::size_t length;
    const NamePiece *next;
    std::size_t next_offset;
};

// A text of length bytes that starts offset bytes into piece, with its
// fingerprint.
struct NameText {
    std::uint64_t fingerprint;
    std::size_t length;
    const NamePiece *piece;
    std::size_t offset;
};

// Where the walk stands in the current name: the byte at offset at of it is
// offset bytes into piece; the name is length bytes long, and rest is the
// fingerprint of its text from at on.
struct NameTrack {
    const NamePiece *piece;
    std::size_t offset;
    std::size_t at;
    std::size_t length;
    std::uint64_t rest;
};

// Starts the track on name, length bytes long, at offset at. When name is the
// caller's own text, which stays unchanged as long as the arena, borrow may be
// true and it is not copied.
void name_track_start(NameTrack *track, Arena *arena, const char *name, std::size_t length,
                      std::size_t at, bool borrow);

// The text of the current name name from offset at on (at never moves
// backwards within one current name); the track moves there.
[[nodiscard]] NameText name_track_text(NameTrack *track, const char *name, std::size_t at);

// The current name becomes target (target_length bytes) followed by the rest
// of name (the current name) from offset rest_at on.
void name_track_splice(NameTrack *track, Arena *arena, const char *name, std::size_t rest_at,
                       const char *target, std::size_t target_length);

// The text of one stretch, its fingerprint computed.
[[nodiscard]] NameText name_text_of(const NamePiece *piece);

// Whether two texts of equal length have the same bytes, however pieces
// split them.
[[nodiscard]] bool name_texts_equal(const NameText *a, const NameText *b);

// Whether two texts are the same: their lengths and fingerprints first, then
// their bytes.
[[nodiscard]] inline bool name_texts_same(const NameText *a, const NameText *b)
{
    return a->length == b->length && a->fingerprint == b->fingerprint && name_texts_equal(a, b);
}
