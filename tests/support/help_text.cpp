/*
 * Builds the expected help output from an ordered list of format messages. help_text() walks the
 * list that help_blocks() makes, skips the translation request when it is not wanted, and joins
 * the rest as format_block() renders them. A translated message can go through format_block() with
 * the arguments of the block it stands for. Nothing is kept between calls.
 */
#include "help_text.hpp"

#include <cstdio>

#include "config.h"

namespace helptext {

std::vector<HelpBlock> help_blocks(const std::string &program)
{
    // The order here is the order of the output. Each argument list must match the %s conversions
    // of its message, two at most; the translation line needs none, because its address is joined
    // in as a literal.
    return {
        {"Usage: %s [OPTION]... FILE...\n", {program}, false},
        {"Print value of a symbolic link or canonical file name\n\n", {}, false},
        {"  -f, --canonicalize            canonicalize by following every symlink in\n"
         "                                every component of the given name recursively;\n"
         "                                all but the last component must exist\n"
         "  -e, --canonicalize-existing   canonicalize by following every symlink in\n"
         "                                every component of the given name recursively,\n"
         "                                all components must exist\n",
         {}, false},
        {"  -m, --canonicalize-missing    canonicalize by following every symlink in\n"
         "                                every component of the given name recursively,\n"
         "                                without requirements on components existence\n"
         "  -n, --no-newline              do not output the trailing delimiter\n"
         "  -q, --quiet\n"
         "  -s, --silent                  suppress most error messages (on by default)\n"
         "  -v, --verbose                 report error messages\n"
         "  -z, --zero                    end each output line with NUL, not newline\n",
         {}, false},
        {"      --help        display this help and exit\n", {}, false},
        {"      --version     output version information and exit\n", {}, false},
        {"\n%s online help: <%s>\n", {PACKAGE_DISPLAY_NAME, PACKAGE_HOME_PAGE}, false},
        {"Report any translation bugs to <" TRANSLATION_TEAM_URL ">\n", {}, true},
        {"Full documentation <%s%s>\n", {PACKAGE_HOME_PAGE, "sympath"}, false},
        {"or available locally via: info '(toolbelt) %s%s'\n", {"sympath", " invocation"}, false},
    };
}

std::string format_block(const std::string &message, const std::vector<std::string> &args)
{
    // Without arguments the message is not treated as a format, so a percent sign in it would come
    // out unchanged.
    if (args.empty())
        return message;
    // Longer results are cut at 4095 bytes. Arguments after the second are ignored.
    char buffer[4096];
    if (args.size() == 1)
        snprintf(buffer, sizeof buffer, message.c_str(), args[0].c_str());
    else
        snprintf(buffer, sizeof buffer, message.c_str(), args[0].c_str(), args[1].c_str());
    return buffer;
}

std::string help_text(const std::string &program, bool translation_line)
{
    std::string text;
    for (const HelpBlock &block : help_blocks(program)) {
        if (!block.translation_request || translation_line)
            text += format_block(block.message, block.args);
    }
    return text;
}

} // namespace helptext
