#include "kernel_walk.hpp"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "kernel_hints.hpp"
#include "kernel_walk_internal.hpp"
#include "lexical_rules.hpp"
#include "must_alloc.hpp"

namespace {

// Names and answers are held in one buffer of this size on the stack. The
// kernel takes no name of PATH_MAX bytes or more, and an answer that long is
// left to the component walk.
constexpr std::size_t NAME_BUFFER_SIZE = PATH_MAX;

// Room for the decimal digits of any descriptor number and a NUL.
constexpr std::size_t FD_DIGITS_SIZE = sizeof(int) * CHAR_BIT / 3 + 2;

// The links the kernel follows in one walk before it fails with ELOOP.
constexpr int KERNEL_LINK_LIMIT = 40;

constexpr char DELETED_SUFFIX[] = " (deleted)";
constexpr std::size_t DELETED_SUFFIX_LEN = sizeof DELETED_SUFFIX - 1;

constinit bool system_off = false;    // openat2() or /proc/self/fd is not to be had
constinit bool forced_off = false;    // the tests' switch
constinit int proc_fd = -1;           // /proc/self/fd, or -1 until first needed
constinit bool fork_handler_registered = false;
constinit unsigned long answers = 0;

enum class Outcome {
    OPENED,     // a descriptor was returned
    LINK,       // a link was in the way (ELOOP)
    WALK,       // any other failure: this name goes to the component walk
};

} // namespace

// openat2() has no wrapper in the C library.
static Outcome open_path(const char *name, unsigned long long resolve, int *fd)
{
    struct open_how how = {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = resolve;
    long result = syscall(SYS_openat2, AT_FDCWD, name, &how, sizeof how);
    if (result >= 0) {
        *fd = static_cast<int>(result);
        return Outcome::OPENED;
    }
    // ENOSYS: the kernel or a sandbox (a memory checker, say) does not
    // know the call; EPERM: a seccomp filter refuses it. Neither will change.
    if (errno == ENOSYS || errno == EPERM) {
        system_off = true;
        return Outcome::WALK;
    }
    // ELOOP is also what the kernel says after 40 links; the component walk
    // has no such limit, so a name that still fails goes there.
    return errno == ELOOP ? Outcome::LINK : Outcome::WALK;
}

// A child of fork() inherits the descriptor, which names the parent's
// /proc/PID/fd: reading its own descriptors back through it would give the
// names of the parent's.
static void forget_proc_fd_in_child()
{
    if (proc_fd >= 0)
        close(proc_fd);
    proc_fd = -1;
}

// Opens /proc/self/fd on first use. Returns false when it is not to be had
// for this name.
static bool have_proc_fd()
{
    if (proc_fd >= 0)
        return true;
    if (!fork_handler_registered) {
        if (pthread_atfork(nullptr, nullptr, forget_proc_fd_in_child) != 0)
            return false;
        fork_handler_registered = true;
    }
    int fd = open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        // A full descriptor table may empty again; anything else means that
        // /proc is missing or is not what it should be.
        if (errno != EMFILE && errno != ENFILE && errno != ENOMEM)
            system_off = true;
        return false;
    }
    proc_fd = fd;
    return true;
}

