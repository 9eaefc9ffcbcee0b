/*
 * Switches the process between locales and checks what the queries say about each: the charset
 * name, the locale's name, whether it counts as real, and how one multibyte character decodes.
 * Locale, LOCPATH and forced codeset are state of the whole process, so the fixture sets the
 * search path before a test and undoes all three afterwards. A derived fixture puts a temporary
 * directory at the front of that path, where a link gives a built locale a name of the test's
 * choice. Such a link has to exist before the locale is selected.
 */
#include "locale_query.hpp"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <gtest/gtest.h>
#include <langinfo.h>
#include <string>

#include "forced_codeset.hpp"
#include "temp_tree.hpp"

namespace {

class LocaleQuery : public testing::Test {
protected:
    void SetUp() override { setenv("LOCPATH", TEST_LOCPATH, 1); }
    // Runs for the derived fixture too, whose longer LOCPATH names a temporary directory that goes
    // away with the fixture object.
    void TearDown() override
    {
        testcodeset::release();
        setlocale(LC_ALL, "C");
        setenv("LOCPATH", TEST_LOCPATH, 1);
    }
    // The assertion returns from this helper only: after a failed switch the test goes on in the
    // locale it had.
    static void use(const char *name) { ASSERT_NE(setlocale(LC_ALL, name), nullptr) << name; }
};

TEST_F(LocaleQuery, CharsetIsTheLibrarysNameOrAscii)
{
    use("C.UTF-8");
    EXPECT_STREQ(current_charset(), "UTF-8");
    use("zh_CN.GB18030");
    EXPECT_STREQ(current_charset(), "GB18030");
    use("C");
    // Compares addresses, not text: a non-empty name is handed on without a copy.
    EXPECT_EQ(current_charset(), nl_langinfo(CODESET));

    testcodeset::force("");
    EXPECT_STREQ(current_charset(), "ASCII");
    testcodeset::force(nullptr);
    EXPECT_STREQ(current_charset(), "ASCII");
    testcodeset::force("utf-8");
    EXPECT_STREQ(current_charset(), "utf-8") << "no case change";
}

TEST_F(LocaleQuery, NameQueryCopiesTruncatesAndReports)
{
    use("en_US.UTF-8");
    char buffer[32];

    memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(locale_name_query(LC_CTYPE, buffer, 4), ERANGE);
    // Size 4 holds three characters and the terminator; the fifth byte shows that nothing is
    // written past the size.
    EXPECT_EQ(std::string(buffer, 5), std::string("en_\0#", 5));

    memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(locale_name_query(LC_CTYPE, buffer, 0), ERANGE);
    EXPECT_EQ(buffer[0], '#');

    // The name has 11 characters, so size 11 cuts off the final 8 and size 12 is the smallest that
    // fits.
    const std::size_t len = strlen("en_US.UTF-8");
    EXPECT_EQ(locale_name_query(LC_CTYPE, buffer, len), ERANGE);
    EXPECT_STREQ(buffer, "en_US.UTF-");
    EXPECT_EQ(locale_name_query(LC_CTYPE, buffer, len + 1), 0);
    EXPECT_STREQ(buffer, "en_US.UTF-8");

    // An unknown category has no name; the error variable is left alone.
    errno = EDOM;
    // With size 0 even the terminator has no room, so the buffer stays untouched; with room, an
    // unknown category leaves an empty string.
    memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(locale_name_query(-1, buffer, 0), EINVAL);
    EXPECT_EQ(buffer[0], '#');
    EXPECT_EQ(locale_name_query(9999, buffer, sizeof buffer), EINVAL);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(errno, EDOM);
}

TEST_F(LocaleQuery, PeekIsTheLibrarysOwnString)
{
    use("de_DE.UTF-8");
    EXPECT_EQ(locale_name_peek(LC_MESSAGES), setlocale(LC_MESSAGES, nullptr));
    EXPECT_STREQ(locale_name_peek(LC_MESSAGES), "de_DE.UTF-8");
    errno = EDOM;
    EXPECT_EQ(locale_name_peek(-1), nullptr);
    EXPECT_EQ(errno, EDOM);
}

// Locales under names of the test's choosing: links to a built test locale
// in a directory searched before the others.
class LocaleAliases : public LocaleQuery {
protected:
    void SetUp() override
    {
        setenv("LOCPATH", (tree_.root() + ":" + TEST_LOCPATH).c_str(), 1);
    }
    void alias(const std::string &name) const
    {
        tree_.symlink(std::string(TEST_LOCPATH) + "/C.UTF-8", name);
    }
    testtree::TempTree tree_;
};

TEST_F(LocaleAliases, OnlyCAndPosixAreNotReal)
{
    // Near misses: one differs from C in case only, the other merely begins with POSIX.
    alias("c");
    alias("POSIXLY");
    const std::pair<const char *, bool> cases[] = {
        {"C", false},   {"POSIX", false},       {"C.UTF-8", true},
        {"c", true},    {"POSIXLY", true},      {"en_US.UTF-8", true},
    };
    for (const auto &[name, real] : cases) {
        use(name);
        EXPECT_EQ(locale_is_real(LC_CTYPE), real) << name;
        EXPECT_EQ(locale_is_real(LC_ALL), real) << name;
    }
    EXPECT_FALSE(locale_is_real(-1));
}

TEST_F(LocaleAliases, NamesLongerThanTheBufferAreNotReal)
{
    // A composite LC_ALL name grows with the name of one category; pick that
    // name's length so that the whole is 256 and then 257 bytes.
    alias(std::string(50, 'x'));
    // Only LC_CTYPE departs from C, which makes the library spell LC_ALL as a composite of all
    // categories.
    use("C");
    ASSERT_NE(setlocale(LC_CTYPE, std::string(50, 'x').c_str()), nullptr);
    // Length of the composite without the 50 x's. If it were 150, a total of 256 would take a name
    // of 106 x's.
    const std::size_t base = strlen(setlocale(LC_ALL, nullptr)) - 50;
    ASSERT_LT(base, 200u);

    for (std::size_t total : {LOCALE_NAME_BUFFER_SIZE - 1, LOCALE_NAME_BUFFER_SIZE}) {
        SCOPED_TRACE(total);
        const std::string name(total - base, 'x');
        alias(name);
        use("C");
        ASSERT_NE(setlocale(LC_CTYPE, name.c_str()), nullptr);
        ASSERT_EQ(strlen(setlocale(LC_ALL, nullptr)), total);
        EXPECT_EQ(locale_is_real(LC_ALL), total < LOCALE_NAME_BUFFER_SIZE);
        // The category's own name is shorter than the composite by base, so it still fits.
        EXPECT_TRUE(locale_is_real(LC_CTYPE));
        char buffer[LOCALE_NAME_BUFFER_SIZE];
        EXPECT_EQ(locale_name_query(LC_ALL, buffer, sizeof buffer),
                  total < LOCALE_NAME_BUFFER_SIZE ? 0 : ERANGE);
    }
}

TEST_F(LocaleQuery, DecodeTakesEveryByteForACharacterInTheCLocale)
{
    const char e9[] = "\xe9";
    for (const char *name : {"C", "POSIX"}) {
        use(name);
        std::mbstate_t state{};
        wchar_t wide = 0;
        // The fallback shows only where the library itself rejects the byte; otherwise the test is
        // skipped.
        const std::size_t library = mbrtowc(&wide, e9, 1, &state);
        if (library != static_cast<std::size_t>(-1)) {
            GTEST_SKIP() << "this C library accepts the byte E9 in the C locale";
        }
        // A failed conversion leaves the state unspecified, so each call starts from a fresh one.
        state = std::mbstate_t{};
        EXPECT_EQ(decode_mb_char(&wide, e9, 1, &state), 1u) << name;
        EXPECT_EQ(wide, 0xE9) << name;
        state = std::mbstate_t{};
        EXPECT_EQ(decode_mb_char(nullptr, e9, 1, &state), 1u) << name;
        // Nothing to decode: the library's answer stands.
        state = std::mbstate_t{};
        EXPECT_EQ(decode_mb_char(&wide, e9, 0, &state), mbrtowc(nullptr, e9, 0, &state));
    }
}

TEST_F(LocaleQuery, DecodeReportsTheLibrarysErrorsInARealLocale)
{
    use("C.UTF-8");
    std::mbstate_t state{};
    wchar_t wide = 0;
    // In UTF-8, E9 opens a three-byte sequence and is merely incomplete (-2), while FF can't occur
    // at all (-1).
    EXPECT_EQ(decode_mb_char(&wide, "\xe9", 1, &state), static_cast<std::size_t>(-2));
    state = std::mbstate_t{};
    EXPECT_EQ(decode_mb_char(&wide, "\xff", 1, &state), static_cast<std::size_t>(-1));
    state = std::mbstate_t{};
    EXPECT_EQ(decode_mb_char(&wide, "\xc3\xa9", 2, &state), 2u);
    EXPECT_EQ(wide, 0xE9);
    state = std::mbstate_t{};
    EXPECT_EQ(decode_mb_char(nullptr, "a", 1, &state), 1u);
    state = std::mbstate_t{};
    EXPECT_EQ(decode_mb_char(&wide, "\xc3", 0, &state), static_cast<std::size_t>(-2));
}

} // namespace
