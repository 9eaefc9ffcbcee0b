// What the kernel walk has seen of earlier names, to choose the first open
// of the next one.
//
// Names are rarely alone: a directory prefix that held a link for one name
// holds it for the next, and a name that led the kernel to give up (40 links,
// or a magic link of /proc) does so again. The kernel walk records such
// prefixes of absolute names here and asks, before it opens a name, whether
// one of the name's prefixes is known: one ending at a link sends the name
// through that link at once, one where the kernel gave up sends it to the
// component walk.
//
// The table is fixed and small: KERNEL_HINT_SLOTS entries of 16 bytes, in
// sets of four chosen by a hash of the prefix. A new prefix takes the place
// of the entry of its set that names have found least, so that a prefix many
// names pass outlives a run of names that each pass a link of their own.
// An entry keeps the hash and the length of its prefix, not its text, so two
// prefixes may be taken for one another; and the file system may have changed
// since a prefix was recorded. Neither matters to an answer: the kernel walk
// checks a link with readlink() before it relies on it, and sending a name to
// the component walk is always right. A wrong hint costs time, nothing else.
// The table is the process's own and needs no release; a child made by
// fork() starts with a copy, which is as good a guess there.
#pragma once

#include <cstddef>

// The number of entries.
constexpr std::size_t KERNEL_HINT_SLOTS = 1024;

enum class KernelHintKind : unsigned char {
    NONE,       // no prefix of the name is known
    LINK,       // a prefix ended at a link
    GIVE_UP,    // the kernel gave up on a prefix: the name is the component walk's
};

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

// Guesses where the link lies that took the absolute name (len bytes) to the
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
