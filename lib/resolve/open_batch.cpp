#include "open_batch.hpp"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <unistd.h>

#if SYMPATH_IO_URING
#include <liburing.h>
#endif

#include "kernel_walk.hpp"
#include "open_batch_internal.hpp"

namespace {

#if SYMPATH_IO_URING
enum class Ring : unsigned char {
    UNSET,      // not set up yet
    READY,
    REFUSED,    // by the system: one openat2() a name
};

constinit Ring ring_state = Ring::UNSET;
constinit bool fork_handler_registered = false;
struct io_uring ring;
#endif
// While the opens are made, an outcome is a descriptor, minus an error
// number, or this.
constexpr int RAW_NOT_OPENED = INT_MIN;

constinit bool forced_plain = false;
constinit bool last_used_ring = false;

} // namespace

#if SYMPATH_IO_URING

// A child of fork() shares the parent's instance through its copy of the
// descriptor; it drops the copy and sets up its own when it needs one.
static void forget_ring_in_child()
{
    if (ring_state == Ring::READY)
        io_uring_queue_exit(&ring);
    if (ring_state != Ring::REFUSED)
        ring_state = Ring::UNSET;
}

static bool ring_ready()
{
    if (ring_state == Ring::UNSET) {
        if (!fork_handler_registered) {
            if (pthread_atfork(nullptr, nullptr, forget_ring_in_child) != 0)
                return false;
            fork_handler_registered = true;
        }
        // Any failure is taken as the system's answer for the process: a
        // full descriptor table or too little locked memory now would as a
        // rule be so for the next batch too, and the plain opens give the
        // same outcomes.
        ring_state = io_uring_queue_init(OPEN_BATCH_MAX, &ring, 0) == 0 ? Ring::READY : Ring::REFUSED;
    }
    return ring_state == Ring::READY;
}

static void refuse_ring()
{
    io_uring_queue_exit(&ring);
    ring_state = Ring::REFUSED;
}

// The opens through the ring: outcomes[i] the descriptor or minus the error
// number, or RAW_NOT_OPENED for a name the kernel never took. False
// when the ring is not to be had, or not worth setting up for left names,
// with nothing opened.
static bool ring_opens(const char *const *names, std::size_t count, std::size_t left, int *outcomes)
{
    if (forced_plain || (ring_state == Ring::UNSET && left < OPEN_BATCH_RING_NAMES) || !ring_ready())
        return false;
    struct open_how how;
    kernel_walk_first_how(&how);
    for (std::size_t i = 0; i < count; ++i) {
        struct io_uring_sqe *sqe = io_uring_get_sqe(&ring);
        io_uring_prep_openat2(sqe, AT_FDCWD, names[i], &how);
        io_uring_sqe_set_data64(sqe, i);
        outcomes[i] = RAW_NOT_OPENED;
    }
    // The kernel reads every name and the open's settings as it takes the
    // request, most often opening it there and then.
    std::size_t submitted = 0;
    bool refused = false;
    while (submitted < count) {
        const int n = io_uring_submit_and_wait(&ring, static_cast<unsigned>(count - submitted));
        if (n > 0) {
            submitted += static_cast<std::size_t>(n);
        } else if (n != -EINTR) {
            refused = true;
            break;
        }
    }
    if (refused && submitted == 0) {
        refuse_ring();
        return false;
    }
    bool unsupported = false;
    for (std::size_t seen = 0; seen < submitted;) {
        struct io_uring_cqe *cqe;
        const int r = io_uring_wait_cqe(&ring, &cqe);
        if (r == -EINTR)
            continue;
        if (r < 0) {
            // Only a broken instance fails here: every request was taken
            // and the completion queue holds twice as many. The names not
            // yet answered are opened again on their own; a descriptor one
            // of them got stays open, unseen, until the process ends.
            refused = true;
            break;
        }
        const std::size_t i = static_cast<std::size_t>(io_uring_cqe_get_data64(cqe));
        // A kernel that knows io_uring but not this kind of open.
        if (cqe->res == -EINVAL || cqe->res == -EOPNOTSUPP)
            unsupported = true;
        else if (i < count)
            outcomes[i] = cqe->res;
        io_uring_cqe_seen(&ring, cqe);
        ++seen;
    }
    if (refused || unsupported)
        refuse_ring();
    return true;
}

#else

static bool ring_opens(const char *const *, std::size_t, std::size_t, int *)
{
    return false;
}

#endif

// One openat2() a name, up to the first that finds no descriptor.
static void plain_opens(const char *const *names, std::size_t count, int *outcomes)
{
    std::size_t i = 0;
    for (; i < count; ++i) {
        outcomes[i] = kernel_walk_first_open(names[i]);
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

std::size_t open_batch(const char *const *names, std::size_t count, std::size_t left,
                       int *outcomes)
{
    last_used_ring = ring_opens(names, count, left, outcomes);
    if (!last_used_ring)
        plain_opens(names, count, outcomes);

    // Outcomes become 0 or the error number, and the descriptors are closed
    // a run of consecutive ones at a time: a descriptor the process held
    // before may lie between two of them.
    int fds[OPEN_BATCH_MAX];
    std::size_t held = 0;
    for (std::size_t i = 0; i < count; ++i) {
        int &outcome = outcomes[i];
        if (outcome >= 0) {
            // Kept in order: the kernel gives the lowest free numbers, so
            // each one is as a rule above the last.
            std::size_t at = held++;
            while (at > 0 && fds[at - 1] > outcome) {
                fds[at] = fds[at - 1];
                --at;
            }
            fds[at] = outcome;
            outcome = 0;
        } else if (outcome == RAW_NOT_OPENED || outcome == -EMFILE || outcome == -ENFILE) {
            outcome = OPEN_BATCH_NOT_OPENED;
        } else {
            outcome = -outcome;
        }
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

void open_batch_force_plain(bool plain)
{
    forced_plain = plain;
}

bool open_batch_used_ring()
{
    return last_used_ring;
}

bool open_batch_ring_built()
{
#if SYMPATH_IO_URING
    return true;
#else
    return false;
#endif
}
