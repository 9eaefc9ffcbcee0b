// What the tests need of the kernel walk's hints: a way to start from an
// empty table. Not for the program.
#pragma once

// Removes every entry.
void kernel_hints_clear();
