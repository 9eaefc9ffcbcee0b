// What the tests need of the window's inside: the window's record and the
// steps that resolve_window() runs over it, so that a test can change the
// tree between two of them, and a way to forget what the window takes once
// per process. Not for the program.
#pragma once

#include <climits>
#include <cstddef>

#include "kernel_walk.hpp"
#include "name_window.hpp"
#include "resolve_mode.hpp"

// The most bytes of the names of one window, each counted as the absolute
// name the kernel walk is given (at least one name is taken, whatever its
// length). The window keeps the absolute names of its relative names in as
// many bytes, the names the hints splice in as many again, and holds answers
// about as long until it returns: long names go a few at a time, so that the
// answers held at once stay in what the heap holds already.
inline constexpr std::size_t NAME_WINDOW_BYTES = 16384;

struct WindowSlot {
    KernelPlan plan;
    int first;              // what the plan's first open gave (kernel_walk_finish())
    unsigned char replans;  // times the plan was made again in the window
};

// The window's bytes, on the heap for the length of a window: a frame of the
// stack this large would be probed page by page on every entry (the
// hardened build's protection against stack clashes), where the heap's
// pages are touched only as far as the names reach, and once per process.
struct WindowRooms {
    char cwd_name[PATH_MAX];
    KernelLinkMemo links;
    char names[NAME_WINDOW_BYTES];
    char spliced[NAME_WINDOW_BYTES];
    char read[NAME_WINDOW_BYTES];       // names read back, a round at a time
};

struct Window {
    const char *const *names;
    std::size_t taken;
    std::size_t left;
    ResolveMode mode;
    bool kernel;        // the kernel walk is asked
    KernelCwd cwd;
    KernelPlanRoom room;
    WindowRooms *rooms;
    WindowSlot slots[NAME_WINDOW_MAX];
};

// The steps of resolve_window(), in order. Plans the first names of the
// count given and returns how many the window takes; the window then holds
// its rooms until name_window_release().
[[nodiscard]] std::size_t name_window_plan(Window *window, const char *const *names,
                                           std::size_t count, std::size_t left, ResolveMode mode);

// Makes the first opens of the window's plans together.
void name_window_open(Window *window);

// Finishes each name in turn into results and errors.
void name_window_finish(Window *window, char **results, int *errors);

// Checks that the current directory's name the window used still leads to
// the process's current directory, and where it does not resolves every name
// planned from it again, one at a time. Returns how many it resolved again.
std::size_t name_window_recheck(Window *window, char **results, int *errors);

// Releases the window's rooms, after its answers are made.
void name_window_release(Window *window);

// Forgets what the window takes once per process: the capacity that
// RLIMIT_NOFILE allows, and the current directory's device and inode (for a
// test that has changed its current directory).
void name_window_forget();
