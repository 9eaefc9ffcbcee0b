// Canonical names from one path walk of the kernel.
//
// The component walk of resolve_canonical() reads every component with
// readlink(), and each call walks the whole prefix again inside the kernel:
// a name of n components costs work that grows with n * n. The kernel can
// walk a name once and say where it arrived. The kernel walk opens the name
// refusing every symbolic link (kernel_open.hpp): when that succeeds no
// component is a link, every one exists, and the canonical name is the name
// made absolute and cleaned lexically ("." dropped, ".." removing a
// component, which is exact when no component is a link). When it fails
// because something is missing, and the name without its last component
// opens the same way, only that last component is missing: a mode that
// accepts a missing last component (mode_rules()) takes it after the clean
// parent, as the component walk would. When a link was in the way, the name
// is opened again refusing only magic links, and the kernel's name of the
// file is read back.
//
// A name goes through three steps, the same for one name and for a window
// of them (name_window.hpp):
//
//   plan    kernel_walk_plan() makes the name absolute and asks the hints
//           (kernel_hints.hpp) once what earlier names showed of it: the
//           plan says what is known and which name is to be opened first;
//   open    the plan's first open, refusing every link, is made one at a
//           time (kernel_open_probe()) or in a batch (kernel_open_batch());
//   finish  kernel_walk_finish() turns what the open gave into the answer,
//           with the second open and the read-back where a link was in the
//           way, and tells the hints once what the name taught.
//
// kernel_walk_resolve() is those three steps for one name.
//
// What the hints know decides the first open. A name with a prefix that ended
// at a link goes through that link at once: the hints confirm it with
// readlink() and splice its target into the prefix's place, and that name is
// opened first, its clean form being the answer; when that fails, the name
// is read back, with no first open that is known to fail. A name that the
// hints know to pass a link they could not splice is read back at once. A
// name below one on which the kernel gave up (ELOOP after it followed links)
// goes straight to the component walk. A guess never changes an answer: a
// prefix that is no link any more is forgotten and the name opened as if
// there were no memory.
//
// The answer is taken only where it is certainly the one the component walk
// would give; everything else is left to that walk, which then supplies
// every error number. So a null result means "walk it", never a failure of
// the name. A relative name alone is opened by its absolute name, the
// current directory from getcwd() followed by the name, so that the kernel
// checks the same directories that the component walk reads; a window's are
// opened from the current directory itself, and the window checks its name
// afterwards (KernelCwd). A current directory of PATH_MAX bytes or more
// (getcwd() with a buffer of that size says ERANGE) leaves every relative
// name to the component walk, which reaches such prefixes through
// descriptors.
//
// The kernel walk keeps no state of its own but the tests' switch
// (kernel_walk_internal.hpp): what lasts for the process is the opens'
// (kernel_open.hpp) and the hints' (kernel_hints.hpp).
#pragma once

#include <climits>
#include <cstddef>

#include "kernel_hints.hpp"
#include "kernel_open.hpp"
#include "resolve_mode.hpp"

// The current directory's name, read at most once for one name or for a
// window of them into the caller's bytes. Start it with kernel_cwd_unread().
struct KernelCwd {
    bool tried;
    bool have;
    bool checked_after;     // the caller checks, after the answers are made,
                            // that name still leads to the current directory
    std::size_t len;
    char *name;             // PATH_MAX bytes
};

// A KernelCwd not read yet, to be read into name (PATH_MAX bytes; for one
// name alone, the bytes of its plan's names' room, where its absolute name is
// then made in place). With checked_after, relative names are opened from
// the current directory itself rather than by their absolute names, and
// the caller checks afterwards that cwd's name still leads there: then no
// rename of the directory or of one above it can make a file in it seem
// missing, or make a name of another directory that took its name the
// answer, and the walk of its components is not made again for each name.
inline void kernel_cwd_unread(KernelCwd *cwd, char *name, bool checked_after)
{
    cwd->tried = false;
    cwd->have = false;
    cwd->checked_after = checked_after;
    cwd->name = name;
}

