// The first opens of a window of names, made together.
//
// open_batch() makes the kernel walk's first open (kernel_walk.hpp) of
// every name of a batch and closes the descriptors it got, together: the
// names go to the kernel in one submission through io_uring where the
// kernel allows it, and otherwise one openat2() each; the descriptors are
// closed by one close_range() for each run of consecutive ones, of exactly
// that run (a descriptor the process held before may lie between two of
// them, and is never closed here), and by close() where a run is one
// descriptor or close_range() is refused. A batch
// never holds more descriptors than it has names, and fewer when the
// process runs out of them: the names from the first that could not be
// opened for want of a descriptor are left unopened.
//
// Setting io_uring up and taking it down again costs the process about as
// much as some hundreds of names gain from it (about 25 us each way on a
// recent x86-64 kernel, against 50 to 120 ns a name), so it is set up only
// when the caller has at least OPEN_BATCH_RING_NAMES names left to open;
// fewer are opened one openat2() each, and their descriptors still closed
// together.
//
// State: the io_uring instance, set up at the first batch that has enough
// names left and kept for the life of the process (its descriptor is close-on-exec; a child made by
// fork() drops its inherited copy and sets up its own). When the set-up
// fails for any reason (io_uring_disabled, a seccomp filter, a kernel
// without io_uring, ENOMEM or EMFILE), or the kernel refuses a submission
// or an open of the batch's kind, every later batch of the process is made
// one openat2() a name. A build without liburing (the 32-bit build, where
// no 32-bit library is installed) always is.
#pragma once

#include <cstddef>

// The most names of one batch.
inline constexpr std::size_t OPEN_BATCH_MAX = 64;

// The fewest names left for which io_uring is set up.
inline constexpr std::size_t OPEN_BATCH_RING_NAMES = 1024;

// What open_batch() says of a name that it left unopened.
inline constexpr int OPEN_BATCH_NOT_OPENED = -1;

// Makes the first open of each of the count absolute names (count at most
// OPEN_BATCH_MAX), of which the caller has left names to open in all, this
// batch's and later ones, and sets outcomes[i] to 0 where names[i] opened (its
// descriptor then closed), to the error number where its open failed, and
// to OPEN_BATCH_NOT_OPENED where no open was made: for want of a descriptor
// (then the next batch is at most as large as the number that opened), or
// when the kernel refused the batch midway. Returns the number of
// descriptors that were open at once.
std::size_t open_batch(const char *const *names, std::size_t count, std::size_t left,
                       int *outcomes);
