#include "fail_alloc.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

extern "C" {
void *__real_malloc(size_t);
void *__real_calloc(size_t, size_t);
void *__real_realloc(void *, size_t);
void *__real_reallocarray(void *, size_t, size_t);
void __real_free(void *);
}

namespace {

enum class Armed { No, Nth, From };

Armed armed = Armed::No;
unsigned long target = 0;
unsigned long call_count = 0;
long live = 0;
bool delivered = false;
size_t last_bytes = 0;

size_t product(size_t n, size_t s)
{
    size_t bytes;
    return __builtin_mul_overflow(n, s, &bytes) ? SIZE_MAX : bytes;
}

// Counts one allocation call of the given size and says whether it must fail.
bool should_fail(size_t bytes)
{
    ++call_count;
    last_bytes = bytes;
    bool fail = (armed == Armed::Nth && call_count == target)
        || (armed == Armed::From && call_count >= target);
    if (fail) {
        delivered = true;
        errno = ENOMEM;
    }
    return fail;
}

void arm(Armed how, unsigned long n)
{
    armed = how;
    target = n;
    call_count = 0;
    delivered = false;
}

} // namespace

namespace fail_alloc {

void fail_nth(unsigned long n) { arm(Armed::Nth, n); }
void fail_from(unsigned long n) { arm(Armed::From, n); }
void disarm() { armed = Armed::No; }
unsigned long calls() { return call_count; }
long live_blocks() { return live; }
bool failure_delivered() { return delivered; }
size_t last_request_bytes() { return last_bytes; }

void reset_counters()
{
    call_count = 0;
    live = 0;
    delivered = false;
}

Scope::Scope(Mode mode, unsigned long n)
{
    arm(mode == Mode::Nth ? Armed::Nth : Armed::From, n);
}

Scope::~Scope() { disarm(); }

} // namespace fail_alloc

extern "C" {

void *__wrap_malloc(size_t n)
{
    if (should_fail(n))
        return nullptr;
    void *p = __real_malloc(n);
    if (p != nullptr)
        ++live;
    return p;
}

void *__wrap_calloc(size_t n, size_t s)
{
    if (should_fail(product(n, s)))
        return nullptr;
    void *p = __real_calloc(n, s);
    if (p != nullptr)
        ++live;
    return p;
}

// A reallocation hands out a new block when p is null and releases p when it
// returns null for a zero-byte request.
static void *track_realloc(void *p, void *q, bool zero_request)
{
    if (p == nullptr && q != nullptr)
        ++live;
    else if (p != nullptr && q == nullptr && zero_request)
        --live;
    return q;
}

void *__wrap_realloc(void *p, size_t n)
{
    if (should_fail(n))
        return nullptr;
    return track_realloc(p, __real_realloc(p, n), n == 0);
}

void *__wrap_reallocarray(void *p, size_t n, size_t s)
{
    if (should_fail(product(n, s)))
        return nullptr;
    return track_realloc(p, __real_reallocarray(p, n, s), n == 0 || s == 0);
}

void __wrap_free(void *p)
{
    if (p != nullptr)
        --live;
    __real_free(p);
}

} // extern "C"

// A coverage run-time writes its counts from a destructor of its own, after
// this one and after every exit handler, and does not survive a failed
// allocation; failures armed by a test end here.
__attribute__((destructor)) static void disarm_at_end()
{
    fail_alloc::disarm();
}
