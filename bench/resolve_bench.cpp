// read_link_alloc and resolve_canonical on short names in a small temporary
// tree, beside realpath(3) and readlink(2) on the same names. The counter
// "allocs" is the number of allocation calls (malloc, calloc, realloc,
// reallocarray) that the program's code made per call: this executable is
// linked with the allocator wrapped, and only the program's own objects and
// this file go through the wrappers.
#include "canonicalize.hpp"
#include "link_read.hpp"

#include <benchmark/benchmark.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern "C" {
void *__real_malloc(std::size_t);
void *__real_calloc(std::size_t, std::size_t);
void *__real_realloc(void *, std::size_t);
void *__real_reallocarray(void *, std::size_t, std::size_t);
void __real_free(void *);

// Only ever grows and is never reset, so a user samples it before a loop and takes the difference
// afterwards.
static unsigned long allocation_calls;

// With the linker's symbol wrapping, calls to malloc land here and __real_malloc reaches the
// allocator itself. The count goes up before the call, so a failed allocation counts too.
void *__wrap_malloc(std::size_t n)
{
    allocation_calls++;
    return __real_malloc(n);
}
void *__wrap_calloc(std::size_t n, std::size_t s)
{
    allocation_calls++;
    return __real_calloc(n, s);
}
void *__wrap_realloc(void *p, std::size_t n)
{
    allocation_calls++;
    return __real_realloc(p, n);
}
void *__wrap_reallocarray(void *p, std::size_t n, std::size_t s)
{
    allocation_calls++;
    return __real_reallocarray(p, n, s);
}
// Forwards without counting: the figure covers allocation calls alone.
void __wrap_free(void *p)
{
    __real_free(p);
}
}

namespace {

// dir/a/b/c/file, dir/l -> a/b (relative), dir/abs -> dir/a (absolute).
struct Tree {
    std::string top;
    std::string file_abs;
    // Builds the tree and leaves the process inside it, which the relative benchmark names depend
    // on.
    Tree()
    {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/sympath-bench-XXXXXX";
        // mkdtemp overwrites the X's in place, so it needs a writable, NUL-terminated copy.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data()))
            std::abort();
        char real[PATH_MAX];
        // TMPDIR may be relative or lead through links; an absolute, link-free top stays valid
        // after the chdir below and adds no links to the "@" names.
        if (!realpath(buf.data(), real))
            std::abort();
        top = real;
        // Parents come before children. Results are not checked here, but a missing directory
        // makes the fopen below fail and abort.
        for (const char *d : {"/a", "/a/b", "/a/b/c"})
            mkdir((top + d).c_str(), 0755);
        std::FILE *f = std::fopen((top + "/a/b/c/file").c_str(), "w");
        if (!f)
            std::abort();
        std::fclose(f);
        if (symlink("a/b", (top + "/l").c_str()) || symlink((top + "/a").c_str(), (top + "/abs").c_str()))
            std::abort();
        file_abs = top + "/a/b/c/file";
        if (chdir(top.c_str()))
            std::abort();
    }
    // Links and the file go first, then directories from the deepest up, because rmdir removes
    // only empty ones.
    ~Tree()
    {
        for (const char *p : {"/abs", "/l", "/a/b/c/file"})
            unlink((top + p).c_str());
        for (const char *d : {"/a/b/c", "/a/b", "/a"})
            rmdir((top + d).c_str());
        rmdir(top.c_str());
    }
};

// Built on the first call and removed at normal exit; later calls return the same tree.
Tree &tree()
{
    static Tree t;
    return t;
}

// kAvgIterations divides the difference by the iteration count: 3000 calls over 1000 iterations
// are reported as 3.
void report_allocs(benchmark::State &state, unsigned long before)
{
    state.counters["allocs"] =
        benchmark::Counter(double(allocation_calls - before), benchmark::Counter::kAvgIterations);
}

void BM_ResolveCanonical(benchmark::State &state, std::string name, ResolveMode mode)
{
    // Called for its side effect, the chdir into the tree, and ahead of the loop so that building
    // it is not timed.
    tree();
    if (name[0] == '@')
        name = tree().top + name.substr(1);
    // Sampled after the set-up, so only the loop contributes to the count.
    const unsigned long before = allocation_calls;
    for (auto _ : state) {
        char *result = resolve_canonical(name.c_str(), mode);
        if (!result) {
            // SkipWithError does not leave the loop by itself, hence the break.
            state.SkipWithError("resolution failed");
            break;
        }
        benchmark::DoNotOptimize(result);
        std::free(result);
    }
    report_allocs(state, before);
}

// Has no allocs counter, since realpath allocates inside the C library, where the wrappers do not
// reach.
void BM_Realpath(benchmark::State &state, std::string name)
{
    tree();
    if (name[0] == '@')
        name = tree().top + name.substr(1);
    for (auto _ : state) {
        char *result = realpath(name.c_str(), nullptr);
        if (!result) {
            state.SkipWithError("resolution failed");
            break;
        }
        benchmark::DoNotOptimize(result);
        std::free(result);
    }
}

void BM_ReadLinkAlloc(benchmark::State &state, const char *name, std::size_t hint)
{
    tree();
    const unsigned long before = allocation_calls;
    for (auto _ : state) {
        char *target = read_link_alloc(name, hint);
        if (!target) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(target);
        std::free(target);
    }
    report_allocs(state, before);
}

// Reads into a stack buffer, so it shows the system call's cost without any allocation.
void BM_Readlink(benchmark::State &state, const char *name)
{
    tree();
    char buf[PATH_MAX];
    for (auto _ : state)
        benchmark::DoNotOptimize(readlink(name, buf, sizeof buf));
}

}  // namespace

// "@" stands for the tree's absolute name.
BENCHMARK_CAPTURE(BM_ResolveCanonical, abs_plain_f, std::string("@/a/b/c/file"), RESOLVE_ALL_BUT_LAST);
BENCHMARK_CAPTURE(BM_Realpath, abs_plain, std::string("@/a/b/c/file"));
BENCHMARK_CAPTURE(BM_ResolveCanonical, rel_plain_f, std::string("a/b/c/file"), RESOLVE_ALL_BUT_LAST);
BENCHMARK_CAPTURE(BM_Realpath, rel_plain, std::string("a/b/c/file"));
BENCHMARK_CAPTURE(BM_ResolveCanonical, rel_link_f, std::string("l/c/file"), RESOLVE_ALL_BUT_LAST);
BENCHMARK_CAPTURE(BM_Realpath, rel_link, std::string("l/c/file"));
// The first component is a link with an absolute target, so the walk restarts from the root:
// abs/b/c/file leads to top/a/b/c/file.
BENCHMARK_CAPTURE(BM_ResolveCanonical, abs_link_e, std::string("abs/b/c/file"), RESOLVE_EXISTING);
BENCHMARK_CAPTURE(BM_Realpath, abs_link, std::string("abs/b/c/file"));
BENCHMARK_CAPTURE(BM_ResolveCanonical, dir_slash_e, std::string("a/b/"), RESOLVE_EXISTING);
// The tree has neither a/x nor a/y, so this name runs through missing components.
BENCHMARK_CAPTURE(BM_ResolveCanonical, missing_m, std::string("a/x/../y/z"), RESOLVE_MISSING);
// The target "a/b" is 3 bytes long, well within a hint of 63; the next case reads the same link
// with a hint of 0.
BENCHMARK_CAPTURE(BM_ReadLinkAlloc, hint63, "l", 63);
BENCHMARK_CAPTURE(BM_ReadLinkAlloc, nohint, "l", 0);
BENCHMARK_CAPTURE(BM_Readlink, plain, "l");
