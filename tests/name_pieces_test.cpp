// The first piece of a track, on its own: a text the caller lends is read
// where it lies, any other is copied, so that the text still to be read
// outlives the buffer it came from. The resolver's walk starts its track on
// the buffer where it splices link targets in front of the rest, writes over
// that buffer at the next link and moves it when it grows.
#include "name_pieces.hpp"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "arena.hpp"
#include "canonicalize.hpp"
#include "resolve_mode.hpp"
#include "resolve_outcome.hpp"
#include "temp_tree.hpp"

namespace {

// A track and its arena.
class NameTrackStart : public testing::Test {
protected:
    Arena arena;
    NameTrack track;

    NameTrackStart() { arena_init(&arena); }
    ~NameTrackStart() override { arena_release(&arena); }

    // Whether the track's text from at on is text, byte for byte.
    bool reads(const char *name, std::size_t at, const std::string &text)
    {
        const NameText got = name_track_text(&track, name, at);
        const NamePiece piece{text.data(), text.size(), nullptr, 0};
        const NameText want = name_text_of(&piece);
        return name_texts_same(&got, &want);
    }
};

// The buffer in front of the rest, and the rest itself, written over: the
// text still to be read is what it was when the track started.
TEST_F(NameTrackStart, AnUnlentNameIsCopied)
{
    std::vector<char> buffer(64);
    const std::string name = "/top/link/rest/of/the/name";
    memcpy(buffer.data(), name.c_str(), name.size() + 1);
    const std::size_t at = 5;
    name_track_start(&track, &arena, buffer.data(), name.size(), at, false);
    memset(buffer.data(), 'x', buffer.size());
    EXPECT_TRUE(reads(buffer.data(), at, name.substr(at)));
}

// A lent name is read where it lies, and the track goes on along it.
TEST_F(NameTrackStart, ALentNameIsReadInPlace)
{
    const std::string name = "/top/link/rest/of/the/name";
    const std::size_t at = 5;
    name_track_start(&track, &arena, name.c_str(), name.size(), at, true);
    const NameText text = name_track_text(&track, name.c_str(), at);
    EXPECT_EQ(text.piece->text, name.c_str() + at);
    EXPECT_TRUE(reads(name.c_str(), at + 5, name.substr(at + 5)));
}

// The walk's own buffer after its 20th link, when the loop sets start on
// it: the next target is long enough to move the buffer to a larger block
// (where AddressSanitizer sees every read of the old one), and the loop back
// is then found among the texts the sets keep. The loop fails the name, but
// where a missing name is taken: there the link that closes it is left
// unfollowed.
class LoopAfterTheBufferGrew : public testing::TestWithParam<ResolveMode> {};

TEST_P(LoopAfterTheBufferGrew, IsFoundAtItsFirstRepeat)
{
    testtree::TempTree tree;
    const std::string R = tree.root();
    tree.mkdir("d");
    // c1 .. c20, each to the next, with a target of some 1500 bytes that
    // takes the buffer to the heap; c20 leads to the loop.
    const std::string pad = testtree::repeat("./", 750);
    for (int i = 1; i < 20; ++i)
        tree.symlink(pad + "c" + std::to_string(i + 1), "c" + std::to_string(i));
    tree.symlink("la", "c20");
    // la -> (3000 bytes)lb -> la: the 21st link splices a target that no
    // longer fits the buffer.
    tree.symlink(testtree::repeat("./", 1500) + "lb", "la");
    tree.symlink("la", "lb");
    const std::string name = R + "/c1/rest/of/the/name";
    const std::string want = GetParam() == RESOLVE_MISSING ? R + "/la/rest/of/the/name" : "ELOOP";
    errno = 0;
    EXPECT_EQ(testresolve::outcome(resolve_canonical(name.c_str(), GetParam())), want);
}

std::string mode_name(const testing::TestParamInfo<ResolveMode> &info)
{
    const char *const names[] = {"existing", "all_but_last", "missing"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Modes, LoopAfterTheBufferGrew,
                         testing::Values(RESOLVE_EXISTING, RESOLVE_ALL_BUT_LAST, RESOLVE_MISSING),
                         mode_name);

} // namespace
