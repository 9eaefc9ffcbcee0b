// Canonical names from one path walk of the kernel.
//
// The component walk of resolve_canonical() reads every component with
// readlink(), and each call walks the whole prefix again inside the kernel:
// a name of n components costs work that grows with n * n. The kernel can
// walk a name once and say where it arrived. kernel_walk_resolve() opens the
// name as an O_PATH descriptor with openat2(), first refusing every symbolic
// link: when that succeeds no component is a link, every one exists, and the
// canonical name is the name made absolute and cleaned lexically ("." dropped,
// ".." removing a component, which is exact when no component is a link).
// When it fails because something is missing, and the name without its last
// component opens the same way, only that last component is missing: -f and
// -m accept it after the clean parent, as the component walk would.
// When a link was in the way, the name is opened again refusing only the
// kernel's magic links (those of /proc, which name no path), and the kernel's
// name of the descriptor is read back through /proc/self/fd.
//
// Which open comes first is chosen from what earlier names showed
// (kernel_hints.hpp): the walk asks the hints once per name, and tells them
// once what the kernel showed. A name with a prefix that ended at a link goes
// through that link at once: the hints confirm it with readlink() and splice
// its target into the prefix's place, and that name opens refusing every
// link, its clean form being the answer; when that fails, the name is opened
// refusing only magic links and read back, with no first open that is known
// to fail.
// A name below one on which the kernel gave up (ELOOP after it followed
// links) goes straight to the component walk. A guess never changes an
// answer: a prefix that is no link any more is forgotten and the name opened
// as if there were no memory.
//
// The answer is taken only where it is certainly the one the component walk
// would give; everything else is left to that walk, which then supplies
// every error number. So a null result means "walk it", never a failure of
// the name. A relative name is opened by its absolute name, the current
// directory from getcwd() followed by the name, so that the kernel checks the
// same directories that the component walk reads. A current directory of
// PATH_MAX bytes or more (getcwd() with a buffer of that size says ERANGE)
// leaves every relative name to the component walk, which reaches such
// prefixes through descriptors.
//
// State: a descriptor of /proc/self/fd, opened (O_PATH, close-on-exec) the
// first time a name that passes a link is read back, is kept for the life of
// the process. A child made by fork() closes its inherited copy in an at-fork
// handler, since that copy still names the parent's descriptors, and opens
// its own when it first needs one. A process that closes descriptors it did
// not open must not close this one. The table of kernel_hints.hpp lives as
// long, and so do two settings: when openat2() fails with ENOSYS or EPERM (an
// old kernel, a seccomp filter) or /proc/self/fd cannot be opened for any
// reason but a full descriptor table, every later name of the process goes
// straight to the component walk.
#pragma once

#include <cstddef>

#include "kernel_hints.hpp"
#include "resolve_mode.hpp"

struct open_how;

// Returns the canonical absolute name of name (NUL-terminated, not empty)
// in mode (RESOLVE_EXISTING, RESOLVE_ALL_BUT_LAST or RESOLVE_MISSING, links
// followed) as a heap block of exactly its length plus one that the caller
// frees: for a name that exists entirely, or, outside RESOLVE_EXISTING, one
// whose last component alone is missing and followed by nothing but
// slashes. Otherwise null, with errno as it was, when the kernel's answer
// cannot be taken and the name is to be resolved by the component walk.
// Answers of PATH_MAX bytes or more are left to the walk. Allocates nothing
// but the result; running out of memory for it ends the process through
// out_of_memory().
[[nodiscard]] char *kernel_walk_resolve(const char *name, ResolveMode mode);

// The kernel walk of a window of names (name_window.hpp), in two steps: the
// window makes each name absolute and asks kernel_walk_plan() what its first
// open is (the hints are asked there, once for the name), makes those opens
// together and closes their descriptors, and then hands each name to
// kernel_walk_finish() with the outcome of its first open, which tells the
// hints what the name taught. The answers are kernel_walk_resolve()'s.

enum class KernelWalkPlan : unsigned char {
    OFF,        // the kernel walk is off: every name is the component walk's
    OPEN,       // open the guess's name (below) as kernel_walk_first_how()
                // says, then finish it
    FINISH,     // a name through a link: finish it with no first open
    WALK,       // the kernel gave up on a prefix: the component walk's
};

// What is to be done first for the absolute name open_name (len bytes), and
// the hints' guess, which kernel_walk_finish() is given. spliced has
// KERNEL_HINT_NAME_SIZE bytes; a SPLICED guess's name is written in it,
// and the caller may move it elsewhere (guess->name then pointing there).
// For OPEN the name to open first is the guess's when it is SPLICED,
// open_name otherwise.
[[nodiscard]] KernelWalkPlan kernel_walk_plan(const char *open_name, std::size_t len,
                                              char *spliced, KernelGuess *guess);

// The flags and resolve flags of the first open, for an openat2() or the
// same request made some other way.
void kernel_walk_first_how(struct open_how *how);

// The first open of name made here, by openat2(): its descriptor, which the
// caller closes, or minus the error number. Turns the kernel walk off for
// the process when the system refuses the call, as kernel_walk_resolve()
// does.
[[nodiscard]] int kernel_walk_first_open(const char *name);

// With no first open made.
inline constexpr int KERNEL_WALK_NOT_OPENED = -1;

// Finishes the absolute name open_name, which leads where the caller's name
// does, in mode (as kernel_walk_resolve()), given the guess of
// kernel_walk_plan() (its name, if SPLICED, writable: it is cleaned in
// place) and first_error, the outcome of the first open (0, an error number,
// or KERNEL_WALK_NOT_OPENED, when it is to be made here). The result is
// kernel_walk_resolve()'s: an answer, or null with errno as it was when the
// name is the component walk's.
[[nodiscard]] char *kernel_walk_finish(const char *open_name, KernelGuess guess, ResolveMode mode,
                                       int first_error);
