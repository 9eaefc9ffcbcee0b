// Every allocation of a whole run of the program, failed one at a time.
//
// The program is started with the failing allocator of
// support/failmalloc_preload.c preloaded. For each scenario a first run
// without failure counts the allocation calls C made between the start of
// main and the end of the exit handlers; then the scenario runs once for
// every N from 1 to C + 1, twice over: with the N-th allocation failing
// alone, and with every allocation from the N-th on failing. The run at
// C + 1 must reach its end without meeting the failure and give the
// complete output. Every other run must end in one of the ways the program
// defines:
//
//   - the complete, correct output and status;
//   - in the default mode, the link reader's ENOMEM for an operand: that
//     operand's result is missing, the status is 1, and with -v its
//     diagnostic ends in the system's text for ENOMEM; everything else is
//     as in the complete run;
//   - "memory exhausted" as the last line on standard error and status 1,
//     with standard output holding the whole results of a prefix of the
//     operands and nothing else.
//
// With standard output on a full device the results are lost, but the same
// endings hold for the diagnostics, and "write error" must close them
// whenever a result was written.
//
// In a translated locale the C library allocates for the locale and the
// catalogues, and a lookup whose allocation fails finds no translation:
// there every message, and the system's text for an error number, may come
// out untranslated, but always whole. (A few allocations of the C library's
// own conversion set-up are never failed; see the allocator.)
//
// Never a signal, never another message. A run that returns normally must
// also hold no more live heap blocks of the program's own at the end than
// the complete run does (a failure path that leaks shows up there).
//
// The sweep starts the program itself, never under a memory checker: the
// checker would put its own allocator where the failing one must be. For
// the same reason it is skipped in a build with AddressSanitizer.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <clocale>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libintl.h>
#include <locale.h>
#include <unistd.h>

#include "config.h"
#include "help_text.hpp"
#include "process.hpp"
#include "temp_tree.hpp"

