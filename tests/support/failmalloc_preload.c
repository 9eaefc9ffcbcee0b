/* A failing allocator for end-to-end tests, loaded into the program under
 * test with LD_PRELOAD.
 *
 * It defines malloc, calloc, realloc, reallocarray and free, forwards them to
 * the C library's own implementation (__libc_malloc and relatives, so no
 * symbol lookup is needed and blocks from memalign and friends stay
 * compatible), and counts the allocation calls made while the program's main
 * function runs. Armed from the environment, it fails one of them, or one and
 * every later one, returning null with ENOMEM as the C library would:
 *
 *   SYMPATH_FAIL_ALLOC=N       fail the N-th counted allocation call (1-based);
 *                              unset or 0: fail nothing, only count
 *   SYMPATH_FAIL_MODE=nth|from fail the N-th alone (the default), or the N-th
 *                              and every one after it
 *   SYMPATH_FAIL_REPORT=FILE   where to tell what happened (see below)
 *   SYMPATH_FAIL_SPARE=none    fail even the calls spared below
 *
 * Which allocations count. The window opens when main is entered and closes
 * when the last exit handler that main registered has run. Allocations of the
 * dynamic loader, of the C library's start-up and of every constructor happen
 * before main and are never counted. To find the moment main is entered, the
 * library interposes __libc_start_main (the C library's start-up routine,
 * called by the program's entry code) and hands it a stand-in for main that
 * opens the window and then calls the real main. Just before opening the
 * window the stand-in registers an exit handler; exit handlers run in the
 * reverse order of registration, so this one runs after every handler the
 * program registers (such as its check of the standard streams) and closes
 * the window there. Whatever runs later (the destructors of loaded objects,
 * a coverage run-time writing its data) allocates without being counted or
 * failed. Everything in between counts: the program's own code and the C
 * library's work on its behalf (setlocale, the message catalogue, the
 * buffers of standard streams), since the program must survive a failure
 * anywhere there.
 *
 * One kind of allocation is counted but never failed: those made while the C
 * library prepares the character-set conversion of a message catalogue
 * (inside __gconv_create_spec). The C library's catalogue lookup does not
 * check that preparation for failure and goes on to use, or free, fields it
 * never set, so a failure there crashes inside the C library whatever the
 * program does. An armed failure that falls on such a call is spared and
 * reported; the call stack is examined only for calls that would fail.
 *
 * The report file, created afresh by the first line written to it, gets:
 *   "delivered N\n"       when the first armed failure is delivered (at call N)
 *   "spared N\n"          when the first armed failure is spared (at call N)
 *   "calls C live L\n"    when the window closes: C counted calls, and L blocks
 *                         that the program's own code allocated inside the
 *                         window and did not free
 * Only blocks requested by code of the executable itself count as live (the
 * caller's return address lies in one of its loaded segments): what the C
 * library allocates for itself, such as a locale it keeps cached after a
 * failed setlocale, is the library's business and would only blur the count.
 * The program's own calls of _exit (such as the stream check's after a
 * write error) close the window too; a process that ends through abort or a
 * signal never closes it, so the second line is missing then. Reports are written with plain
 * system calls and keep errno as it was.
 *
 * The library pins the 16 random bytes of the auxiliary vector as well
 * (getauxval(AT_RANDOM)): the program keys the hash of its loop sets with
 * them, and how many overflow nodes its tables allocate depends on which
 * entries share a bucket, so every run of one sweep must see the same key.
 *
 * The program is single-threaded, so the state below is not locked. */
#define _GNU_SOURCE
#include <errno.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <unistd.h>

unsigned long getauxval(unsigned long type)
{
    static const unsigned char pinned[16] = "sympath-sweep-k";
    typedef unsigned long auxval_function(unsigned long);
    static auxval_function *real;
    if (type == AT_RANDOM)
        return (unsigned long)(uintptr_t)pinned;
    if (real == NULL)
        real = (auxval_function *)dlsym(RTLD_NEXT, "getauxval");
    return real(type);
}

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *block, size_t size);
extern void __libc_free(void *block);

typedef int main_function(int, char **, char **);
typedef int start_main_function(main_function *, int, char **, void (*)(void), void (*)(void),
                                void (*)(void), void *);

enum fail_mode { FAIL_NONE, FAIL_NTH, FAIL_FROM };

static enum fail_mode mode = FAIL_NONE;
static unsigned long fail_at;
static unsigned long call_count;
static int counting;
static int delivered;
static int spared;
static const char *report_path;
static main_function *real_main;

