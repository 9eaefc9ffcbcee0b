// The options that the help text lists, for the tests that check a manual
// documents each of them.
#pragma once

#include <string>
#include <vector>

#include "process.hpp"

namespace testhelp {

inline bool is_option_char(char c)
{
    return (c >= 'a' && c <= 'z') || c == '-';
}

// Whether text holds word with no letter or hyphen right before or after it,
// so that "-e" is not found inside "--canonicalize-existing".
inline bool contains_word(const std::string &text, const std::string &word)
{
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const bool starts = at == 0 || !is_option_char(text[at - 1]);
        const std::size_t end = at + word.size();
        if (starts && (end == text.size() || !is_option_char(text[end])))
            return true;
    }
    return false;
}

// The options named at the start of the help text's option lines.
inline std::vector<std::string> help_options()
{
    const testproc::Result help = testproc::run_sympath({"--help"});
    std::vector<std::string> options;
    std::size_t start = 0;
    for (std::size_t end; (end = help.out.find('\n', start)) != std::string::npos;
         start = end + 1) {
        const std::string line = help.out.substr(start, end - start);
        if (line.rfind("  -", 0) != 0 && line.rfind("      --", 0) != 0)
            continue;
        // The option part ends at the first pair of blanks after the indent.
        const std::size_t indent = line.find('-');
        const std::string head = line.substr(indent, line.find("  ", indent) - indent);
        std::size_t at = 0;
        while (at < head.size()) {
            const std::size_t stop = head.find(", ", at);
            options.push_back(head.substr(at, stop - at));
            at = stop == std::string::npos ? head.size() : stop + 2;
        }
    }
    return options;
}

} // namespace testhelp
