/*
 * Picks a failure reason from three checks in turn: the logged FFmpeg error lines, whether each
 * input opens through get_video_info, and whether it has the streams the operation needs. When
 * none of these explains the failure, encoding is blamed, with the collected error lines as
 * detail.
 */
#include "failure_reason.h"

#include <cstdlib>
#include <cstring>

#include "korvel.h"

namespace korvel_tool {

namespace {

using ops::Needs;
using ops::Reason;

bool refuses_an_argument(const std::string& line) {
  for (const char* marker : ops::kArgumentLines)
    if (line.find(marker) != std::string::npos) return true;
  return false;
}

bool report_has(const char* report, const char* key) {
  // Looks for the literal text "has_video":true in the report, so it relies on no space after the
  // colon.
  return std::strstr(report, (std::string("\"") + key + "\":true").c_str()) != nullptr;
}

// The reason an input lacking what `needs` asks for gives, or null when it
// has it.
const char* missing_stream(Needs needs, bool video, bool audio) {
  switch (needs) {
    case Needs::VIDEO: return video ? nullptr : ops::reason_text(Reason::MISSING_VIDEO);
    case Needs::AUDIO: return audio ? nullptr : ops::reason_text(Reason::MISSING_AUDIO);
    case Needs::VIDEO_OR_AUDIO:
      return video || audio ? nullptr : ops::reason_text(Reason::MISSING_VIDEO_OR_AUDIO);
    case Needs::MEDIA: return nullptr;
  }
  return nullptr;
}

}  // namespace

std::string failure_reason(const Command& command, const InputFile* inputs,
                           const std::vector<std::string>& error_lines) {
  std::string detail;
  for (const std::string& line : error_lines) {
    // A refused argument outranks every other cause and carries only the refusing line.
    if (refuses_an_argument(line)) return ops::reason_text(Reason::ARGUMENT) + (": " + line);
    // The substring check skips a line already contained in the detail, so repeated lines appear
    // once, joined by "; ".
    if (detail.find(line) == std::string::npos) detail += (detail.empty() ? "" : "; ") + line;
  }
  const std::string with_detail = detail.empty() ? "" : ": " + detail;
  const size_t count = command.input_count();
  for (size_t i = 0; i < count; ++i) {
    char* report = get_video_info(inputs[i].data(), inputs[i].size());
    // The input's path is named only when the operation has several inputs.
    if (report == nullptr)
      return ops::reason_text(Reason::INPUT) +
             (count > 1 ? " (" + command.input_path(i) + ")" : std::string()) + with_detail;
    const bool video = report_has(report, "has_video"), audio = report_has(report, "has_audio");
    std::free(report);
    // The first input that lacks a needed stream decides the reason, and later inputs are not
    // examined.
    if (const char* missing = missing_stream(command.operation->needs, video, audio)) return missing;
  }
  return ops::reason_text(Reason::ENCODING) + with_detail;
}

}  // namespace korvel_tool
