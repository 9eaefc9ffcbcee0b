#include "canonicalize.hpp"

#include <cerrno>

// Stand-in: the resolver is not part of this build yet.
char *resolve_canonical(const char *, ResolveMode)
{
    errno = ENOSYS;
    return nullptr;
}
