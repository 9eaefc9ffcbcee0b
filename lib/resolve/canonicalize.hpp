// Canonical file names.
//
// resolve_canonical() turns a file name into an absolute name with every
// symbolic link followed, every "." and ".." resolved, no repeated "/" and no
// trailing "/". It walks the name one component at a time and keeps the
// resolved prefix in a work buffer: "." is dropped, ".." removes the last
// resolved component, and any other component is appended and read with
// readlink(). When a component turns out to be a link, its target is spliced
// in front of the still unprocessed rest of the name and the walk goes on
// from the start of the spliced name; an absolute target restarts the prefix
// at "/", a relative one replaces only the link's own component. The mode
// says how much of the name must exist.
//
// Names, link targets and rests of ordinary length cost no heap allocation:
// the call's three work buffers keep 1024 bytes inside themselves. Names have
// no length limit: a prefix too long for the kernel is reached from
// descriptors of its directories (anchor.hpp).
//
// Splicing costs the target's length, not the rest's: the rest stays where
// it is in its buffer and the target is written in front of it.
//
// Loops are caught without a fixed limit on the number of links. The first
// LINK_CHECK_THRESHOLD links of a call are followed unchecked. From the next
// one on the loop sets (loop_sets.hpp) come into use: meeting a recorded
// visit again, a remaining name in the same resolved prefix (the walk's
// whole state: ".." and relative targets are resolved from that text), or
// meeting a link again while its own target is still being walked, is a
// loop. No stat() is needed for it. From then on a link met again in the
// same directory takes the answer its target gave the first time instead of
// being walked again, so that no tree of links that name each other many
// times can make the walk take longer than the number of its links and the
// bytes of their targets allow, in any mode.
#pragma once

#include <cstddef>

#include "resolve_mode.hpp"

// Returns the canonical absolute form of name (relative names are taken from
// the current directory) in a heap block of exactly its length plus one, which
// the caller frees. Otherwise returns null with errno set: EINVAL for a null
// name or an invalid mode, ENOENT for an empty name or a missing component
// the mode does not accept, ELOOP for a link loop (never under
// RESOLVE_MISSING), or the error of getcwd(), readlink() or faccessat()
// that stopped the walk, or of opening a directory on the way to a long name
// (EMFILE or ENFILE when no descriptor is to be had). Running out of memory
// ends the process through out_of_memory().
// Unless links are not to be followed, the name is first offered to the
// kernel's own path walk (kernel_walk.hpp), whose answer is taken only where
// it is this walk's; that module keeps a descriptor of /proc/self/fd open and
// a small table of what earlier names showed for the life of the process, the
// only state that outlives a call.
[[nodiscard]] char *resolve_canonical(const char *name, ResolveMode mode);

// resolve_canonical() without the offer to the kernel's path walk: for a
// caller that has made that offer itself (name_window.hpp) and been left
// the name. The same results and errors.
[[nodiscard]] char *resolve_canonical_walked(const char *name, ResolveMode mode);

// Under RESOLVE_MISSING a loop leaves its link in the result, so the link at
// which it is found matters, and what follows it depends on every visit
// before. The name is walked again, and that walk's answer is the answer,
// when a loop is found after remembered answers were taken and it may not be
// the one that the walk without them finds first, and when an answer is
// about to be taken whose target met a loop when it was walked. The
// repeated walk keeps the answers whose own walk met no loop, up to its
// first loop, and takes none after it (loop_sets.hpp, Recall, says why each
// verdict it gives is then the walk without answers'): a pad of links that
// meets no loop costs it what it costs the first walk. Where it cannot tell
// (a link met past its first loop with a remaining name longer than a rest
// after which an answer was taken) the name is walked without remembered
// answers. Walking the links whose answers met loops takes time exponential
// in the depth of a tree whose loops run through its fan-outs, so each of
// these walks may do at most REPLAY_WORK_LIMIT units of work: one for each
// byte of a name handed to the kernel and of a target spliced in, and
// REPLAY_CALL_WORK more for each system call. That is about 2400 system
// calls on short names, a few milliseconds, and about 120 in a directory
// 1000 levels deep, a hundredth of a second. Past it the first walk goes on
// and its answer is the answer: it leaves the loop's link unfollowed, and
// every later loop's, as a loop under RESOLVE_MISSING always does, and takes
// the answers that links gave before, whether or not a loop was found in
// their targets. So RESOLVE_MISSING never fails with ELOOP, and no name
// costs more than twice the bound and one walk that meets each link once in
// each of its directories.
inline constexpr std::size_t REPLAY_WORK_LIMIT = std::size_t{1} << 18;
inline constexpr std::size_t REPLAY_CALL_WORK = 64;
