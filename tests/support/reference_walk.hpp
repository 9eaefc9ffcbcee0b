// The component walk as it was when the loop sets told directories apart by
// their device and inode: a plain, slow model of it, remembering no answers,
// for the differential tests. Where every directory has one name, keying a
// visit by the directory's text or by its device and inode must decide the
// same, so the resolver's walk without remembered answers must agree with
// this one on every such tree.
#pragma once

#include <string>

#include "resolve_mode.hpp"

namespace testref {

// The canonical name of name in mode (links followed), or the name of the
// error number ("ELOOP", ...). Names and prefixes must stay below PATH_MAX.
std::string resolve_by_inode(const std::string &name, ResolveMode mode);

} // namespace testref
