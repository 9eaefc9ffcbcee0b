// The program in German and in French, through the catalogues compiled from
// po/ into the build tree: a build of the program that looks for its
// catalogues there is run as a separate process under the test locales.

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <libintl.h>
#include <ostream>
#include <locale.h>
#include <string>
#include <vector>

#include "config.h"
#include "help_text.hpp"
#include "locale_scope.hpp"
#include "must_alloc.hpp"
#include "process.hpp"
#include "quote.hpp"
#include "temp_tree.hpp"

namespace {

using testproc::Result;
using testproc::Sink;

// The French texts have a no-break space before a colon and inside the quotation marks. Naming it
// keeps it visible among ordinary spaces. It is a plain array, so a concatenation with it needs a
// std::string on one side, which is why the French strings start with std::string(...).
constexpr char NBSP[] = "\u00a0";

// The list is built from nothing rather than copied from the test's own environment, so a LANGUAGE
// or LC_ALL set in the developer's shell does not get into it. The settings are appended as given,
// without a check for duplicates.
std::vector<std::string> env_for(const std::vector<std::string> &settings)
{
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LOCPATH=" TEST_LOCPATH};
    env.insert(env.end(), settings.begin(), settings.end());
    return env;
}

Result run_testcat(const std::vector<std::string> &args, const std::vector<std::string> &env,
                   Sink out = Sink::Pipe, const std::string &cwd = "")
{
    testproc::Options options;
    options.program = SYMPATH_TESTCAT_BINARY;
    options.argv = {"sympath"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = env;
    options.cwd = cwd;
    options.out = out;
    return testproc::run_program(options);
}

// The C library's text for an error number in a locale, as the program
// shows it after a failed operand.
std::string system_text(const std::string &locale, int error)
{
    // These two calls change the environment of the test process itself, and nothing restores it.
    // newlocale() needs LOCPATH to find the test locales, and a LANGUAGE left set would outrank
    // the locale when the C library picks its message catalogue.
    setenv("LOCPATH", TEST_LOCPATH, 1);
    unsetenv("LANGUAGE");
    const locale_t loc = newlocale(LC_ALL_MASK, locale.c_str(), nullptr);
    // The marker makes the caller's comparison fail with the locale's name in it, where a null
    // locale passed to strerror_l() would be undefined behaviour.
    if (loc == nullptr)
        return "<no locale " + locale + ">";
    // Copied into a string before the locale is freed and before the next strerror_l() can
    // overwrite the buffer: Diagnostics uses two results in one expression.
    std::string text = strerror_l(error, loc);
    freelocale(loc);
    return text;
}

// Empty lines are kept, since expect_same_layout() looks for one by its index. "a\n\nb" gives "a",
// "" and "b"; a newline at the very end adds no line, and empty text gives none.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

// Display columns of UTF-8 text whose characters are all one column wide.
std::size_t columns(const std::string &line)
{
    std::size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted. "Ü" is C3 9C: C3 & C0
    // is C0 and counts, 9C & C0 is 80 and does not, so the letter is one column.
    for (unsigned char c : line)
        n += (c & 0xC0) != 0x80;
    return n;
}

// The texts expected in one language. The usage line, report line, hint and version tail carry
// their own newline; the short messages do not, because the tests put them inside longer lines.
struct Language {
    const char *name;
    const char *locale;
    std::string usage_line;
    std::string report_line;
    std::string missing_operand;
    std::string ignoring_no_newline;
    std::string hint;
    std::string version_tail;  // after the first line
    std::string write_error;
    std::string memory_exhausted;
    // The French marks include their no-break space, so a test can join mark, text and mark
    // without knowing the language.
    std::string open_mark, close_mark;
};

// The order matters: TranslationReportLine takes German as element 0 and French as element 1. A
// new language goes after them, and needs a test locale of its own because the tests run under the
// locale named here.
const std::vector<Language> &languages()
{
    static const std::vector<Language> table = {
        {"German", "de_DE.UTF-8",
         "Aufruf: sympath [OPTION]... DATEI...\n",
         "Übersetzungsfehler an <" TRANSLATION_TEAM_URL "> melden\n",
         "Operand fehlt",
         "--no-newline wird bei mehreren Argumenten ignoriert",
         "„sympath --help“ gibt weitere Informationen.\n",
         "Copyright © 2022 " RIGHTS_HOLDER "\n"
         "Lizenz MIT: <" LICENSE_URL ">.\n"
         "Dies ist freie Software: Sie dürfen sie ändern und weitergeben.\n"
         "Es gibt KEINE GARANTIE, soweit das Gesetz es zulässt.\n"
         "\n"
         "Geschrieben von " PROGRAM_AUTHOR_NAME ".\n",
         "Schreibfehler", "Speicher erschöpft", "„", "“"},
        {"French", "fr_FR.UTF-8",
         std::string("Usage") + NBSP + ": sympath [OPTION]... FICHIER...\n",
         "Signalez les erreurs de traduction à <" TRANSLATION_TEAM_URL ">\n",
         "opérande manquant",
         "--no-newline ignoré avec plusieurs arguments",
         std::string("Saisissez «") + NBSP + "sympath --help" + NBSP
             + "» pour plus d'informations.\n",
         std::string("Copyright © 2022 " RIGHTS_HOLDER "\n"
                     "Licence MIT")
             + NBSP
             + ": <" LICENSE_URL ">.\n"
               "Ceci est un logiciel libre" + NBSP
             + ": vous pouvez le modifier et le redistribuer.\n"
               "Il n'y a AUCUNE GARANTIE, dans les limites permises par la loi.\n"
               "\n"
               "Écrit par " PROGRAM_AUTHOR_NAME ".\n",
         "erreur d'écriture", "mémoire épuisée", std::string("«") + NBSP, std::string(NBSP) + "»"},
    };
    return table;
}

// GoogleTest finds this function through the argument's namespace and uses it to show the
// parameter; without it, a failure would print the raw bytes of the struct.
void PrintTo(const Language &lang, std::ostream *os)
{
    *os << lang.name;
}

class Translated : public testing::TestWithParam<Language> {};

// GoogleTest allows only letters, digits and underscores in this part of a test name, so the
// locale's name, with its dot and hyphen, would not do.
std::string language_name(const testing::TestParamInfo<Language> &info)
{
    return info.param.name;
}

// Checks a translated help text against the English one: the same option
// lines in the same order, each option written exactly as in English,
// descriptions starting in the same column, continuation lines indented by
// 32 spaces, nothing wider than 79 columns but a line with an address, and
// no English line left untranslated.
void expect_same_layout(const std::string &english, const std::string &translated)
{
    const std::vector<std::string> en = lines_of(english), tr = lines_of(translated);
    // These guard the index 2 below. A failed ASSERT leaves only this function; the calling test
    // carries on.
    ASSERT_GE(en.size(), 4u);
    ASSERT_GE(tr.size(), 4u);
    EXPECT_EQ(tr[2], "") << "the description ends in an empty line";

    // Selects the lines that begin an option, either "  -f, --canonicalize" or a long option alone
    // after six spaces. rfind(prefix, 0) == 0 means "starts with".
    auto option_heads = [](const std::vector<std::string> &lines) {
        std::vector<std::string> heads;
        for (const std::string &line : lines)
            if (line.rfind("  -", 0) == 0 || line.rfind("      --", 0) == 0)
                heads.push_back(line);
        return heads;
    };
    const std::vector<std::string> en_heads = option_heads(en), tr_heads = option_heads(tr);
    // The loop pairs the lines by index, so the counts must agree before it starts.
    ASSERT_EQ(tr_heads.size(), en_heads.size());
    for (std::size_t i = 0; i < en_heads.size(); ++i) {
        SCOPED_TRACE(tr_heads[i]);
        // A long option alone has its description at column 20: in "      --help        display",
        // 6 + 6 + 8 = 20. After a short option it starts at 32: "  -f, --canonicalize" is 20 wide
        // and 12 spaces follow.
        const std::size_t column = en_heads[i].rfind("      --", 0) == 0 ? 20 : 32;
        // The search starts past the two-space indent of a short option's line. "  -q, --quiet"
        // has no double space after that, so it counts as having no description and must match the
        // English line entirely.
        const std::size_t option_end = en_heads[i].find("  ", 2);
        if (option_end == std::string::npos) {
            EXPECT_EQ(tr_heads[i], en_heads[i]) << "an option line without description";
            continue;
        }
        // Keeps the substr() and the index below in range. Once the first bytes are known to equal
        // the English ones, a non-space at this position shows that the description starts exactly
        // there.
        ASSERT_GT(tr_heads[i].size(), column);
        EXPECT_EQ(tr_heads[i].substr(0, column), en_heads[i].substr(0, column));
        EXPECT_NE(tr_heads[i][column], ' ');
    }

    // True from a line with a short option until a long option alone or an empty line. Only other
    // lines in between are held to the indent of 32.
    bool in_options = false;
    for (const std::string &line : tr) {
        SCOPED_TRACE(line);
        if (line.rfind("  -", 0) == 0)
            in_options = true;
        else if (line.rfind("      --", 0) == 0 || line.empty())
            in_options = false;
        else if (in_options) {
            EXPECT_EQ(line.find_first_not_of(' '), 32u) << "a continuation line";
        }
        if (line.find("<http") == std::string::npos) {
            // Counted in columns, because size() would count each accented letter twice and reject
            // lines that fit.
            EXPECT_LE(columns(line), 79u);
        }
        // This line has no words to translate, and the check above even demands that it equal the
        // English. Another short option without a description would have to be excepted here too.
        if (line != "  -q, --quiet" && !line.empty()) {
            for (const std::string &english_line : en)
                EXPECT_NE(line, english_line) << "left in English";
        }
    }
}

TEST_P(Translated, HelpText)
{
    const Language &lang = GetParam();
    const Result english = run_testcat({"--help"}, env_for({"LC_ALL=C"}));
    ASSERT_EQ(english.status, 0);
    const Result r = run_testcat({"--help"}, env_for({std::string("LC_ALL=") + lang.locale}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind(lang.usage_line, 0), 0u) << r.out;
    // The leading newline makes sure that the text starts a line of its own.
    EXPECT_NE(r.out.find("\n" + lang.report_line), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("info '(toolbelt) sympath invocation'\n"), std::string::npos) << r.out;
    expect_same_layout(english.out, r.out);
}

TEST_P(Translated, Diagnostics)
{
    const Language &lang = GetParam();
    const std::vector<std::string> env = env_for({std::string("LC_ALL=") + lang.locale});

    const Result missing = run_testcat({}, env);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "sympath: " + lang.missing_operand + "\n" + lang.hint);

    const Result unknown = run_testcat({"--no-such-option"}, env);
    EXPECT_EQ(unknown.status, 1);
    // Without this, a shorter message would make the subtraction below wrap around and substr()
    // throw.
    ASSERT_GE(unknown.err.size(), lang.hint.size());
    EXPECT_EQ(unknown.err.substr(unknown.err.size() - lang.hint.size()), lang.hint);

    testtree::TempTree tree;
    tree.file("plain");
    tree.symlink("plain", "link");
    // "plain" is no link (EINVAL) and "missing" does not exist (ENOENT), yet "link" is still
    // resolved after both. Its output ends in a newline although -n was given, as the warning
    // says.
    const Result verbose = run_testcat({"-v", "-n", "plain", "missing", "link"}, env,
                                       Sink::Pipe, tree.root());
    EXPECT_EQ(verbose.status, 1);
    EXPECT_EQ(verbose.out, "plain\n");
    EXPECT_EQ(verbose.err, "sympath: " + lang.ignoring_no_newline + "\n"
                               "sympath: plain: " + system_text(lang.locale, EINVAL) + "\n"
                               "sympath: missing: " + system_text(lang.locale, ENOENT) + "\n");

    // Writes to /dev/full fail with ENOSPC, so the output error is reported and turns the status
    // into 1.
    const Result full = run_testcat({"--version"}, env, Sink::DevFull);
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err,
              "sympath: " + lang.write_error + ": " + system_text(lang.locale, ENOSPC) + "\n");
}

TEST_P(Translated, VersionReport)
{
    const Language &lang = GetParam();
    const Result r = run_testcat({"--version"}, env_for({std::string("LC_ALL=") + lang.locale}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "sympath (" PACKAGE_DISPLAY_NAME ") " PACKAGE_VERSION_TEXT "\n"
                         + lang.version_tail);
}

INSTANTIATE_TEST_SUITE_P(Languages, Translated, testing::ValuesIn(languages()), language_name);

// Every language of po/LINGUAS, chosen through LANGUAGE in a UTF-8 locale so
// that a new translation needs no test locale of its own.
TEST(EveryTranslation, KeepsTheHelpLayout)
{
    FILE *f = fopen(TEST_SOURCE_DIR "/../po/LINGUAS", "r");
    ASSERT_NE(f, nullptr);
    std::vector<std::string> linguas;
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
        std::string lang = line;
        // On a blank line find_last_not_of() returns npos, and npos + 1 wraps to 0, so the whole
        // line is erased. "de\n" is cut at index 2.
        lang.erase(lang.find_last_not_of(" \t\n") + 1);
        if (!lang.empty() && lang[0] != '#')
            linguas.push_back(lang);
    }
    fclose(f);
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(linguas.empty());

    const Result english = run_testcat({"--help"}, env_for({"LC_ALL=C"}));
    ASSERT_EQ(english.status, 0);
    for (const std::string &lang : linguas) {
        SCOPED_TRACE(lang);
        // gettext ignores LANGUAGE in the C locale, so a real locale must be set beside it. If the
        // catalogue is not found, the help stays English and the layout check fails.
        const Result r =
            run_testcat({"--help"}, env_for({"LC_ALL=de_DE.UTF-8", "LANGUAGE=" + lang}));
        EXPECT_EQ(r.status, 0);
        expect_same_layout(english.out, r.out);
    }
}

// Memory exhaustion ends the process before anything else can run, so it is
// checked in a child of this test rather than by starving the program.
TEST(TranslatedDeathTest, MemoryExhausted)
{
    for (const Language &lang : languages()) {
        SCOPED_TRACE(lang.name);
        // The block runs in a child process, so its locale never reaches this one. The pattern
        // requires the message to end the error output and leaves open what precedes the colon.
        EXPECT_EXIT(
            {
                testlocale::ScopedLocale in_locale(lang.locale, CATALOGUE_BUILD_DIR);
                out_of_memory();
            },
            testing::ExitedWithCode(1), ": " + lang.memory_exhausted + "\n$");
    }
}

// The request for translation reports is made in every language but
// English, that is in every locale but those whose name begins with "en_",
// and it is the LC_MESSAGES locale that decides, not LANG.
TEST(TranslationReportLine, FollowsTheMessagesLocale)
{
    // A locale named just "en", made from the test locale for en_US.
    testtree::TempTree en_only;
    en_only.symlink(TEST_LOCPATH "/en_US.UTF-8", "en");
    setenv("LOCPATH", en_only.root().c_str(), 1);
    ASSERT_NE(setlocale(LC_MESSAGES, "en"), nullptr) << "the locale en cannot be loaded";
    setlocale(LC_MESSAGES, "C");
    unsetenv("LOCPATH");

    const std::string english_line = "Report any translation bugs to <" TRANSLATION_TEAM_URL ">\n";
    const std::string german_line = languages()[0].report_line;
    struct Case {
        std::vector<std::string> settings;
        std::string want;  // empty: no report line at all
    };
    const Case cases[] = {
        {{"LC_ALL=C"}, english_line},
        {{"LC_ALL=POSIX"}, english_line},
        {{"LC_ALL=en_US.UTF-8"}, ""},
        {{"LC_MESSAGES=en_US.UTF-8"}, ""},
        {{"LANG=de_DE.UTF-8", "LC_MESSAGES=en_US.UTF-8"}, ""},
        {{"LOCPATH=" + en_only.root(), "LC_MESSAGES=en"}, english_line},
        {{"LANG=en_US.UTF-8", "LC_MESSAGES=de_DE.UTF-8"}, german_line},
        {{"LC_ALL=de_DE.UTF-8"}, german_line},
        {{"LC_ALL=fr_FR.UTF-8"}, languages()[1].report_line},
        // A locale with no catalogue of this domain: the line in English.
        {{"LC_ALL=zh_CN.GB18030"}, english_line},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.settings.back());
        // A LOCPATH of the case's own stands in for the test locales'.
        std::vector<std::string> env = env_for(c.settings);
        if (c.settings[0].rfind("LOCPATH=", 0) == 0)
            env.erase(env.begin() + 1);
        const Result r = run_testcat({"--help"}, env);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        if (c.want.empty() || c.want == english_line) {
            // In English the whole text is known.
            EXPECT_EQ(r.out, helptext::help_text("sympath", !c.want.empty()));
            continue;
        }
        for (const std::string &line : {english_line, german_line, languages()[1].report_line}) {
            if (line == c.want)
                EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
            else
                EXPECT_EQ(r.out.find(line), std::string::npos) << r.out;
        }
    }
}

