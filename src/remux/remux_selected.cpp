// convert_format, trim_video and mute_video: one stream-copy routine that
// differs only in muxer, audio selection and time window.
#include <cmath>
#include <cstring>
#include <limits>

#include "io/c_boundary.h"
#include "io/time_values.h"
#include "korvel.h"
#include "remux/stream_copy.h"

namespace korvel {
namespace {

constexpr AVRational kMicroseconds{1, 1000000};

// The muxer short name: the caller's, or the input's own name up to its first
// comma ("mov,mp4,m4a,3gp,3g2,mj2" gives "mov", written as "mp4").
const char* choose_muxer_name(const char* format, const AVFormatContext* demuxer,
                              char (&derived)[32]) {
  if (format != nullptr && format[0] != '\0') return format;
  const char* name = demuxer->iformat->name;
  const char* comma = std::strchr(name, ',');
  if (comma == nullptr) return name;
  const size_t length = std::min<size_t>(static_cast<size_t>(comma - name), 31);
  std::memcpy(derived, name, length);
  derived[length] = '\0';
  if (std::strcmp(derived, "mov") == 0) return "mp4";
  return derived;
}

// A window bound counts only when greater than 0 (NaN included as "no bound").
struct TimeWindow {
  bool has_start;
  bool active;
  int64_t start_us;
  int64_t lower_us;
  int64_t end_us;
};

TimeWindow make_window(double start, double end) {
  TimeWindow w{};
  w.has_start = start > 0;
  w.active = start > 0 || end > 0;
  w.start_us = w.has_start ? seconds_to_microseconds(start) : 0;
  w.lower_us = w.start_us;
  w.end_us = end > 0 ? seconds_to_microseconds(end) : std::numeric_limits<int64_t>::max();
  return w;
}

PacketVerdict apply_window(const TimeWindow& w, AVPacket* pkt, const AVStream* in) {
  if (!w.active) return PacketVerdict::kWrite;
  const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
  const int64_t time_us = av_rescale_q(ts, in->time_base, kMicroseconds);
  if (time_us < w.lower_us) return PacketVerdict::kSkip;
  if (time_us > w.end_us) return PacketVerdict::kStop;
  if (w.has_start) {
    // Move the window's start to 0; nothing may end up negative or unset.
    const int64_t offset = av_rescale_q(w.start_us, kMicroseconds, in->time_base);
    for (int64_t* ts_field : {&pkt->pts, &pkt->dts}) {
      if (*ts_field == AV_NOPTS_VALUE) {
        *ts_field = 0;
      } else {
        *ts_field = *ts_field - offset < 0 ? 0 : *ts_field - offset;
      }
    }
  }
  return PacketVerdict::kWrite;
}

struct WindowHooks : PipelineHooks {
  TimeWindow window;
  PacketVerdict on_packet(StreamContext& s, AVPacket* pkt) {
    return apply_window(window, pkt, s.in);
  }
};

uint8_t* remux_selected(const uint8_t* data, uint64_t size, const char* format,
                        bool include_audio, uint64_t* out_size, double start,
                        double end) {
  Pipeline p;
  if (open_pipeline(data, size, &p) < 0) return nullptr;
  const StreamSelection selection = include_audio
                                        ? StreamSelection::kVideoAudioSubtitle
                                        : StreamSelection::kVideoSubtitle;
  char derived[32];
  const char* muxer_name = choose_muxer_name(format, p.demuxer(), derived);
  // A QuickTime-family input kept in its own family: MP4 where it holds the
  // streams, else QuickTime itself (ProRes, PCM). A muxer the caller named is
  // used as named.
  const bool own_container = format == nullptr || format[0] == '\0';
  if (own_container && std::strcmp(muxer_name, "mp4") == 0)
    muxer_name = mp4_family_for(p.input, selection);
  if (open_memory_output(&p.output, muxer_name) < 0) return nullptr;
  if (start <= 0 && end <= 0) expect_output_size(&p.output, size);
  if (copy_selected_streams(&p, selection) < 0) return nullptr;
  if (avformat_write_header(p.muxer(), nullptr) < 0) return nullptr;

  WindowHooks hooks;
  hooks.window = make_window(start, end);
  if (hooks.window.has_start) {
    // When the seek fails reading starts where the demuxer stands; the window
    // test still drops everything before the start.
    seek_input(&p.input, p.pkt.get(), hooks.window.start_us);
  }
  return run_to_output(&p, hooks, out_size);
}

}  // namespace
}  // namespace korvel

extern "C" {

uint8_t* convert_format(const uint8_t* data, uint64_t size, const char* format,
                        uint64_t* out_size) {
  return korvel::produce(out_size, [&] {
    return korvel::remux_selected(data, size, format, true, out_size, -1.0, -1.0);
  });
}

uint8_t* trim_video(const uint8_t* data, uint64_t size, uint64_t* out_size,
                    double start, double end) {
  return korvel::produce(out_size, [&] {
    return korvel::remux_selected(data, size, nullptr, true, out_size, start, end);
  });
}

uint8_t* mute_video(const uint8_t* data, uint64_t size, uint64_t* out_size) {
  return korvel::produce(out_size, [&] {
    return korvel::remux_selected(data, size, nullptr, false, out_size, -1.0, -1.0);
  });
}

}  // extern "C"
