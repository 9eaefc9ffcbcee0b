// What the resolver's tests compare: a result as text, or the name of the
// error number that came instead.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace testresolve {

// The symbolic name of an error number ("ENOENT"), or "errno N".
inline std::string error_name(int e)
{
    const char *name = strerrorname_np(e);
    return name != nullptr ? name : "errno " + std::to_string(e);
}

// A resolver's heap result, freed, or the name of errno when it is null.
inline std::string outcome(char *result)
{
    if (result == nullptr)
        return error_name(errno);
    std::string s = result;
    free(result);
    return s;
}

} // namespace testresolve