/* Blocks allocated inside the window, for the count of live blocks: an open
 * addressing set of addresses with tombstones, in static storage so that the
 * bookkeeping itself never allocates. When it fills up, tracking stops and the
 * live count is reported as -1. */
#define TRACK_SLOTS (1u << 16)
#define TOMBSTONE ((uintptr_t)1)
static uintptr_t tracked[TRACK_SLOTS];
static unsigned long tracked_used; /* slots ever filled, tombstones included */
static long live_count;
static int tracking_lost;

/* The address range of the executable's loaded segments. */
static uintptr_t program_low, program_high;

static int find_program(struct dl_phdr_info *info, size_t size, void *data)
{
    (void)size;
    (void)data;
    /* The executable comes first. */
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
        if (ph->p_type != PT_LOAD)
            continue;
        uintptr_t low = info->dlpi_addr + ph->p_vaddr;
        uintptr_t high = low + ph->p_memsz;
        if (program_low == 0 || low < program_low)
            program_low = low;
        if (high > program_high)
            program_high = high;
    }
    return 1;
}

static int from_program(const void *caller)
{
    return (uintptr_t)caller >= program_low && (uintptr_t)caller < program_high;
}

static unsigned long slot_of(uintptr_t address)
{
    /* Heap addresses are at least 8-byte aligned; mix the bits above that. */
    uintptr_t h = address >> 3;
    h ^= h >> 16;
    h *= 0x45d9f3bu;
    h ^= h >> 16;
    return (unsigned long)(h & (TRACK_SLOTS - 1));
}

static void track(void *block)
{
    if (block == NULL || tracking_lost)
        return;
    if (tracked_used >= TRACK_SLOTS / 2) {
        tracking_lost = 1;
        return;
    }
    unsigned long i = slot_of((uintptr_t)block);
    while (tracked[i] != 0 && tracked[i] != TOMBSTONE)
        i = (i + 1) & (TRACK_SLOTS - 1);
    if (tracked[i] == 0)
        ++tracked_used;
    tracked[i] = (uintptr_t)block;
    ++live_count;
}

/* Forgets a block; says whether it was tracked. */
static int untrack(void *block)
{
    if (block == NULL || tracking_lost)
        return 0;
    for (unsigned long i = slot_of((uintptr_t)block); tracked[i] != 0;
         i = (i + 1) & (TRACK_SLOTS - 1)) {
        if (tracked[i] == (uintptr_t)block) {
            tracked[i] = TOMBSTONE;
            --live_count;
            return 1;
        }
    }
    return 0;
}

