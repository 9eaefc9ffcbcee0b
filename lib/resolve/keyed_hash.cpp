#include "keyed_hash.hpp"

#include <cstdint>
#include <ctime>
#include <sys/auxv.h>
#include <sys/random.h>
#include <unistd.h>

#include "keyed_hash_internal.hpp"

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

static std::uint64_t load_le64(const unsigned char *p)
{
    std::uint64_t x = 0;
    for (int i = 7; i >= 0; --i)
        x = (x << 8) | p[i];
    return x;
}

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

std::uint64_t sip_hash_1_3_words(std::uint64_t k0, std::uint64_t k1, std::uint64_t w0,
                                 std::uint64_t w1)
{
    SipState state(k0, k1);
    state.absorb(w0, 1);
    state.absorb(w1, 1);
    state.absorb(std::uint64_t{16} << 56, 1);
    return state.finish(3);
}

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

static std::uint64_t fingerprint_add(std::uint64_t a, std::uint64_t b)
{
    const std::uint64_t sum = a + b;
    return sum >= FINGERPRINT_PRIME ? sum - FINGERPRINT_PRIME : sum;
}

static std::uint64_t fingerprint_sub(std::uint64_t a, std::uint64_t b)
{
    return a >= b ? a - b : a + FINGERPRINT_PRIME - b;
}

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

struct ProcessKeys {
    bool made;
    std::uint64_t k0, k1;
    std::uint64_t base, inverse;  // of the fingerprints, and its inverse
};

constinit ProcessKeys process_keys{false, 0, 0, 0, 0};

} // namespace

// The key's bytes, as many as AT_RANDOM gives.
static constexpr std::size_t KEY_BYTES = 2 * sizeof(std::uint64_t);

// The key's bytes when the kernel gave none: getrandom(), or else
// what differs between runs of the program. The address of a local and of
// this function move with the placement of the stack and of the code.
static void other_entropy(unsigned char *bytes)
{
    if (getrandom(bytes, KEY_BYTES, GRND_NONBLOCK) == static_cast<ssize_t>(KEY_BYTES))
        return;
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    const int here = 0;
    const std::uint64_t parts[] = {
        static_cast<std::uint64_t>(now.tv_sec), static_cast<std::uint64_t>(now.tv_nsec),
        static_cast<std::uint64_t>(getpid()),
        static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&here)),
        static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&other_entropy))};
    const std::uint64_t k0 = sip_hash_2_4(1, 2, parts, sizeof parts);
    const std::uint64_t k1 = sip_hash_2_4(3, 4, parts, sizeof parts);
    for (std::size_t i = 0; i < sizeof k0; ++i) {
        bytes[i] = static_cast<unsigned char>(k0 >> (8 * i));
        bytes[sizeof k0 + i] = static_cast<unsigned char>(k1 >> (8 * i));
    }
}

HashKey keyed_hash_draw_key(const unsigned char *random)
{
    unsigned char drawn[KEY_BYTES];
    if (random == nullptr) {
        other_entropy(drawn);
        random = drawn;
    }
    HashKey key{load_le64(random), load_le64(random + sizeof key.k0)};
    // A zero key is the one every unkeyed table would share.
    if (key.k0 == 0 && key.k1 == 0)
        key.k0 = 1;
    return key;
}

static const ProcessKeys &keys()
{
    if (!process_keys.made) {
        // The kernel puts 16 random bytes into every program's auxiliary
        // vector; reading them is no system call.
        const HashKey key = keyed_hash_draw_key(
            reinterpret_cast<const unsigned char *>(getauxval(AT_RANDOM)));
        process_keys.k0 = key.k0;
        process_keys.k1 = key.k1;
        // The base is drawn from the key too, between 2 and p - 2.
        const unsigned char label[] = "fingerprint base";
        const std::uint64_t drawn =
            sip_hash_2_4(process_keys.k0, process_keys.k1, label, sizeof label);
        process_keys.base = 2 + drawn % (FINGERPRINT_PRIME - 3);
        process_keys.inverse = fingerprint_pow(process_keys.base, FINGERPRINT_PRIME - 2);
        process_keys.made = true;
    }
    return process_keys;
}

// From the last byte to the first.
std::uint64_t fingerprint_before(std::uint64_t after, const char *text, std::size_t n)
{
    const std::uint64_t base = keys().base;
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

std::uint64_t fingerprint_without_front(std::uint64_t whole, const char *text, std::size_t n)
{
    const std::uint64_t inverse = keys().inverse;
    std::uint64_t rest = whole;
    for (std::size_t i = 0; i < n; ++i)
        rest = mul61(fingerprint_sub(rest, static_cast<unsigned char>(text[i])), inverse);
    return rest;
}

std::uint64_t keyed_hash_words(std::uint64_t w0, std::uint64_t w1)
{
    const ProcessKeys &k = keys();
    return sip_hash_1_3_words(k.k0, k.k1, w0, w1);
}