// The decimal digits of a descriptor number, NUL-terminated, into digits.
static void format_fd(int fd, char *digits)
{
    char reversed[FD_DIGITS_SIZE];
    std::size_t n = 0;
    unsigned value = static_cast<unsigned>(fd);
    do {
        reversed[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (std::size_t i = 0; i < n; ++i)
        digits[i] = reversed[n - 1 - i];
    digits[n] = '\0';
}

// Reads the kernel's name of the open descriptor fd into buffer and closes
// fd. Returns the name's length, or -1 when it cannot be taken for the walk's
// answer: the read failed, it filled the buffer (it may have been cut short,
// and an answer that long is the walk's anyway), it is no absolute name (a
// file outside the process's root), or it ends as the name of a removed file
// does (a file may also be named so; the walk can tell).
static std::ptrdiff_t read_back(int fd, char *buffer)
{
    std::ptrdiff_t n = -1;
    if (have_proc_fd()) {
        char digits[FD_DIGITS_SIZE];
        format_fd(fd, digits);
        n = readlinkat(proc_fd, digits, buffer, NAME_BUFFER_SIZE);
    }
    close(fd);
    if (n <= 0 || static_cast<std::size_t>(n) >= NAME_BUFFER_SIZE || buffer[0] != '/')
        return -1;
    const std::size_t len = static_cast<std::size_t>(n);
    if (len >= DELETED_SUFFIX_LEN
        && memcmp(buffer + len - DELETED_SUFFIX_LEN, DELETED_SUFFIX, DELETED_SUFFIX_LEN) == 0)
        return -1;
    return n;
}

// Writes the lexical canonical form of the absolute name source to out and
// returns its length: runs of "/" become one, "." is dropped, ".." removes
// the last component (and stays at the root), and a trailing "/" goes. This
// is the component walk's answer for a name without a link in it. The result
// is never longer than source, and out may be source itself: every component
// is written at or before the place it was read from.
static std::size_t clean_lexically(const char *source, char *out)
{
    std::size_t dest = 1;
    out[0] = '/';
    const char *end = source;
    for (;;) {
        while (*end == '/')
            ++end;
        if (*end == '\0')
            break;
        const char *start = end;
        end = strchrnul(start, '/');
        const std::size_t len = static_cast<std::size_t>(end - start);
        if (component_is_dot(start, len))
            continue;
        if (component_is_dot_dot(start, len)) {
            dest = parent_end(out, dest);
            continue;
        }
        if (out[dest - 1] != '/')
            out[dest++] = '/';
        memmove(out + dest, start, len);
        dest += len;
    }
    if (dest > 1 && out[dest - 1] == '/')
        --dest;
    return dest;
}

static char *answer(const char *text, std::size_t len)
{
    ++answers;
    return must_memdup_nul(text, len);
}

// The answer for an absolute name (open_name, which may be buffer itself)
// whose open failed with ENOENT, when only its last component is missing:
// the mode accepts that (under -f only when nothing but slashes follows it,
// under -m likewise, since what follows could climb out of it), and the
// component walk would read every component before it, find each there and
// no link, and append the missing one. The kernel says so when the name
// without its last component opens refusing every link. Null in every
// other case, such as a missing component further up.
static char *missing_last(const char *open_name, char *buffer)
{
    const std::size_t len = strlen(open_name);
    if (len >= NAME_BUFFER_SIZE)
        return nullptr;
    if (open_name != buffer)
        memcpy(buffer, open_name, len + 1);
    std::size_t end = len;
    while (end > 0 && buffer[end - 1] == '/')
        --end;
    std::size_t start = end;
    while (start > 0 && buffer[start - 1] != '/')
        --start;
    const std::size_t component_len = end - start;
    if (component_len == 0 || (buffer[start] == '.' && component_len <= 2
                               && (component_len == 1 || buffer[start + 1] == '.')))
        return nullptr;

    const char first = buffer[start];
    buffer[start] = '\0';
    int fd;
    const Outcome parent = open_path(buffer, RESOLVE_NO_SYMLINKS, &fd);
    if (parent != Outcome::OPENED)
        return nullptr;
    close(fd);
    // The parent's clean form is written in place and is never longer than
    // its text, which ends with the slash in front of the component; the
    // component then moves up behind it.
    std::size_t dest = clean_lexically(buffer, buffer);
    buffer[start] = first;
    if (dest > 1)
        buffer[dest++] = '/';
    memmove(buffer + dest, buffer + start, component_len);
    return answer(buffer, dest + component_len);
}

// The answer for the absolute name open_name (len bytes) through the links
// that kernel_hints_find() remembers, the first at its first prefix_len bytes,
// without the open that would meet the first and fail. readlink() says
// whether a prefix is still a link, and its target then takes the prefix's
// place (a relative one, the link's own component): the name that results
// leads where open_name leads. The result is looked up in turn, and when it
// opens refusing every link, nothing else is in the way and its clean form is
// the component walk's answer, which follows the same links to the same place.
// spliced is a buffer of NAME_BUFFER_SIZE bytes. Null otherwise, with
// *link_met telling whether open_name passes a link: then the open refusing
// every link would fail with ELOOP, since it walks the same components up to
// that link.
static char *through_remembered_links(const char *open_name, std::size_t len,
                                      std::size_t prefix_len, char *spliced, bool *link_met)
{
    *link_met = false;
    char target[NAME_BUFFER_SIZE];
    memcpy(spliced, open_name, len + 1);
    // Each splice is a link that the kernel's walk of the result no longer
    // follows; it follows at most 40 in all.
    for (int links = 0; links < KERNEL_LINK_LIMIT; ++links) {
        const char saved = spliced[prefix_len];
        spliced[prefix_len] = '\0';
        const ssize_t n = readlink(spliced, target, sizeof target);
        spliced[prefix_len] = saved;
        if (n < 0) {
            kernel_hints_forget(spliced, prefix_len);
            if (!*link_met)
                return nullptr;
            break;
        }
        *link_met = true;
        const std::size_t target_len = static_cast<std::size_t>(n);
        std::size_t dest = 0;
        if (target_len == 0 || target[0] != '/') {
            dest = prefix_len;
            while (spliced[dest - 1] != '/')
                --dest;
        }
        const std::size_t rest_len = len - prefix_len;
        if (target_len >= NAME_BUFFER_SIZE - dest || rest_len >= NAME_BUFFER_SIZE - dest - target_len)
            return nullptr;
        memmove(spliced + dest + target_len, spliced + prefix_len, rest_len + 1);
        memcpy(spliced + dest, target, target_len);
        len = dest + target_len + rest_len;
        const KernelHint next = kernel_hints_find(spliced, len);
        if (next.kind != KernelHintKind::LINK)
            break;
        prefix_len = next.prefix_len;
    }
    int fd;
    if (open_path(spliced, RESOLVE_NO_SYMLINKS, &fd) != Outcome::OPENED)
        return nullptr;
    close(fd);
    return answer(spliced, clean_lexically(spliced, spliced));
}

// The kernel walk of the absolute name open_name (open_len bytes, which may
// be in buffer) from the outcome of its first open: first, with the open's
// descriptor in fd when it opened, and errno its error when it did not; or,
// when first is LINK, a link in the way. link_met tells whether open_name
// passes a link that is known to be one. errno is the caller's to restore.
static char *after_first_open(const char *open_name, std::size_t open_len, Outcome first, int fd,
                              bool link_met, ResolveMode mode, char *buffer)
{
    switch (first) {
    case Outcome::OPENED:
        close(fd);
        return answer(buffer, clean_lexically(open_name, buffer));
    case Outcome::LINK:
        if (open_path(open_name, RESOLVE_NO_MAGICLINKS, &fd) != Outcome::OPENED) {
            // Past 40 links, or at a magic link: the same again next time.
            if (errno == ELOOP)
                kernel_hints_note_give_up(open_name, open_len);
            return nullptr;
        }
        break;
    case Outcome::WALK:
        if (errno == ENOENT && mode_rules(mode).accepts_missing_last)
            return missing_last(open_name, buffer);
        return nullptr;
    }
    // The answer is read into spare: open_name, which may be in buffer, is
    // needed beside it to show where the link was.
    char spare[NAME_BUFFER_SIZE];
    const std::ptrdiff_t len = read_back(fd, spare);
    if (len < 0)
        return nullptr;
    if (!link_met) {
        const std::size_t link_end
            = kernel_hints_link_guess(open_name, open_len, spare, static_cast<std::size_t>(len));
        if (link_end != 0)
            kernel_hints_note_link(open_name, link_end);
    }
    return answer(spare, static_cast<std::size_t>(len));
}

// The kernel walk of the absolute name open_name (open_len bytes, which may
// be in buffer) given what the hints say of it, which is no give-up.
static char *walk_from(const char *open_name, std::size_t open_len, KernelHint hint,
                       ResolveMode mode, char *buffer)
{
    bool link_met = false;
    if (hint.kind == KernelHintKind::LINK) {
        char spliced[NAME_BUFFER_SIZE];
        if (char *found
            = through_remembered_links(open_name, open_len, hint.prefix_len, spliced, &link_met))
            return found;
    }
    int fd = -1;
    const Outcome first = link_met ? Outcome::LINK : open_path(open_name, RESOLVE_NO_SYMLINKS, &fd);
    return after_first_open(open_name, open_len, first, fd, link_met, mode, buffer);
}

// The kernel walk proper; errno is the caller's to restore.
static char *walk_once(const char *name, ResolveMode mode, char *buffer)
{
    // The name the kernel opens: name itself when absolute, otherwise the
    // current directory and name in buffer. A current directory longer than
    // any name the kernel takes, a removed one and every other error of
    // getcwd() are the walk's.
    const char *open_name = name;
    if (name[0] != '/') {
        if (getcwd(buffer, NAME_BUFFER_SIZE) == nullptr)
            return nullptr;
        const std::size_t cwd_len = strlen(buffer);
        const std::size_t name_len = strlen(name);
        // The kernel refuses a name that does not fit; the walk may still
        // climb out of it with "..".
        if (name_len >= NAME_BUFFER_SIZE - cwd_len - 1)
            return nullptr;
        buffer[cwd_len] = '/';
        memcpy(buffer + cwd_len + 1, name, name_len + 1);
        open_name = buffer;
    }

    // What earlier names have shown: a prefix that held a link, or one where
    // the kernel gave up.
    const std::size_t open_len = strlen(open_name);
    const KernelHint hint = kernel_hints_find(open_name, open_len);
    if (hint.kind == KernelHintKind::GIVE_UP)
        return nullptr;
    return walk_from(open_name, open_len, hint, mode, buffer);
}

char *kernel_walk_resolve(const char *name, ResolveMode mode)
{
    if (system_off || forced_off)
        return nullptr;
    const int saved_errno = errno;
    char buffer[NAME_BUFFER_SIZE];
    char *result = walk_once(name, mode, buffer);
    if (result == nullptr)
        errno = saved_errno;
    return result;
}

KernelWalkPlan kernel_walk_plan(const char *open_name, std::size_t len, std::size_t *link_prefix)
{
    if (system_off || forced_off)
        return KernelWalkPlan::OFF;
    const KernelHint hint = kernel_hints_find(open_name, len);
    switch (hint.kind) {
    case KernelHintKind::NONE:
        break;
    case KernelHintKind::LINK:
        *link_prefix = hint.prefix_len;
        return KernelWalkPlan::FINISH;
    case KernelHintKind::GIVE_UP:
        return KernelWalkPlan::WALK;
    }
    return KernelWalkPlan::OPEN;
}

void kernel_walk_first_how(struct open_how *how)
{
    *how = {};
    how->flags = O_PATH | O_CLOEXEC;
    how->resolve = RESOLVE_NO_SYMLINKS;
}

int kernel_walk_first_open(const char *open_name)
{
    int fd;
    if (open_path(open_name, RESOLVE_NO_SYMLINKS, &fd) == Outcome::OPENED)
        return fd;
    return -errno;
}

char *kernel_walk_finish(const char *open_name, ResolveMode mode, int first_error,
                         std::size_t link_prefix)
{
    if (system_off || forced_off)
        return nullptr;
    const int saved_errno = errno;
    char buffer[NAME_BUFFER_SIZE];
    const std::size_t open_len = strlen(open_name);
    char *result;
    if (first_error == KERNEL_WALK_NOT_OPENED) {
        // The hints were asked when the window was planned; a name left
        // unopened for want of a descriptor asks them again.
        result = link_prefix != 0
            ? walk_from(open_name, open_len, {KernelHintKind::LINK, link_prefix}, mode, buffer)
            : walk_once(open_name, mode, buffer);
    } else if (first_error == 0) {
        result = answer(buffer, clean_lexically(open_name, buffer));
    } else {
        // An earlier name of the window may have taught the link since the
        // first open was made; the name is read back all the same, which
        // costs what the remembered link would, without asking again.
        errno = first_error;
        result = after_first_open(open_name, open_len,
                                  first_error == ELOOP ? Outcome::LINK : Outcome::WALK, -1, false,
                                  mode, buffer);
    }
    if (result == nullptr)
        errno = saved_errno;
    return result;
}

void kernel_walk_force_off(bool off)
{
    forced_off = off;
}

bool kernel_walk_enabled()
{
    return !system_off && !forced_off;
}

unsigned long kernel_walk_answers()
{
    return answers;
}
