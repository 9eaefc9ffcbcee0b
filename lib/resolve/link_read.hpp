// Reading the target of a symbolic link into an exactly sized block.
//
// read_link_alloc() calls readlink() with a buffer that it doubles until the
// target is known to be complete (readlink() filled less than the whole
// buffer), then hands the text back in a block of exactly its length plus
// one. Without a size hint the first attempt reads into a buffer on the
// stack, so a short target costs one readlink() and one allocation of the
// exact size; with a hint the first heap buffer already fits a target of that
// length and at most a shrink follows. The plain allocator is used: running
// out of memory is an ordinary failure (ENOMEM) for the caller to report.
//
// A name has no length limit. One of PATH_MAX bytes or more, which the
// kernel refuses, has its directory resolved by resolve_canonical() under
// RESOLVE_EXISTING (links followed and ".." taken after them, as the kernel
// takes them), and the link is then read from the anchors of that directory
// (anchor.hpp), with the walk's bound on descriptors. Only there does
// running out of memory end the process, as it does in the walk.
#pragma once

#include <cstddef>

// Returns the target text of the symbolic link name, NUL-terminated, in a
// heap block that the caller releases with free(); the block's size is the
// text length plus one unless shrinking it failed. size_hint is the expected
// length of the target, or 0 for none. On failure returns null with errno
// set: readlink()'s error (EINVAL when name is no symbolic link, ENOENT, ...)
// or ENOMEM when memory ran out or the target would not fit the largest
// buffer readlink() can report on; for a long name also the error that
// stopped the walk of its directory or the anchors' (EMFILE or ENFILE when
// no descriptor is to be had), ENAMETOOLONG for a single component of that
// length. Nothing is leaked on any path.
[[nodiscard]] char *read_link_alloc(const char *name, std::size_t size_hint);