// Translations that hold "%": a block without a placeholder is written
// without format processing, one with a placeholder fills in only its own,
// and a diagnostic keeps its text as it is. The catalogue is the tests'
// own (tests/data/percent_signs.po.in), in a language of its own chosen
// through LANGUAGE; what it leaves out stays English.
struct PercentRow {
    const char *name;
    std::vector<std::string> args;  // the run: --help, or no operand
    bool on_stderr;
    std::string want;  // a text found in that stream
};

std::ostream &operator<<(std::ostream &os, const PercentRow &row)
{
    return os << row.name;
}

class PercentSigns : public testing::TestWithParam<PercentRow> {};

TEST_P(PercentSigns, StayLiteralInTranslations)
{
    const PercentRow &row = GetParam();
    const std::vector<std::string> env = env_for({"LC_ALL=de_DE.UTF-8", "LANGUAGE=" TEST_LANGUAGE});
    const Result r = run_testcat(row.args, env);
    EXPECT_EQ(r.status, row.args.empty() ? 1 : 0);
    EXPECT_EQ(row.on_stderr ? r.out : r.err, "");
    const std::string &stream = row.on_stderr ? r.err : r.out;
    EXPECT_NE(stream.find(row.want), std::string::npos) << testproc::escape_bytes(stream);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PercentSigns,
    testing::Values(
        PercentRow{"UsageLineFillsItsPlaceholder", {"--help"}, false,
                   "Aufruf: sympath [OPTION]... DATEI...\n100% literal: %s %d %n %%\n\n"
                   "  -f, --canonicalize            canonicalize by following"},
        PercentRow{"BlockWithoutPlaceholder", {"--help"}, false,
                   "\n      --help        %s%s%s%s%s%s%s%s\n"
                   "      --version     output version information and exit\n"},
        PercentRow{"ReportLine", {"--help"}, false,
                   "\nFehler an <" TRANSLATION_TEAM_URL "> melden, 100%\nFull documentation"},
        PercentRow{"Diagnostic", {}, true,
                   "sympath: operand 100% missing %s\nVersuchen Sie 'sympath --help'.\n"}),
    [](const testing::TestParamInfo<PercentRow> &info) { return std::string(info.param.name); });

} // namespace
