// What the tests need of the kernel walk's hints: the table's own steps,
// which kernel_hints_ask() and kernel_hints_learn() are made of, and a way
// to start from an empty table. Not for the program.
#pragma once

#include <cstddef>

#include "kernel_hints.hpp"

// What the table holds of a name: NONE, LINK (a prefix ended at a link) or
// GIVE_UP; never SPLICED, which only kernel_hints_ask() makes.
struct KernelHint {
    KernelHintKind kind;
    std::size_t prefix_len;     // LINK: the length of the shortest prefix known to end at a link
};

// Looks up every prefix of name (len bytes, absolute) that ends at a
// component: each up to a "/" that follows a component, and name itself
// unless it ends in "/". GIVE_UP when one of them is recorded so; otherwise
// LINK with the shortest one recorded as ending at a link; otherwise NONE.
// A name that is not absolute is never known.
[[nodiscard]] KernelHint kernel_hints_find(const char *name, std::size_t len);

// Records that the first prefix_len bytes of name, a prefix that kernel_hints_find()
// looks up (absolute, ending at a component), end at a link.
void kernel_hints_note_link(const char *name, std::size_t prefix_len);

// Records that the kernel gave up on name (len bytes, absolute): every name
// that has it as a prefix goes to the component walk. Trailing slashes are
// ignored; a name of nothing but slashes is not recorded.
void kernel_hints_note_give_up(const char *name, std::size_t len);

// Removes the entry of the first prefix_len bytes of name, if there is one.
void kernel_hints_forget(const char *name, std::size_t prefix_len);

// Guesses where the link lies that took the absolute name (len bytes, then a
// "/" or its NUL) to the
// kernel's answer (answer_len bytes, absolute, clean) and returns the length
// of the prefix of name that ends at it; 0 when there is no guess (name has
// a repeated slash or a "." or ".." component, or its components begin the
// answer's). The link
// is no earlier than the first component in which name and answer differ,
// and what follows it is, as a rule, among the components the two share at
// their end: the guess is the earliest component that fits both. A link that
// leads to a name ending like the one it replaces may lie further on; the
// guess is checked when it is used.
[[nodiscard]] std::size_t kernel_hints_link_guess(const char *name, std::size_t len,
                                                  const char *answer, std::size_t answer_len);

// Removes every entry.
void kernel_hints_clear();
