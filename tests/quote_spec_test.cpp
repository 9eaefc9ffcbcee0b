/*
 * Checks the option record behind the quoting calls and the choice of quotation marks in the
 * locale styles. The record's tests set bits, flags, styles and custom strings, with a null record
 * standing for the global defaults. The marks come from a translation catalogue if it has one for
 * the key, else from the name of the character set, else they are plain ASCII quotes. The tests
 * take these sources apart by forcing character-set names, loading built locales and compiling
 * small catalogues. Defaults, locale, text domain and environment are shared by the whole process,
 * so the fixtures put back what would disturb later tests.
 */
#include "quote.hpp"
#include "quote_families.hpp"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <libintl.h>
#include <string>

#include "fail_alloc.hpp"
#include "forced_codeset.hpp"
#include "locale_scope.hpp"
#include "process.hpp"
#include "temp_tree.hpp"

namespace {

using testproc::escape_bytes;

// The same pair of typographic single quotes in two encodings: three bytes a mark in UTF-8, two in
// GB18030.
const char LEFT_UTF8[] = "\xe2\x80\x98";
const char RIGHT_UTF8[] = "\xe2\x80\x99";
const char LEFT_GB[] = "\xa1\xae";
const char RIGHT_GB[] = "\xa1\xaf";

class QuoteSpecTest : public testing::Test {
protected:
    void SetUp() override
    {
        default_quote_spec = QuoteSpec{};
        // Has to be in place before a test calls setlocale, which then finds the locales built for
        // the tests.
        setenv("LOCPATH", TEST_LOCPATH, 1);
    }
    void TearDown() override
    {
        default_quote_spec = QuoteSpec{};
        // Ends a forced character-set name, which would otherwise still be reported to the tests
        // that follow.
        testcodeset::release();
        setlocale(LC_ALL, "C");
    }
};

// The call returns the full length without the NUL, even if the buffer is too small. Up to 63
// bytes fit here; a longer rendering gives an empty string, so a comparison fails instead of
// matching cut text.
std::string render(const char *input, QuotingStyle style)
{
    char buffer[64];
    const std::size_t n = quote_render(buffer, sizeof buffer, input, LENGTH_UNTIL_NUL, style, 0,
                                       nullptr, nullptr, nullptr);
    return std::string(buffer, n < sizeof buffer ? n : 0);
}

TEST(QuoteStyleTables, NamesAndValuesAreParallel)
{
    const char *want[] = {"literal", "shell", "shell-always", "shell-escape",
                          "shell-escape-always", "c", "c-maybe", "escape", "locale", "clocale"};
    for (int k = 0; k < QUOTE_NAMED_STYLE_COUNT; ++k) {
        EXPECT_STREQ(quote_style_names[k], want[k]);
        EXPECT_EQ(quote_style_values[k], k);
    }
    // The name list ends with a null pointer, so it can be walked without knowing the count.
    EXPECT_EQ(quote_style_names[QUOTE_NAMED_STYLE_COUNT], nullptr);
    EXPECT_EQ(QUOTE_CUSTOM, 10);
    static_assert(sizeof(QuotingStyle) == 4 && std::is_signed_v<std::underlying_type_t<QuotingStyle>>);
    // 32 bytes are 256 bits, one for each value a byte can have.
    static_assert(sizeof(QuoteSpec::extra_chars) == 32);
}

TEST_F(QuoteSpecTest, SetCharReturnsTheOldBitAndUsesTheLowestBitOfOn)
{
    QuoteSpec spec{};
    EXPECT_EQ(quote_spec_set_char(&spec, ':', 1), 0);
    // The colon is 58: word 58 / 32 = 1, bit 58 % 32 = 26.
    EXPECT_EQ(spec.extra_chars[1], std::uint32_t{1} << 26);
    EXPECT_EQ(quote_spec_set_char(&spec, ':', 1), 1);
    // 2 has a clear lowest bit, so it turns the character off although it is not zero; 3 below
    // turns it on again.
    EXPECT_EQ(quote_spec_set_char(&spec, ':', 2), 1);
    EXPECT_EQ(spec.extra_chars[1], 0u);
    EXPECT_EQ(quote_spec_set_char(&spec, ':', 3), 0);
    EXPECT_EQ(spec.extra_chars[1], std::uint32_t{1} << 26);

    EXPECT_EQ(quote_spec_set_char(&spec, static_cast<char>(0xE9), 1), 0);
    // 0xE9 is byte 233: word 7 starts at 224, which leaves bit 9. A signed char used directly
    // would give a negative index.
    EXPECT_EQ(spec.extra_chars[7], std::uint32_t{1} << 9);
    for (int w : {0, 2, 3, 4, 5, 6})
        EXPECT_EQ(spec.extra_chars[w], 0u) << w;

    // A null spec is the default record.
    EXPECT_EQ(quote_spec_set_char(nullptr, 'a', 1), 0);
    EXPECT_EQ(default_quote_spec.extra_chars['a' / 32], std::uint32_t{1} << ('a' % 32));
}

TEST_F(QuoteSpecTest, FlagsAndStyleGoThroughUnchecked)
{
    QuoteSpec spec{};
    // Each call returns the flags that the call before it stored, so unknown bits and even -1 must
    // come back unchanged.
    EXPECT_EQ(quote_spec_set_flags(&spec, 0x7ff0 | QUOTE_OMIT_OUTER), 0);
    EXPECT_EQ(quote_spec_set_flags(&spec, -1), 0x7ff0 | QUOTE_OMIT_OUTER);
    EXPECT_EQ(quote_spec_set_flags(&spec, 0), -1);

    // No style has this number. The setter stores it all the same, and a bad style has its effect
    // when text is rendered.
    quote_spec_set_style(&spec, static_cast<QuotingStyle>(42));
    EXPECT_EQ(quote_spec_get_style(&spec), 42);
    quote_spec_set_style(nullptr, QUOTE_C);
    EXPECT_EQ(quote_spec_get_style(nullptr), QUOTE_C);
    EXPECT_EQ(quote_spec_set_flags(nullptr, 4), 0);
    EXPECT_EQ(default_quote_spec.flags, 4);
}

TEST_F(QuoteSpecTest, CustomStringsAreSharedNotCopied)
{
    QuoteSpec spec{};
    const char open[] = "<<";
    const char close[] = ">>";
    quote_spec_set_custom(&spec, open, close);
    EXPECT_EQ(spec.style, QUOTE_CUSTOM);
    // These compare addresses. The record keeps the caller's pointers, so the strings must live as
    // long as the record or a clone of it is in use.
    EXPECT_EQ(spec.open_quote, open);
    EXPECT_EQ(spec.close_quote, close);

    errno = EILSEQ;
    QuoteSpec *copy = quote_spec_clone(&spec);
    EXPECT_EQ(errno, EILSEQ);
    // The whole record is compared byte by byte, so a field that the clone failed to carry over
    // would show up here.
    EXPECT_EQ(memcmp(copy, &spec, sizeof spec), 0);
    EXPECT_EQ(copy->open_quote, open);
    free(copy);

    // Makes the defaults differ from an empty record, so a clone of null that was merely zeroed
    // would not pass.
    quote_spec_set_char(nullptr, 'x', 1);
    copy = quote_spec_clone(nullptr);
    EXPECT_EQ(memcmp(copy, &default_quote_spec, sizeof(QuoteSpec)), 0);
    free(copy);
}

// The setter itself aborts when either string is null, before anything is rendered and without a
// message.
TEST(QuoteSpecDeathTest, CustomWithoutAStringAborts)
{
    QuoteSpec spec{};
    EXPECT_EXIT(quote_spec_set_custom(&spec, nullptr, ">"), testing::KilledBySignal(SIGABRT), "^$");
    EXPECT_EXIT(quote_spec_set_custom(&spec, "<", nullptr), testing::KilledBySignal(SIGABRT), "^$");
    EXPECT_EXIT(quote_spec_set_custom(nullptr, nullptr, nullptr),
                testing::KilledBySignal(SIGABRT), "^$");
}

TEST(QuoteSpecDeathTest, CloneEndsTheProcessWhenMemoryIsExhausted)
{
    // The failure is armed inside the child process, so the parent's allocations go on working.
    EXPECT_EXIT(
        {
            fail_alloc::fail_nth(1);
            (void)quote_spec_clone(nullptr);
        },
        testing::ExitedWithCode(1), "memory exhausted");
}

// ---------------------------------------------------------------------------
// The locale's quotation marks, without a catalogue.

TEST_F(QuoteSpecTest, MarksFollowTheCharacterSetName)
{
    // A null mark means that the name is not recognised and the ASCII fallback applies. The rows
    // show that case does not matter but the whole name must match: "utf-8" is accepted, while
    // "UTF8", "UTF-8x" and "UTF-" are not.
    const struct {
        const char *charset;
        const char *open;
        const char *close;
    } cases[] = {
        {"UTF-8", LEFT_UTF8, RIGHT_UTF8},   {"utf-8", LEFT_UTF8, RIGHT_UTF8},
        {"uTf-8", LEFT_UTF8, RIGHT_UTF8},   {"GB18030", LEFT_GB, RIGHT_GB},
        {"gb18030", LEFT_GB, RIGHT_GB},     {"gB18030", LEFT_GB, RIGHT_GB},
        {"UTF8", nullptr, nullptr},         {"UTF-8x", nullptr, nullptr},
        {"UTF-16", nullptr, nullptr},       {"UTF_8", nullptr, nullptr},
        {"UTF-", nullptr, nullptr},         {"GB-18030", nullptr, nullptr},
        {"GB180300", nullptr, nullptr},     {"GB1803", nullptr, nullptr},
        {"GBK", nullptr, nullptr},          {"", nullptr, nullptr},
        {"ANSI_X3.4-1968", nullptr, nullptr},
    };
    // Character-set names that no built locale has: lower case, misspelt,
    // empty.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.charset);
        testcodeset::force(c.charset);
        // The fallback depends on the style, an apostrophe for locale and a double quote for
        // clocale, and is the same for the opening and the closing key.
        EXPECT_STREQ(locale_quote_mark("`", QUOTE_LOCALE), c.open ? c.open : "'");
        EXPECT_STREQ(locale_quote_mark("'", QUOTE_LOCALE), c.close ? c.close : "'");
        EXPECT_STREQ(locale_quote_mark("`", QUOTE_CLOCALE), c.open ? c.open : "\"");
        EXPECT_STREQ(locale_quote_mark("'", QUOTE_CLOCALE), c.close ? c.close : "\"");
    }
    testcodeset::force("utf-8");
    EXPECT_EQ(render("a", QUOTE_LOCALE), std::string(LEFT_UTF8) + "a" + RIGHT_UTF8);
    testcodeset::force(nullptr); // no name: "ASCII"
    EXPECT_EQ(render("a", QUOTE_LOCALE), "'a'");
    EXPECT_EQ(render("a", QUOTE_CLOCALE), "\"a\"");
}

