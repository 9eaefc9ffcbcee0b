// What the tests need of the batched opens' inside: a switch that makes
// every batch one openat2() a name, as a system without io_uring does, and
// whether the io_uring instance is set up. Not for the program.
#pragma once

// With true, open_batch() opens one name at a time until it is called again
// with false. The switch does not undo io_uring refused by the system.
void open_batch_force_plain(bool plain);

// Whether the last batch went through io_uring.
[[nodiscard]] bool open_batch_used_ring();

// Whether this build has io_uring at all.
[[nodiscard]] bool open_batch_ring_built();
