// Canonical file names (stand-in until the resolver is merged).
//
// resolve_canonical() turns a file name into an absolute name with every
// symbolic link followed and every "." and ".." resolved. The mode's low two
// bits say how much of the name must exist; RESOLVE_NO_LINKS keeps links as
// ordinary names.
#pragma once

using ResolveMode = unsigned;
inline constexpr ResolveMode RESOLVE_EXISTING = 0, RESOLVE_ALL_BUT_LAST = 1, RESOLVE_MISSING = 2,
                             RESOLVE_NO_LINKS = 4;

// Returns a heap block the caller frees, or null with errno set.
char *resolve_canonical(const char *name, ResolveMode mode);
