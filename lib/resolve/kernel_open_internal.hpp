// What the tests need of the kernel's opens: a switch that makes every
// batch one openat2() a name, as a system without io_uring does, a look at
// whether the io_uring instance is set up, and a way back to the state of a
// new process. Not for the program.
#pragma once

// With true, kernel_open_batch() opens one name at a time until it is called
// again with false. The switch does not undo io_uring refused by the system.
void kernel_open_force_plain(bool plain);

// Whether the io_uring instance is set up and taking batches.
[[nodiscard]] bool kernel_open_ring_ready();

// Whether this build has io_uring at all.
[[nodiscard]] bool kernel_open_ring_built();

// Closes /proc/self/fd and the io_uring instance and forgets what the
// system refused, as in a new process. The test switch stays as it is.
void kernel_open_reset();