namespace {

using testproc::escape_bytes;
using testtree::repeat;

const std::string PROGRAM = "sympath";
const std::string EXHAUSTED = PROGRAM + ": memory exhausted\n";

std::string error_text(int error) { return strerror(error); }

struct Operand {
    std::string name;
    std::string result; // the expected output when the operand succeeds
    int error = 0;      // the expected error number when it fails
    std::string quoted; // the name as -v diagnostics show it; empty: the name itself
};

Operand ok(const std::string &name, const std::string &result) { return {name, result, 0, ""}; }

Operand fails(const std::string &name, int error, const std::string &quoted = "")
{
    return {name, "", error, quoted};
}

struct Scenario {
    std::vector<std::string> options;
    std::vector<Operand> operands;
    bool verbose = false;
    bool link_reader = false; // the default mode: operands may fail alone with ENOMEM
    std::vector<std::string> extra_env;
    // --help and --version: the whole output is one text, known from the
    // complete run.
    bool whole_text = false;
    // Some allocation failure must end the process ("memory exhausted").
    bool expect_exhaustion = false;
    // Standard output is a device that is always full.
    bool full_device = false;
    // A locale whose messages are translated: the program is then the build
    // that finds the catalogues of the build tree.
    std::string locale;
    // --help in that locale: the help text's messages, each of which a failed
    // lookup may leave untranslated.
    bool help_blocks = false;
};

// A message of the program's catalogue, or of the C library's for an error
// number, as the locale of s shows it; under failure the untranslated text
// is accepted too, since a lookup whose allocation fails finds nothing.
std::vector<std::string> texts(const Scenario &s, const char *message, int error, bool under_failure)
{
    std::vector<std::string> found;
    const std::string english = message != nullptr ? message : strerror(error);
    if (!s.locale.empty()) {
        setenv("LOCPATH", TEST_LOCPATH, 1);
        unsetenv("LANGUAGE");
        locale_t loc = newlocale(LC_ALL_MASK, s.locale.c_str(), nullptr);
        if (loc == nullptr) {
            ADD_FAILURE() << "no locale " << s.locale;
            return {english};
        }
        locale_t previous = uselocale(loc);
        bindtextdomain(MESSAGE_DOMAIN, CATALOGUE_BUILD_DIR);
        found.push_back(message != nullptr ? dcgettext(MESSAGE_DOMAIN, message, LC_MESSAGES)
                                           : strerror_l(error, loc));
        uselocale(previous);
        freelocale(loc);
    }
    if (found.empty() || (under_failure && found[0] != english))
        found.push_back(english);
    return found;
}

// The length of the first of pieces found at pos in text, or npos.
size_t match_any(const std::string &text, size_t pos, const std::vector<std::string> &pieces)
{
    for (const std::string &piece : pieces)
        if (text.compare(pos, piece.size(), piece) == 0)
            return piece.size();
    return std::string::npos;
}

std::string diagnostic(const Operand &operand, int error)
{
    const std::string &shown = operand.quoted.empty() ? operand.name : operand.quoted;
    return PROGRAM + ": " + shown + ": " + error_text(error) + "\n";
}

// The diagnostic lines of a failed operand in the locale of s.
std::vector<std::string> diagnostics(const Scenario &s, const Operand &operand, int error,
                                     bool under_failure)
{
    const std::string &shown = operand.quoted.empty() ? operand.name : operand.quoted;
    std::vector<std::string> lines;
    for (const std::string &text : texts(s, nullptr, error, under_failure))
        lines.push_back(PROGRAM + ": " + shown + ": " + text + "\n");
    return lines;
}

std::vector<std::string> exhaustion_lines(const Scenario &s)
{
    std::vector<std::string> lines;
    for (const std::string &text : texts(s, "memory exhausted", 0, true))
        lines.push_back(PROGRAM + ": " + text + "\n");
    return lines;
}

bool starts_at(const std::string &text, size_t pos, const std::string &piece)
{
    return text.compare(pos, piece.size(), piece) == 0;
}

enum class Ending { Complete, OperandFailedAlone, Exhausted };

struct Verdict {
    Ending ending = Ending::Complete;
    std::string problem; // empty when the run ended in a defined way
};

std::string describe(const testproc::Result &r)
{
    std::ostringstream s;
    s << "status " << r.status << ", signal " << r.signal << "\nstdout: \""
      << escape_bytes(r.out.substr(0, 3000)) << (r.out.size() > 3000 ? "..." : "")
      << "\"\nstderr: \"" << escape_bytes(r.err.substr(0, 3000))
      << (r.err.size() > 3000 ? "..." : "") << "\"";
    return s.str();
}

// Judges a run of an operand scenario. Without failures armed, only the
// complete output is accepted.
Verdict judge_operands(const Scenario &s, const testproc::Result &r, bool under_failure)
{
    Verdict v;
    if (r.signal != 0) {
        v.problem = "killed by signal " + std::to_string(r.signal);
        return v;
    }
    size_t out = 0, err = 0, i = 0;
    bool failed = false, failed_alone = false;
    for (; i < s.operands.size(); ++i) {
        const Operand &o = s.operands[i];
        size_t n;
        if (o.error == 0) {
            std::string record = o.result + '\n';
            if (starts_at(r.out, out, record)) {
                out += record.size();
                continue;
            }
        } else if (!s.verbose) {
            failed = true; // a quiet failure leaves no trace but the status
            continue;
        } else if ((n = match_any(r.err, err, diagnostics(s, o, o.error, under_failure)))
                   != std::string::npos) {
            err += n;
            failed = true;
            continue;
        }
        if (under_failure && s.link_reader) {
            if (s.verbose
                && (n = match_any(r.err, err, diagnostics(s, o, ENOMEM, true))) != std::string::npos) {
                err += n;
                failed = failed_alone = true;
                continue;
            }
            if (!s.verbose) { // the result is missing, which the rest must bear out
                failed = failed_alone = true;
                continue;
            }
        }
        break;
    }
    const std::string rest = r.err.substr(err);
    const std::vector<std::string> exhausted = exhaustion_lines(s);
    if (i == s.operands.size() && rest.empty()) {
        if (out != r.out.size())
            v.problem = "standard output holds more than the results";
        else if (r.status != (failed ? 1 : 0))
            v.problem = "wrong exit status";
        v.ending = failed_alone ? Ending::OperandFailedAlone : Ending::Complete;
    } else if (under_failure
               && std::find(exhausted.begin(), exhausted.end(), rest) != exhausted.end()) {
        if (out != r.out.size())
            v.problem = "after \"memory exhausted\", standard output holds more than whole "
                        "results of the operands before";
        else if (r.status != 1)
            v.problem = "\"memory exhausted\" with an exit status other than 1";
        v.ending = Ending::Exhausted;
    } else {
        v.problem = "output or diagnostics differ from every defined ending (first mismatch "
                    "at operand " + std::to_string(i) + ")";
    }
    return v;
}

// Judges a run whose standard output went to a full device: the results are
// lost, but the diagnostics must be right, and "write error" must end them
// whenever a result was written.
Verdict judge_full_device(const Scenario &s, const testproc::Result &r, bool under_failure)
{
    Verdict v;
    if (r.signal != 0) {
        v.problem = "killed by signal " + std::to_string(r.signal);
        return v;
    }
    std::string err = r.err;
    bool reported = false;
    for (const std::string &line :
         {PROGRAM + ": write error\n", PROGRAM + ": write error: " + error_text(ENOSPC) + "\n"}) {
        if (!reported && err.size() >= line.size()
            && err.compare(err.size() - line.size(), line.size(), line) == 0) {
            err.erase(err.size() - line.size());
            reported = true;
        }
    }
    // A result counts as written once a later diagnostic shows that the run
    // went past it.
    size_t pos = 0, i = 0;
    bool written = false, unconfirmed = false, failed_alone = false;
    for (; i < s.operands.size(); ++i) {
        const Operand &o = s.operands[i];
        std::string line;
        if (o.error != 0 && starts_at(err, pos, diagnostic(o, o.error))) {
            line = diagnostic(o, o.error);
        } else if (under_failure && s.link_reader && starts_at(err, pos, diagnostic(o, ENOMEM))) {
            line = diagnostic(o, ENOMEM);
            failed_alone = true;
        } else if (o.error == 0) {
            unconfirmed = true;
            continue;
        } else {
            break;
        }
        pos += line.size();
        written = written || unconfirmed;
        unconfirmed = false;
    }
    const std::string rest = err.substr(pos);
    const bool exhausted = under_failure && rest == EXHAUSTED;
    if (i == s.operands.size() && rest.empty())
        written = written || unconfirmed;
    else if (!exhausted)
        v.problem = "diagnostics differ from every defined ending (first mismatch at operand "
            + std::to_string(i) + ")";
    if (v.problem.empty() && r.status != 1)
        v.problem = "exit status other than 1";
    if (v.problem.empty() && written && !reported)
        v.problem = "results went to a full device without \"write error\"";
    v.ending = exhausted ? Ending::Exhausted
        : failed_alone   ? Ending::OperandFailedAlone
                         : Ending::Complete;
    return v;
}

// Whether text from pos on is made of the blocks from b on, each in one of
// its forms; with prefix, text may also stop at the end of any line.
bool made_of(const std::vector<std::vector<std::string>> &forms, size_t b, const std::string &text,
             size_t pos, bool prefix)
{
    if (pos == text.size() && (prefix || b == forms.size()))
        return true;
    if (b == forms.size())
        return false;
    for (const std::string &form : forms[b]) {
        if (text.compare(pos, form.size(), form) == 0 && made_of(forms, b + 1, text, pos + form.size(), prefix))
            return true;
        if (prefix && form.compare(0, text.size() - pos, text, pos) == 0 && text.back() == '\n')
            return true;
    }
    return false;
}

// Judges --help in a translated locale: every message comes out whole, in
// the translation or, where a lookup failed, untranslated.
Verdict judge_help_blocks(const Scenario &s, const testproc::Result &r, bool under_failure)
{
    std::vector<std::vector<std::string>> forms;
    for (const helptext::HelpBlock &block : helptext::help_blocks(PROGRAM)) {
        forms.emplace_back();
        for (const std::string &text : texts(s, block.message.c_str(), 0, under_failure))
            forms.back().push_back(helptext::format_block(text, block.args));
    }
    const std::vector<std::string> exhausted = exhaustion_lines(s);
    Verdict v;
    if (r.signal != 0) {
        v.problem = "killed by signal " + std::to_string(r.signal);
    } else if (r.status == 0 && r.err.empty() && made_of(forms, 0, r.out, 0, false)) {
        v.ending = Ending::Complete;
    } else if (under_failure && r.status == 1
               && std::find(exhausted.begin(), exhausted.end(), r.err) != exhausted.end()
               && made_of(forms, 0, r.out, 0, true)) {
        v.ending = Ending::Exhausted;
    } else {
        v.problem = "the help text is not made of its messages, each whole";
    }
    return v;
}

// Judges a run of --help or --version against the complete text.
Verdict judge_text(const std::string &text, const testproc::Result &r)
{
    Verdict v;
    if (r.signal != 0) {
        v.problem = "killed by signal " + std::to_string(r.signal);
    } else if (r.status == 0 && r.err.empty() && r.out == text) {
        v.ending = Ending::Complete;
    } else if (r.status == 1 && r.err == EXHAUSTED) {
        v.ending = Ending::Exhausted;
        bool whole_lines = r.out.empty() || r.out.back() == '\n';
        if (text.compare(0, r.out.size(), r.out) != 0 || !whole_lines)
            v.problem = "after \"memory exhausted\", standard output is no prefix of whole "
                        "lines of the text";
    } else {
        v.problem = "output differs from the complete text and from exhaustion";
    }
    return v;
}

// What the preloaded allocator reported about one run.
struct Report {
    unsigned long delivered_at = 0; // 0: no failure delivered
    unsigned long spared_at = 0;    // 0: no armed failure spared
    bool window_closed = false;     // the exit handlers all ran
    unsigned long calls = 0;
    long live = -1;
};

Report read_report(const std::string &path)
{
    Report report;
    std::ifstream in(path);
    std::string word;
    while (in >> word) {
        if (word == "delivered") {
            in >> report.delivered_at;
        } else if (word == "spared") {
            in >> report.spared_at;
        } else if (word == "calls") {
            report.window_closed = true;
            in >> report.calls >> word >> report.live;
        }
    }
    return report;
}

struct Outcome {
    testproc::Result result;
    Report report;
};

// The tree every scenario works in, built once for the suite.
struct Tree {
    testtree::TempTree tree;
    std::string deep_relative; // a directory whose name is over 1024 bytes
    std::string deep;          // its absolute name
    std::string far;           // a directory whose name is over twice PATH_MAX
    std::string reports;       // directory of the allocator's report files
};

class AllocSweep : public testing::TestWithParam<const char *> {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite() { delete tree_; tree_ = nullptr; }

