// The lexical rules of canonical names, shared by the component walk and the
// kernel walk's answer for a name without links: "/" separates components
// and runs of it count as one, "." names the directory it is in, and ".."
// removes the last component of what was resolved before it, except at the
// root. Inline, so that following them costs the walks nothing.
#pragma once

#include <cstddef>

// Whether the component of len bytes at start is ".".
[[nodiscard]] inline bool component_is_dot(const char *start, std::size_t len)
{
    return len == 1 && start[0] == '.';
}

// Whether it is "..".
[[nodiscard]] inline bool component_is_dot_dot(const char *start, std::size_t len)
{
    return len == 2 && start[0] == '.' && start[1] == '.';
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
