// Why an operation gave no result, in the words of the operations' table
// (its KORVEL_REASON texts); the Python package follows the same rules from
// the same table.
#pragma once

#include <string>
#include <vector>

#include "files.h"
#include "verbs.h"

namespace korvel_tool {

// The reason for `command`'s failure, from the FFmpeg error lines logged
// during the call and a look at its inputs (`inputs[i]` holds input i):
// a line the table marks as an argument's refusal; an input that does not
// open; an input without what the operation needs; else encoding or muxing.
std::string failure_reason(const Command& command, const InputFile* inputs,
                           const std::vector<std::string>& error_lines);

}  // namespace korvel_tool
