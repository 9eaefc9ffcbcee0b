// A failing allocator for tests.
//
// Test executables are linked with --wrap for malloc, calloc, realloc,
// reallocarray and free, so every call of those functions made from the
// program's library and from test code comes here (the C library's and the
// C++ runtime's own allocations do not). Disarmed, the wrappers only count.
// Armed, they fail the N-th allocation after arming, alone or together with
// every later one, returning null with ENOMEM as the C library would.
#pragma once

#include <cstddef>

namespace fail_alloc {

// Fail the n-th allocation from now (1-based) and no other.
void fail_nth(unsigned long n);
// Fail the n-th allocation from now and every one after it.
void fail_from(unsigned long n);
// Stop failing; counters keep running.
void disarm();

// Allocation calls (malloc, calloc, realloc, reallocarray) since the last arm
// or reset_counters(), failed ones included.
unsigned long calls();
// Blocks handed out minus blocks freed since the last reset_counters().
long live_blocks();
// Whether an armed failure has been delivered since the last arm.
bool failure_delivered();
// Bytes asked for by the most recent allocation call, failed or not (n * s
// for calloc and reallocarray, SIZE_MAX when that product overflows).
std::size_t last_request_bytes();
void reset_counters();

// Arms in the constructor, disarms in the destructor.
struct Scope {
    enum class Mode { Nth, From };
    Scope(Mode mode, unsigned long n);
    ~Scope();
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;
};

} // namespace fail_alloc
