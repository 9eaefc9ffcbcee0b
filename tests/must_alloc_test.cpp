#include "must_alloc.hpp"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>

#include "fail_alloc.hpp"

namespace {

// Every test starts with a clean count of blocks.
class MustAlloc : public testing::Test {
protected:
    // The tests compare live_blocks() with zero, not with an earlier reading, so whatever was
    // counted before the body must be forgotten first.
    void SetUp() override { fail_alloc::reset_counters(); }
};

TEST_F(MustAlloc, AllocatingMembersAskForTheRightSize)
{
    void *p = must_alloc(10);
    EXPECT_EQ(fail_alloc::last_request_bytes(), 10u);
    free(p);

    // A zero-byte request returns what the C library returns (a block here).
    p = must_alloc(0);
    EXPECT_NE(p, nullptr);
    free(p);

    char *chars = must_alloc_chars(3);
    EXPECT_EQ(fail_alloc::last_request_bytes(), 3u);
    free(chars);

    auto *zeroed = static_cast<unsigned char *>(must_alloc_zeroed(16));
    // Both zeroed blocks are live here, and the size read next belongs to the array, 4 * 8 = 32
    // bytes.
    auto *zeroed_array = static_cast<unsigned char *>(must_alloc_zeroed_array(4, 8));
    EXPECT_EQ(fail_alloc::last_request_bytes(), 32u);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(zeroed[i], 0);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(zeroed_array[i], 0);
    free(zeroed);
    free(zeroed_array);

    p = must_alloc_array(3, 5);
    EXPECT_EQ(fail_alloc::last_request_bytes(), 15u);
    free(p);
    // A zero in either factor makes the product zero, which the _min1 form raises to one byte;
    // both positions are tried.
    p = must_alloc_array_min1(0, 8);
    EXPECT_EQ(fail_alloc::last_request_bytes(), 1u);
    free(p);
    p = must_alloc_array_min1(5, 0);
    EXPECT_EQ(fail_alloc::last_request_bytes(), 1u);
    free(p);
    // Everything above was freed by hand, so a count other than zero would mean that a function
    // kept a block of its own.
    EXPECT_EQ(fail_alloc::live_blocks(), 0);
}

TEST_F(MustAlloc, ReallocationKeepsContentsAndAcceptsZeroOnlyForABlock)
{
    char *p = must_strdup("abc");
    // The result replaces p each time because a reallocation may move the block, after which the
    // old pointer is dead.
    p = static_cast<char *>(must_realloc(p, 100));
    EXPECT_STREQ(p, "abc");
    p = static_cast<char *>(must_realloc_array(p, 25, 8));
    EXPECT_EQ(fail_alloc::last_request_bytes(), 200u);
    EXPECT_STREQ(p, "abc");

    // A block reallocated to zero bytes is released and null comes back.
    EXPECT_EQ(must_realloc(p, 0), nullptr);
    // p must not be freed here, since the call has already released it; the count tells a release
    // from a block that was merely dropped.
    EXPECT_EQ(fail_alloc::live_blocks(), 0);
    // The inner blocks have no other owner, so if a zero factor did not release them the count
    // below would stay above zero.
    EXPECT_EQ(must_realloc_array(must_alloc(4), 0, 8), nullptr);
    EXPECT_EQ(must_realloc_array(must_alloc(4), 8, 0), nullptr);
    EXPECT_EQ(fail_alloc::live_blocks(), 0);

    // The _min1 members ask for one byte instead.
    void *q = must_realloc_min1(must_alloc(4), 0);
    EXPECT_NE(q, nullptr);
    EXPECT_EQ(fail_alloc::last_request_bytes(), 1u);
    // The same one-byte block goes in and comes back, possibly moved, so a single free is enough
    // for both calls.
    q = must_realloc_array_min1(q, 0, 8);
    EXPECT_NE(q, nullptr);
    EXPECT_EQ(fail_alloc::last_request_bytes(), 1u);
    free(q);

    // Without a block, a reallocation is an allocation.
    q = must_realloc(nullptr, 7);
    EXPECT_NE(q, nullptr);
    free(q);
    EXPECT_EQ(fail_alloc::live_blocks(), 0);
}

TEST_F(MustAlloc, GrowBytesStartsAt64AndGrowsByHalfPlusOne)
{
    // Null with a count of zero picks the starting size of 64. After that the count grows by half
    // plus one: 64 + 32 + 1 = 97, then 97 + 48 + 1 = 146.
    std::size_t count = 0;
    void *p = must_grow_bytes(nullptr, &count);
    EXPECT_EQ(count, 64u);
    EXPECT_EQ(fail_alloc::last_request_bytes(), 64u);
    p = must_grow_bytes(p, &count);
    EXPECT_EQ(count, 97u);
    EXPECT_EQ(fail_alloc::last_request_bytes(), 97u);
    p = must_grow_bytes(p, &count);
    EXPECT_EQ(count, 146u);
    free(p);

    // Null with a count that is not zero takes that count as the first size, without growing it.
    count = 10;
    p = must_grow_bytes(nullptr, &count);
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(fail_alloc::last_request_bytes(), 10u);
    free(p);
}

TEST_F(MustAlloc, GrowArrayStartsAtAbout64Bytes)
{
    struct Case {
        std::size_t count, size, want_count;
    };
    // With a count of zero the result is 64 / size, but at least one: 64 / 3 gives 21 elements (63
    // bytes), and 64 / 100 gives 0, raised to 1. The last case keeps its given count of 5.
    const Case fresh[] = {{0, 8, 8}, {0, 3, 21}, {0, 64, 1}, {0, 100, 1}, {5, 8, 5}};
    for (const Case &c : fresh) {
        SCOPED_TRACE("element size " + std::to_string(c.size));
        std::size_t count = c.count;
        void *p = must_grow_array(nullptr, &count, c.size);
        EXPECT_EQ(count, c.want_count);
        EXPECT_EQ(fail_alloc::last_request_bytes(), c.want_count * c.size);
        free(p);
    }

    // With a block present the count grows: 8 + 4 + 1 = 13 elements, or 104 bytes.
    std::size_t count = 8;
    void *p = must_grow_array(must_alloc(64), &count, 8);
    EXPECT_EQ(count, 13u);
    EXPECT_EQ(fail_alloc::last_request_bytes(), 104u);
    free(p);
    EXPECT_EQ(fail_alloc::live_blocks(), 0);
}

TEST_F(MustAlloc, GrowArrayBoundedFigures)
{
    // A max_count of -1 means no limit, and want_bytes is want_count * size.
    struct Case {
        const char *what;
        std::ptrdiff_t count, min_increase, max_count, size;
        std::ptrdiff_t want_count;
        std::size_t want_bytes;
    };
    // Growth is by half without the extra one, so 8 becomes 12. Below 64 bytes the count is 64 /
    // size, so 3 elements of 7 bytes become 9. The minimum increase overrides both: 100 would
    // become 150, but 200 more are required, giving 300. The maximum also limits the 64-byte rule,
    // so 2 elements of 8 bytes stay at 16 bytes.
    const Case cases[] = {
        // The first two growths of a vector of 8-byte records.
        {"first growth", 1, 1, INT32_MAX, 8, 8, 64},
        {"second growth", 8, 1, INT32_MAX, 8, 12, 96},
        // Under 64 bytes: as many elements as fit in 64 bytes.
        {"odd element size", 3, 1, -1, 7, 9, 63},
        {"element larger than 64 bytes", 0, 1, -1, 100, 1, 100},
        {"minimum increase wins", 100, 200, -1, 1, 300, 300},
        {"capped by the maximum", 1000, 1, 1200, 8, 1200, 9600},
        {"small array capped by the maximum", 1, 1, 2, 8, 2, 16},
        {"no maximum", 1000, 1, -1, 8, 1500, 12000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::ptrdiff_t count = c.count;
        // Even with null the count is taken as the present size and grown, unlike in
        // must_grow_array, where null makes it the first size.
        void *p = must_grow_array_bounded(nullptr, &count, c.min_increase, c.max_count, c.size);
        EXPECT_NE(p, nullptr);
        EXPECT_EQ(count, c.want_count);
        EXPECT_EQ(fail_alloc::last_request_bytes(), c.want_bytes);
        free(p);
    }

    // A block grown to zero bytes is released and null accepted.
    std::ptrdiff_t count = 0;
    // The element size matters: no 100-byte element fits in 64 bytes and no increase is required,
    // so the count stays 0. Elements of 8 bytes would have given 8.
    EXPECT_EQ(must_grow_array_bounded(must_alloc(8), &count, 0, -1, 100), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(fail_alloc::live_blocks(), 0);
}

TEST_F(MustAlloc, DuplicatesAreExact)
{
    // The NUL in the middle shows that the length decides what is copied; the check needs memcmp,
    // as a string comparison would stop at it.
    const char bytes[] = {'a', '\0', 'b'};
    auto *copy = static_cast<char *>(must_memdup(bytes, 3));
    EXPECT_EQ(fail_alloc::last_request_bytes(), 3u);
    EXPECT_EQ(memcmp(copy, bytes, 3), 0);
    free(copy);

    // Two bytes are copied and one is added for the terminator, so the request is 3.
    char *with_nul = must_memdup_nul("abc", 2);
    EXPECT_EQ(fail_alloc::last_request_bytes(), 3u);
    EXPECT_STREQ(with_nul, "ab");
    free(with_nul);

    // Even with nothing to copy, one byte is needed for the terminator.
    char *empty = must_memdup_nul("abc", 0);
    EXPECT_EQ(fail_alloc::last_request_bytes(), 1u);
    EXPECT_EQ(empty[0], '\0');
    free(empty);

    char *dup = must_strdup("hello");
    EXPECT_EQ(fail_alloc::last_request_bytes(), 6u);
    EXPECT_STREQ(dup, "hello");
    free(dup);
    EXPECT_EQ(fail_alloc::live_blocks(), 0);
}

TEST(MustGrowArrayBounded, FirstGrowthsOfASlotVector)
{
    // Two pointer-sized words per record, as the quoting slots use.
    const std::ptrdiff_t record = 2 * sizeof(void *);
    // With 8-byte pointers a record is 16 bytes and the count goes 1, 4, 6; with 4-byte pointers
    // it is 8 bytes and the count goes 1, 8, 12.
    std::ptrdiff_t count = 1;
    void *p = must_grow_array_bounded(nullptr, &count, 1, INT32_MAX, record);
    EXPECT_EQ(count, 64 / record);
    p = must_grow_array_bounded(p, &count, 1, INT32_MAX, record);
    EXPECT_EQ(count, 64 / record + 64 / record / 2);
    if (sizeof(void *) == 4) {
        EXPECT_EQ(count, 12);
    }
    free(p);
}

// Every member ends the process with "memory exhausted" when the C library
// fails it, whether only that one call fails or every call from it on: none
// tries again.
TEST(MustAllocDeathTest, ExhaustionOfEveryMemberEndsTheProcess)
{
    struct Case {
        const char *what;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"must_alloc", [] { (void)must_alloc(10); }},
        {"must_alloc of zero bytes", [] { (void)must_alloc(0); }},
        {"must_alloc_chars", [] { (void)must_alloc_chars(10); }},
        {"must_alloc_zeroed", [] { (void)must_alloc_zeroed(10); }},
        {"must_alloc_zeroed_array", [] { (void)must_alloc_zeroed_array(2, 5); }},
        {"must_alloc_array", [] { (void)must_alloc_array(2, 5); }},
        {"must_alloc_array_min1", [] { (void)must_alloc_array_min1(0, 5); }},
        {"must_realloc", [] { (void)must_realloc(nullptr, 10); }},
        {"must_realloc_min1", [] { (void)must_realloc_min1(nullptr, 0); }},
        {"must_realloc_array", [] { (void)must_realloc_array(nullptr, 2, 5); }},
        {"must_realloc_array_min1", [] { (void)must_realloc_array_min1(nullptr, 0, 5); }},
        {"must_grow_bytes",
         [] {
             std::size_t n = 0;
             (void)must_grow_bytes(nullptr, &n);
         }},
        {"must_grow_array",
         [] {
             std::size_t n = 0;
             (void)must_grow_array(nullptr, &n, 8);
         }},
        {"must_grow_array_bounded",
         [] {
             std::ptrdiff_t n = 1;
             (void)must_grow_array_bounded(nullptr, &n, 1, -1, 8);
         }},
        {"must_memdup", [] { (void)must_memdup("abc", 3); }},
        {"must_memdup_nul", [] { (void)must_memdup_nul("abc", 3); }},
        {"must_strdup", [] { (void)must_strdup("abc"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(
            {
                fail_alloc::fail_nth(1);
                c.call();
            },
            testing::ExitedWithCode(1), ": memory exhausted\n$");
        EXPECT_EXIT(
            {
                fail_alloc::fail_from(1);
                c.call();
            },
            testing::ExitedWithCode(1), ": memory exhausted\n$");
    }
}

// A value that the optimiser cannot see through: the sizes below must be
// refused by the checks at run time, and a compiler that saw them, inlining
// across the library at link time, would warn of the very calls that the
// checks keep from being made.
template <typename T>
T opaque(T value)
{
    volatile T held = value;
    return held;
}

TEST(MustAllocDeathTest, SizeOverflowsEndTheProcess)
{
    struct Case {
        const char *what;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"must_alloc_array", [] { (void)must_alloc_array(opaque(SIZE_MAX / 2), 3); }},
        {"must_alloc_zeroed_array", [] { (void)must_alloc_zeroed_array(opaque(SIZE_MAX / 2), 3); }},
        {"must_realloc_array", [] { (void)must_realloc_array(must_alloc(1), opaque(SIZE_MAX / 2), 3); }},
        {"must_grow_bytes",
         [] {
             std::size_t n = SIZE_MAX - 1;
             (void)must_grow_bytes(must_alloc(1), &n);
         }},
        {"must_grow_array count",
         [] {
             std::size_t n = SIZE_MAX - 1;
             (void)must_grow_array(must_alloc(1), &n, 1);
         }},
        {"must_grow_array bytes",
         [] {
             std::size_t n = opaque(SIZE_MAX / 8);
             (void)must_grow_array(must_alloc(1), &n, 8);
         }},
        // Capped at 10, the required increase of 1 would pass the maximum.
        {"must_grow_array_bounded maximum",
         [] {
             std::ptrdiff_t n = 10;
             (void)must_grow_array_bounded(must_alloc(80), &n, 1, 10, 8);
         }},
        {"must_grow_array_bounded minimum increase",
         [] {
             std::ptrdiff_t n = 10;
             (void)must_grow_array_bounded(nullptr, &n, PTRDIFF_MAX, -1, 1);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(c.call(), testing::ExitedWithCode(1), ": memory exhausted\n$");
    }
}

// Shows, after the process has ended, what the last allocation asked for.
void print_last_request()
{
    fprintf(stderr, "calls %lu bytes %zu\n", fail_alloc::calls(),
            fail_alloc::last_request_bytes());
}

// Call this only inside EXPECT_EXIT: it leaves allocations failing and registers an exit handler
// for the rest of the process.
std::string grow_bounded_dies_asking(std::ptrdiff_t count, std::ptrdiff_t min_increase,
                                     std::ptrdiff_t size)
{
    // Failing every allocation keeps a huge request from being granted.
    fail_alloc::fail_from(1);
    // The call below does not return when it fails, so the figures have to be printed on the way
    // out.
    atexit(print_last_request);
    (void)must_grow_array_bounded(nullptr, &count, min_increase, -1, size);
    return "unreachable";
}

// Near the top of the signed size type the request is clamped to the
// largest byte size it can express.
TEST(MustAllocDeathTest, GrowArrayBoundedClampsAtTheSignedSizeMaximum)
{
    // A call count of 1 means that a clamped request was made and refused, 0 that the growth was
    // given up before asking.
    std::string count_overflow, bytes_overflow;
    if (sizeof(std::ptrdiff_t) == 4) {
        count_overflow = "calls 1 bytes 2147483647\n$";
        bytes_overflow = "calls 1 bytes 2147483644\n$";
    } else {
        // Four elements of PTRDIFF_MAX / 4 bytes leave 3 bytes unused, so the second figure ends
        // in 804 and not 807.
        count_overflow = "calls 1 bytes 9223372036854775807\n$";
        bytes_overflow = "calls 1 bytes 9223372036854775804\n$";
    }
    // count + count / 2 overflows: the count becomes the maximum.
    EXPECT_EXIT(grow_bounded_dies_asking(PTRDIFF_MAX - 10, 1, 1), testing::ExitedWithCode(1),
                ": memory exhausted\n" + count_overflow);
    // The byte size overflows: as many elements as fit below the maximum.
    EXPECT_EXIT(grow_bounded_dies_asking(4, 0, PTRDIFF_MAX / 4), testing::ExitedWithCode(1),
                ": memory exhausted\n" + bytes_overflow);
    // ... unless that is no growth at all and growth is required.
    EXPECT_EXIT(grow_bounded_dies_asking(4, 1, PTRDIFF_MAX / 4), testing::ExitedWithCode(1),
                ": memory exhausted\ncalls 0 bytes [0-9]+\n$");
}

void print_exit_marker()
{
    // Matched after the error message, this shows that the handlers ran and that the message came
    // first.
    fputs("exit handler ran\n", stderr);
}

TEST(MustAllocDeathTest, OutOfMemoryUsesFailureStatusAndRunsExitHandlers)
{
    EXPECT_EXIT(
        {
            atexit(print_exit_marker);
            out_of_memory();
        },
        testing::ExitedWithCode(1), ": memory exhausted\nexit handler ran\n$");
    // failure_status changes in the child alone, so the other cases still see status 1.
    EXPECT_EXIT(
        {
            failure_status = 3;
            out_of_memory();
        },
        testing::ExitedWithCode(3), ": memory exhausted\n$");
    // error() returns for status 0, and the process must still end.
    EXPECT_EXIT(
        {
            failure_status = 0;
            out_of_memory();
        },
        testing::KilledBySignal(SIGABRT), ": memory exhausted\n$");
}

} // namespace
