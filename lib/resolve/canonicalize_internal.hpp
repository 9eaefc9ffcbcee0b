// What the resolver's tests see of its inside.
#pragma once

#include <cstddef>

#include "canonicalize.hpp"

// resolve_canonical() without remembered answers: every link met again is
// walked again. The same results and error numbers, in time exponential in
// the depth of a tree whose links name each other many times; the tests
// compare the two walks.
[[nodiscard]] char *resolve_canonical_unremembered(const char *name, ResolveMode mode);

// Sets the work limit of the repeated walk for the tests (REPLAY_WORK_LIMIT
// restores it; SIZE_MAX lifts it).
void resolve_set_replay_work_limit(std::size_t limit);

// The number of repeated walks in this process that passed their limit, so
// that the first walk's answer was taken.
[[nodiscard]] unsigned long resolve_replays_cut();
