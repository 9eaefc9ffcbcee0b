// The program's help text, as the tests expect it.
//
// The text is kept as the messages the program writes, in order, each with
// the arguments of its format, so that a test can check a translated or a
// cut-short help text message by message as well as the whole English one.
#pragma once

#include <string>
#include <vector>

namespace helptext {

struct HelpBlock {
    std::string message;            // the message as the catalogue knows it
    std::vector<std::string> args;  // its format's arguments; none: written as it is
    bool translation_request;       // the line left out in English locales
};

// The messages of the help text of a program started as program.
std::vector<HelpBlock> help_blocks(const std::string &program);

// One message (or its translation) with the block's arguments put in.
std::string format_block(const std::string &message, const std::vector<std::string> &args);

// The whole English help text; translation_line says whether the request
// for translation reports is part of it.
std::string help_text(const std::string &program, bool translation_line = true);

} // namespace helptext
