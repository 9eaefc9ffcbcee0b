#include "rot9_hash.hpp"

#include <cstdint>
#include <gtest/gtest.h>

namespace {

TEST(StringHashRot9, RotatesAndAddsSignedBytes)
{
    EXPECT_EQ(string_hash_rot9("abc", 31), 25u);
    // With a modulus above every 32-bit value the running value shows.
    EXPECT_EQ(string_hash_rot9("a", SIZE_MAX), 97u);
    EXPECT_EQ(string_hash_rot9("ab", SIZE_MAX), 49762u);
    EXPECT_EQ(string_hash_rot9("abc", SIZE_MAX), 25478243u);
    EXPECT_EQ(string_hash_rot9("a\xE9", SIZE_MAX), 49641u);
    EXPECT_EQ(string_hash_rot9("a\xFF", SIZE_MAX), 49663u);
    EXPECT_EQ(string_hash_rot9("", 31), 0u);
    // The value wraps at 32 bits whatever the width of size_t: a lone byte
    // 0xFF leaves 2^32 - 1, and the rotation carries the top bits around.
    EXPECT_EQ(string_hash_rot9("\xFF", 1000), 4294967295u % 1000);
    EXPECT_EQ(string_hash_rot9("\xFF" "a", SIZE_MAX), 96u); // 2^32 - 1 + 97, wrapped
}

} // namespace
