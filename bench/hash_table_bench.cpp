// The hash table against std::unordered_set<void *>, both with their default
// hash and equality, on the same keys: addresses of 16-byte records drawn at
// random from one block, present and absent keys alike, in a fixed shuffled
// order.
//
//   Insert    create an empty table and insert N keys (creation included,
//             destruction not)
//   FindHit   look up the N stored keys, in another order
//   FindMiss  look up N keys that are not stored
//   Remove    remove the N stored keys from a full table
//
// Small tables are timed in batches of many tables so that the clock is
// read once per batch, not once per operation; every figure is per key
// (items_per_second, and the time per iteration divided by N).
#include "hash_table.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <unordered_set>
#include <vector>

namespace {

struct Keys {
    std::vector<char> arena;       // what the keys point into
    std::vector<void *> present;   // inserted
    std::vector<void *> lookup;    // the same keys, another order
    std::vector<void *> absent;    // never inserted
};

// Keys are addresses of 16-byte slots of one arena, 2n slots drawn at random
// out of 4n, so they look like pointers to live objects. Addresses straight
// from the allocator follow each other at a fixed stride, and how that stride
// meets a prime bucket count under each table's hash (the address itself,
// or the address rotated) made the figures swing by a factor of two from
// one build of the key set to the next.
const Keys &keys_for(std::size_t n)
{
    static std::vector<std::pair<std::size_t, Keys *>> cache;
    for (auto &entry : cache)
        if (entry.first == n)
            return *entry.second;
    auto *keys = new Keys;
    std::mt19937_64 rng(0x5EED + n);
    const std::size_t slots = 4 * n;
    keys->arena.resize(slots * 16 + 16);
    char *base = keys->arena.data() + (16 - reinterpret_cast<std::uintptr_t>(keys->arena.data()) % 16);
    std::vector<std::size_t> order(slots);
    for (std::size_t i = 0; i < slots; i++)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    for (std::size_t i = 0; i < n; i++) {
        keys->present.push_back(base + 16 * order[i]);
        keys->absent.push_back(base + 16 * order[n + i]);
    }
    keys->lookup = keys->present;
    std::shuffle(keys->lookup.begin(), keys->lookup.end(), rng);
    cache.emplace_back(n, keys);
    return *keys;
}

std::size_t batch_for(std::size_t n)
{
    return std::max<std::size_t>(1, 100000 / n);
}

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

HashTable *filled_table(const Keys &keys)
{
    HashTable *table = ht_create(0, nullptr, nullptr, nullptr, nullptr);
    if (!table)
        std::abort();
    for (void *k : keys.present)
        if (!ht_insert(table, k))
            std::abort();
    return table;
}

void BM_HashTable_Insert(benchmark::State &state)
{
    const Keys &keys = keys_for(state.range(0));
    const std::size_t batch = batch_for(keys.present.size());
    std::vector<HashTable *> tables(batch);
    for (auto _ : state) {
        auto start = Clock::now();
        for (auto &table : tables) {
            table = ht_create(0, nullptr, nullptr, nullptr, nullptr);
            for (void *k : keys.present)
                benchmark::DoNotOptimize(ht_insert(table, k));
        }
        auto stop = Clock::now();
        for (HashTable *table : tables)
            ht_destroy(table);
        state.SetIterationTime(seconds(start, stop));
    }
    state.SetItemsProcessed(state.iterations() * batch * keys.present.size());
}

void BM_UnorderedSet_Insert(benchmark::State &state)
{
    const Keys &keys = keys_for(state.range(0));
    const std::size_t batch = batch_for(keys.present.size());
    for (auto _ : state) {
        std::vector<std::unordered_set<void *>> sets(batch);
        auto start = Clock::now();
        for (auto &set : sets)
            for (void *k : keys.present)
                benchmark::DoNotOptimize(set.insert(k));
        auto stop = Clock::now();
        state.SetIterationTime(seconds(start, stop));
    }
    state.SetItemsProcessed(state.iterations() * batch * keys.present.size());
}

void BM_HashTable_FindHit(benchmark::State &state)
{
    const Keys &keys = keys_for(state.range(0));
    HashTable *table = filled_table(keys);
    for (auto _ : state)
        for (void *k : keys.lookup)
            benchmark::DoNotOptimize(ht_find(table, k));
    state.SetItemsProcessed(state.iterations() * keys.lookup.size());
    ht_destroy(table);
}

void BM_UnorderedSet_FindHit(benchmark::State &state)
{
    const Keys &keys = keys_for(state.range(0));
    std::unordered_set<void *> set(keys.present.begin(), keys.present.end());
    for (auto _ : state)
        for (void *k : keys.lookup)
            benchmark::DoNotOptimize(set.find(k));
    state.SetItemsProcessed(state.iterations() * keys.lookup.size());
}

void BM_HashTable_FindMiss(benchmark::State &state)
{
    const Keys &keys = keys_for(state.range(0));
    HashTable *table = filled_table(keys);
    for (auto _ : state)
        for (void *k : keys.absent)
            benchmark::DoNotOptimize(ht_find(table, k));
    state.SetItemsProcessed(state.iterations() * keys.absent.size());
    ht_destroy(table);
}

void BM_UnorderedSet_FindMiss(benchmark::State &state)
{
    const Keys &keys = keys_for(state.range(0));
    std::unordered_set<void *> set(keys.present.begin(), keys.present.end());
    for (auto _ : state)
        for (void *k : keys.absent)
            benchmark::DoNotOptimize(set.find(k));
    state.SetItemsProcessed(state.iterations() * keys.absent.size());
}

void BM_HashTable_Remove(benchmark::State &state)
{
    const Keys &keys = keys_for(state.range(0));
    const std::size_t batch = batch_for(keys.present.size());
    std::vector<HashTable *> tables(batch);
    for (auto _ : state) {
        for (auto &table : tables)
            table = filled_table(keys);
        auto start = Clock::now();
        for (HashTable *table : tables)
            for (void *k : keys.lookup)
                benchmark::DoNotOptimize(ht_remove(table, k));
        auto stop = Clock::now();
        for (HashTable *table : tables)
            ht_destroy(table);
        state.SetIterationTime(seconds(start, stop));
    }
    state.SetItemsProcessed(state.iterations() * batch * keys.present.size());
}

void BM_UnorderedSet_Remove(benchmark::State &state)
{
    const Keys &keys = keys_for(state.range(0));
    const std::size_t batch = batch_for(keys.present.size());
    for (auto _ : state) {
        std::vector<std::unordered_set<void *>> sets;
        sets.reserve(batch);
        for (std::size_t b = 0; b < batch; b++)
            sets.emplace_back(keys.present.begin(), keys.present.end());
        auto start = Clock::now();
        for (auto &set : sets)
            for (void *k : keys.lookup)
                benchmark::DoNotOptimize(set.erase(k));
        auto stop = Clock::now();
        state.SetIterationTime(seconds(start, stop));
    }
    state.SetItemsProcessed(state.iterations() * batch * keys.present.size());
}

void sizes(benchmark::internal::Benchmark *b)
{
    b->Arg(10)->Arg(1000)->Arg(100000);
}

}  // namespace

BENCHMARK(BM_HashTable_Insert)->Apply(sizes)->UseManualTime();
BENCHMARK(BM_UnorderedSet_Insert)->Apply(sizes)->UseManualTime();
BENCHMARK(BM_HashTable_FindHit)->Apply(sizes);
BENCHMARK(BM_UnorderedSet_FindHit)->Apply(sizes);
BENCHMARK(BM_HashTable_FindMiss)->Apply(sizes);
BENCHMARK(BM_UnorderedSet_FindMiss)->Apply(sizes);
BENCHMARK(BM_HashTable_Remove)->Apply(sizes)->UseManualTime();
BENCHMARK(BM_UnorderedSet_Remove)->Apply(sizes)->UseManualTime();