// The quotation marks of the built locales in the locale and clocale
// styles: from the character set alone, and from the program's own
// catalogues in the languages that have them.
struct MarksRow {
    // Becomes part of the test's name, where punctuation is not allowed, hence forms such as CUtf8
    // for C.UTF-8.
    const char *name;
    const char *locale;
    bool catalogue;  // the program's catalogues of the build tree
    // The complete rendering of the letter a, marks included, not just the marks.
    std::string locale_style;
    std::string clocale_style;
};

// GoogleTest finds this overload by the argument's type and uses it to print the parameter;
// without it the struct would appear as raw bytes.
void PrintTo(const MarksRow &row, std::ostream *os)
{
    *os << row.name;
}

class BuiltLocaleMarks : public QuoteSpecTest, public testing::WithParamInterface<MarksRow> {};

TEST_P(BuiltLocaleMarks, QuoteInTheLocalesMarks)
{
    const MarksRow &row = GetParam();
    // Copied into a string, because the pointer belongs to the C library and a later textdomain
    // call may invalidate it.
    const std::string saved_domain = textdomain(nullptr);
    // Without the catalogues, a domain that has none.
    if (!row.catalogue)
        textdomain("sympath-quote-test-none");
    {
        // The inner block ends the locale's scope before the text domain is put back. The second
        // argument names the catalogue directory just for the rows that want one.
        testlocale::ScopedLocale in_locale(row.locale, row.catalogue ? CATALOGUE_BUILD_DIR : nullptr);
        ASSERT_TRUE(in_locale.ok()) << row.locale;
        EXPECT_EQ(render("a", QUOTE_LOCALE), row.locale_style);
        EXPECT_EQ(render("a", QUOTE_CLOCALE), row.clocale_style);
        // The slots of the locale style and of a named style agree.
        EXPECT_EQ(std::string(quote_locale("a")), row.locale_style);
        // Two separate paths, the slot call and the direct rendering above, must choose the same
        // marks.
        EXPECT_EQ(std::string(quote_with_style(QUOTE_CLOCALE, "a")), row.clocale_style);
    }
    textdomain(saved_domain.c_str());
}

