#include "must_alloc.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <error.h>

#include "translate.hpp"

constinit int failure_status = 1;

void out_of_memory()
{
    error(failure_status, 0, "%s", _("memory exhausted"));
    // error() returns only when the status is 0.
    abort();
}

// A null result is a failure unless it may_free: a request for zero bytes
// that released a live block. The caller decides that before the call, since
// the old pointer may not be looked at once the block may have moved.
static void *checked(void *result, bool may_free)
{
    if (result == nullptr && !may_free)
        out_of_memory();
    return result;
}

void *must_alloc(std::size_t n)
{
    void *p = malloc(n);
    if (p == nullptr)
        out_of_memory();
    return p;
}

char *must_alloc_chars(std::size_t n)
{
    return static_cast<char *>(must_alloc(n));
}

void *must_alloc_zeroed(std::size_t n)
{
    void *p = calloc(n, 1);
    if (p == nullptr)
        out_of_memory();
    return p;
}

void *must_alloc_zeroed_array(std::size_t n, std::size_t s)
{
    void *p = calloc(n, s);
    if (p == nullptr)
        out_of_memory();
    return p;
}

void *must_alloc_array(std::size_t n, std::size_t s)
{
    void *p = reallocarray(nullptr, n, s);
    if (p == nullptr)
        out_of_memory();
    return p;
}

void *must_alloc_array_min1(std::size_t n, std::size_t s)
{
    if (n == 0 || s == 0)
        n = s = 1;
    return must_alloc_array(n, s);
}

void *must_realloc(void *p, std::size_t n)
{
    const bool may_free = p != nullptr && n == 0;
    return checked(realloc(p, n), may_free);
}

void *must_realloc_min1(void *p, std::size_t n)
{
    return must_realloc(p, n == 0 ? 1 : n);
}

void *must_realloc_array(void *p, std::size_t n, std::size_t s)
{
    const bool may_free = p != nullptr && (n == 0 || s == 0);
    return checked(reallocarray(p, n, s), may_free);
}

void *must_realloc_array_min1(void *p, std::size_t n, std::size_t s)
{
    if (n == 0 || s == 0)
        n = s = 1;
    return must_realloc_array(p, n, s);
}

void *must_grow_bytes(void *p, std::size_t *count)
{
    std::size_t n = *count;
    if (p == nullptr) {
        if (n == 0)
            n = 64;
        p = must_alloc(n);
    } else {
        if (__builtin_add_overflow(n, n / 2 + 1, &n))
            out_of_memory();
        p = must_realloc_array(p, n, 1);
    }
    *count = n;
    return p;
}

void *must_grow_array(void *p, std::size_t *count, std::size_t s)
{
    std::size_t n = *count;
    if (p == nullptr) {
        if (n == 0) {
            n = 64 / s;
            if (n == 0)
                n = 1;
        }
    } else if (__builtin_add_overflow(n, n / 2 + 1, &n)) {
        out_of_memory();
    }
    p = must_realloc_array(p, n, s);
    *count = n;
    return p;
}

void *must_grow_array_bounded(void *p, std::ptrdiff_t *count, std::ptrdiff_t min_increase,
                              std::ptrdiff_t max_count, std::ptrdiff_t s)
{
    const std::ptrdiff_t c = *count;
    std::ptrdiff_t n;
    if (__builtin_add_overflow(c, c / 2, &n))
        n = PTRDIFF_MAX;
    if (max_count >= 0 && n > max_count)
        n = max_count;

    // Small arrays jump straight to 64 bytes; huge ones stop at the largest
    // byte size the signed size type can express.
    std::ptrdiff_t bytes;
    std::ptrdiff_t adjust_from = 0;
    if (__builtin_mul_overflow(n, s, &bytes))
        adjust_from = PTRDIFF_MAX;
    else if (bytes < 64)
        adjust_from = 64;
    if (adjust_from != 0) {
        n = adjust_from / s;
        bytes = adjust_from - adjust_from % s;
    }
    // The jump to 64 bytes must not hand out more elements than the caller
    // can hold.
    if (max_count >= 0 && n > max_count) {
        n = max_count;
        bytes = n * s;
    }

    if (n - c < min_increase) {
        if (__builtin_add_overflow(c, min_increase, &n) || (max_count >= 0 && n > max_count)
            || __builtin_mul_overflow(n, s, &bytes))
            out_of_memory();
    }

    const bool may_free = p != nullptr && bytes == 0;
    p = checked(realloc(p, static_cast<std::size_t>(bytes)), may_free);
    *count = n;
    return p;
}

void *must_memdup(const void *src, std::size_t n)
{
    return memcpy(must_alloc(n), src, n);
}

char *must_memdup_nul(const void *src, std::size_t n)
{
    char *p = must_alloc_chars(n + 1);
    p[n] = '\0';
    return static_cast<char *>(memcpy(p, src, n));
}

char *must_strdup(const char *s)
{
    return static_cast<char *>(must_memdup(s, strlen(s) + 1));
}
