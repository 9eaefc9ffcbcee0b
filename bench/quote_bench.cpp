// quote_render on plain ASCII names of 16 bytes and 4 KiB, NUL-terminated
// as the diagnostics pass them, in the literal, shell-escape and c styles,
// in the C locale and in C.UTF-8. Nothing in these names needs quoting, so
// this is the engine's fast path: the cost per byte of classifying and
// copying.
#include "quote.hpp"

#include <benchmark/benchmark.h>

#include <clocale>
#include <cstdint>
#include <string>
#include <vector>

namespace {

std::string plain_name(std::size_t length)
{
    static const char alphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./";
    std::string name(length, 'a');
    for (std::size_t i = 0; i < length; i++)
        name[i] = alphabet[(i * 7 + i / 13) % (sizeof alphabet - 1)];
    return name;
}

void BM_QuoteRender(benchmark::State &state, QuotingStyle style, const char *locale)
{
    if (!std::setlocale(LC_ALL, locale)) {
        state.SkipWithError("locale not available");
        return;
    }
    const std::string name = plain_name(state.range(0));
    std::vector<char> out(name.size() + 16);
    for (auto _ : state) {
        benchmark::DoNotOptimize(quote_render(out.data(), out.size(), name.c_str(), LENGTH_UNTIL_NUL, style,
                                              0, nullptr, nullptr, nullptr));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * name.size());
    std::setlocale(LC_ALL, "C");
}

}  // namespace

BENCHMARK_CAPTURE(BM_QuoteRender, literal_C, QUOTE_LITERAL, "C")->Arg(16)->Arg(4096);
BENCHMARK_CAPTURE(BM_QuoteRender, shell_escape_C, QUOTE_SHELL_ESCAPE, "C")->Arg(16)->Arg(4096);
BENCHMARK_CAPTURE(BM_QuoteRender, c_C, QUOTE_C, "C")->Arg(16)->Arg(4096);
BENCHMARK_CAPTURE(BM_QuoteRender, literal_UTF8, QUOTE_LITERAL, "C.UTF-8")->Arg(16)->Arg(4096);
BENCHMARK_CAPTURE(BM_QuoteRender, shell_escape_UTF8, QUOTE_SHELL_ESCAPE, "C.UTF-8")
    ->Arg(16)
    ->Arg(4096);
BENCHMARK_CAPTURE(BM_QuoteRender, c_UTF8, QUOTE_C, "C.UTF-8")->Arg(16)->Arg(4096);
