/*
 * Builds message catalogues for tests. It creates the language's directories, writes the message
 * pairs as a PO file and has msgfmt turn that into the .mo file beside it. Any failing step prints
 * a message and aborts, so no test runs with a missing catalogue.
 */
#include "catalogue.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

namespace testcat {

namespace {

// Quotes and escapes text for a PO file; a real newline becomes backslash and n, keeping the
// string on one line.
std::string po_string(const std::string &text)
{
    std::string quoted = "\"";
    for (char c : text) {
        switch (c) {
        case '"':
            quoted += "\\\"";
            break;
        case '\\':
            quoted += "\\\\";
            break;
        case '\n':
            quoted += "\\n";
            break;
        default:
            quoted += c;
            break;
        }
    }
    return quoted + "\"";
}

// An existing directory is fine, so several domains can share one. Parents are not created, so
// callers go from the outside in.
void make_dir(const std::string &path)
{
    if (mkdir(path.c_str(), 0755) < 0 && errno != EEXIST) {
        perror(path.c_str());
        abort();
    }
}

} // namespace

void compile_catalogue(const std::string &dir, const std::string &language,
                       const std::string &domain, const Messages &messages)
{
    const std::string messages_dir = dir + "/" + language + "/LC_MESSAGES";
    make_dir(dir + "/" + language);
    make_dir(messages_dir);

    const std::string po = messages_dir + "/" + domain + ".po";
    FILE *f = fopen(po.c_str(), "w");
    if (f == nullptr) {
        perror(po.c_str());
        abort();
    }
    // The entry with the empty msgid is the catalogue's header, which declares the charset.
    fputs("msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n", f);
    for (const auto &[id, str] : messages)
        fprintf(f, "\nmsgid %s\nmsgstr %s\n", po_string(id).c_str(), po_string(str).c_str());
    // Buffered write errors may surface only here.
    if (fclose(f) != 0) {
        perror(po.c_str());
        abort();
    }

    const std::string command =
        "msgfmt -o '" + messages_dir + "/" + domain + ".mo' '" + po + "'";
    if (std::system(command.c_str()) != 0) {
        fprintf(stderr, "catalogue: %s failed\n", command.c_str());
        abort();
    }
}

} // namespace testcat
