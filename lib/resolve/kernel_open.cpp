#include "kernel_open.hpp"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#if SYMPATH_IO_URING
#include <liburing.h>
#endif

#include "kernel_open_internal.hpp"

namespace {

enum class Ring : unsigned char {
    UNSET,      // not set up yet
    READY,
    REFUSED,    // by the system, or not built: one openat2() a name
};

// Everything the opens keep for the life of the process.
struct OpenState {
    bool refused;           // openat2() or /proc/self/fd is not to be had
    bool fork_handler_registered;
    bool forced_plain;      // the tests' switch
    Ring ring_state;
    int proc_fd;            // /proc/self/fd, or -1 until first needed
#if SYMPATH_IO_URING
    struct io_uring ring;
#endif
};

constinit OpenState state = {.refused = false,
                              .fork_handler_registered = false,
                              .forced_plain = false,
                              .ring_state = Ring::UNSET,
                              .proc_fd = -1,
#if SYMPATH_IO_URING
                              .ring = {}
#endif
};

// While a batch's opens are made, an outcome is a descriptor, minus an error
// number, or this.
constexpr int RAW_NOT_OPENED = INT_MIN;

// Room for the decimal digits of any descriptor number and a NUL.
constexpr std::size_t FD_DIGITS_SIZE = sizeof(int) * CHAR_BIT / 3 + 2;

constexpr char DELETED_SUFFIX[] = " (deleted)";
constexpr std::size_t DELETED_SUFFIX_LEN = sizeof DELETED_SUFFIX - 1;

} // namespace

