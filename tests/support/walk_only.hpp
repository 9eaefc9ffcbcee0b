// Tests of the component walk itself (its allocations, its buffers, its loop
// sets) must not have their names answered by the kernel's walk first.
#pragma once

#include "kernel_walk_internal.hpp"

namespace testwalk {

// Sends every name to the component walk for the life of the object.
class WalkOnly {
public:
    WalkOnly() { kernel_walk_force_off(true); }
    ~WalkOnly() { kernel_walk_force_off(false); }
    WalkOnly(const WalkOnly &) = delete;
    WalkOnly &operator=(const WalkOnly &) = delete;
};

} // namespace testwalk
