// Message catalogues for tests, compiled with msgfmt.
//
// compile_catalogue() writes a PO file from (msgid, msgstr) pairs and compiles
// it into <dir>/<language>/LC_MESSAGES/<domain>.mo, where bindtextdomain(domain,
// dir) finds it for a locale of that language.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testcat {

using Messages = std::vector<std::pair<std::string, std::string>>;

// Aborts the test program when msgfmt fails.
void compile_catalogue(const std::string &dir, const std::string &language,
                       const std::string &domain, const Messages &messages);

} // namespace testcat
