// What the tests need of the kernel walk's inside: a switch that sends every
// name to the component walk, as a kernel without openat2() does. Not for
// the program.
#pragma once

// With true, every plan is GIVE_UP until it is called again with false. The
// switch does not undo a kernel walk turned off by the system.
void kernel_walk_force_off(bool off);
