/*
 * Drives the quoting calls that return text in numbered slots, and those that return a fresh block
 * or fill the caller's buffer, and compares both the text and the module's own slot records. Slot
 * 0 starts in a static record with a static buffer; a higher slot moves the records to a heap
 * vector, and a long text moves a slot's buffer to the heap. This state is global, so the fixture
 * releases it around each test and clears the default options too. Allocation counters show when
 * memory was taken or given back. The death tests run their calls in child processes, where an
 * abort or a failed allocation does not touch the tests that follow.
 */
#include "quote.hpp"
#include "quote_internal.hpp"

#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>

#include "fail_alloc.hpp"

namespace {

// Every test starts from the module's initial state and the default options.
class QuoteSlots : public testing::Test {
protected:
    void SetUp() override
    {
        fail_alloc::disarm();
        quote_slots_release();
        default_quote_spec = QuoteSpec{};
        // Cleared last, so that nothing done by the release above shows up in the call counts a
        // test reads.
        fail_alloc::reset_counters();
    }
    void TearDown() override
    {
        fail_alloc::disarm();
        quote_slots_release();
        default_quote_spec = QuoteSpec{};
        // Some tests switch to C.UTF-8, and the expected marks and escapes elsewhere are those of
        // the C locale.
        setlocale(LC_ALL, "C");
    }
};

// In the initial state the vector pointer refers to the static record itself, so one slot exists
// without any heap memory. Comparing addresses, not contents, is what tells this from a heap
// vector that merely holds the same values.
void expect_initial_state()
{
    EXPECT_EQ(quote_slot_count, 1);
    EXPECT_EQ(quote_slots, &builtin_slot);
    EXPECT_EQ(builtin_slot.slot_size, BUILTIN_SLOT_SIZE);
    EXPECT_EQ(builtin_slot.slot_buffer, builtin_slot_buffer);
    // The tests with names of 300 or more characters rely on this size to force slot 0 onto the
    // heap.
    static_assert(BUILTIN_SLOT_SIZE == 256);
}

TEST_F(QuoteSlots, ColonOfTheDefaultsIsLiteralInTheStaticBuffer)
{
    expect_initial_state();
    // A value the call has no reason to set, so finding it afterwards shows that errno was kept on
    // the plain path too.
    errno = EILSEQ;
    const char *result = quote_colon("a:b c");
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_STREQ(result, "a:b c");
    EXPECT_EQ(result, builtin_slot_buffer);
    EXPECT_EQ(fail_alloc::calls(), 0u);
}

TEST_F(QuoteSlots, StyleColonQuotesOnlyWhatNeedsIt)
{
    EXPECT_STREQ(quote_slot_style_colon(0, QUOTE_SHELL_ESCAPE, "ab"), "ab");
    EXPECT_STREQ(quote_slot_style_colon(0, QUOTE_SHELL_ESCAPE, "a:b"), "'a:b'");
    // An apostrophe alone switches the shell style to double quotes, which need no escape for it.
    EXPECT_STREQ(quote_slot_style_colon(0, QUOTE_SHELL_ESCAPE, "it's"), "\"it's\"");
    // The result reads as three adjoining pieces: 'a', then $'\n' for the newline, then 'b'. The
    // shell joins them into one word.
    EXPECT_STREQ(quote_slot_style_colon(0, QUOTE_SHELL_ESCAPE, "a\nb"), "'a'$'\\n''b'");
    EXPECT_STREQ(quote_slot_style_colon(1, QUOTE_C, "a:b"), "\"a\\:b\"");
    // The apostrophe and the added colon both ask for quoting, and one pair of double quotes
    // covers both.
    EXPECT_STREQ(quote_slot_style_colon(1, QUOTE_SHELL_ESCAPE_ALWAYS, "it's a:b"),
                 "\"it's a:b\"");
}

// With 8-byte pointers a record takes 16 bytes, so the first vector holds 64 / 16 = 4 records and
// the next 4 + 2 = 6. With 4-byte pointers the same rule gives 8 and then 12.
TEST_F(QuoteSlots, VectorGrowsByTheAllocationPolicy)
{
    // Arrays under 64 bytes start at 64 bytes; later growth adds half.
    const int first = static_cast<int>(64 / sizeof(QuoteSlot));
    const int second = first + first / 2;
    if (sizeof(void *) == 4) {
        EXPECT_EQ(first, 8);
        EXPECT_EQ(second, 12);
    } else {
        EXPECT_EQ(first, 4);
        EXPECT_EQ(second, 6);
    }

    // Slot 1 needs two records, one more than the static state has, so this call creates the heap
    // vector at its minimum size.
    EXPECT_STREQ(quote_slot(1, "x"), "x");
    ASSERT_EQ(quote_slot_count, first);
    ASSERT_NE(quote_slots, &builtin_slot);
    // The static record is copied into the vector, and slot 0 goes on using the static buffer
    // through that copy.
    EXPECT_EQ(quote_slots[0].slot_buffer, builtin_slot_buffer);
    EXPECT_EQ(quote_slots[0].slot_size, BUILTIN_SLOT_SIZE);
    EXPECT_EQ(quote_slots[1].slot_size, 2u);
    // Unused records must be zeroed: a size of 0 with a null buffer is how a slot that has never
    // been written looks.
    for (int k = 2; k < first; ++k) {
        EXPECT_EQ(quote_slots[k].slot_size, 0u) << k;
        EXPECT_EQ(quote_slots[k].slot_buffer, nullptr) << k;
    }
    // A copy of the record, because growing may move the vector. The text buffers must stay where
    // they are, or pointers returned earlier for slot 1 would dangle.
    const QuoteSlot one = quote_slots[1];

    // The number equals the current count, so it is the first slot past the end and triggers
    // exactly one growth step.
    EXPECT_STREQ(quote_slot(first, "y"), "y");
    ASSERT_EQ(quote_slot_count, second);
    EXPECT_EQ(quote_slots[1].slot_buffer, one.slot_buffer);
    EXPECT_STREQ(quote_slots[1].slot_buffer, "x");
    EXPECT_EQ(quote_slots[first + 1].slot_buffer, nullptr);

    // A far slot makes the vector just long enough.
    EXPECT_STREQ(quote_slot(100, "z"), "z");
    // Adding half to 6 records would give 9, too few for slot 100, so the needed count of 101 is
    // used instead.
    EXPECT_EQ(quote_slot_count, 101);
}

TEST_F(QuoteSlots, AFarSlotFromTheStartCopiesTheStaticRecord)
{
    // Fills the static buffer before a vector exists; the text must still be readable through the
    // copied record after the jump to 41 records.
    EXPECT_STREQ(quote_plain("zero"), "zero");
    EXPECT_STREQ(quote_slot(40, "forty"), "forty");
    EXPECT_EQ(quote_slot_count, 41);
    EXPECT_EQ(quote_slots[0].slot_buffer, builtin_slot_buffer);
    EXPECT_STREQ(quote_slots[0].slot_buffer, "zero");
}

TEST_F(QuoteSlots, SlotBuffersOnlyGrow)
{
    // 300 characters and the NUL need 301 bytes, more than the 256 of the static buffer.
    const std::string long_name(300, 'n');
    const char *first = quote_plain(long_name.c_str());
    EXPECT_EQ(first, long_name);
    EXPECT_NE(first, builtin_slot_buffer);
    EXPECT_EQ(builtin_slot.slot_size, 301u);
    // Slot 0 is still the static record here; its buffer alone has moved to the heap.
    EXPECT_EQ(builtin_slot.slot_buffer, first);

    fail_alloc::reset_counters();
    const char *second = quote_plain("0123456789");
    // A shorter text reuses the larger buffer, so the pointer from the first call now shows the
    // second text. Callers that need two results at once must use two slots.
    EXPECT_EQ(second, first);
    EXPECT_STREQ(second, "0123456789");
    EXPECT_EQ(builtin_slot.slot_size, 301u);
    EXPECT_EQ(fail_alloc::calls(), 0u);

    // The sizes go 4, 4, 7: a buffer is made to fit the text and its NUL, stays when a shorter
    // text follows, and grows again to the exact need.
    EXPECT_STREQ(quote_slot(2, "abc"), "abc");
    EXPECT_EQ(quote_slots[2].slot_size, 4u);
    EXPECT_STREQ(quote_slot(2, "a"), "a");
    EXPECT_EQ(quote_slots[2].slot_size, 4u);
    EXPECT_STREQ(quote_slot(2, "abcdef"), "abcdef");
    EXPECT_EQ(quote_slots[2].slot_size, 7u);
}

TEST_F(QuoteSlots, ReleaseReturnsToTheInitialStateAndFreesEverything)
{
    const std::string long_name(1000, 'q');
    (void)quote_plain(long_name.c_str());
    (void)quote_slot(1, "one");
    (void)quote_slot(5, long_name.c_str());
    (void)quote_plain(long_name.c_str()); // slot 0 of the heap vector
    // Slot 0's long buffer, the vector and the buffers of slots 1 and 5 are on the heap at this
    // point.
    EXPECT_GT(fail_alloc::live_blocks(), 0);

    quote_slots_release();
    expect_initial_state();
    EXPECT_EQ(fail_alloc::live_blocks(), 0);

    fail_alloc::reset_counters();
    // A short text must land in the static buffer again, without a single allocation.
    EXPECT_STREQ(quote_plain("short"), "short");
    EXPECT_EQ(quote_slots, &builtin_slot);
    EXPECT_EQ(fail_alloc::calls(), 0u);

    // Releasing the initial state changes nothing.
    quote_slots_release();
    expect_initial_state();
}

// Here slot 0's buffer is on the heap while the vector is still the static record, so the release
// has to free the one and must not free the other.
TEST_F(QuoteSlots, ReleaseAfterSlotZeroOutgrewTheStaticBuffer)
{
    (void)quote_plain(std::string(400, 'r').c_str());
    quote_slots_release();
    expect_initial_state();
    EXPECT_EQ(fail_alloc::live_blocks(), 0);
}

TEST_F(QuoteSlots, AllocationsAndBuffersKeepOrDropNulBytes)
{
    // The length is given explicitly, since a constructor that stops at the NUL would keep just
    // the first letter.
    const std::string input("a\0b", 3);
    std::size_t size = 99;
    // With a place to store the size, the caller can tell where the text ends, so the inner NUL is
    // kept. The size of 3 leaves out the closing NUL.
    char *with_size = quote_alloc_len(input.data(), input.size(), &size, nullptr);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(std::string(with_size, 4), std::string("a\0b\0", 4));
    free(with_size);

    // Without a size the result can be read only as a C string, so the NUL is dropped and both
    // letters remain visible.
    char *without = quote_alloc(input.data(), input.size(), nullptr);
    EXPECT_STREQ(without, "ab");
    free(without);

    char buffer[16];
    // The filler shows where writing stops: three bytes and the closing NUL are stored, and the
    // fifth byte is still '#'.
    memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(quote_into_buffer(buffer, sizeof buffer, input.data(), input.size(), nullptr), 3u);
    EXPECT_EQ(std::string(buffer, 5), std::string("a\0b\0#", 5));

    EXPECT_STREQ(quote_plain_len(input.data(), input.size()), "ab");
    // Both blocks were freed by this test, and the slot call fitted the static buffer, so nothing
    // may remain.
    EXPECT_EQ(fail_alloc::live_blocks(), 0);
}

TEST_F(QuoteSlots, AllocationIsExactlySized)
{
    QuoteSpec spec{};
    spec.style = QUOTE_C;
    std::size_t size = 0;
    char *p = quote_alloc_len("a\tb", LENGTH_UNTIL_NUL, &size, &spec);
    EXPECT_STREQ(p, "\"a\\tb\"");
    // Quote, a, backslash, t, b, quote: six bytes, with the closing NUL not counted.
    EXPECT_EQ(size, 6u);
    free(p);
}

TEST_F(QuoteSlots, MembersThatCopyTheDefaultsAddToThem)
{
    quote_spec_set_style(nullptr, QUOTE_C);
    EXPECT_EQ(quote_spec_set_char(nullptr, ':', 1), 0);
    EXPECT_STREQ(quote_plain("a:b"), "\"a\\:b\"");
    // The length of 3 cuts off the newline, which would otherwise appear as an escape in the
    // result.
    EXPECT_STREQ(quote_slot_len(3, "a:b\n", 3), "\"a\\:b\"");

    // Clears the colon bit set above; the check of the extra characters at the end of this group
    // needs it to start at zero.
    default_quote_spec = QuoteSpec{};
    quote_spec_set_style(nullptr, QUOTE_ESCAPE);
    EXPECT_STREQ(quote_char("abc", 'b'), "a\\bc");
    EXPECT_STREQ(quote_char_len("abcb", 3, 'b'), "a\\bc");
    EXPECT_STREQ(quote_colon_len("a:b:", 3), "a\\:b");
    EXPECT_EQ(default_quote_spec.extra_chars[':' / 32], 0u) << "only a copy is changed";

    // A negative char is the byte it holds: the shell style then needs quotes.
    default_quote_spec = QuoteSpec{};
    quote_spec_set_style(nullptr, QUOTE_SHELL);
    EXPECT_STREQ(quote_plain("\xe9"), "\xe9");
    // Where char is signed this argument is negative, and it must be turned into byte 233 before
    // it selects a bit.
    EXPECT_STREQ(quote_char("\xe9", static_cast<char>(0xE9)), "'\xe9'");

    // Custom strings replace the default's and keep its flags.
    quote_spec_set_flags(nullptr, QUOTE_OMIT_OUTER);
    // The flag drops the outer strings while the text needs no quoting. The closing string inside
    // the next text does need it, so there the outer strings come back along with the backslash.
    EXPECT_STREQ(quote_custom("<", ">", "ab"), "ab");
    EXPECT_STREQ(quote_custom("<", ">", "a>b"), "<a\\>b>");
    default_quote_spec = QuoteSpec{};
    EXPECT_STREQ(quote_custom("<", ">", "a>b"), "<a\\>b>");
    EXPECT_STREQ(quote_custom_len("<", ">", "a>bc", 3), "<a\\>b>");
    EXPECT_STREQ(quote_slot_custom(4, "[", "]", "x]"), "[x\\]]");
    EXPECT_STREQ(quote_slot_custom_len(4, "[", "]", "x]y", 2), "[x\\]]");
}

// The defaults are set so that using them would show: the outer quotes would vanish and the letter
// a would get a backslash.
TEST_F(QuoteSlots, StyleAloneMembersIgnoreTheDefaults)
{
    quote_spec_set_flags(nullptr, QUOTE_OMIT_OUTER);
    quote_spec_set_char(nullptr, 'a', 1);
    EXPECT_STREQ(quote_with_style(QUOTE_C, "abc"), "\"abc\"");
    EXPECT_STREQ(quote_with_style_len(QUOTE_C, "abc", 2), "\"ab\"");
    EXPECT_STREQ(quote_slot_style(2, QUOTE_SHELL_ESCAPE, "a b"), "'a b'");
    // Cut to one character, the text has lost the space that made quotes necessary.
    EXPECT_STREQ(quote_slot_style_len(2, QUOTE_SHELL_ESCAPE, "a b", 1), "a");
}

TEST_F(QuoteSlots, LocaleMembersUseTheLocaleStyle)
{
    quote_spec_set_style(nullptr, QUOTE_C);
    // The default C style is ignored. In the C locale both marks are apostrophes, so an apostrophe
    // in the text must be escaped.
    EXPECT_STREQ(quote_locale("a'b"), "'a\\'b'");
    EXPECT_STREQ(quote_locale_len("a'b", 2), "'a\\''");
    EXPECT_STREQ(quote_locale_slot(1, "x"), "'x'");
    EXPECT_STREQ(quote_locale_slot_len(1, "xy", 1), "'x'");
    EXPECT_EQ(locale_quote_spec.style, QUOTE_LOCALE);

    // Set before setlocale, because the C library looks for the locale's files in this directory
    // when the locale is loaded.
    setenv("LOCPATH", TEST_LOCPATH, 1);
    ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
    // The closing mark is now a typographic one, so the apostrophe stays bare. The literal is
    // split because the letter a is a hex digit and would be taken into the escape before it.
    EXPECT_STREQ(quote_locale("a'b"), "\xe2\x80\x98" "a'b\xe2\x80\x99");
}

// Each call gets work that tends to change errno: bytes that are invalid in UTF-8, and for the
// slots mostly a rendering too long for the buffer they have.
TEST_F(QuoteSlots, EveryMemberKeepsTheErrorNumber)
{
    setenv("LOCPATH", TEST_LOCPATH, 1);
    ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
    const std::string big(600, '\xff'); // invalid bytes, and a slot buffer to grow
    const char *s = big.c_str();
    const std::function<void()> members[] = {
        [&] { (void)quote_slot(7, s); },
        [&] { (void)quote_slot_len(8, s, 300); },
        [&] { (void)quote_plain(s); },
        [&] { (void)quote_plain_len(s, 500); },
        [&] { (void)quote_slot_style(9, QUOTE_C, s); },
        [&] { (void)quote_slot_style_len(9, QUOTE_C, s, 599); },
        [&] { (void)quote_with_style(QUOTE_SHELL_ESCAPE, s); },
        [&] { (void)quote_with_style_len(QUOTE_ESCAPE, s, 10); },
        [&] { (void)quote_char(s, 'a'); },
        [&] { (void)quote_char_len(s, 3, 'a'); },
        [&] { (void)quote_colon(s); },
        [&] { (void)quote_colon_len(s, 4); },
        [&] { (void)quote_slot_style_colon(10, QUOTE_SHELL_ESCAPE, s); },
        [&] { (void)quote_slot_custom(11, "<", ">", s); },
        [&] { (void)quote_slot_custom_len(11, "<", ">", s, 2); },
        [&] { (void)quote_custom("<", ">", s); },
        [&] { (void)quote_custom_len("<", ">", s, 5); },
        [&] { (void)quote_locale_slot(12, s); },
        [&] { (void)quote_locale_slot_len(12, s, 7); },
        [&] { (void)quote_locale(s); },
        [&] { (void)quote_locale_len(s, 8); },
        [&] { (void)quote_slot_spec(13, s, LENGTH_UNTIL_NUL, &locale_quote_spec); },
        [&] { free(quote_alloc(s, 100, nullptr)); },
        [&] {
            std::size_t n;
            free(quote_alloc_len(s, 100, &n, nullptr));
        },
        [&] {
            // Far too small for the rendering, so the truncating path is covered as well.
            char buffer[4];
            (void)quote_into_buffer(buffer, sizeof buffer, s, 100, &locale_quote_spec);
        },
        [&] { free(quote_spec_clone(nullptr)); },
    };
    int k = 0;
    for (const auto &member : members) {
        // Neither a failed conversion nor a failed allocation reports this value, so a change
        // cannot go unnoticed.
        errno = ENOTDIR;
        member();
        EXPECT_EQ(errno, ENOTDIR) << "member " << k;
        ++k;
    }
}

// ---------------------------------------------------------------------------
// The process ends on broken invariants and on exhaustion.

TEST(QuoteSlotsDeathTest, SlotNumbersOutOfRangeAbort)
{
    EXPECT_EXIT((void)quote_slot(-1, "a"), testing::KilledBySignal(SIGABRT), "^$");
    // This slot would need INT_MAX + 1 records, a count that an int cannot hold. The empty pattern
    // demands that nothing is written to standard error.
    EXPECT_EXIT((void)quote_slot(INT_MAX, "a"), testing::KilledBySignal(SIGABRT), "^$");
    EXPECT_EXIT((void)quote_slot_style(INT_MIN, QUOTE_C, "a"), testing::KilledBySignal(SIGABRT),
                "^$");
    EXPECT_EXIT((void)quote_slot_spec(INT_MAX, "a", 1, nullptr),
                testing::KilledBySignal(SIGABRT), "^$");
}

// These calls take a style but no strings, and the custom style cannot render without its opening
// and closing strings.
TEST(QuoteSlotsDeathTest, StyleAloneMembersRejectTheCustomStyle)
{
    const auto abort = testing::KilledBySignal(SIGABRT);
    EXPECT_EXIT((void)quote_with_style(QUOTE_CUSTOM, "a"), abort, "^$");
    EXPECT_EXIT((void)quote_with_style_len(QUOTE_CUSTOM, "a", 1), abort, "^$");
    EXPECT_EXIT((void)quote_slot_style(0, QUOTE_CUSTOM, "a"), abort, "^$");
    EXPECT_EXIT((void)quote_slot_style_len(0, QUOTE_CUSTOM, "a", 1), abort, "^$");
    EXPECT_EXIT((void)quote_slot_style_colon(0, QUOTE_CUSTOM, "a"), abort, "^$");
    // Before anything else: even a bad slot number is not looked at.
    EXPECT_EXIT((void)quote_slot_style(-1, QUOTE_CUSTOM, "a"), abort, "^$");
}

TEST(QuoteSlotsDeathTest, CustomMembersRejectNullStrings)
{
    // In this test the name hides the library function abort; it is the predicate that expects
    // death by SIGABRT.
    const auto abort = testing::KilledBySignal(SIGABRT);
    EXPECT_EXIT((void)quote_custom(nullptr, ">", "a"), abort, "^$");
    EXPECT_EXIT((void)quote_custom("<", nullptr, "a"), abort, "^$");
    EXPECT_EXIT((void)quote_custom_len(nullptr, nullptr, "a", 1), abort, "^$");
    EXPECT_EXIT((void)quote_slot_custom(1, nullptr, ">", "a"), abort, "^$");
    EXPECT_EXIT((void)quote_slot_custom_len(1, "<", nullptr, "a", 1), abort, "^$");
    // A custom style set without strings aborts when it renders.
    EXPECT_EXIT(
        {
            quote_spec_set_style(nullptr, QUOTE_CUSTOM);
            (void)quote_plain("a");
        },
        abort, "^$");
}

TEST(QuoteSlotsDeathTest, InvalidDefaultStyleAborts)
{
    // The value is one past QUOTE_CUSTOM. Setting it is accepted, and the process ends when the
    // text is rendered.
    EXPECT_EXIT(
        {
            quote_spec_set_style(nullptr, static_cast<QuotingStyle>(11));
            (void)quote_plain("a");
        },
        testing::KilledBySignal(SIGABRT), "^$");
}

// Each allocation an entry point can make ends the process when it fails.
TEST(QuoteSlotsDeathTest, ExhaustionEndsTheProcess)
{
    // Longer than the static buffer, so that quoting it in slot 0 must allocate.
    const std::string long_name(300, 'x');
    const std::function<void()> cases[] = {
        [] { (void)quote_slot(1, "x"); },                   // the vector
        [&] { (void)quote_plain(long_name.c_str()); },      // slot 0's buffer
        [&] { free(quote_alloc(long_name.c_str(), 3, nullptr)); },
    };
    for (const auto &c : cases) {
        // Releasing first makes the case's own allocation the first one, and arming the failure
        // inside the child leaves the parent's allocations alone. Exhaustion ends with status 1
        // and a message, unlike the silent abort on a broken invariant.
        EXPECT_EXIT(
            {
                quote_slots_release();
                fail_alloc::fail_nth(1);
                c();
            },
            testing::ExitedWithCode(1), "memory exhausted");
    }
    // A slot of the grown vector: the vector succeeds, the buffer fails.
    EXPECT_EXIT(
        {
            quote_slots_release();
            fail_alloc::fail_nth(2);
            (void)quote_slot(1, "x");
        },
        testing::ExitedWithCode(1), "memory exhausted");
}

} // namespace
