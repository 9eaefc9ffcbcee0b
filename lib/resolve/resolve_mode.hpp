// The resolver's mode word, the rules each mode sets, and the link threshold,
// shared by the component walk (canonicalize.hpp), the kernel's path walk
// (kernel_walk.hpp) and the loop sets (loop_sets.hpp).
#pragma once

#include <cstddef>

// The bits under RESOLVE_RULE_MASK select how much of the name must exist
// (3 is invalid); RESOLVE_NO_LINKS keeps links as ordinary names, so the walk
// is lexical apart from the existence tests. Other bits are ignored.
using ResolveMode = unsigned;
inline constexpr ResolveMode RESOLVE_EXISTING = 0, RESOLVE_ALL_BUT_LAST = 1, RESOLVE_MISSING = 2,
                             RESOLVE_NO_LINKS = 4;
inline constexpr ResolveMode RESOLVE_RULE_MASK = 3;

// What a mode's rule decides. Every place that decides by mode reads one of
// these by name, so a rule is changed, or a mode added, in this table alone.
struct ModeRules {
    // Components are tested for existence: a missing or unreachable one
    // fails the name (within what accepts_missing_last allows).
    bool tests_existence;
    // A missing last component, followed by nothing but slashes, is
    // accepted and appended to the resolved prefix.
    bool accepts_missing_last;
    // A link loop fails the name with ELOOP; otherwise the link at which it
    // is found stays in the prefix unfollowed and the walk goes on.
    bool loop_fails;
};

// One row for each value under RESOLVE_RULE_MASK but the invalid one.
inline constexpr ModeRules MODE_RULES[] = {
    /* RESOLVE_EXISTING */ {true, false, true},
    /* RESOLVE_ALL_BUT_LAST */ {true, true, true},
    /* RESOLVE_MISSING */ {false, true, false},
};
static_assert(sizeof MODE_RULES / sizeof MODE_RULES[0] == RESOLVE_RULE_MASK);

// Whether the mode's rule is one of the rows above.
[[nodiscard]] constexpr bool mode_is_valid(ResolveMode mode)
{
    return (mode & RESOLVE_RULE_MASK) != RESOLVE_RULE_MASK;
}

// The rules of a valid mode.
[[nodiscard]] constexpr const ModeRules &mode_rules(ResolveMode mode)
{
    return MODE_RULES[mode & RESOLVE_RULE_MASK];
}

// Whether links are read and followed.
[[nodiscard]] constexpr bool mode_follows_links(ResolveMode mode)
{
    return (mode & RESOLVE_NO_LINKS) == 0;
}

// The links of one name that are followed before the loop checks start:
// from the one after them on, every link met is checked.
inline constexpr unsigned LINK_CHECK_THRESHOLD = 20;
