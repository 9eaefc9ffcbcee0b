/*
 * Checks a growable byte buffer that starts in storage inside its own object and moves to the heap
 * when it doubles. The tests follow that life: init, grow with or without keeping the contents,
 * then either release or hand the bytes over as a block the caller frees. The counters and
 * injected failures of fail_alloc show how many allocations each step makes, that nothing stays
 * allocated, and what state a failed step leaves. Counters are reset at the start of a measured
 * stretch, since blocks made earlier would distort it.
 */
#include "work_buffer.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

#include "fail_alloc.hpp"

namespace {

// Pointer and size must agree: the inline pointer with a larger size would invite writes past the
// object.
bool in_object(const WorkBuffer &buf)
{
    return buf.data == buf.inline_storage && buf.size == WORK_BUFFER_INLINE_SIZE;
}

// Each byte depends on its index, so lost or shifted bytes show up: byte 1023 is 'j', as 1023 % 26
// is 9. n must not exceed buf.size.
void fill_pattern(WorkBuffer &buf, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        buf.data[i] = static_cast<char>('a' + i % 26);
}

bool holds_pattern(const char *data, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        if (data[i] != static_cast<char>('a' + i % 26))
            return false;
    return true;
}

TEST(WorkBuffer, StartsInObjectAndAllocatesNothing)
{
    fail_alloc::reset_counters();
    WorkBuffer buf;
    wb_init(&buf);
    EXPECT_TRUE(in_object(buf));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buf.inline_storage) % alignof(std::max_align_t), 0u);
    wb_release(&buf);
    EXPECT_EQ(fail_alloc::calls(), 0u);
    EXPECT_EQ(fail_alloc::live_blocks(), 0);
}

TEST(WorkBuffer, PreserveDoublesAndKeepsContents)
{
    fail_alloc::reset_counters();
    WorkBuffer buf;
    wb_init(&buf);
    fill_pattern(buf, WORK_BUFFER_INLINE_SIZE);
    ASSERT_TRUE(wb_grow_preserve(&buf));
    EXPECT_EQ(buf.size, 2048u);
    EXPECT_NE(buf.data, buf.inline_storage);
    EXPECT_TRUE(holds_pattern(buf.data, 1024));
    fill_pattern(buf, 2048);
    ASSERT_TRUE(wb_grow_preserve(&buf));
    EXPECT_EQ(buf.size, 4096u);
    EXPECT_TRUE(holds_pattern(buf.data, 2048));
    // Two grows but one live block: the 2048-byte block must be gone once the 4096-byte one
    // exists.
    EXPECT_EQ(fail_alloc::live_blocks(), 1);
    wb_release(&buf);
    EXPECT_EQ(fail_alloc::live_blocks(), 0);
}

TEST(WorkBuffer, DiscardDoublesFromEitherStorage)
{
    fail_alloc::reset_counters();
    WorkBuffer buf;
    wb_init(&buf);
    ASSERT_TRUE(wb_grow_discard(&buf));
    EXPECT_EQ(buf.size, 2048u);
    EXPECT_NE(buf.data, buf.inline_storage);
    ASSERT_TRUE(wb_grow_discard(&buf));
    EXPECT_EQ(buf.size, 4096u);
    EXPECT_EQ(fail_alloc::live_blocks(), 1);
    wb_release(&buf);
    EXPECT_EQ(fail_alloc::live_blocks(), 0);
}

TEST(WorkBuffer, TakeExactCopiesFromObjectAndHandsOverHeapBlock)
{
    fail_alloc::reset_counters();
    WorkBuffer buf;
    wb_init(&buf);
    memcpy(buf.data, "hello", 5);
    // The inline bytes live inside buf and can't be given away, so the caller gets a heap copy
    // that it must free.
    char *copy = wb_take_exact(&buf, 5);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, buf.inline_storage);
    EXPECT_EQ(memcmp(copy, "hello", 5), 0);
    EXPECT_EQ(fail_alloc::live_blocks(), 1);
    free(copy);

    WorkBuffer heap;
    wb_init(&heap);
    ASSERT_TRUE(wb_grow_preserve(&heap));
    fill_pattern(heap, 1500);
    // The grown block predates this reset. Resizing it is then one call and leaves the live count
    // at 0, whereas a fresh block would raise it.
    fail_alloc::reset_counters();
    char *taken = wb_take_exact(&heap, 1500);
    ASSERT_NE(taken, nullptr);
    EXPECT_TRUE(holds_pattern(taken, 1500));
    // One reallocation, no new block.
    EXPECT_EQ(fail_alloc::calls(), 1u);
    EXPECT_EQ(fail_alloc::live_blocks(), 0);
    free(taken);
}

