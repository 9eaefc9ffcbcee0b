// What the resolver's tests see of its inside.
#pragma once

#include "canonicalize.hpp"

// resolve_canonical() as the walk was before it remembered links' answers:
// every link met again is walked again. The same results and error numbers,
// in exponential time on trees whose links name each other many times; the
// tests compare the two walks.
[[nodiscard]] char *resolve_canonical_unremembered(const char *name, ResolveMode mode);
