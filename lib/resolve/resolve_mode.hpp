// The resolver's mode word and the link threshold, shared by the component
// walk (canonicalize.hpp) and the kernel's path walk (kernel_walk.hpp).
#pragma once

// The bits under RESOLVE_RULE_MASK select how much of the name must exist
// (3 is invalid); RESOLVE_NO_LINKS keeps links as ordinary names, so the walk
// is lexical apart from the existence tests. Other bits are ignored.
using ResolveMode = unsigned;
inline constexpr ResolveMode RESOLVE_EXISTING = 0, RESOLVE_ALL_BUT_LAST = 1, RESOLVE_MISSING = 2,
                             RESOLVE_NO_LINKS = 4;
inline constexpr ResolveMode RESOLVE_RULE_MASK = 3;

// The links of one name that are followed before the loop checks start:
// from the one after them on, every link met is checked.
inline constexpr unsigned LINK_CHECK_THRESHOLD = 20;
