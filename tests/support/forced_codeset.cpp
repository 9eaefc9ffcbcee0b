// An interposer takes effect only in the executable that defines it: each
// test executable that forces the name compiles this file in itself, rather
// than finding it in the support library, from which the linker would take it
// only if something happened to refer to it.
#include "forced_codeset.hpp"

#include <dlfcn.h>
#include <langinfo.h>

namespace {
bool forcing = false;
const char *forced_name = nullptr;
} // namespace

namespace testcodeset {

void force(const char *name)
{
    forced_name = name;
    forcing = true;
}

void release()
{
    forcing = false;
    forced_name = nullptr;
}

} // namespace testcodeset

extern "C" char *nl_langinfo(nl_item item) noexcept
{
    using Real = char *(*)(nl_item);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "nl_langinfo"));
    if (item == CODESET && forcing)
        return const_cast<char *>(forced_name);
    return real(item);
}
