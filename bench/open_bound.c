/* The lower bound of any resolver that must open every name once:
 *
 *   open_bound NAME...
 *
 * The current directory is read once; the names go to the kernel 64 at a
 * time, one openat2(O_PATH, RESOLVE_NO_SYMLINKS) each in one io_uring
 * submission (one openat2() each where io_uring is refused or not built),
 * relative names from the current directory itself; each batch's
 * descriptors are closed by one close_range(). Every name that opened is
 * printed as it was given, after the current directory's name when it is
 * relative, followed by a newline, on buffered standard output, as sympath
 * prints its answers. Nothing else: no name is cleaned, and a name through
 * a link, which the open refuses, gets no answer at all, and the exit status
 * is 0 whatever failed. So it is wrong for names through links, and no
 * program that is right can be faster.
 *
 * The set-up is sympath's own, as realpath_runner's is: locale from the
 * environment, the message catalogue bound, standard output and standard
 * error closed and checked at exit.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <libintl.h>
#include <limits.h>
#include <linux/close_range.h>
#include <linux/openat2.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#if SYMPATH_IO_URING
#include <liburing.h>
#endif

enum { BATCH = 64 };

static char cwd[PATH_MAX];

static void close_streams(void)
{
    if (fclose(stdout) != 0) {
        perror("write error");
        _exit(1);
    }
    if (fclose(stderr) != 0)
        _exit(1);
}

static struct open_how how = {.flags = O_PATH | O_CLOEXEC, .resolve = RESOLVE_NO_SYMLINKS};

#if SYMPATH_IO_URING
static struct io_uring ring;
static int ring_ready;

/* Opens the count names through the ring into results (descriptor or minus
 * the error). Returns 0 when the ring is not to be had. */
static int ring_opens(char **names, int count, int *results)
{
    if (!ring_ready)
        return 0;
    for (int i = 0; i < count; i++) {
        struct io_uring_sqe *sqe = io_uring_get_sqe(&ring);
        io_uring_prep_openat2(sqe, AT_FDCWD, names[i], &how);
        io_uring_sqe_set_data64(sqe, (unsigned long long)i);
        results[i] = -ENOENT;
    }
    int submitted = 0;
    while (submitted < count) {
        int n = io_uring_submit_and_wait(&ring, (unsigned)(count - submitted));
        if (n > 0)
            submitted += n;
        else if (n != -EINTR)
            return 0;
    }
    for (int seen = 0; seen < submitted;) {
        struct io_uring_cqe *cqe;
        if (io_uring_wait_cqe(&ring, &cqe) != 0)
            continue;
        results[io_uring_cqe_get_data64(cqe)] = cqe->res;
        io_uring_cqe_seen(&ring, cqe);
        seen++;
    }
    return 1;
}
#else
static int ring_opens(char **names, int count, int *results)
{
    (void)names, (void)count, (void)results;
    return 0;
}
#endif

static void batch(char **names, int count)
{
    int results[BATCH];
    if (!ring_opens(names, count, results)) {
        for (int i = 0; i < count; i++) {
            long fd = syscall(SYS_openat2, AT_FDCWD, names[i], &how, sizeof how);
            results[i] = fd >= 0 ? (int)fd : -errno;
        }
    }
    int low = INT_MAX, high = -1;
    for (int i = 0; i < count; i++) {
        if (results[i] < 0)
            continue;
        low = results[i] < low ? results[i] : low;
        high = results[i] > high ? results[i] : high;
        if (names[i][0] != '/') {
            fputs_unlocked(cwd, stdout);
            putc_unlocked('/', stdout);
        }
        fputs_unlocked(names[i], stdout);
        putc_unlocked('\n', stdout);
    }
    /* The descriptors are the lowest free ones: one run, nothing between. */
    if (high >= 0)
        syscall(SYS_close_range, (unsigned)low, (unsigned)high, 0u);
}

int main(int argc, char **argv)
{
    setlocale(LC_ALL, "");
    bindtextdomain("toolbelt", "/usr/share/locale");
    textdomain("toolbelt");
    atexit(close_streams);
    if (!getcwd(cwd, sizeof cwd))
        return 1;
#if SYMPATH_IO_URING
    ring_ready = io_uring_queue_init(BATCH, &ring, 0) == 0;
#endif
    for (int i = 1; i < argc; i += BATCH)
        batch(argv + i, argc - i < BATCH ? argc - i : BATCH);
    return 0;
}
