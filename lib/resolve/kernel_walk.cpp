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
static_assert(NAME_BUFFER_SIZE == KERNEL_HINT_NAME_SIZE, "the hints splice in the walk's buffers");

// Room for the decimal digits of any descriptor number and a NUL.
constexpr std::size_t FD_DIGITS_SIZE = sizeof(int) * CHAR_BIT / 3 + 2;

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

// What a name showed that the hints are to learn.
enum class Lesson {
    NONE,
    GAVE_UP,    // the kernel gave up on the name
    READ_BACK,  // the kernel's name of the file, from a name that passed an unknown link
};

} // namespace

// What every open of the kernel walk asks for: a path descriptor, closed on
// exec, with the links that resolve refuses.
static struct open_how path_how(unsigned long long resolve)
{
    struct open_how how = {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = resolve;
    return how;
}

// openat2() has no wrapper in the C library.
static Outcome open_path(const char *name, unsigned long long resolve, int *fd)
{
    struct open_how how = path_how(resolve);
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

static char *answer(const char *text, std::size_t len)
{
    ++answers;
    return must_memdup_nul(text, len);
}

// The answer, in buffer, for an absolute name (open_name, which may be
// buffer itself) whose open failed with ENOENT, when only its last component
// is missing: the mode accepts that (under -f only when nothing but slashes
// follows it, under -m likewise, since what follows could climb out of it),
// and the component walk would read every component before it, find each
// there and no link, and append the missing one. The kernel says so when the name
// without its last component opens refusing every link. Returns the
// answer's length, or -1 in every other case, such as a missing component
// further up.
static std::ptrdiff_t missing_last(const char *open_name, char *buffer)
{
    const std::size_t len = strlen(open_name);
    if (len >= NAME_BUFFER_SIZE)
        return -1;
    if (open_name != buffer)
        memcpy(buffer, open_name, len + 1);
    std::size_t start;
    const std::size_t component_len = last_component(buffer, len, &start) - start;
    if (component_len == 0 || component_kind(buffer + start) != ComponentKind::NAME)
        return -1;

    const char first = buffer[start];
    buffer[start] = '\0';
    int fd;
    const Outcome parent = open_path(buffer, RESOLVE_NO_SYMLINKS, &fd);
    if (parent != Outcome::OPENED)
        return -1;
    close(fd);
    // The parent's clean form is written in place and is never longer than
    // its text, which ends with the slash in front of the component; the
    // component then moves up behind it.
    std::size_t dest = clean_lexically(buffer, buffer);
    buffer[start] = first;
    if (dest > 1)
        buffer[dest++] = '/';
    memmove(buffer + dest, buffer + start, component_len);
    return static_cast<std::ptrdiff_t>(dest + component_len);
}

// The first open of the absolute name open_name, as the hints guessed
// (guess): its outcome, with the descriptor in *fd when it opened. A name
// known to pass a link is not opened here: LINK.
static Outcome first_open(const char *open_name, KernelGuess guess, int *fd)
{
    switch (guess.kind) {
    case KernelGuessKind::GIVE_UP:
        return Outcome::WALK;
    case KernelGuessKind::SPLICED:
        // Nothing else is in the way when the name through the remembered
        // links opens refusing every link; its clean form is the component
        // walk's answer, which follows the same links to the same place.
        if (open_path(guess.name, RESOLVE_NO_SYMLINKS, fd) == Outcome::OPENED)
            return Outcome::OPENED;
        return Outcome::LINK;
    case KernelGuessKind::LINK:
        return Outcome::LINK;
    case KernelGuessKind::OPEN:
        break;
    }
    return open_path(open_name, RESOLVE_NO_SYMLINKS, fd);
}

// The answer for the absolute name open_name, as the hints guessed (guess),
// after its first open gave first (with errno its error for WALK, and its
// descriptor in fd for OPENED, or -1 when it is closed already): made in
// buffer or spare (both of NAME_BUFFER_SIZE bytes; open_name may be in
// buffer), its length, with *text set to it, or -1 to leave the name to the
// component walk. *lesson tells what the hints are to learn: for READ_BACK,
// the kernel's name, which is the answer.
static std::ptrdiff_t answer_after(const char *open_name, KernelGuess guess, Outcome first, int fd,
                                   ResolveMode mode, char *buffer, char *spare, const char **text,
                                   Lesson *lesson)
{
    if (guess.kind == KernelGuessKind::GIVE_UP)
        return -1;
    switch (first) {
    case Outcome::OPENED: {
        if (fd >= 0)
            close(fd);
        // A spliced name is cleaned in place, in spare; open_name into buffer.
        const bool spliced = guess.kind == KernelGuessKind::SPLICED;
        char *out = spliced ? guess.name : buffer;
        *text = out;
        return static_cast<std::ptrdiff_t>(clean_lexically(spliced ? guess.name : open_name, out));
    }
    case Outcome::LINK:
        // The first open met a link, or would have: the name passes one.
        if (open_path(open_name, RESOLVE_NO_MAGICLINKS, &fd) != Outcome::OPENED) {
            // Past 40 links, or at a magic link: the same again next time.
            if (errno == ELOOP)
                *lesson = Lesson::GAVE_UP;
            return -1;
        }
        break;
    case Outcome::WALK:
        if (errno == ENOENT && mode_rules(mode).accepts_missing_last) {
            *text = buffer;
            return missing_last(open_name, buffer);
        }
        return -1;
    }
    // The answer is read into spare: open_name, which may be in buffer, is
    // needed beside it to show where the link was.
    const std::ptrdiff_t len = read_back(fd, spare);
    // A name through a remembered link has taught what it could.
    if (len >= 0 && guess.kind == KernelGuessKind::OPEN)
        *lesson = Lesson::READ_BACK;
    *text = spare;
    return len;
}

// The answer of open_name (open_len bytes) from answer_after(), with what it
// taught told to the hints: the heap block, or null.
static char *taught_answer(const char *open_name, std::size_t open_len, KernelGuess guess,
                           Outcome first, int fd, ResolveMode mode, char *buffer, char *spare)
{
    const char *text = nullptr;
    Lesson lesson = Lesson::NONE;
    const std::ptrdiff_t len
        = answer_after(open_name, guess, first, fd, mode, buffer, spare, &text, &lesson);
    if (lesson != Lesson::NONE)
        kernel_hints_learn(open_name, open_len, lesson == Lesson::READ_BACK ? text : nullptr,
                           lesson == Lesson::READ_BACK ? static_cast<std::size_t>(len) : 0);
    if (len < 0)
        return nullptr;
    return answer(text, static_cast<std::size_t>(len));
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

    // What earlier names have shown, asked once; what this one shows, told
    // once.
    const std::size_t open_len = strlen(open_name);
    char spare[NAME_BUFFER_SIZE];
    const KernelGuess guess = kernel_hints_ask(open_name, open_len, spare);
    int fd = -1;
    const Outcome first = first_open(open_name, guess, &fd);
    return taught_answer(open_name, open_len, guess, first, fd, mode, buffer, spare);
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

KernelWalkPlan kernel_walk_plan(const char *open_name, std::size_t len, char *spliced,
                                KernelGuess *guess)
{
    if (system_off || forced_off)
        return KernelWalkPlan::OFF;
    *guess = kernel_hints_ask(open_name, len, spliced);
    switch (guess->kind) {
    case KernelGuessKind::OPEN:
    case KernelGuessKind::SPLICED:
        return KernelWalkPlan::OPEN;
    case KernelGuessKind::LINK:
        return KernelWalkPlan::FINISH;
    case KernelGuessKind::GIVE_UP:
        break;
    }
    return KernelWalkPlan::WALK;
}

void kernel_walk_first_how(struct open_how *how)
{
    *how = path_how(RESOLVE_NO_SYMLINKS);
}

int kernel_walk_first_open(const char *name)
{
    int fd;
    if (open_path(name, RESOLVE_NO_SYMLINKS, &fd) == Outcome::OPENED)
        return fd;
    return -errno;
}

char *kernel_walk_finish(const char *open_name, KernelGuess guess, ResolveMode mode,
                         int first_error)
{
    if (system_off || forced_off)
        return nullptr;
    const int saved_errno = errno;
    char buffer[NAME_BUFFER_SIZE];
    char spare[NAME_BUFFER_SIZE];
    const std::size_t open_len = strlen(open_name);
    int fd = -1;
    Outcome first;
    if (first_error == KERNEL_WALK_NOT_OPENED) {
        first = first_open(open_name, guess, &fd);
    } else if (first_error == 0) {
        first = Outcome::OPENED;
    } else if (first_error == ELOOP || guess.kind == KernelGuessKind::SPLICED) {
        first = Outcome::LINK;
    } else {
        errno = first_error;
        first = Outcome::WALK;
    }
    char *result = taught_answer(open_name, open_len, guess, first, fd, mode, buffer, spare);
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
