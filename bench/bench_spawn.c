/* Runs commands side by side, interleaved, and times every run.
 *
 *   bench_spawn [-n ROUNDS] [-w WARMUP] [-l LIST] [-r REPEAT] [-C DIR]
 *               [-o PREFIX] [-m] -- CMD ARG... [::: CMD ARG...]...
 *
 * Every round runs each command once; odd rounds run them in reverse order,
 * so that a drift of the machine's speed weighs on all commands alike. An
 * argument "@LIST" is replaced by the names of LIST (one a line), REPEAT
 * times over. Standard input is /dev/null; standard output goes to
 * PREFIX.N (N the command's index, truncated before each run; /dev/null
 * without -o); standard error is inherited.
 *
 * One line per run after the warm-up rounds, on standard output:
 *   run CMD ROUND WALL_NS USER_US SYS_US MAXRSS_KB STATUS ANON_KB
 * where the times and the peak resident set come from wait4() (ANON_KB is
 * -1 then).
 *
 * wait4()'s peak counts the memory of the process that started the command
 * as it was before the command's execve, which here holds every operand
 * twice. With -m the peak column is instead the command's own high-water
 * mark (VmHWM of /proc/PID/status), read when it is about to exit: the
 * command is started under ptrace, stopped at its exec and at its exit and
 * nowhere else. ANON_KB is then the command's anonymous resident memory at
 * that moment (RssAnon): heap and stack, without the pages of files, whose
 * count depends on the page cache.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Commands of one interleaved run. */
enum { MAX_COMMANDS = 64 };

extern char **environ;

struct command {
    char **argv;
    int argc;
};

static void die(const char *what)
{
    perror(what);
    exit(2);
}

static void *grow(void *p, size_t n)
{
    p = realloc(p, n);
    if (!p)
        die("realloc");
    return p;
}

static char **read_list(const char *file, long repeat, size_t *count)
{
    FILE *in = fopen(file, "r");
    if (!in)
        die(file);
    char **names = NULL;
    size_t n = 0, cap = 0;
    char *line = NULL;
    size_t line_cap = 0;
    ssize_t len;
    while ((len = getline(&line, &line_cap, in)) >= 0) {
        if (len > 0 && line[len - 1] == '\n')
            line[--len] = '\0';
        if (n == cap) {
            cap = cap ? 2 * cap : 1024;
            names = grow(names, cap * sizeof *names);
        }
        names[n++] = strdup(line);
    }
    free(line);
    fclose(in);
    size_t once = n;
    names = grow(names, (once * (size_t)repeat + 1) * sizeof *names);
    for (long r = 1; r < repeat; r++)
        memcpy(names + once * (size_t)r, names, once * sizeof *names);
    *count = once * (size_t)repeat;
    return names;
}

static long long now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

/* VmHWM, and RssAnon into *anon_kb. */
static long high_water_kb(pid_t pid, long *anon_kb)
{
    char name[64];
    snprintf(name, sizeof name, "/proc/%d/status", (int)pid);
    FILE *status = fopen(name, "r");
    if (!status)
        die(name);
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, status)) {
        sscanf(line, "VmHWM: %ld", &kb);
        sscanf(line, "RssAnon: %ld", anon_kb);
    }
    fclose(status);
    return kb;
}

/* Starts the command under ptrace, reads its high-water mark at the exit
 * stop, and returns its pid, still to be reaped. */
static pid_t start_traced(const struct command *cmd, const char *dir, const char *out,
                          long *peak_kb, long *anon_kb)
{
    pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int to = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || to < 0 || dup2(in, 0) < 0 || dup2(to, 1) < 0 || (dir && chdir(dir)))
            _exit(126);
        close(in);
        close(to);
        ptrace(PTRACE_TRACEME, 0, NULL, NULL);
        execve(cmd->argv[0], cmd->argv, environ);
        _exit(127);
    }
    int status;
    if (waitpid(pid, &status, 0) < 0 || !WIFSTOPPED(status))
        die("waitpid (exec stop)");
    ptrace(PTRACE_SETOPTIONS, pid, NULL, (void *)(long)PTRACE_O_TRACEEXIT);
    ptrace(PTRACE_CONT, pid, NULL, NULL);
    for (;;) {
        if (waitpid(pid, &status, 0) < 0)
            die("waitpid");
        if (WIFEXITED(status) || WIFSIGNALED(status))
            die("command ended before its exit stop");
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            *peak_kb = high_water_kb(pid, anon_kb);
            ptrace(PTRACE_CONT, pid, NULL, NULL);
            return pid;
        }
        /* Any other stop is a signal for the command: pass it on. */
        ptrace(PTRACE_CONT, pid, NULL, (void *)(long)WSTOPSIG(status));
    }
}

