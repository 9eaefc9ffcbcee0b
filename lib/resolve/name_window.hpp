// Canonical names of a window of operands at once.
//
// One name at a time, the kernel walk (kernel_walk.hpp) enters the kernel
// for each name's open and its close, and reads the current directory for
// each relative name. resolve_window() takes a window of names and gives
// each the answer and error that resolve_canonical() would give it alone,
// in the same order, paying those costs once for the window where it can:
//
// - One getcwd() for the window's relative names, which are opened from the
//   current directory itself: no rename of it or of a directory above it
//   makes a file in it seem missing, and no directory that takes its name
//   meanwhile lends the answers its files. The answer is the directory's
//   name followed by the name made canonical, so after every answer of the
//   window is made, and before any is taken, the current directory's name is
//   checked once: it must still lead to the process's current directory (its
//   device and inode, taken once per process). Where it does not (the
//   directory, or one above it, was renamed or removed while the window was
//   made), every relative name of the window is made again, as a window
//   while the directory keeps moving (four times at most), and then
//   one at a time as resolve_canonical() does.
// - Each name is planned as one name alone is (kernel_walk.hpp), the
//   names' first opens go to the kernel together (kernel_open_batch()) and
//   their descriptors are closed together. The names are then finished in
//   rounds: a name whose first open met a link is asked of the hints again,
//   since an earlier name of the window may have shown them that link, and
//   the names now spliced through it are opened together; of the others,
//   those that lie where another is about to be read back wait a round for
//   what it teaches, and the rest are read back together
//   (kernel_open_read_back_batch()). A link that the hints confirm is kept
//   with its target for the rest of the window (KernelLinkMemo), so that it
//   is read once a window.
//
// Names the kernel walk does not take (empty names, names too long for the
// kernel, any name while the kernel walk is off) go to the component walk in
// their turn.
//
// What an answer means while the tree changes: as for one name, each answer
// is one that the tree held at some moment while the window was made. For a
// relative name that moment may fall anywhere in the window rather than in
// the name's own turn, two names of one window may see the tree at
// different moments in any order, and a link passed by names of one window
// is read once a window: the later names follow the target read then. The
// current directory is the process's own throughout, the check above sees
// to that. A window never holds more descriptors than it has names, nor more
// than RLIMIT_NOFILE leaves room for (name_window_capacity()), and running
// out of descriptors never fails a name: it is then opened again on its own,
// after the window's descriptors are closed.
//
// The 32-bit build has no io_uring (no 32-bit static liburing is linked):
// its windows make their opens one openat2() each, and share the current
// directory's name and the closes all the same.
#pragma once

#include <cstddef>

#include "resolve_mode.hpp"

// The most names of one window.
inline constexpr std::size_t NAME_WINDOW_MAX = 64;

// Fewer names than this are best resolved one at a time: what a window
// sets up (the limit on descriptors, the current directory's device and
// inode, the check of its name) costs about what 16 names win.
inline constexpr std::size_t NAME_WINDOW_MIN = 16;

// Resolves the first of the left names (left at least 1) in mode as
// resolve_canonical() would resolve each in turn, and returns how many it
// took, at most NAME_WINDOW_MAX: one alone when fewer than NAME_WINDOW_MIN
// are left or descriptors are short, otherwise a window of them (fewer when
// their names are long: a window takes about 16 KiB of names, and always the
// first). results[i] is the answer of names[i], a heap block that the caller
// frees, or null with errors[i] the error number. Running out of memory ends
// the process through out_of_memory().
[[nodiscard]] std::size_t resolve_names(const char *const *names, std::size_t left,
                                        ResolveMode mode, char **results, int *errors);

// How many names the next window may take: NAME_WINDOW_MAX, fewer when
// RLIMIT_NOFILE is low or an earlier window ran out of descriptors. 1 means
// one name at a time: resolve_canonical() for each.
[[nodiscard]] std::size_t name_window_capacity();

// One window: resolves the first names of the count given (count from 1 to
// name_window_capacity()) as resolve_names() does, and returns how many it
// took. left is the number of names the caller has still to resolve, these
// among them: it tells whether io_uring is worth setting up
// (kernel_open.hpp).
[[nodiscard]] std::size_t resolve_window(const char *const *names, std::size_t count,
                                         std::size_t left, ResolveMode mode, char **results,
                                         int *errors);
