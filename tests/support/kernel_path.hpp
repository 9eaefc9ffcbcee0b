// The kernel's path as a new process finds it, for tests that need what it
// learns and sets up to start from nothing.
#pragma once

namespace testkernel {

// Forgets what the window takes once per process, empties the hints' table,
// and closes /proc/self/fd and the io_uring instance, forgetting what the
// system refused. The tests' switches stay as they are.
void reset_kernel_path();

} // namespace testkernel
