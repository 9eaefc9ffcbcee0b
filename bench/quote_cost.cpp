// Renders one plain ASCII name many times with quote_render, for counting
// instructions per input byte under callgrind (bench/compare runs it twice,
// with REPS and with 0, and divides the difference by REPS x LENGTH).
//
//   quote_cost STYLE LENGTH REPS [LOCALE]
//
// STYLE is the style number (0 literal, 3 shell-escape, 5 c). The name is
// NUL-terminated and made of letters, digits and "_-./", none of which needs
// quoting in any style. LOCALE, if given, is set with setlocale(LC_ALL, ...)
// first; the default is the C locale.
#include "quote.hpp"

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: quote_cost STYLE LENGTH REPS [LOCALE]\n");
        return 2;
    }
    const int style = std::atoi(argv[1]);
    const std::size_t length = std::strtoul(argv[2], nullptr, 10);
    const long reps = std::atol(argv[3]);
    if (argc > 4 && !std::setlocale(LC_ALL, argv[4])) {
        std::fprintf(stderr, "quote_cost: no locale %s\n", argv[4]);
        return 2;
    }
    static const char alphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./";
    char *input = static_cast<char *>(std::malloc(length + 1));
    for (std::size_t i = 0; i < length; i++)
        input[i] = alphabet[(i * 7 + i / 13) % (sizeof alphabet - 1)];
    input[length] = '\0';
    const std::size_t size = length + 16;
    char *output = static_cast<char *>(std::malloc(size));
    std::size_t total = 0;
    for (long r = 0; r < reps; r++) {
        total += quote_render(output, size, input, LENGTH_UNTIL_NUL, static_cast<QuotingStyle>(style), 0,
                              nullptr, nullptr, nullptr);
        // Keep the compiler from hoisting the call out of the loop.
        asm volatile("" : : "r"(output) : "memory");
    }
    std::printf("%zu\n", total);
    std::free(output);
    std::free(input);
    return 0;
}