    static Scenario scenario(const std::string &name);
    static Outcome run(const Scenario &s, const char *mode, unsigned long n);

    static Tree *tree_;
};

Tree *AllocSweep::tree_ = nullptr;

void AllocSweep::SetUpTestSuite()
{
    tree_ = new Tree;
    const testtree::TempTree &t = tree_->tree;
    tree_->reports = t.path("reports");
    t.mkdir("reports");

    // Link targets around the sizes at which the link reader changes its
    // course: its first buffer of 64 bytes, doublings, and the largest target
    // the system stores (one byte below the path limit).
    for (size_t length : {60, 63, 64, 200, 4095})
        t.symlink(repeat("t", length), "l" + std::to_string(length));
    t.file("file");

    // Twelve components of 100 bytes: a name well over 1024 bytes.
    std::string deep = "D";
    for (int i = 0; i < 12; ++i)
        deep += "/" + repeat(std::string(1, static_cast<char>('a' + i)), 100);
    t.mkdirs(deep);
    tree_->deep_relative = deep;
    tree_->deep = t.path(deep);
    t.symlink(tree_->deep, "longlink"); // a target over 1024 bytes

    // A chain of 30 links ending at D, and two links that point at each other.
    t.mkdir("chain");
    for (int i = 0; i < 30; ++i) {
        char name[16], next[16];
        snprintf(name, sizeof name, "chain/c%02d", i);
        snprintf(next, sizeof next, "c%02d", i + 1);
        t.symlink(i == 29 ? "../D" : next, name);
    }
    t.mkdir("loop");
    t.symlink("b", "loop/a");
    t.symlink("a", "loop/b");

    // Links that name each other three times over: past the 20th link their
    // answers are remembered and taken again.
    t.mkdir("fan");
    t.symlink(".", "fan/0");
    for (int i = 1; i <= 3; ++i) {
        const std::string n = std::to_string(i - 1);
        t.symlink(n + "/" + n + "/" + n, "fan/" + std::to_string(i));
    }

    // A second link whose target and rest no longer fit the name being
    // walked, which by then is the first link's target.
    t.mkdir("grow");
    t.symlink("l2/" + repeat("x", 600), "grow/l1");
    t.symlink(repeat("y", 700), "grow/l2");

    // A directory far beyond the path limit, holding a file, a link back
    // to D, a relative link and a loop.
    t.mkdir("far");
    tree_->far = testtree::make_levels(t.path("far"), repeat("r", 250), 2 * PATH_MAX / 251 + 1);
    {
        const int fd = testtree::open_dir(tree_->far);
        const int file = openat(fd, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (file < 0 || close(file) != 0 || mkdirat(fd, "sub", 0755) != 0
            || symlinkat(t.path("D").c_str(), fd, "toD") != 0 || symlinkat("sub", fd, "rel") != 0
            || symlinkat("b", fd, "a") != 0 || symlinkat("a", fd, "b") != 0)
            ADD_FAILURE() << "cannot fill the far directory: " << strerror(errno);
        close(fd);
    }

    // Names that -v must quote, each over 256 bytes and with one odd byte.
    t.mkdir("weird dir");
    t.file("weird dir/plain file " + repeat("f", 240));
}

// The scenarios. Diagnostics quote names in the shell-escape style, so the
// odd names here come with their quoted form.
Scenario AllocSweep::scenario(const std::string &name)
{
    const testtree::TempTree &t = tree_->tree;
    const std::string root = t.root();
    const std::string deep = tree_->deep;
    const std::string deep_rel = tree_->deep_relative;
    Scenario s;
    s.expect_exhaustion = name.rfind("links", 0) != 0 && name.rfind("help", 0) != 0
        && name != "version";

    if (name == "links") {
        s.link_reader = true;
        for (const char *l : {"l60", "l63", "l64", "l200", "l4095"})
            s.operands.push_back(ok(l, repeat("t", std::stoul(l + 1))));
    } else if (name == "links_verbose") {
        s.link_reader = s.verbose = true;
        s.options = {"-v"};
        s.operands = {ok("l60", repeat("t", 60)), fails("file", EINVAL),
                      ok("l200", repeat("t", 200)), fails("missing", ENOENT),
                      ok("l4095", repeat("t", 4095))};
    } else if (name == "existing") {
        s.verbose = true;
        s.options = {"-v", "-e"};
        // A long name through the chain, then back up into the loop.
        std::string through = "chain/c00";
        std::string into_loop;
        for (int i = 0; i < 12; ++i) {
            through += "/" + repeat(std::string(1, static_cast<char>('a' + i)), 100);
            into_loop += "../";
        }
        into_loop = through + "/../" + into_loop + "loop/a";
        const std::string last = deep.substr(deep.rfind('/') + 1);
        s.operands = {ok(deep, deep),
                      ok("./" + deep_rel + "/.././" + last + "/", deep),
                      ok("longlink", deep),
                      ok("chain/c00", t.path("D")),
                      ok("fan/3", t.path("fan")),
                      ok(through, deep),
                      fails("loop/a", ELOOP),
                      fails(into_loop, ELOOP),
                      fails(deep + "/missing", ENOENT),
                      fails(deep_rel + "/" + repeat("l", 100) + "/..", ENOENT)};
    } else if (name == "all_but_last") {
        s.verbose = true;
        s.options = {"-v", "-f"};
        s.operands = {ok(deep + "/new", deep + "/new"),
                      ok(deep_rel + "//./new/", deep + "/new"),
                      ok("longlink/new", deep + "/new"),
                      ok("chain/c00/new", t.path("D/new")),
                      ok("fan/3/new", t.path("fan/new")),
                      fails("loop/a", ELOOP),
                      fails(deep + "/missing/new", ENOENT)};
    } else if (name == "missing") {
        s.verbose = true;
        s.options = {"-v", "-m"};
        std::string lexical = deep_rel + "/x/../y/./" + repeat("z", 200) + "/..//w";
        s.operands = {ok(lexical, deep + "/y/w"),
                      ok("longlink/" + repeat("n", 200) + "/../m", deep + "/m"),
                      ok("chain/c00/" + repeat("q", 1100), t.path("D/" + repeat("q", 1100))),
                      ok("loop/a", t.path("loop/a")),
                      ok("fan/3/x/../y", t.path("fan/y")),
                      ok("loop/a/x", t.path("loop/a/x")),
                      ok("grow/l1", t.path("grow/" + repeat("y", 700) + "/" + repeat("x", 600)))};
    } else if (name == "beyond_path_max") {
        s.verbose = true;
        s.options = {"-v", "-f"};
        const std::string far = tree_->far;
        const std::string up = far.substr(0, far.rfind('/'));
        s.operands = {ok(far + "/file", far + "/file"),
                      ok(far + "/rel/new", far + "/sub/new"),
                      ok(far + "/toD/new", t.path("D/new")),
                      ok(far + "/../" + far.substr(far.rfind('/') + 1) + "/sub/", far + "/sub"),
                      ok(far + "/..", up),
                      fails(far + "/a", ELOOP),
                      fails(far + "/missing/new", ENOENT)};
    } else if (name == "quoting" || name == "quoting_utf8") {
        s.link_reader = s.verbose = true;
        s.options = {"-v"};
        const std::string spaced = "missing dir/" + repeat("x", 250) + "/" + repeat("y", 50);
        const std::string a = repeat("a", 120), b = repeat("b", 150);
        const std::string apostrophe = "it's!" + repeat("c", 250) + "/" + repeat("d", 20);
        const std::string plain = "weird dir/plain file " + repeat("f", 240);
        const std::string colon = "no:dir/" + repeat("k", 200) + "/" + repeat("k", 200);
        s.operands = {fails(spaced, ENOENT, "'" + spaced + "'"),
                      fails(a + "/\n/" + b, ENOENT, "'" + a + "/'$'\\n''/" + b + "'"),
                      ok("l63", repeat("t", 63)),
                      fails(apostrophe, ENOENT, "'it'\\''s!" + apostrophe.substr(5) + "'"),
                      fails(plain, EINVAL, "'" + plain + "'"),
                      fails(colon, ENOENT, "'" + colon + "'")};
        if (name == "quoting_utf8")
            s.extra_env = {"LOCPATH=" TEST_LOCPATH, "LC_ALL=C.UTF-8"};
    } else if (name == "links_full_device" || name == "existing_full_device") {
        s = scenario(name == "links_full_device" ? "links_verbose" : "existing");
        s.full_device = true;
    } else if (name == "help_de") {
        s.options = {"--help"};
        s.whole_text = s.help_blocks = true;
    } else if (name == "existing_de" || name == "links_verbose_de") {
        s = scenario(name == "existing_de" ? "existing" : "links_verbose");
    } else if (name == "help") {
        s.options = {"--help"};
        s.whole_text = true;
    } else if (name == "help_utf8") {
        // setlocale and the catalogue lookups allocate inside the C library.
        s.options = {"--help"};
        s.whole_text = true;
        s.extra_env = {"LOCPATH=" TEST_LOCPATH, "LC_ALL=C.UTF-8"};
    } else if (name == "version") {
        s.options = {"--version"};
        s.whole_text = true;
    } else {
        ADD_FAILURE() << "unknown scenario " << name;
    }
    if (name.size() > 3 && name.compare(name.size() - 3, 3, "_de") == 0) {
        s.locale = "de_DE.UTF-8";
        s.extra_env = {"LOCPATH=" TEST_LOCPATH, "LC_ALL=" + s.locale};
    }
    return s;
}

Outcome AllocSweep::run(const Scenario &s, const char *mode, unsigned long n)
{
    // One sweep runs at a time, so the mode and N tell the runs apart.
    std::string report =
        tree_->reports + "/" + (mode != nullptr ? mode : "plain") + "-" + std::to_string(n);
    testproc::Options options;
    options.program = s.locale.empty() ? testproc::sympath_path() : SYMPATH_TESTCAT_BINARY;
    options.argv.push_back(PROGRAM);
    options.argv.insert(options.argv.end(), s.options.begin(), s.options.end());
    for (const Operand &o : s.operands)
        options.argv.push_back(o.name);
    // The scenario's settings replace those of the base environment.
    for (const std::string &setting : testproc::base_env()) {
        const std::string name = setting.substr(0, setting.find('=') + 1);
        if (std::none_of(s.extra_env.begin(), s.extra_env.end(),
                         [&](const std::string &e) { return e.compare(0, name.size(), name) == 0; }))
            options.env.push_back(setting);
    }
    options.env.insert(options.env.end(), s.extra_env.begin(), s.extra_env.end());
    if (mode != nullptr) {
        options.env.push_back("LD_PRELOAD=" FAILMALLOC_PRELOAD);
        options.env.push_back("SYMPATH_FAIL_ALLOC=" + std::to_string(n));
        options.env.push_back(std::string("SYMPATH_FAIL_MODE=") + mode);
        options.env.push_back("SYMPATH_FAIL_REPORT=" + report);
    }
    options.cwd = tree_->tree.root();
    options.out = s.full_device ? testproc::Sink::DevFull : testproc::Sink::Pipe;
    Outcome r;
    r.result = testproc::run_program(options);
    r.report = read_report(report);
    unlink(report.c_str());
    return r;
}

unsigned worker_count()
{
    unsigned n = std::thread::hardware_concurrency();
    return std::clamp(n / 3, 1u, 4u);
}

// Runs f(n) for every n from 1 to count on a few threads (each call starts
// its own process).
template <typename F> void for_each_parallel(unsigned long count, F f)
{
    std::atomic<unsigned long> next{1};
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < worker_count(); ++w) {
        workers.emplace_back([&] {
            for (unsigned long n; (n = next.fetch_add(1)) <= count;)
                f(n);
        });
    }
    for (std::thread &t : workers)
        t.join();
}

const char *ending_name(Ending e)
{
    switch (e) {
    case Ending::Complete: return "complete";
    case Ending::OperandFailedAlone: return "operand ENOMEM";
    case Ending::Exhausted: return "memory exhausted";
    }
    return "?";
}

// The verdict on a run in which no allocation failed.
Verdict judge_complete(const Scenario &s, const testproc::Result &result)
{
    Verdict v = s.help_blocks ? judge_help_blocks(s, result, false)
        : s.whole_text        ? Verdict{}
        : s.full_device       ? judge_full_device(s, result, false)
                              : judge_operands(s, result, false);
    if (s.whole_text && (result.status != 0 || !result.err.empty() || result.out.empty()))
        v.problem = "the complete run failed";
    return v;
}

TEST_P(AllocSweep, EveryAllocationFailureEndsInADefinedWay)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator cannot be interposed";
#endif
    const std::string name = GetParam();
    const Scenario s = scenario(name);

