#include "rot9_hash.hpp"

#include <cstdint>

// The full 32-bit value of string_hash_rot9, before its reduction.
static std::uint32_t rot9_value(const char *text)
{
    std::uint32_t h = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; ++p) {
        // The byte counts as a signed 8-bit value; adding its two's
        // complement in 32 bits is the same as subtracting for 0x80..0xFF.
        std::uint32_t byte = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(*p)));
        h = ((h << 9) | (h >> 23)) + byte;
    }
    return h;
}

std::size_t string_hash_rot9(const char *text, std::size_t n)
{
    return rot9_value(text) % n;
}
