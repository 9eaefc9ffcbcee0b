/*
 * Installs a seccomp filter that makes one system call fail with a chosen errno, and probes
 * openat2 by opening the root directory with it. A filter refusing SYS_openat2 makes the later
 * probe answer false.
 */
#include "system_calls.hpp"

#include <cstddef>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace testsys {

bool refuse_call(long nr, int error)
{
#if defined(__x86_64__)
    const unsigned arch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
    const unsigned arch = AUDIT_ARCH_I386;
#else
    return false;
    const unsigned arch = 0;
#endif
    // System call numbers differ between architectures, so calls from another one are allowed
    // before nr is looked at. Jump offsets count skipped instructions: a matching nr falls through
    // to the errno return, another skips it.
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof *code), code};
    // An unprivileged process may install a filter only once no_new_privs is set, so this order
    // matters.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
        && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

bool kernel_takes_openat2()
{
    struct open_how how = {};
    how.flags = O_PATH | O_CLOEXEC;
    const long fd = syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how);
    if (fd < 0)
        return false;
    close(static_cast<int>(fd));
    return true;
}

} // namespace testsys