// Reads the current directory's name into cwd on first need. False when
// getcwd() fails, for this name and every later one that shares cwd.
[[nodiscard]] bool kernel_cwd_read(KernelCwd *cwd);

// Bytes where plans write the names they make: one room for the absolute
// names of relative operands, one for the names spliced through remembered
// links.
struct KernelRoom {
    char *bytes;
    std::size_t size;
    std::size_t used;
};

// The size of each room that holds any one name's plan.
inline constexpr std::size_t KERNEL_ROOM_ONE_NAME = PATH_MAX;

// Where plans keep what they make: the two rooms, and the links confirmed
// for the names planned in them (null for one name alone).
struct KernelPlanRoom {
    KernelRoom names;
    KernelRoom spliced;
    KernelLinkMemo *links;
};

// What is to be done with one name.
struct KernelPlan {
    KernelHintKind known;   // what the hints know of the name; GIVE_UP when
                            // it is the component walk's
    const char *name;       // the absolute name that leads where the operand
                            // does: the operand, or in the names' room
    std::size_t len;
    const char *open;       // what the kernel is given for the name: name,
                            // or the relative operand itself, opened from the
                            // current directory (KernelCwd::checked_after)
    const char *first;      // the name to open first, refusing every link:
                            // open, or the name spliced through remembered
                            // links (in its room); null when no first open is
                            // to be made (LINK: the name is read back at once)
    bool from_cwd;          // name begins with cwd's name
};

// Whether kernel_walk_plan() tries the kernel now: neither the system (an
// old kernel, a seccomp filter, no /proc) nor the tests have turned it off.
[[nodiscard]] bool kernel_walk_enabled();

// Plans operand (len bytes, NUL-terminated), resolved in a mode that follows
// links: its absolute name, for a relative one cwd's name (read here on
// first need) followed by it in room's names, and the hints' guess, a
// spliced name written in room's spliced (through the links of room's
// memo). A name the
// kernel walk does not take (empty, relative with cwd not to be had or too
// long for the kernel beside it or with no room left, or any name while the
// kernel walk is off) is planned GIVE_UP; a spliced name with no room left is
// planned LINK.
[[nodiscard]] KernelPlan kernel_walk_plan(const char *operand, std::size_t len, KernelCwd *cwd,
                                          KernelPlanRoom *room);

// Asks the hints again about plan, whose first open met a link, once an
// earlier name has taught them more: true when the plan is now SPLICED
// through more than it was, its new first name written in room, to be opened
// and finished as any plan.
[[nodiscard]] bool kernel_walk_replan(KernelPlan *plan, KernelPlanRoom *room);

// Finishes plan in mode (RESOLVE_EXISTING, RESOLVE_ALL_BUT_LAST or
// RESOLVE_MISSING, links followed), given what its first open gave: 0 when
// plan.first opened, the error number when it failed, or
// KERNEL_OPEN_NOT_OPENED when no first open was made (it is made here when
// the plan has one). Returns the canonical absolute name as a heap block of
// exactly its length plus one that the caller frees: for a name that exists
// entirely, or, where the mode accepts it, one whose last component alone is
// missing and followed by nothing but slashes. Otherwise null (errno may have
// changed), when the kernel's answer cannot be taken and the name is to be
// resolved by the component walk. Answers of PATH_MAX bytes or more are left
// to the walk. Allocates nothing but the result; running out of memory for it
// ends the process through out_of_memory().
[[nodiscard]] char *kernel_walk_finish(const KernelPlan *plan, int first, ResolveMode mode);

// Finishes plan, whose first open met a link, as kernel_walk_finish() does,
// given read, what the read-back of its name in a batch
// (kernel_open_read_back_batch()) gave.
[[nodiscard]] char *kernel_walk_finish_read_back(const KernelPlan *plan, const KernelReadBack *read,
                                                 ResolveMode mode);

// The three steps for one name (NUL-terminated) in mode: the result of
// kernel_walk_finish(), with errno as it was when that is null.
[[nodiscard]] char *kernel_walk_resolve(const char *name, ResolveMode mode);
