// Lines at error level or worse are kept for the failure reason; every line
// at or under the chosen level is shown. FFmpeg and libx264 log from their
// own threads too, so the state is shared under a lock.
#include "ffmpeg_log.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>

extern "C" {
#include <libavutil/log.h>
}

namespace korvel_tool {

const char kFfmpegLogLevelNames[] = "quiet, error, warning, info, debug";

namespace {

struct CapturedLog {
  std::mutex lock;
  std::atomic<int> shown{AV_LOG_QUIET};  // read unlocked by the cheap refusal
  int print_prefix = 1;
  std::string partial;              // a message that has not reached its newline yet
  std::vector<std::string> errors;  // the call's error lines, oldest first
  bool partial_is_error = false;
};
CapturedLog g_log;

// Error lines kept per call: the reason names the first few, and a decoder
// that complains about every packet must not grow the list without bound.
constexpr size_t kMaxErrorLines = 32;

// "[mp4 @ 0x55d0c8]" becomes "mp4: "; the address means nothing to a user.
std::string without_address(const std::string& line) {
  if (line.empty() || line[0] != '[') return line;
  const size_t close = line.find("] ");
  const size_t at = line.find(" @ ");
  if (close == std::string::npos || at == std::string::npos || at > close) return line;
  return line.substr(1, at - 1) + ": " + line.substr(close + 2);
}

void on_ffmpeg_message(void* avcl, int level, const char* fmt, va_list vl) {
  // Cheap refusal first: most messages are below every threshold.
  if (level > g_log.shown && level > AV_LOG_ERROR) return;
  std::lock_guard<std::mutex> hold(g_log.lock);
  char line[1024];
  av_log_format_line2(avcl, level, fmt, vl, line, sizeof line, &g_log.print_prefix);
  if (level <= g_log.shown.load()) std::fputs(line, stderr);
  if (level > AV_LOG_ERROR && g_log.partial.empty()) return;
  g_log.partial += line;
  g_log.partial_is_error = g_log.partial_is_error || level <= AV_LOG_ERROR;
  if (g_log.partial.empty() || g_log.partial.back() != '\n') return;
  g_log.partial.pop_back();
  if (g_log.partial_is_error && g_log.errors.size() < kMaxErrorLines)
    g_log.errors.push_back(without_address(g_log.partial));
  g_log.partial.clear();
  g_log.partial_is_error = false;
}

}  // namespace

void capture_ffmpeg_log() {
  av_log_set_callback(on_ffmpeg_message);
  av_log_set_level(AV_LOG_ERROR);
}

bool show_ffmpeg_messages_at(const std::string& name) {
  static const std::pair<const char*, int> kLevels[] = {{"quiet", AV_LOG_QUIET},
                                                        {"error", AV_LOG_ERROR},
                                                        {"warning", AV_LOG_WARNING},
                                                        {"info", AV_LOG_INFO},
                                                        {"debug", AV_LOG_DEBUG}};
  for (const auto& [level_name, level] : kLevels) {
    if (name != level_name) continue;
    g_log.shown = level;
    // Error lines are still needed for the failure reason under "quiet".
    av_log_set_level(std::max(level, AV_LOG_ERROR));
    return true;
  }
  return false;
}

std::vector<std::string> take_ffmpeg_error_lines() {
  std::lock_guard<std::mutex> hold(g_log.lock);
  std::vector<std::string> lines;
  lines.swap(g_log.errors);
  return lines;
}

}  // namespace korvel_tool