const std::string UTF8_MARKS = std::string(LEFT_UTF8) + "a" + RIGHT_UTF8;
// French puts a no-break space between each guillemet and the text, so it is part of the mark.
const std::string NBSP = "\u00a0";

INSTANTIATE_TEST_SUITE_P(
    Locales, BuiltLocaleMarks,
    testing::Values(MarksRow{"C", "C", false, "'a'", "\"a\""},
                    MarksRow{"POSIX", "POSIX", false, "'a'", "\"a\""},
                    MarksRow{"CUtf8", "C.UTF-8", false, UTF8_MARKS, UTF8_MARKS},
                    MarksRow{"EnUsUtf8", "en_US.UTF-8", false, UTF8_MARKS, UTF8_MARKS},
                    MarksRow{"FrFrUtf8WithoutCatalogue", "fr_FR.UTF-8", false, UTF8_MARKS,
                             UTF8_MARKS},
                    MarksRow{"ZhCnGb18030", "zh_CN.GB18030", false,
                             std::string(LEFT_GB) + "a" + RIGHT_GB,
                             std::string(LEFT_GB) + "a" + RIGHT_GB},
                    MarksRow{"ZhCnGbk", "zh_CN.GBK", false, "'a'", "\"a\""},
                    MarksRow{"German", "de_DE.UTF-8", true, "\u201ea\u201c", "\u201ea\u201c"},
                    MarksRow{"French", "fr_FR.UTF-8", true, "\u00ab" + NBSP + "a" + NBSP + "\u00bb",
                             "\u00ab" + NBSP + "a" + NBSP + "\u00bb"}),
    [](const testing::TestParamInfo<MarksRow> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The locale's quotation marks from a real catalogue.

class QuoteCatalogue : public QuoteSpecTest {
protected:
    void SetUp() override
    {
        QuoteSpecTest::SetUp();
        // Taken before any test selects its own domain, so that TearDown can return to it.
        saved_domain_ = textdomain(nullptr);
        // "open" translates the grave accent alone; "both" both keys.
        compile("open", "msgid \"`\"\nmsgstr \"<<\"\n");
        // Two keys, the grave accent for the opening mark and the apostrophe for the closing one,
        // translated to guillemets in UTF-8.
        compile("both", "msgid \"`\"\nmsgstr \"\xc2\xab\"\n\nmsgid \"'\"\nmsgstr \"\xc2\xbb\"\n");
        // The catalogue is found through LANGUAGE, which a real locale
        // other than C lets the C library consult.
        setenv("LANGUAGE", "qt", 1);
    }
    // Undoes the additions of this fixture first, then lets the base class reset the locale and
    // the defaults.
    void TearDown() override
    {
        unsetenv("LANGUAGE");
        textdomain(saved_domain_.c_str());
        QuoteSpecTest::TearDown();
    }

    // Writes a text catalogue, has msgfmt turn it into the binary form, and binds the domain to
    // the temporary tree. The path qt/LC_MESSAGES/<domain>.mo is the layout gettext searches below
    // a bound directory, with qt being the language set in LANGUAGE.
    void compile(const std::string &name, const std::string &entries)
    {
        const std::string domain = "sympath-quote-test-" + name;
        tree_.mkdirs("qt/LC_MESSAGES");
        const std::string po = name + ".po";
        // The entry with the empty key is the catalogue's header. Its charset lets gettext convert
        // the translations to the character set of the current locale.
        tree_.file(po, "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
                           + entries);
        testproc::Options options;
        options.program = "/usr/bin/msgfmt";
        options.argv = {"msgfmt", "-o", tree_.path("qt/LC_MESSAGES/" + domain + ".mo"),
                        tree_.path(po)};
        // A small fixed environment, so that the LANGUAGE value set by the fixture does not reach
        // msgfmt.
        options.env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
        const testproc::Result result = testproc::run(options);
        ASSERT_EQ(result.status, 0) << result.err;
        ASSERT_NE(bindtextdomain(domain.c_str(), tree_.root().c_str()), nullptr);
    }
    static void use_domain(const std::string &name)
    {
        // The prefix must match the one used when compiling, or no catalogue would be found and
        // the fallback marks would appear.
        ASSERT_NE(textdomain(("sympath-quote-test-" + name).c_str()), nullptr);
    }

    // Holds the compiled catalogues, so it has to exist for as long as a test may look up a
    // translation.
    testtree::TempTree tree_;
    std::string saved_domain_;
};

TEST_F(QuoteCatalogue, TranslationsOfBothKeysAreTheMarks)
{
    // The locale supplies UTF-8 and is not C; the language is taken from LANGUAGE, so these are
    // not the German marks.
    ASSERT_NE(setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    use_domain("both");
    EXPECT_STREQ(locale_quote_mark("`", QUOTE_LOCALE), "\xc2\xab");
    EXPECT_STREQ(locale_quote_mark("'", QUOTE_CLOCALE), "\xc2\xbb");
    // The literal is split after the escape because the following a is a hex digit and would be
    // read as part of it.
    EXPECT_EQ(render("a", QUOTE_LOCALE), "\xc2\xab" "a\xc2\xbb");
    EXPECT_EQ(render("a", QUOTE_CLOCALE), "\xc2\xab" "a\xc2\xbb");
    // The two-byte closing mark is what gets escaped now, not the apostrophe.
    EXPECT_EQ(render("a'\xc2\xbb", QUOTE_LOCALE), "\xc2\xab" "a'\\\xc2\xbb\xc2\xbb");
}

TEST_F(QuoteCatalogue, AnUntranslatedClosingKeyFallsBackToTheCharacterSet)
{
    ASSERT_NE(setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    use_domain("open");
    EXPECT_STREQ(locale_quote_mark("`", QUOTE_LOCALE), "<<");
    // An untranslated key comes back from gettext as the key itself, so the closing mark is taken
    // from the character set. Each mark is decided on its own, which is why a pair may be mixed.
    EXPECT_STREQ(locale_quote_mark("'", QUOTE_LOCALE), RIGHT_UTF8);
    EXPECT_EQ(render("a", QUOTE_LOCALE), std::string("<<a") + RIGHT_UTF8);

    // In a character set without typographic marks the fallback is the
    // apostrophe, or the double quote for clocale.
    ASSERT_NE(setlocale(LC_ALL, "zh_CN.GBK"), nullptr);
    // The opening translation is plain ASCII and survives the change to GBK; the closing mark now
    // has to fall back to the style's ASCII quote.
    EXPECT_EQ(render("a", QUOTE_LOCALE), "<<a'");
    EXPECT_EQ(render("a", QUOTE_CLOCALE), "<<a\"");
}

// The test stays in the C locale, where gettext does not consult LANGUAGE, so the apostrophes
// appear although a catalogue with both keys is bound and selected.
TEST_F(QuoteCatalogue, TheCLocaleReadsNoCatalogue)
{
    use_domain("both");
    EXPECT_EQ(render("a", QUOTE_LOCALE), "'a'");
}

} // namespace
