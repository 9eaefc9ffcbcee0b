// The kernel walk's hints on their own: looking up a name of 30 bytes in a
// table that holds a few hundred prefixes, with and without a hit, and
// learning where a name met its link. Each of these hashes every prefix of
// the name, so they show what the hash costs per name.
#include "kernel_hints.hpp"
#include "kernel_hints_internal.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// Prefixes that are no prefix of the names looked up, to fill the table.
void fill_table()
{
    kernel_hints_clear();
    for (int i = 0; i < 256; ++i) {
        const std::string prefix = "/flood/" + std::to_string(i) + "/l";
        kernel_hints_note_link(prefix.c_str(), prefix.size());
    }
}

void BM_FindMiss(benchmark::State &state)
{
    fill_table();
    const std::string name = "/t/usr3/dir4/sub5/file6.txt123";
    for (auto _ : state)
        benchmark::DoNotOptimize(kernel_hints_find(name.c_str(), name.size()));
}

void BM_FindHit(benchmark::State &state)
{
    fill_table();
    const std::string link = "/t/usr3/alink";
    kernel_hints_note_link(link.c_str(), link.size());
    const std::string name = link + "/sub5/file6.txt";
    for (auto _ : state)
        benchmark::DoNotOptimize(kernel_hints_find(name.c_str(), name.size()));
}

// Names that each passed a link of their own, and the kernel's answers.
void BM_Learn(benchmark::State &state)
{
    fill_table();
    std::vector<std::string> names, answers;
    for (int i = 0; i < 4096; ++i) {
        names.push_back("/t/usr" + std::to_string(i % 10) + "/l" + std::to_string(i) + "/f.txt");
        answers.push_back("/t/dir" + std::to_string(i) + "/f.txt");
    }
    std::size_t i = 0;
    for (auto _ : state) {
        const std::string &name = names[i];
        const std::string &answer = answers[i];
        const std::size_t end
            = kernel_hints_link_guess(name.c_str(), name.size(), answer.c_str(), answer.size());
        kernel_hints_note_link(name.c_str(), end);
        i = (i + 1) % names.size();
    }
}

} // namespace

BENCHMARK(BM_FindMiss);
BENCHMARK(BM_FindHit);
BENCHMARK(BM_Learn);
