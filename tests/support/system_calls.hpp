// What the tests ask of the kernel directly, and the system call filters
// that stand in for a kernel or a sandbox that refuses a call.
#pragma once

namespace testsys {

// Makes the system call nr fail with error for the rest of the process (and
// its children), by a seccomp filter. False when no filter can be installed
// here (no filter is written for this architecture, or the kernel refuses).
bool refuse_call(long nr, int error);

// Whether this process may call openat2().
bool kernel_takes_openat2();

} // namespace testsys
