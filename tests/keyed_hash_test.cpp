#include "keyed_hash.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <string>

#include "keyed_hash_internal.hpp"

namespace {

TEST(SipHash, ReferenceVectors)
{
    // The key 00 01 .. 0f and the messages 00 01 .. of the algorithm's paper.
    unsigned char message[64];
    for (int i = 0; i < 64; ++i)
        message[i] = static_cast<unsigned char>(i);
    const std::uint64_t k0 = 0x0706050403020100u, k1 = 0x0f0e0d0c0b0a0908u;
    EXPECT_EQ(sip_hash_2_4(k0, k1, message, 0), 0x726fdb47dd0e0e31u);
    EXPECT_EQ(sip_hash_2_4(k0, k1, message, 8), 0x93f5f5799a932462u);
    EXPECT_EQ(sip_hash_2_4(k0, k1, message, 15), 0xa129ca6149be45e5u);
    EXPECT_EQ(sip_hash_2_4(k0, k1, message, 63), 0x958a324ceb064572u);
}

// The tables' variant takes the same rounds fewer times: every bit of its
// input and key reaches about half the bits of its result.
TEST(SipHash, OneThreeVariantMixesEveryBit)
{
    const std::uint64_t k0 = 0x0706050403020100u, k1 = 0x0f0e0d0c0b0a0908u;
    const std::uint64_t base = sip_hash_1_3_words(k0, k1, 1, 2);
    EXPECT_NE(base, sip_hash_2_4(k0, k1, "\1\0\0\0\0\0\0\0\2\0\0\0\0\0\0\0", 16));
    int flipped = 0, inputs = 0;
    for (int bit = 0; bit < 64; ++bit) {
        const std::uint64_t one = std::uint64_t{1} << bit;
        for (std::uint64_t h : {sip_hash_1_3_words(k0, k1, 1 ^ one, 2),
                                sip_hash_1_3_words(k0, k1, 1, 2 ^ one),
                                sip_hash_1_3_words(k0 ^ one, k1, 1, 2)}) {
            flipped += __builtin_popcountll(h ^ base);
            ++inputs;
        }
    }
    EXPECT_NEAR(static_cast<double>(flipped) / inputs, 32.0, 2.0);
}

// The product modulo 2^61 - 1, computed the long way: doubling and adding.
std::uint64_t slow_mul(std::uint64_t a, std::uint64_t b)
{
    std::uint64_t result = 0;
    for (; b != 0; b >>= 1) {
        if (b & 1)
            result = (result + a) % FINGERPRINT_PRIME;
        a = (a + a) % FINGERPRINT_PRIME;
    }
    return result;
}

TEST(Fingerprint, MultipliesModuloTheMersennePrime)
{
    const std::uint64_t p = FINGERPRINT_PRIME;
    const std::uint64_t edges[] = {0, 1, 2, 0xffffffffu, std::uint64_t{1} << 32, p - 2, p - 1,
                                   std::uint64_t{1} << 60, (std::uint64_t{1} << 60) + 12345};
    for (std::uint64_t a : edges)
        for (std::uint64_t b : edges)
            EXPECT_EQ(fingerprint_mul(a, b), slow_mul(a, b)) << a << " * " << b;
    std::mt19937_64 rng(7);
    for (int i = 0; i < 2000; ++i) {
        const std::uint64_t a = rng() % p, b = rng() % p;
        ASSERT_EQ(fingerprint_mul(a, b), slow_mul(a, b)) << a << " * " << b;
    }
}

TEST(Fingerprint, OfAConcatenationFollowsFromItsParts)
{
    const std::string a = "some/dir/", b = "and/../the/rest";
    std::uint64_t power = 1;
    for (std::size_t i = 0; i < a.size(); ++i)
        power = fingerprint_mul(power, fingerprint_base());
    const std::uint64_t joined = (fingerprint_of(a.data(), a.size())
                                  + fingerprint_mul(power, fingerprint_of(b.data(), b.size())))
        % FINGERPRINT_PRIME;
    const std::string ab = a + b;
    EXPECT_EQ(fingerprint_of(ab.data(), ab.size()), joined);
    EXPECT_NE(fingerprint_of("ab", 2), fingerprint_of("ba", 2));
}

// Without AT_RANDOM the key comes from getrandom(): never all zero, and
// another each time it is drawn. Given bytes are read least significant
// byte first, and sixteen zero bytes do not give the zero key.
TEST(ProcessKey, IsDrawnWithoutTheKernelsRandomBytesToo)
{
    const HashKey a = keyed_hash_draw_key(nullptr);
    const HashKey b = keyed_hash_draw_key(nullptr);
    EXPECT_FALSE(a.k0 == 0 && a.k1 == 0);
    EXPECT_FALSE(a.k0 == b.k0 && a.k1 == b.k1);
    unsigned char bytes[16];
    for (int i = 0; i < 16; ++i)
        bytes[i] = static_cast<unsigned char>(i);
    const HashKey given = keyed_hash_draw_key(bytes);
    EXPECT_EQ(given.k0, 0x0706050403020100u);
    EXPECT_EQ(given.k1, 0x0f0e0d0c0b0a0908u);
    const unsigned char zero[16] = {};
    const HashKey from_zero = keyed_hash_draw_key(zero);
    EXPECT_FALSE(from_zero.k0 == 0 && from_zero.k1 == 0);
}

// Taking a text off the front undoes putting it there.
TEST(Fingerprint, OfTheRestAfterTheFront)
{
    const std::string front = "a/b/", rest = "c/d";
    const std::uint64_t whole = fingerprint_before(fingerprint_of(rest.data(), rest.size()),
                                                   front.data(), front.size());
    EXPECT_EQ(whole, fingerprint_of((front + rest).data(), front.size() + rest.size()));
    EXPECT_EQ(fingerprint_without_front(whole, front.data(), front.size()),
              fingerprint_of(rest.data(), rest.size()));
}

} // namespace
