// Fuzz target for the canonical-name resolver, resolve_canonical.
//
// At start-up a fixed tree is built in a fresh temporary directory:
// directories, files, relative and absolute links, links to "/", "." and a
// directory with a trailing slash, dangling links, a two-link loop, a link to
// itself, a link whose target runs through itself and so grows the name for
// ever (grow -> grow/y), a chain of 30 links (past the point where loop
// checking starts), directories nested deeper than the resolver's in-object
// buffers, and a link with a target of several thousand bytes. Each input is
// resolved with the current directory inside the tree.
//
// The first input byte is the mode (any value, the invalid ones included).
// Names are either the remaining bytes as they are or, more usefully, built
// from a vocabulary of the tree's names, "." and "..", joined by runs of "/".
//
// Checked: an invalid mode gives EINVAL and an empty name ENOENT; a failure
// leaves an error number; a result is absolute and canonical (begins with
// "/", no "//", no "." or ".." component, no trailing "/" unless it is "/");
// a relative name and the same name after the tree's absolute name give the
// same outcome; RESOLVE_MISSING never fails on a non-empty name; the walk
// that remembers no link's answer gives the same outcome, except where -m's
// repeated walk passed its bound, whose outcome must then be the one that
// the walk with remembered answers gives with that walk cut at once. Under
// RESOLVE_EXISTING a result exists, contains no link, names the same file as
// the kernel's own lookup of the name, and resolves to itself again; a name
// the kernel can look up resolves. Under RESOLVE_ALL_BUT_LAST the directory
// of a result exists and the result resolves to itself again. Every result is
// freed, so AddressSanitizer's leak check sees any block the resolver keeps.
#include "canonicalize.hpp"
#include "canonicalize_internal.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string root;       // absolute name of the tree, without links
int saved_cwd = -1;     // the directory to return to after each input
std::vector<std::string> vocabulary;

[[noreturn]] void fail(const char *what, const std::string &name, unsigned mode,
                       const char *result = nullptr)
{
    fprintf(stderr, "resolve_canonical_fuzz: %s\n  mode %u, name \"", what, mode);
    for (unsigned char c : name)
        fprintf(stderr, c >= 0x20 && c < 0x7f && c != '\\' ? "%c" : "\\x%02x", c);
    fprintf(stderr, "\"\n  result %s\n", result != nullptr ? result : "(null)");
    abort();
}

void must(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "resolve_canonical_fuzz: setting up the tree: %s: %s\n", what,
                strerror(errno));
        abort();
    }
}

void make_dir(const std::string &relative)
{
    must(mkdir((root + "/" + relative).c_str(), 0755) == 0, relative.c_str());
}

