/*
 * Builds the clean name like a stack: names are appended at the end, and ".." moves that end back.
 */
#include "lexical_rules.hpp"

std::size_t clean_lexically(const char *source, char *out)
{
    std::size_t dest = 1;
    out[0] = '/';
    const char *end = source;
    for (;;) {
        const char *start = after_slashes(end);
        if (*start == '\0')
            break;
        end = component_end(start);
        switch (component_kind(start)) {
        case ComponentKind::DOT:
            continue;
        case ComponentKind::DOT_DOT:
            dest = parent_end(out, dest);
            continue;
        case ComponentKind::NAME:
            break;
        }
        const std::size_t len = static_cast<std::size_t>(end - start);
        dest = with_separator(out, dest);
        // In place, "/a//bcd" shifts three bytes down by one, so source and destination overlap.
        memmove(out + dest, start, len);
        dest += len;
    }
    // After "/a/b/.." dest is 3, counting the slash ".." left behind; 2 is returned.
    return without_trailing_slash(out, dest);
}
