// reencode_video: the first video stream as H.264 at a chosen quality, preset
// and size, the first audio stream copied.
#include <cmath>
#include <cstdio>

#include "io/c_boundary.h"
#include "korvel.h"
#include "video/h264_output.h"
#include "video/picture_converter.h"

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
// source's aspect ratio. A source without a size gives none (false).
bool output_size(const AVCodecParameters* par, int width, int height, PictureSize* size) {
  if (par->width <= 0 || par->height <= 0) return false;
  if (width <= 0 && height <= 0) {
    *size = {even(par->width), even(par->height)};
    return true;
  }
  if (width <= 0) {
    size->height = even(height);
    return scale_dimension(par->width, par->height, height, &size->width);
  }
  size->width = even(width);
  if (height > 0) {
    size->height = even(height);
    return true;
  }
  return scale_dimension(par->height, par->width, width, &size->height);
}

// Each decoded picture converted to the output size and encoded. A picture
// no converter can be made for is left out.
struct ReencodeHooks : PipelineHooks {
  AVFormatContext* muxer;
  int on_frame(StreamContext& video, AVFrame* frame) {
    const int ret = convert_into(&video.sws, frame, video.enc_frame.get());
    if (ret < 0) return out_of_memory(ret) ? ret : 0;
    video.enc_frame->pts = h264::picture_pts(frame);
    return h264::encode_picture(&video, video.enc_frame.get(), muxer);
  }
};

uint8_t* reencode(const uint8_t* data, uint64_t size, int crf, const char* preset,
                  int width, int height, uint64_t* out_size) {
  Pipeline p;
  if (open_pipeline(data, size, &p) < 0) return nullptr;
  StreamContext* video = first_stream(&p.input, AVMEDIA_TYPE_VIDEO);
  if (video == nullptr) return nullptr;
  PictureSize out;
  if (!output_size(video->in->codecpar, width, height, &out)) return nullptr;
  if (decode_stream(video, DecoderThreads::kAuto) < 0) return nullptr;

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

  ReencodeHooks hooks;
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