    // A wrapper brings an allocator of its own, which stands in for the
    // failing one: the scenario runs once under it, without failures.
    if (testproc::wrapped()) {
        const Outcome plain = run(s, nullptr, 0);
        const Verdict v = judge_complete(s, plain.result);
        EXPECT_EQ(v.problem, "") << describe(plain.result);
        EXPECT_EQ(v.ending, Ending::Complete);
        GTEST_SKIP() << "the wrapper's allocator stands in for the failing one: the scenario ran "
                        "once, with no allocation failed";
    }

    // The complete run: nothing failed, everything correct.
    const Outcome complete = run(s, "nth", 0);
    ASSERT_TRUE(complete.report.window_closed)
        << "the allocator saw no end of main (not preloaded?)\n" << describe(complete.result);
    const Verdict v = judge_complete(s, complete.result);
    ASSERT_EQ(v.problem, "") << describe(complete.result);
    ASSERT_EQ(v.ending, Ending::Complete);
    const unsigned long points = complete.report.calls;
    ASSERT_GT(points, 0u);

    std::map<std::string, int> tally;
    int spared = 0;
    for (const char *mode : {"nth", "from"}) {
        std::vector<Outcome> runs(points + 2);
        for_each_parallel(points + 1, [&](unsigned long n) { runs[n] = run(s, mode, n); });
        for (unsigned long n = 1; n <= points + 1; ++n) {
            const Outcome &r = runs[n];
            SCOPED_TRACE(std::string(mode) + " " + std::to_string(n) + " of " + std::to_string(points));
            if (n <= points && r.report.spared_at == n) {
                ++spared; // see the allocator: a call the C library cannot survive failing
            } else if (n <= points && std::string(mode) == "nth") {
                EXPECT_EQ(r.report.delivered_at, n) << "the failure was not delivered where armed";
            } else if (n <= points) {
                EXPECT_GE(r.report.delivered_at, n) << "the failure was not delivered where armed";
            } else {
                EXPECT_EQ(r.report.delivered_at, 0u) << "more allocations than the complete run";
            }
            Verdict verdict = s.help_blocks ? judge_help_blocks(s, r.result, true)
                : s.whole_text              ? judge_text(complete.result.out, r.result)
                : s.full_device             ? judge_full_device(s, r.result, true)
                                            : judge_operands(s, r.result, true);
            EXPECT_EQ(verdict.problem, "") << describe(r.result);
            if (n > points) {
                EXPECT_EQ(verdict.ending, Ending::Complete) << describe(r.result);
            }
            if (verdict.problem.empty() && verdict.ending != Ending::Exhausted
                && r.report.window_closed && complete.report.live >= 0 && r.report.live >= 0) {
                EXPECT_LE(r.report.live, complete.report.live)
                    << "more heap blocks left at exit than in the complete run: a leak on the "
                       "failure path\n" << describe(r.result);
            }
            ++tally[std::string(mode) + " " + ending_name(verdict.ending)];
        }
    }
    std::ostringstream summary;
    summary << name << ": " << points << " allocation points;";
    if (spared != 0)
        summary << " spared " << spared << ";";
    for (const auto &[what, count] : tally)
        summary << " " << what << " " << count << ";";
    printf("[ sweep    ] %s\n", summary.str().c_str());
    RecordProperty("allocation_points", static_cast<int>(points));

    // The sweep must have met the failures it is about.
    if (s.link_reader) {
        EXPECT_GT(tally["nth operand ENOMEM"], 0) << "no run failed an operand alone";
    }
    if (s.expect_exhaustion) {
        EXPECT_GT(tally["nth memory exhausted"], 0) << "no run ran out of memory";
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, AllocSweep,
                         testing::Values("links", "links_verbose", "existing", "all_but_last",
                                         "missing", "beyond_path_max", "quoting", "quoting_utf8",
                                         "links_full_device", "existing_full_device",
                                         "links_verbose_de", "existing_de", "help", "help_utf8",
                                         "help_de", "version"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param);
                         });

} // namespace
