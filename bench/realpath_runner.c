/* The baseline that sympath is measured against: what a script would use
 * instead, the C library's realpath(3), run over the same operands in one
 * process and printing its results as sympath -f prints its own (each name
 * followed by a newline on buffered standard output, silent on failure,
 * exit status 1 when an operand failed).
 *
 *   realpath_runner NAME...                 realpath(3) on every NAME
 *   realpath_runner --chain-replay NAME...  the bare system calls of a chain
 *   realpath_runner --readlink NAME...      readlink(2) on every NAME
 *   realpath_runner --open-floor NAME...    one open of every NAME, no more
 *   realpath_runner --null NAME...          the set-up alone
 *
 * The set-up is the program's own: locale from the environment, the message
 * catalogue bound, standard output and standard error closed and checked at
 * exit. So `realpath_runner /` is also the start-up baseline: a minimal C
 * program doing what sympath -f / does.
 *
 * --chain-replay is the floor for a chain of links l0 -> l1 -> ... -> end
 * in one directory (as the fixture's c1000/ and c10000/): it issues exactly
 * the calls that a resolver that checks for loops with the directory's
 * status must make, and nothing else: one readlink on every directory
 * component of the name (each answers EINVAL), one readlink per link, from
 * the 21st link on one stat of the directory holding the link, and the
 * final readlink on the end of the chain.
 *
 * --readlink is the floor of the default mode: one readlink(2) into a stack
 * buffer per operand, the text copied into an exact heap block and printed.
 *
 * --open-floor is the floor of the kernel walk on names that pass no link:
 * the current directory read once, then per operand one openat2(O_PATH,
 * RESOLVE_NO_SYMLINKS) of the name as given, its close, and the name
 * printed after the current directory's (not cleaned, and no answer at all
 * for a name through a link).
 */
#define _GNU_SOURCE
#include <errno.h>
#include <libintl.h>
#include <limits.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { LOOP_CHECK_AFTER = 20 };

static void close_streams(void)
{
    if (fclose(stdout) != 0) {
        perror("write error");
        _exit(1);
    }
    if (fclose(stderr) != 0)
        _exit(1);
}

static int emit(char *text)
{
    fputs_unlocked(text, stdout);
    putc_unlocked('\n', stdout);
    free(text);
    return 0;
}

static int by_realpath(const char *name)
{
    char *result = realpath(name, NULL);
    return result ? emit(result) : 1;
}

static int by_readlink(const char *name)
{
    char target[PATH_MAX];
    ssize_t n = readlink(name, target, sizeof target);
    if (n < 0 || (size_t)n == sizeof target)
        return 1;
    char *result = malloc((size_t)n + 1);
    if (!result)
        return 1;
    memcpy(result, target, (size_t)n);
    result[n] = '\0';
    return emit(result);
}

static char floor_cwd[PATH_MAX];

static int by_open_floor(const char *name)
{
    struct open_how how = {.flags = O_PATH | O_CLOEXEC, .resolve = RESOLVE_NO_SYMLINKS};
    long fd = syscall(SYS_openat2, AT_FDCWD, name, &how, sizeof how);
    if (fd < 0)
        return 1;
    close((int)fd);
    if (name[0] != '/') {
        fputs_unlocked(floor_cwd, stdout);
        putc_unlocked('/', stdout);
    }
    fputs_unlocked(name, stdout);
    putc_unlocked('\n', stdout);
    return 0;
}

/* NAME is absolute; its last component starts the chain. */
static int by_chain_replay(const char *name)
{
    size_t length = strlen(name);
    if (name[0] != '/' || length >= PATH_MAX)
        return 1;
    char path[PATH_MAX];
    char target[PATH_MAX];
    memcpy(path, name, length + 1);
    size_t base = length;
    while (path[base - 1] != '/')
        base--;
    /* Every directory component is read once and is no link. */
    for (size_t i = 1; i < base; i++) {
        if (path[i] != '/')
            continue;
        path[i] = '\0';
        ssize_t n = readlink(path, target, sizeof target - 1);
        path[i] = '/';
        if (n >= 0 || errno != EINVAL)
            return 1;
    }
    unsigned long links = 0;
    struct stat st;
    for (;;) {
        ssize_t n = readlink(path, target, sizeof target - 1);
        if (n < 0)
            break;
        if (++links > LOOP_CHECK_AFTER) {
            char saved = path[base];
            path[base] = '\0';
            int failed = stat(path, &st);
            path[base] = saved;
            if (failed)
                return 1;
        }
        if (base + (size_t)n >= sizeof path || memchr(target, '/', (size_t)n))
            return 1;
        memcpy(path + base, target, (size_t)n);
        path[base + (size_t)n] = '\0';
    }
    if (errno != EINVAL)
        return 1;
    size_t total = strlen(path);
    char *result = malloc(total + 1);
    if (!result)
        return 1;
    memcpy(result, path, total + 1);
    return emit(result);
}

int main(int argc, char **argv)
{
    setlocale(LC_ALL, "");
    bindtextdomain("toolbelt", "/usr/share/locale");
    textdomain("toolbelt");
    atexit(close_streams);

    int (*resolve)(const char *) = by_realpath;
    int first = 1;
    if (argc > 1 && argv[1][0] == '-' && argv[1][1] == '-') {
        first = 2;
        if (strcmp(argv[1], "--chain-replay") == 0)
            resolve = by_chain_replay;
        else if (strcmp(argv[1], "--readlink") == 0)
            resolve = by_readlink;
        else if (strcmp(argv[1], "--open-floor") == 0) {
            resolve = by_open_floor;
            if (!getcwd(floor_cwd, sizeof floor_cwd))
                return 1;
        } else if (strcmp(argv[1], "--null") == 0)
            return 0;
        else {
            fprintf(stderr, "realpath_runner: unknown option %s\n", argv[1]);
            return 2;
        }
    }
    int status = 0;
    for (int i = first; i < argc; i++)
        status |= resolve(argv[i]);
    return status;
}
