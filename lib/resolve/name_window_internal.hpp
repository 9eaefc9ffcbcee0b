// What the tests need of the window's inside. Not for the program.
#pragma once

// Calls hook(context) in every window after the first opens are made and
// before the second round; null removes it. The tests change the tree there.
void name_window_set_hook(void (*hook)(void *), void *context);

// Forgets what the window takes once per process: the capacity that
// RLIMIT_NOFILE allows, and the current directory's device and inode (for a
// test that has changed its current directory).
void name_window_forget();

// The number of windows whose relative names were resolved again because
// the current directory's name no longer led to it.
[[nodiscard]] unsigned long name_window_redone();
