// reencode_video: the first video stream as H.264 at a chosen quality, preset
// and size, the first audio stream copied.
#include <cmath>
#include <cstdio>

#include "io/c_boundary.h"
#include "korvel.h"
#include "video/h264_output.h"
#include "io/picture_converter.h"

namespace korvel {
namespace {

using h264::even;

struct PictureSize {
  int width = 0, height = 0;
};

// `along` / `across` times the caller's dimension, rounded to nearest in one
// fused multiply-add, then down to even. False when it leaves the int range.
bool scale_dimension(int along, int across, int requested, int* result) {
  const double value =
      std::fma(static_cast<double>(along) / static_cast<double>(across),
               static_cast<double>(requested), 0.5);
  if (!(value < 2147483648.0)) return false;
  *result = even(static_cast<int>(value));
  return true;
}

// The output size: the caller's dimensions, the missing one following the
// aspect ratio of the source picture as shown. A source without a size gives
// none (false).
bool output_size(const StreamContext& video, int width, int height, PictureSize* size) {
  int shown_width, shown_height;
  shown_picture_size(video, &shown_width, &shown_height);
  if (shown_width <= 0 || shown_height <= 0) return false;
  if (width <= 0 && height <= 0) {
    *size = {even(shown_width), even(shown_height)};
    return true;
  }
  if (width <= 0) {
    size->height = even(height);
    return scale_dimension(shown_width, shown_height, height, &size->width);
  }
  size->width = even(width);
  if (height > 0) {
    size->height = even(height);
    return true;
  }
  return scale_dimension(shown_height, shown_width, width, &size->height);
}

uint8_t* reencode(const uint8_t* data, uint64_t size, int crf, const char* preset,
                  int width, int height, uint64_t* out_size) {
  Pipeline p;
  if (open_pipeline(data, size, &p) < 0) return nullptr;
  StreamContext* video = first_stream(&p.input, AVMEDIA_TYPE_VIDEO);
  if (video == nullptr) return nullptr;
  if (decode_stream(video, DecoderThreads::kAuto) < 0) return nullptr;
  PictureSize out;
  if (!output_size(*video, width, height, &out)) return nullptr;

  char crf_text[8];
  std::snprintf(crf_text, sizeof crf_text, "%d", crf < 0 ? 23 : (crf > 51 ? 51 : crf));
  h264::H264Settings settings;
  settings.encoder_width = settings.converter_width = out.width;
  settings.encoder_height = settings.converter_height = out.height;
  settings.crf = crf_text;
  settings.preset = preset == nullptr || preset[0] == '\0' ? "medium" : preset;
  settings.audio = first_stream(&p.input, AVMEDIA_TYPE_AUDIO);
  const h264::H264Setup setup = h264::open_h264_output(&p, video, settings);
  if (setup == h264::H264Setup::kNoEncoder) {
    std::fputs("libx264 encoder not found\n", stderr);
    return nullptr;
  }
  if (setup != h264::H264Setup::kOk) return nullptr;

  h264::H264Hooks hooks;
  hooks.muxer = p.muxer();
  return run_to_output(
      &p, hooks, [&] { return h264::encode_picture(video, nullptr, p.muxer()); }, out_size);
}

}  // namespace
}  // namespace korvel

extern "C" uint8_t* reencode_video(const uint8_t* data, uint64_t size, int32_t crf,
                                   const char* preset, int32_t width, int32_t height,
                                   uint64_t* out_size) {
  return korvel::produce(out_size, [&] {
    return korvel::reencode(data, size, crf, preset, width, height, out_size);
  });
}