static void run(const struct command *cmd, int index, int round, const char *dir,
                const char *prefix, int report, int traced)
{
    char out_name[4096];
    const char *out = "/dev/null";
    if (prefix) {
        snprintf(out_name, sizeof out_name, "%s.%d", prefix, index);
        out = out_name;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (dir)
        posix_spawn_file_actions_addchdir_np(&actions, dir);
    pid_t pid;
    long peak_kb = -1, anon_kb = -1;
    long long start = now_ns();
    if (traced) {
        pid = start_traced(cmd, dir, out, &peak_kb, &anon_kb);
    } else {
        int err = posix_spawn(&pid, cmd->argv[0], &actions, NULL, cmd->argv, environ);
        if (err) {
            errno = err;
            die(cmd->argv[0]);
        }
    }
    int status;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) < 0)
        die("wait4");
    long long wall = now_ns() - start;
    posix_spawn_file_actions_destroy(&actions);
    if (!report)
        return;
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    printf("run %d %d %lld %ld %ld %ld %d %ld\n", index, round, wall,
           (long)(usage.ru_utime.tv_sec * 1000000L + usage.ru_utime.tv_usec),
           (long)(usage.ru_stime.tv_sec * 1000000L + usage.ru_stime.tv_usec),
           traced ? peak_kb : usage.ru_maxrss, code, anon_kb);
    fflush(stdout);
}

int main(int argc, char **argv)
{
    long rounds = 5, warmup = 1, repeat = 1;
    int traced = 0;
    const char *list = NULL, *dir = NULL, *prefix = NULL;
    int opt;
    while ((opt = getopt(argc, argv, "+n:w:l:r:C:o:m")) != -1) {
        switch (opt) {
        case 'n': rounds = atol(optarg); break;
        case 'w': warmup = atol(optarg); break;
        case 'l': list = optarg; break;
        case 'r': repeat = atol(optarg); break;
        case 'C': dir = optarg; break;
        case 'o': prefix = optarg; break;
        case 'm': traced = 1; break;
        default:
            fprintf(stderr, "usage: bench_spawn [-n ROUNDS] [-w WARMUP] [-l LIST] [-r REPEAT]"
                            " [-C DIR] [-o PREFIX] [-m] -- CMD... [::: CMD...]...\n");
            return 2;
        }
    }
    if (optind >= argc || repeat < 1) {
        fprintf(stderr, "bench_spawn: no command\n");
        return 2;
    }
    size_t list_count = 0;
    char **names = list ? read_list(list, repeat, &list_count) : NULL;

    struct command cmds[MAX_COMMANDS];
    int ncmds = 0;
    int i = optind;
    while (i < argc) {
        if (ncmds == MAX_COMMANDS) {
            fprintf(stderr, "bench_spawn: too many commands\n");
            return 2;
        }
        struct command *cmd = &cmds[ncmds++];
        cmd->argv = NULL;
        cmd->argc = 0;
        size_t cap = 0;
        for (; i < argc && strcmp(argv[i], ":::") != 0; i++) {
            int is_list = names && strcmp(argv[i], "@LIST") == 0;
            size_t add = is_list ? list_count : 1;
            if ((size_t)cmd->argc + add + 1 > cap) {
                cap = (size_t)cmd->argc + add + 1;
                cmd->argv = grow(cmd->argv, cap * sizeof *cmd->argv);
            }
            if (is_list) {
                memcpy(cmd->argv + cmd->argc, names, list_count * sizeof *names);
                cmd->argc += (int)list_count;
            } else {
                cmd->argv[cmd->argc++] = argv[i];
            }
        }
        if (cmd->argc == 0) {
            fprintf(stderr, "bench_spawn: empty command\n");
            return 2;
        }
        cmd->argv[cmd->argc] = NULL;
        i++;
    }

    for (long round = 0; round < warmup + rounds; round++) {
        for (int k = 0; k < ncmds; k++) {
            int index = (round % 2) ? ncmds - 1 - k : k;
            run(&cmds[index], index, (int)(round - warmup), dir, prefix, round >= warmup, traced);
        }
    }
    return 0;
}