void make_file(const std::string &relative)
{
    int fd = open((root + "/" + relative).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    must(fd >= 0, relative.c_str());
    close(fd);
}

void make_link(const std::string &target, const std::string &relative)
{
    must(symlink(target.c_str(), (root + "/" + relative).c_str()) == 0, relative.c_str());
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

void remove_tree()
{
    if (!root.empty())
        nftw(root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void build_tree()
{
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp")
        + "/resolve-fuzz-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    must(mkdtemp(buffer.data()) != nullptr, "mkdtemp");
    // The temporary directory itself may lie behind a link: take its name as
    // the kernel sees it from inside.
    must(chdir(buffer.data()) == 0, "chdir");
    char here[PATH_MAX];
    must(getcwd(here, sizeof here) != nullptr, "getcwd");
    root = here;
    atexit(remove_tree);

    make_dir("d");
    make_dir("d/sub");
    make_file("d/sub/file");
    make_file("f");
    make_link("..", "d/up");
    make_link("../../rel", "d/sub/back");
    make_link("d/sub", "rel");
    make_link(root + "/d", "abs");
    make_link("/", "rootlink");
    make_link(".", "dotlink");
    make_link("d/", "slashlink");
    make_link("f", "filelink");
    make_link("nowhere", "dangling");
    make_link("missing/x", "dangling2");
    make_link("loopb", "loopa");
    make_link("loopa", "loopb");
    make_link("self", "self");
    make_link("grow/y", "grow");
    // Links that name each other several times, so that answers are taken.
    make_link(".", "f0");
    make_link("f0/f0/f0", "f1");
    make_link("f1/../d/../f1/f1/.", "f2");
    make_link("f2/f2/f1/", "f3");
    for (int i = 0; i < 30; ++i)
        make_link(i == 29 ? "d/sub/file" : "c" + std::to_string(i + 1), "c" + std::to_string(i));

    // Six directories of 200-byte names: a prefix longer than the in-object
    // storage of the resolver's buffers.
    std::string deep;
    for (int level = 0; level < 6; ++level) {
        deep += (level ? "/" : "") + std::string(200, static_cast<char>('p' + level));
        make_dir(deep);
    }
    make_file(deep + "/leaf");
    make_link(root + "/" + deep, "deeplink");
    make_link(deep + "/../../" + std::string(200, 'r') + "/../" + std::string(200, 's'),
              "deepdangling");

    // A target of several thousand bytes that still leads to d/sub.
    std::string long_target = "d";
    while (long_target.size() < 3000)
        long_target += "/.";
    long_target += "/sub";
    make_link(long_target, "longlink");

    vocabulary = {
        "d", "sub", "file", "up", "back", "f", "rel", "abs", "rootlink", "dotlink",
        "slashlink", "filelink", "dangling", "dangling2", "loopa", "loopb", "self", "grow",
        "c0", "c9", "c19", "c20", "c28", "f2", "f3", "f3/..", "deeplink", "deepdangling", "longlink", "leaf",
        std::string(200, 'p'), std::string(200, 'q'), std::string(200, 'u'), ".", "..", ".",
        "..", "", "missing", "y", "nowhere", std::string(300, 'x'), "tmp", "...", ".d",
    };
}

// Whether a resolver result has the canonical form.
bool canonical(const char *result)
{
    const std::size_t n = strlen(result);
    if (n == 0 || result[0] != '/')
        return false;
    if (n == 1)
        return true;
    if (result[n - 1] == '/')
        return false;
    for (const char *p = result; *p != '\0';) {
        const char *start = ++p;  // just after a "/"
        while (*p != '\0' && *p != '/')
            ++p;
        const std::size_t len = static_cast<std::size_t>(p - start);
        if (len == 0 || (len == 1 && start[0] == '.')
            || (len == 2 && start[0] == '.' && start[1] == '.'))
            return false;
    }
    return true;
}

// Whether some prefix of a canonical name is a symbolic link.
bool has_link(const char *result)
{
    std::string prefix;
    for (const char *p = result; *p != '\0';) {
        const char *start = ++p;
        while (*p != '\0' && *p != '/')
            ++p;
        prefix.append("/").append(start, static_cast<std::size_t>(p - start));
        struct stat st;
        if (lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return true;
    }
    return false;
}

struct Outcome {
    std::string text;  // the result, when ok
    int error = 0;     // the error number, when not
    bool ok = false;
};

Outcome resolve(const std::string &name, unsigned mode, bool remembering = true)
{
    Outcome outcome;
    errno = 0;
    char *result = remembering ? resolve_canonical(name.c_str(), mode)
                               : resolve_canonical_unremembered(name.c_str(), mode);
    if (result != nullptr) {
        outcome.ok = true;
        outcome.text = result;
        free(result);
    } else {
        outcome.error = errno;
    }
    return outcome;
}

std::string build_name(FuzzedDataProvider &in)
{
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
        std::string raw = in.ConsumeRemainingBytesAsString();
        return raw.substr(0, raw.find('\0'));
    }
    std::string name;
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0: name = "/"; break;
    case 1: name = root + "/"; break;
    case 2: name = "//"; break;
    default: break;
    }
    const int count = in.ConsumeIntegralInRange<int>(0, 12);
    for (int i = 0; i < count && in.remaining_bytes() > 0; ++i) {
        if (i > 0) {
            switch (in.ConsumeIntegralInRange<int>(0, 7)) {
            case 0: name += "//"; break;
            case 1: name += "/./"; break;
            default: name += "/"; break;
            }
        }
        name += vocabulary[in.ConsumeIntegralInRange<std::size_t>(0, vocabulary.size() - 1)];
    }
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: name += "/"; break;
    case 1: name += "//"; break;
    case 2: name += "/."; break;
    default: break;
    }
    return name;
}

void check(const std::string &name, unsigned mode)
{
    const unsigned long cut = resolve_replays_cut();
    const Outcome got = resolve(name, mode);
    const unsigned existence = mode & RESOLVE_RULE_MASK;
    const bool follows = (mode & RESOLVE_NO_LINKS) == 0;

    if (existence == RESOLVE_RULE_MASK) {
        if (got.ok || got.error != EINVAL)
            fail("an invalid mode did not fail with EINVAL", name, mode, got.text.c_str());
        return;
    }
    if (name.empty()) {
        if (got.ok || got.error != ENOENT)
            fail("an empty name did not fail with ENOENT", name, mode, got.text.c_str());
        return;
    }
    if (!got.ok) {
        if (got.error == 0)
            fail("a failure left no error number", name, mode);
        if (existence == RESOLVE_MISSING)
            fail("RESOLVE_MISSING failed on a non-empty name", name, mode);
    } else if (!canonical(got.text.c_str())) {
        fail("the result is not canonical", name, mode, got.text.c_str());
    }

    if (cut == resolve_replays_cut()) {
        const Outcome plain = resolve(name, mode, false);
        if (plain.ok != got.ok || plain.text != got.text || plain.error != got.error)
            fail("the walk without remembered answers resolves differently", name, mode,
                 got.text.c_str());
    } else {
        resolve_set_replay_work_limit(0);
        const Outcome first = resolve(name, mode);
        resolve_set_replay_work_limit(REPLAY_WORK_LIMIT);
        if (first.ok != got.ok || first.text != got.text || first.error != got.error)
            fail("past the repeated walk's bound, the first walk resolves differently", name,
                 mode, got.text.c_str());
    }

    if (name[0] != '/') {
        const Outcome absolute = resolve(root + "/" + name, mode);
        if (absolute.ok != got.ok || absolute.text != got.text
            || absolute.error != got.error)
            fail("the name and its absolute form resolve differently", name, mode,
                 got.text.c_str());
    }

    struct stat of_name;
    const bool kernel_found = stat(name.c_str(), &of_name) == 0;
    if (existence == RESOLVE_EXISTING && follows) {
        if (kernel_found && !got.ok)
            fail("a name that the kernel finds did not resolve", name, mode);
        if (got.ok) {
            struct stat of_result;
            if (stat(got.text.c_str(), &of_result) != 0)
                fail("the result does not exist", name, mode, got.text.c_str());
            if (kernel_found
                && (of_name.st_dev != of_result.st_dev || of_name.st_ino != of_result.st_ino))
                fail("the result names another file than the name", name, mode,
                     got.text.c_str());
            if (has_link(got.text.c_str()))
                fail("the result contains a link", name, mode, got.text.c_str());
        }
    }
    if (existence == RESOLVE_ALL_BUT_LAST && follows && got.ok && got.text != "/") {
        std::string parent = got.text.substr(0, got.text.rfind('/'));
        struct stat of_parent;
        if (stat(parent.empty() ? "/" : parent.c_str(), &of_parent) != 0
            || !S_ISDIR(of_parent.st_mode))
            fail("the directory of the result does not exist", name, mode, got.text.c_str());
    }
    if (got.ok && existence != RESOLVE_MISSING) {
        const Outcome again = resolve(got.text, mode);
        if (!again.ok || again.text != got.text)
            fail("the result does not resolve to itself", name, mode, got.text.c_str());
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    saved_cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    must(saved_cwd >= 0, "open .");
    build_tree();
    must(fchdir(saved_cwd) == 0, "fchdir");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const unsigned mode = in.ConsumeIntegral<std::uint8_t>();
    const std::string name = build_name(in);

    // Inside the tree for the input only, so that libFuzzer's own relative
    // names (corpus, artifacts) keep meaning what they meant at start-up.
    must(chdir(root.c_str()) == 0, "chdir");
    check(name, mode);
    must(fchdir(saved_cwd) == 0, "fchdir");
    return 0;
}
