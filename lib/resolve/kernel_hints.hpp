// What the kernel walk has seen of earlier names, to choose the first open
// of the next one.
//
// Names are rarely alone: a directory prefix that held a link for one name
// holds it for the next, and a name that led the kernel to give up (40 links,
// or a magic link of /proc) does so again. The kernel walk asks, once per
// name and before it opens it, what is known of the name
// (kernel_hints_ask()), and tells once what the kernel then showed
// (kernel_hints_learn()). A prefix where the kernel gave up sends the name to
// the component walk. A prefix that ended at a link sends the name through
// that link at once: readlink() confirms the link and gives its target, the
// target takes the prefix's place (splice_in_front() of lexical_rules.hpp,
// the component walk's own splice), and the name that results is looked up in
// turn for a second link. A prefix that no longer reads as a link is
// forgotten there and then.
//
// The table is fixed and small: KERNEL_HINT_SLOTS entries of 16 bytes, in
// sets of four chosen by a hash of the prefix. A new prefix takes the place
// of the entry of its set that names have found least, so that a prefix many
// names pass outlives a run of names that each pass a link of their own.
// An entry keeps the hash and the length of its prefix, not its text, so two
// prefixes may be taken for one another; and the file system may have changed
// since a prefix was recorded. Neither matters to an answer: a link is read
// before it is relied on, and sending a name to the component walk is always
// right. A wrong hint costs time, nothing else.
//
// The hash is 64-bit FNV-1a, unkeyed, and not the fingerprint of the
// keyed-hash module (keyed_hash.hpp): every lookup hashes the name a byte at
// a time, each byte waiting on the one before, and the fingerprint's
// multiplication modulo 2^61 - 1 with its reduction takes two to three times
// as long a byte; bench/README.md has the figures (bench/kernel_hints_bench
// and the end-to-end runs). Nobody gains by choosing names whose prefixes
// collide: a collision costs a readlink() or sends a name to the component
// walk, never an answer.
//
// The table is the process's own and needs no release; a child made by
// fork() starts with a copy, which is as good a guess there.
#pragma once

#include <climits>
#include <cstddef>

// The number of entries.
constexpr std::size_t KERNEL_HINT_SLOTS = 1024;

// The size of the buffer that kernel_hints_ask() splices names in: the
// kernel takes no name of PATH_MAX bytes or more.
constexpr std::size_t KERNEL_HINT_NAME_SIZE = PATH_MAX;

// What is known of a name, or of a prefix of it, before it is opened.
enum class KernelHintKind : unsigned char {
    NONE,       // nothing that helps: open the name refusing every link
    LINK,       // the name passes a link: open it refusing only magic links
    SPLICED,    // the same, and the name through the links remembered is
                // known: when that opens refusing every link, it leads where
                // the name leads and no link is left in it
    GIVE_UP,    // the kernel gave up on a prefix: the name is the component walk's
};

struct KernelGuess {
    KernelHintKind kind;
    char *name;     // SPLICED: NUL-terminated, in the caller's buffer
};

// The links that readlink() confirmed for a window of names: their prefixes
// and targets as read, so that the window's later names are spliced through
// each without reading it again. An answer through a link taken from here
// is one that the tree held when the link was read, earlier in the window.
// Start it with kernel_link_memo_empty(); it fills up and then takes no more.
inline constexpr std::size_t KERNEL_MEMO_LINKS = 32;
inline constexpr std::size_t KERNEL_MEMO_BYTES = 8192;

struct KernelLinkMemo {
    std::size_t count;
    std::size_t used;
    struct {
        std::size_t prefix_at;      // the prefix's text in bytes, then the target's
        std::size_t prefix_len;
        std::size_t target_len;
    } links[KERNEL_MEMO_LINKS];
    char bytes[KERNEL_MEMO_BYTES];
};

inline void kernel_link_memo_empty(KernelLinkMemo *memo)
{
    memo->count = 0;
    memo->used = 0;
}

// What is known of name (len bytes, absolute, NUL-terminated). buffer has
// KERNEL_HINT_NAME_SIZE bytes; a SPLICED name is written in it. Each splice
// is one of the 40 links the kernel would follow, and a name that no longer
// fits in buffer is LINK. A name of KERNEL_HINT_NAME_SIZE bytes or more is
// never spliced (NONE).
// With memo (or null), a link it holds is taken from it rather than read,
// and a link read is added to it.
[[nodiscard]] KernelGuess kernel_hints_ask(const char *name, std::size_t len, char *buffer,
                                           KernelLinkMemo *memo);

// Tells what the kernel showed of name (len bytes, absolute), the name that
// kernel_hints_ask() was asked about. answer (answer_len bytes, absolute,
// clean) is the kernel's own name for the file, read back after an open that
// refused only magic links, when no remembered link was followed on the way:
// where the name met its link is guessed from it and recorded. A null answer
// says that the kernel gave up on the name: every name that has it as a
// prefix goes to the component walk from then on.
void kernel_hints_learn(const char *name, std::size_t len, const char *answer,
                        std::size_t answer_len);

// Tells that name (len bytes, absolute), spliced through the links
// remembered, still met a link on its way to answer, the kernel's own name
// for the file (as for kernel_hints_learn()): a link lies before the one
// remembered, and the first component in which name and answer differ is
// taken for it, which the next name through it splices first. A wrong guess
// costs one readlink(), after which it is forgotten.
void kernel_hints_learn_outer(const char *name, std::size_t len, const char *answer,
                              std::size_t answer_len);