TEST(WorkBuffer, TakeExactKeepsTheBlockWhenShrinkingFails)
{
    WorkBuffer buf;
    wb_init(&buf);
    ASSERT_TRUE(wb_grow_discard(&buf));
    // Four bytes take in the terminating NUL, which the string comparison below relies on.
    memcpy(buf.data, "abc", 4);
    char *block = buf.data;
    char *taken;
    {
        fail_alloc::Scope scope(fail_alloc::Scope::Mode::From, 1);
        taken = wb_take_exact(&buf, 4);
        // Without this check the test would also pass if no shrink had been attempted.
        EXPECT_TRUE(fail_alloc::failure_delivered());
    }
    EXPECT_EQ(taken, block);
    EXPECT_STREQ(taken, "abc");
    free(taken);
}

TEST(WorkBuffer, TakeExactFromObjectFailsWithoutMemory)
{
    WorkBuffer buf;
    wb_init(&buf);
    fail_alloc::Scope scope(fail_alloc::Scope::Mode::From, 1);
    errno = 0;
    EXPECT_EQ(wb_take_exact(&buf, 5), nullptr);
    EXPECT_EQ(errno, ENOMEM);
}

// After any failed grow the buffer is a valid in-object buffer again; its
// contents survive only when it was in-object before.
TEST(WorkBuffer, FailedGrowsLeaveAValidInObjectBuffer)
{
    fail_alloc::reset_counters();
    {
        WorkBuffer buf;
        wb_init(&buf);
        fill_pattern(buf, WORK_BUFFER_INLINE_SIZE);
        fail_alloc::Scope scope(fail_alloc::Scope::Mode::From, 1);
        errno = 0;
        EXPECT_FALSE(wb_grow_preserve(&buf));
        EXPECT_EQ(errno, ENOMEM);
        EXPECT_TRUE(in_object(buf));
        EXPECT_TRUE(holds_pattern(buf.data, WORK_BUFFER_INLINE_SIZE));
    }
    {
        WorkBuffer buf;
        wb_init(&buf);
        ASSERT_TRUE(wb_grow_preserve(&buf));
        // Armed only after the first grow has succeeded, so the failure hits a buffer that is
        // already on the heap. Its 2048 bytes couldn't fit back into the object, hence no check of
        // the contents.
        fail_alloc::Scope scope(fail_alloc::Scope::Mode::From, 1);
        errno = 0;
        EXPECT_FALSE(wb_grow_preserve(&buf));
        EXPECT_EQ(errno, ENOMEM);
        EXPECT_TRUE(in_object(buf));
    }
    for (bool start_on_heap : {false, true}) {
        SCOPED_TRACE(start_on_heap ? "discard from heap" : "discard from object");
        WorkBuffer buf;
        wb_init(&buf);
        if (start_on_heap) {
            ASSERT_TRUE(wb_grow_discard(&buf));
        }
        fail_alloc::Scope scope(fail_alloc::Scope::Mode::From, 1);
        errno = 0;
        EXPECT_FALSE(wb_grow_discard(&buf));
        EXPECT_EQ(errno, ENOMEM);
        EXPECT_TRUE(in_object(buf));
    }
    // None of these buffers was released, so a count of 0 means the failed grows freed the heap
    // blocks themselves.
    EXPECT_EQ(fail_alloc::live_blocks(), 0);
}

// A size whose doubling wraps must fail before anything is allocated, and a
// heap block must not be leaked.
TEST(WorkBuffer, DoublingOverflowFailsWithEnomem)
{
    // The smallest size whose double wraps: with a 64-bit size_t it is 2^63, and twice that is 0.
    const std::size_t huge = SIZE_MAX / 2 + 1;
    fail_alloc::reset_counters();
    {
        WorkBuffer buf;
        wb_init(&buf);
        ASSERT_TRUE(wb_grow_preserve(&buf));
        // Only the recorded size is forged; the block behind it still has 2048 bytes.
        buf.size = huge;
        errno = 0;
        EXPECT_FALSE(wb_grow_preserve(&buf));
        EXPECT_EQ(errno, ENOMEM);
        EXPECT_TRUE(in_object(buf));
    }
    {
        WorkBuffer buf;
        wb_init(&buf);
        ASSERT_TRUE(wb_grow_discard(&buf));
        buf.size = huge;
        errno = 0;
        EXPECT_FALSE(wb_grow_discard(&buf));
        EXPECT_EQ(errno, ENOMEM);
        EXPECT_TRUE(in_object(buf));
    }
    {
        // In-object storage with a corrupted size: no wrapped allocation,
        // no overrun.
        WorkBuffer buf;
        wb_init(&buf);
        buf.size = huge;
        errno = 0;
        EXPECT_FALSE(wb_grow_preserve(&buf));
        EXPECT_EQ(errno, ENOMEM);
        EXPECT_EQ(buf.data, buf.inline_storage);
    }
    EXPECT_EQ(fail_alloc::live_blocks(), 0);
    EXPECT_EQ(fail_alloc::calls(), 2u); // only the two successful first grows
}

TEST(WorkBuffer, ReleaseKeepsErrno)
{
    WorkBuffer buf;
    wb_init(&buf);
    ASSERT_TRUE(wb_grow_discard(&buf));
    // Set after the grow, so that only the release, which has a heap block to free here, could
    // change it.
    errno = ELOOP;
    wb_release(&buf);
    EXPECT_EQ(errno, ELOOP);
}

} // namespace