// What every open asks for: a path descriptor, closed on exec, with the
// links that resolve refuses.
static struct open_how path_how(unsigned long long resolve)
{
    struct open_how how = {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = resolve;
    return how;
}

// openat2() has no wrapper in the C library. Returns the descriptor, or -1
// with errno set.
static int open_path(const char *name, unsigned long long resolve)
{
    struct open_how how = path_how(resolve);
    const long result = syscall(SYS_openat2, AT_FDCWD, name, &how, sizeof how);
    if (result >= 0)
        return static_cast<int>(result);
    // ENOSYS: the kernel or a sandbox (a memory checker, say) does not know
    // the call; EPERM: a seccomp filter refuses it. Neither will change.
    if (errno == ENOSYS || errno == EPERM)
        state.refused = true;
    return -1;
}

static void close_process_descriptors()
{
    if (state.proc_fd >= 0)
        close(state.proc_fd);
    state.proc_fd = -1;
#if SYMPATH_IO_URING
    if (state.ring_state == Ring::READY)
        io_uring_queue_exit(&state.ring);
#endif
    if (state.ring_state != Ring::REFUSED)
        state.ring_state = Ring::UNSET;
}

// A child of fork() inherits descriptors that name the parent's own: reading
// its descriptors back through the parent's /proc/PID/fd would give the
// names of the parent's, and the io_uring instance is shared with it.
static bool fork_handler_ready()
{
    if (!state.fork_handler_registered) {
        if (pthread_atfork(nullptr, nullptr, close_process_descriptors) != 0)
            return false;
        state.fork_handler_registered = true;
    }
    return true;
}

// Opens /proc/self/fd on first use. Returns false when it is not to be had
// for this name.
static bool have_proc_fd()
{
    if (state.proc_fd >= 0)
        return true;
    if (!fork_handler_ready())
        return false;
    const int fd = open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        // A full descriptor table may empty again; anything else means that
        // /proc is missing or is not what it should be.
        if (errno != EMFILE && errno != ENFILE && errno != ENOMEM)
            state.refused = true;
        return false;
    }
    state.proc_fd = fd;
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

// The kernel's name of the open descriptor fd, into buffer (size bytes): its
// length, or -1 when it cannot be taken for an answer.
static std::ptrdiff_t name_of(int fd, char *buffer, std::size_t size)
{
    std::ptrdiff_t n = -1;
    if (have_proc_fd()) {
        char digits[FD_DIGITS_SIZE];
        format_fd(fd, digits);
        n = readlinkat(state.proc_fd, digits, buffer, size);
    }
    const std::size_t len = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (len == 0 || len >= size || buffer[0] != '/'
        || (len >= DELETED_SUFFIX_LEN
            && memcmp(buffer + len - DELETED_SUFFIX_LEN, DELETED_SUFFIX, DELETED_SUFFIX_LEN) == 0))
        return -1;
    return n;
}

bool kernel_open_usable()
{
    return !state.refused;
}

int kernel_open_probe(const char *name)
{
    const int fd = open_path(name, RESOLVE_NO_SYMLINKS);
    if (fd < 0)
        return errno;
    close(fd);
    return 0;
}

std::ptrdiff_t kernel_open_read_back(const char *name, char *buffer, std::size_t size)
{
    const int fd = open_path(name, RESOLVE_NO_MAGICLINKS);
    if (fd < 0)
        return -1;
    const std::ptrdiff_t len = name_of(fd, buffer, size);
    close(fd);
    if (len < 0)
        errno = 0;
    return len;
}

#if SYMPATH_IO_URING

static bool ring_ready()
{
    if (state.ring_state == Ring::UNSET) {
        if (!fork_handler_ready())
            return false;
        // Any failure is taken as the system's answer for the process: a
        // full descriptor table or too little locked memory now would as a
        // rule be so for the next batch too, and the plain opens give the
        // same outcomes.
        state.ring_state = io_uring_queue_init(KERNEL_OPEN_BATCH_MAX, &state.ring, 0) == 0
            ? Ring::READY
            : Ring::REFUSED;
    }
    return state.ring_state == Ring::READY;
}

static void refuse_ring()
{
    io_uring_queue_exit(&state.ring);
    state.ring_state = Ring::REFUSED;
}

// Hands the count names to the ring and waits until the kernel has taken
// them. Returns how many it took: fewer than count when it refused the rest.
static std::size_t ring_submit(const char *const *names, std::size_t count,
                               unsigned long long resolve, int *outcomes)
{
    struct open_how how = path_how(resolve);
    for (std::size_t i = 0; i < count; ++i) {
        struct io_uring_sqe *sqe = io_uring_get_sqe(&state.ring);
        io_uring_prep_openat2(sqe, AT_FDCWD, names[i], &how);
        io_uring_sqe_set_data64(sqe, i);
        outcomes[i] = RAW_NOT_OPENED;
    }
    // The kernel reads every name and the open's settings as it takes the
    // request, most often opening it there and then.
    std::size_t submitted = 0;
    while (submitted < count) {
        const int n = io_uring_submit_and_wait(&state.ring, static_cast<unsigned>(count - submitted));
        if (n > 0)
            submitted += static_cast<std::size_t>(n);
        else if (n != -EINTR)
            break;
    }
    return submitted;
}

// Reaps the completions of the submitted requests into outcomes. Returns
// false when the ring is not to be used again.
static bool ring_reap(std::size_t submitted, std::size_t count, int *outcomes)
{
    bool usable = true;
    for (std::size_t seen = 0; seen < submitted;) {
        struct io_uring_cqe *cqe;
        const int r = io_uring_wait_cqe(&state.ring, &cqe);
        if (r == -EINTR)
            continue;
        if (r < 0) {
            // Only a broken instance fails here: every request was taken
            // and the completion queue holds twice as many. The names not
            // yet answered are opened again on their own; a descriptor one
            // of them got stays open, unseen, until the process ends.
            return false;
        }
        const std::size_t i = static_cast<std::size_t>(io_uring_cqe_get_data64(cqe));
        // A kernel that knows io_uring but not this kind of open.
        if (cqe->res == -EINVAL || cqe->res == -EOPNOTSUPP)
            usable = false;
        else if (i < count)
            outcomes[i] = cqe->res;
        io_uring_cqe_seen(&state.ring, cqe);
        ++seen;
    }
    return usable;
}

// The opens through the ring: outcomes[i] the descriptor or minus the error
// number, or RAW_NOT_OPENED for a name the kernel never took. False when the
// ring is not to be had, or not worth setting up for left names, with
// nothing opened.
static bool ring_opens(const char *const *names, std::size_t count, std::size_t left,
                       unsigned long long resolve, int *outcomes)
{
    if (state.forced_plain || (state.ring_state == Ring::UNSET && left < KERNEL_OPEN_RING_NAMES)
        || !ring_ready())
        return false;
    const std::size_t submitted = ring_submit(names, count, resolve, outcomes);
    if (submitted == 0) {
        refuse_ring();
        return false;
    }
    if (!ring_reap(submitted, count, outcomes) || submitted < count)
        refuse_ring();
    return true;
}

#else

static bool ring_opens(const char *const *, std::size_t, std::size_t, unsigned long long, int *)
{
    return false;
}

#endif

// One openat2() a name, up to the first that finds no descriptor.
static void plain_opens(const char *const *names, std::size_t count, unsigned long long resolve,
                        int *outcomes)
{
    std::size_t i = 0;
    for (; i < count; ++i) {
        const int fd = open_path(names[i], resolve);
        outcomes[i] = fd >= 0 ? fd : -errno;
        if (outcomes[i] == -EMFILE || outcomes[i] == -ENFILE)
            break;
    }
    for (; i < count; ++i)
        outcomes[i] = RAW_NOT_OPENED;
}

// Closes the count consecutive descriptors from fds[0] on.
static void close_run(const int *fds, std::size_t count)
{
    if (count > 1
        && close_range(static_cast<unsigned>(fds[0]), static_cast<unsigned>(fds[count - 1]), 0) == 0)
        return;
    for (std::size_t i = 0; i < count; ++i)
        close(fds[i]);
}

// The raw outcomes of the count names opened as resolve says, through the
// ring or one openat2() a name: descriptors, minus error numbers, or
// RAW_NOT_OPENED.
static void open_all(const char *const *names, std::size_t count, std::size_t left,
                     unsigned long long resolve, int *outcomes)
{
    if (!ring_opens(names, count, left, resolve, outcomes))
        plain_opens(names, count, resolve, outcomes);
}

// Closes the descriptors among the count raw outcomes, a run of consecutive
// ones at a time: a descriptor the process held before may lie between two
// of them. Returns how many there were.
static std::size_t close_opened(std::size_t count, const int *outcomes)
{
    int fds[KERNEL_OPEN_BATCH_MAX];
    std::size_t held = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (outcomes[i] < 0)
            continue;
        // Kept in order: the kernel gives the lowest free numbers, so each
        // one is as a rule above the last.
        std::size_t at = held++;
        while (at > 0 && fds[at - 1] > outcomes[i]) {
            fds[at] = fds[at - 1];
            --at;
        }
        fds[at] = outcomes[i];
    }
    for (std::size_t run = 0; run < held;) {
        std::size_t end = run + 1;
        while (end < held && fds[end] == fds[end - 1] + 1)
            ++end;
        close_run(fds + run, end - run);
        run = end;
    }
    return held;
}