static char *format_unsigned(char *end, unsigned long value)
{
    do {
        *--end = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return end;
}

static void report(const char *word1, unsigned long value1, const char *word2, long value2,
                   int has_second)
{
    if (report_path == NULL)
        return;
    int saved_errno = errno;
    char line[128];
    size_t used = 0;
    char digits[32];
    char *d;

    size_t n = strlen(word1);
    memcpy(line + used, word1, n);
    used += n;
    line[used++] = ' ';
    d = format_unsigned(digits + sizeof digits, value1);
    memcpy(line + used, d, (size_t)(digits + sizeof digits - d));
    used += (size_t)(digits + sizeof digits - d);
    if (has_second) {
        line[used++] = ' ';
        n = strlen(word2);
        memcpy(line + used, word2, n);
        used += n;
        line[used++] = ' ';
        if (value2 < 0)
            line[used++] = '-';
        d = format_unsigned(digits + sizeof digits,
                            value2 < 0 ? 0ul - (unsigned long)value2 : (unsigned long)value2);
        memcpy(line + used, d, (size_t)(digits + sizeof digits - d));
        used += (size_t)(digits + sizeof digits - d);
    }
    line[used++] = '\n';

    int fd = open(report_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t ignored = write(fd, line, used);
        (void)ignored;
        close(fd);
    }
    errno = saved_errno;
}

/* The code of the C library's conversion set-up, where no allocation may
 * fail. */
static uintptr_t spared_low, spared_high;

static void find_spared_code(void)
{
    void *start = dlsym(RTLD_DEFAULT, "__gconv_create_spec");
    Dl_info info;
    const ElfW(Sym) *symbol = NULL;
    if (start != NULL && dladdr1(start, &info, (void **)&symbol, RTLD_DL_SYMENT) != 0
        && symbol != NULL) {
        spared_low = (uintptr_t)start;
        spared_high = spared_low + symbol->st_size;
    }
    /* The first backtrace loads the unwinder, which allocates: do it now,
     * before anything counts. */
    void *frames[2];
    backtrace(frames, 2);
}

static int called_from_spared_code(void)
{
    if (spared_low == 0)
        return 0;
    void *frames[16];
    int n = backtrace(frames, 16);
    for (int i = 0; i < n; ++i) {
        if ((uintptr_t)frames[i] > spared_low && (uintptr_t)frames[i] <= spared_high)
            return 1;
    }
    return 0;
}

/* Counts one allocation call if the window is open and says whether it must
 * fail. */
static int must_fail(void)
{
    if (!counting)
        return 0;
    ++call_count;
    int fail = (mode == FAIL_NTH && call_count == fail_at)
        || (mode == FAIL_FROM && call_count >= fail_at);
    if (!fail)
        return 0;
    if (called_from_spared_code()) {
        if (!spared && !delivered) {
            spared = 1;
            report("spared", call_count, NULL, 0, 0);
        }
        return 0;
    }
    if (!delivered) {
        delivered = 1;
        report("delivered", call_count, NULL, 0, 0);
    }
    errno = ENOMEM;
    return 1;
}

void *malloc(size_t size)
{
    if (must_fail())
        return NULL;
    void *block = __libc_malloc(size);
    if (counting && from_program(__builtin_return_address(0)))
        track(block);
    return block;
}

void *calloc(size_t count, size_t size)
{
    if (must_fail())
        return NULL;
    void *block = __libc_calloc(count, size);
    if (counting && from_program(__builtin_return_address(0)))
        track(block);
    return block;
}

/* A block that moves keeps its tracking; an untracked block stays untracked
 * wherever it moves. */
static void *reallocate(void *block, size_t size, const void *caller)
{
    void *moved = __libc_realloc(block, size);
    if (!counting)
        return moved;
    if (block == NULL) {
        if (from_program(caller))
            track(moved);
    } else if (moved != NULL) {
        if (untrack(block))
            track(moved);
    } else if (size == 0) {
        untrack(block); /* the C library released it */
    }
    return moved;
}

void *realloc(void *block, size_t size)
{
    if (must_fail())
        return NULL;
    return reallocate(block, size, __builtin_return_address(0));
}

void *reallocarray(void *block, size_t count, size_t size)
{
    if (must_fail())
        return NULL;
    size_t bytes;
    if (__builtin_mul_overflow(count, size, &bytes)) {
        errno = ENOMEM;
        return NULL;
    }
    return reallocate(block, bytes, __builtin_return_address(0));
}

void free(void *block)
{
    if (counting)
        untrack(block);
    __libc_free(block);
}

static void close_window(void)
{
    if (!counting)
        return;
    counting = 0;
    report("calls", call_count, "live", tracking_lost ? -1 : live_count, 1);
}

/* For a coverage build, whose run-time writes its counts (and allocates)
 * before a process ends through _exit or abort: the window closes first. */
void failmalloc_end_window(void)
{
    close_window();
}

/* The program ends itself at once: no exit handler runs, so the window
 * closes here. */
__attribute__((noreturn)) static void end_now(int status)
{
    close_window();
    for (;;)
        syscall(SYS_exit_group, status);
}

void _exit(int status)
{
    end_now(status);
}

void _Exit(int status)
{
    end_now(status);
}

static void open_window(void)
{
    const char *n = getenv("SYMPATH_FAIL_ALLOC");
    const char *m = getenv("SYMPATH_FAIL_MODE");
    const char *r = getenv("SYMPATH_FAIL_REPORT");
    report_path = r != NULL && r[0] != '\0' ? r : NULL;
    if (report_path != NULL)
        unlink(report_path);
    if (n != NULL) {
        fail_at = strtoul(n, NULL, 10);
        if (fail_at != 0)
            mode = m != NULL && strcmp(m, "from") == 0 ? FAIL_FROM : FAIL_NTH;
    }
    dl_iterate_phdr(find_program, NULL);
    const char *spare = getenv("SYMPATH_FAIL_SPARE");
    if (spare == NULL || strcmp(spare, "none") != 0)
        find_spared_code();
    /* Registered before main registers anything, so it runs last. */
    atexit(close_window);
    counting = 1;
}

static int main_in_window(int argc, char **argv, char **envp)
{
    open_window();
    return real_main(argc, argv, envp);
}

int __libc_start_main(main_function *program_main, int argc, char **argv, void (*init)(void),
                      void (*fini)(void), void (*rtld_fini)(void), void *stack_end)
{
    start_main_function *next = (start_main_function *)dlsym(RTLD_NEXT, "__libc_start_main");
    if (next == NULL)
        abort();
    real_main = program_main;
    return next(main_in_window, argc, argv, init, fini, rtld_fini, stack_end);
}
