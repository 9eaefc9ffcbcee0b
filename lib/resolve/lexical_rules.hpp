// The lexical rules of canonical names, and the splicing of a link's target
// into a name, shared by the component walk, the kernel walk and its hints:
// "/" separates components and runs of it count as one, "." names the
// directory it is in, ".." removes the last component of what was resolved
// before it, except at the root, and a link's target takes the place of the
// link's component (of the whole prefix, when the target is absolute).
//
// Every text these rules read ends each component at a "/" or at the NUL
// that ends the text. The steps are inline, so that following them costs
// the walks nothing; clean_lexically(), the rules applied to a whole name,
// is the one function out of line.
#pragma once

#include <cstddef>
#include <cstring>

// What a component is by its text alone.
enum class ComponentKind : unsigned char {
    NAME,       // an entry of the directory before it
    DOT,        // "."
    DOT_DOT,    // ".."
};

// The kind of the component that begins at start (not at a "/"). Reads at
// most its first three bytes, so it needs not know where the component ends.
[[nodiscard]] inline ComponentKind component_kind(const char *start)
{
    if (start[0] != '.')
        return ComponentKind::NAME;
    if (start[1] == '/' || start[1] == '\0')
        return ComponentKind::DOT;
    return start[1] == '.' && (start[2] == '/' || start[2] == '\0') ? ComponentKind::DOT_DOT
                                                                    : ComponentKind::NAME;
}

// Where the next component begins at or after p: past every "/". It is at
// the text's NUL when no component follows.
[[nodiscard]] inline const char *after_slashes(const char *p)
{
    while (*p == '/')
        ++p;
    return p;
}

// One past the last byte of the component that begins at start. The C
// library's search reads the name a word or a vector at a time, where a loop
// here would take every byte in turn.
[[nodiscard]] inline const char *component_end(const char *start)
{
    return strchrnul(start, '/');
}

// The end of what ".." leaves of the first dest bytes of prefix, a name that
// begins with "/": just after the "/" in front of its last component, or 1
// at the root.
[[nodiscard]] inline std::size_t parent_end(const char *prefix, std::size_t dest)
{
    if (dest > 1) {
        --dest;
        while (dest > 1 && prefix[dest - 1] != '/')
            --dest;
    }
    return dest;
}

// Writes the "/" that a component appended to prefix (dest bytes, beginning
// with "/") needs in front of it, unless the prefix ends in one, and returns
// the prefix's new end.
inline std::size_t with_separator(char *prefix, std::size_t dest)
{
    if (prefix[dest - 1] != '/')
        prefix[dest++] = '/';
    return dest;
}

// The length of the canonical name in the first len bytes of name, which
// begins with "/": without its trailing "/", except at the root.
[[nodiscard]] inline std::size_t without_trailing_slash(const char *name, std::size_t len)
{
    return len > 1 && name[len - 1] == '/' ? len - 1 : len;
}

// The last component of the first len bytes of name, the "/" after it left
// out: returns one past its last byte and sets *start to its first. It is
// empty where the name has none (the empty name, or "/" alone, a run of "/"
// keeping its first).
inline std::size_t last_component(const char *name, std::size_t len, std::size_t *start)
{
    std::size_t end = len;
    while (end > 1 && name[end - 1] == '/')
        --end;
    std::size_t begin = end;
    while (begin > 0 && name[begin - 1] != '/')
        --begin;
    *start = begin;
    return end;
}

// The first bytes of prefix, a name that begins with "/" and ends with the
// component of a link (link_end bytes), that stay in front of the link's
// target: none for an absolute target, which brings its own root; for a
// relative one, all but the link's component, as parent_end() leaves them.
[[nodiscard]] inline std::size_t splice_kept(const char *prefix, std::size_t link_end,
                                             const char *target)
{
    return target[0] == '/' ? 0 : parent_end(prefix, link_end);
}

// Splices a link's target into a name whose rest (what followed the link's
// component) stays where it is, at the end of its buffer: the target is
// written in front of the rest, and the kept bytes of the prefix
// (splice_kept(); kept_len may be 0) in front of the target. kept may lie in
// the same buffer, where the name was before. Returns the new name's first
// byte. The caller has made sure that kept_len + target_len bytes in front of
// rest belong to the buffer. Splicing so costs what is written in front of
// the rest, never the rest's length.
inline char *splice_in_front(char *rest, const char *target, std::size_t target_len,
                             const char *kept, std::size_t kept_len)
{
    char *start = rest - target_len - kept_len;
    // The kept bytes move first: the target may be written over where they
    // were.
    if (kept_len != 0)
        memmove(start, kept, kept_len);
    memcpy(start + kept_len, target, target_len);
    return start;
}

// Writes the lexical canonical form of the absolute name source to out and
// returns its length: runs of "/" become one, "." is dropped, ".." removes
// the last component (and stays at the root), and a trailing "/" goes. This
// is the component walk's answer for a name without a link in it. The result
// is never longer than source, and out may be source itself: every component
// is written at or before the place it was read from.
[[nodiscard]] std::size_t clean_lexically(const char *source, char *out);
