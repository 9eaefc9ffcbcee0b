#include "must_alloc.hpp"

#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>

#include "fail_alloc.hpp"

namespace {

TEST(MustGrowArrayBounded, FirstGrowthsOfASlotVector)
{
    // Two pointer-sized words per record, as the quoting slots use.
    const std::ptrdiff_t record = 2 * sizeof(void *);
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

TEST(MustAllocDeathTest, ExhaustionEndsTheProcess)
{
    EXPECT_EXIT(
        {
            fail_alloc::fail_nth(1);
            (void)must_alloc(10);
        },
        testing::ExitedWithCode(1), "memory exhausted");
}

} // namespace