// What a raw outcome says of a name that did not open: its error number, or
// KERNEL_OPEN_NOT_OPENED when no open was made or none could be for want of
// a descriptor.
static int open_error(int outcome)
{
    if (outcome == RAW_NOT_OPENED || outcome == -EMFILE || outcome == -ENFILE)
        return KERNEL_OPEN_NOT_OPENED;
    return -outcome;
}

std::size_t kernel_open_batch(const char *const *names, std::size_t count, std::size_t left,
                              int *outcomes)
{
    open_all(names, count, left, RESOLVE_NO_SYMLINKS, outcomes);
    const std::size_t held = close_opened(count, outcomes);
    for (std::size_t i = 0; i < count; ++i)
        outcomes[i] = outcomes[i] >= 0 ? 0 : open_error(outcomes[i]);
    return held;
}

void kernel_open_read_back_batch(const char *const *names, std::size_t count, std::size_t left,
                                 char *room, std::size_t room_size, KernelReadBack *read)
{
    int outcomes[KERNEL_OPEN_BATCH_MAX];
    open_all(names, count, left, RESOLVE_NO_MAGICLINKS, outcomes);
    std::size_t used = 0;
    for (std::size_t i = 0; i < count; ++i) {
        read[i] = {nullptr, 0, 0};
        if (outcomes[i] < 0) {
            read[i].error = open_error(outcomes[i]);
            continue;
        }
        // Read in place when the rest of the room holds any name.
        if (room_size - used < PATH_MAX) {
            read[i].error = KERNEL_OPEN_NOT_OPENED;
            continue;
        }
        const std::ptrdiff_t len = name_of(outcomes[i], room + used, PATH_MAX);
        if (len >= 0) {
            read[i] = {room + used, static_cast<std::size_t>(len), 0};
            used += static_cast<std::size_t>(len);
        }
    }
    close_opened(count, outcomes);
}

void kernel_open_force_plain(bool plain)
{
    state.forced_plain = plain;
}

bool kernel_open_ring_ready()
{
    return state.ring_state == Ring::READY;
}

bool kernel_open_ring_built()
{
#if SYMPATH_IO_URING
    return true;
#else
    return false;
#endif
}

void kernel_open_reset()
{
    close_process_descriptors();
    state.ring_state = Ring::UNSET;
    state.refused = false;
}
