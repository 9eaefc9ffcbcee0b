// What the tests need of the kernel walk's inside: a switch that sends every
// name to the component walk, as a kernel without openat2() does, and a count
// of the names the kernel walk answered. Not for the program.
#pragma once

// With true, kernel_walk_resolve() answers nothing until it is called again
// with false. The switch does not undo a fast path turned off by the system.
void kernel_walk_force_off(bool off);

// Whether kernel_walk_resolve() would try the kernel now: neither the switch
// nor the system has turned it off.
[[nodiscard]] bool kernel_walk_enabled();

// The number of names kernel_walk_resolve() has answered in this process.
[[nodiscard]] unsigned long kernel_walk_answers();
