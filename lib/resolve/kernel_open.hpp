// The kernel's opens of the kernel walk: one name at a time or a batch.
//
// This is the one place where the kernel walk's names become descriptors.
// Every open asks for an O_PATH descriptor, closed on exec, through
// openat2(), in one of two ways: refusing every symbolic
// link, where all that matters is whether the name opened (the descriptor
// is closed at once), or refusing only the kernel's magic links (those of
// /proc, which name no path) and reading the kernel's name of the file back
// through /proc/self/fd before the descriptor is closed.
//
// A batch of either kind goes to the kernel in one submission through
// io_uring where the kernel allows it, and otherwise one openat2() a name;
// its descriptors are closed by one close_range() for each run of
// consecutive ones, of exactly that run (a descriptor the process held
// before may lie between two of them, and is never closed here), and by
// close() where a run is one descriptor or close_range() is refused. A batch
// never holds more descriptors than it has names, and fewer when the process
// runs out of them: the names from the first that could not be opened for
// want of a descriptor are left unopened. Setting io_uring up costs about as
// much as some hundreds of names gain from it, so it is set up only when the
// caller has at least KERNEL_OPEN_RING_NAMES names left to open (the figures
// are in bench/README.md).
//
// State, kept for the life of the process in one record of this module: a
// descriptor of /proc/self/fd, opened the first time a name is read back;
// the io_uring instance, set up at the first batch that has enough names
// left; and what the system refused. When openat2() fails with ENOSYS or
// EPERM (an old kernel, a seccomp filter), or /proc/self/fd cannot be opened
// for any reason but a full descriptor table, kernel_open_usable() is false
// for the rest of the process. When io_uring cannot be set up, or the kernel
// refuses a submission or an open of the batch's kind, every later batch is
// made one openat2() a name; a build without liburing (the 32-bit build)
// always is. A child made by fork() closes its inherited /proc/self/fd and
// io_uring instance in one at-fork handler, since they still name the
// parent's descriptors, and makes its own when it first needs them. A
// process that closes descriptors it did not open must not close these.
#pragma once

#include <cstddef>

// The most names of one batch.
inline constexpr std::size_t KERNEL_OPEN_BATCH_MAX = 64;

// The fewest names left for which io_uring is set up.
inline constexpr std::size_t KERNEL_OPEN_RING_NAMES = 1024;

// The outcome of a name of a batch that was left unopened.
inline constexpr int KERNEL_OPEN_NOT_OPENED = -1;

// Whether the system lets the kernel walk open names: openat2() has not been
// refused and /proc/self/fd has not been found missing.
[[nodiscard]] bool kernel_open_usable();

// Opens name (NUL-terminated) refusing every symbolic link and closes the
// descriptor at once. Returns 0 when it opened, otherwise the error number
// (errno is set to it too).
[[nodiscard]] int kernel_open_probe(const char *name);

// Opens name refusing only magic links and reads the kernel's name of the
// file into buffer (size bytes, at least 2), closing the descriptor. Returns
// the name's length, or -1 when it cannot be taken for an answer: with errno
// the open's error when the open failed (ELOOP when the kernel followed too
// many links or met a magic link), and with errno 0 when the read failed,
// the name filled the buffer, it is no absolute name (a file outside the
// process's root) or it ends as the name of a removed file does
// (" (deleted)"; a file may also be named so).
[[nodiscard]] std::ptrdiff_t kernel_open_read_back(const char *name, char *buffer,
                                                   std::size_t size);

// What the read-back of one name of a batch gave.
struct KernelReadBack {
    const char *name;   // the kernel's name of the file, in the caller's
                        // room, or null when there is none to take
    std::size_t len;
    int error;          // with no name: the open's error, 0 when it opened
                        // but its name cannot be taken, or
                        // KERNEL_OPEN_NOT_OPENED when nothing was done
};

// Reads back each of the count names (at most KERNEL_OPEN_BATCH_MAX) as
// kernel_open_read_back() does each, with left as for kernel_open_batch():
// the opens go to the kernel together, the names are read in turn into room
// (room_size bytes; a name that finds no room left is not read), and the
// descriptors are closed together. Sets read[i] for names[i].
void kernel_open_read_back_batch(const char *const *names, std::size_t count, std::size_t left,
                                 char *room, std::size_t room_size, KernelReadBack *read);

// Opens each of the count names (at most KERNEL_OPEN_BATCH_MAX) refusing
// every link, as kernel_open_probe() does each, with left the names the
// caller has to open in all, these and later ones. Sets outcomes[i] to 0
// where names[i] opened (its descriptor closed), to the error number where
// its open failed, and to KERNEL_OPEN_NOT_OPENED where no open was made (for
// want of a descriptor, or when the kernel refused the batch midway).
// Returns the number of descriptors that were open at once.
std::size_t kernel_open_batch(const char *const *names, std::size_t count, std::size_t left,
                              int *outcomes);
