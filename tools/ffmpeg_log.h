// FFmpeg's messages in the tool: shown up to the level the user chose, and
// each call's error lines kept for its failure reason.
#pragma once

#include <string>
#include <vector>

namespace korvel_tool {

// The level names -v accepts, for refusals.
extern const char kFfmpegLogLevelNames[];

// Routes FFmpeg's log through the tool; nothing is shown until a level is
// chosen, but error lines are kept from now on.
void capture_ffmpeg_log();

// Shows FFmpeg's messages at level `name` or more severe; false when `name`
// is none of kFfmpegLogLevelNames.
bool show_ffmpeg_messages_at(const std::string& name);

// The error lines logged since the last call, oldest first, each without the
// logging object's address.
std::vector<std::string> take_ffmpeg_error_lines();

}  // namespace korvel_tool
