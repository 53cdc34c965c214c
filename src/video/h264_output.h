// What the H.264 operations (re-encode, rotation, reversal) share: the
// libx264 encoder with its MP4 output and picture converter, and the
// encoder's packet timing.
#pragma once

#include "io/encoding.h"
#include "io/pipeline.h"

namespace korvel {
namespace h264 {

// Rounds a picture dimension down to even.
inline int even(int dimension) { return dimension & ~1; }

// The values an operation hands to open_h264_output.
struct H264Settings {
  int encoder_width = 0, encoder_height = 0;      // always even
  int converter_width = 0, converter_height = 0;  // the converter's target
  const char* crf = "18";
  const char* preset = "medium";
  StreamContext* audio = nullptr;  // the input audio stream to carry, or null
};

enum class H264Setup { kOk, kNoEncoder, kFailed };

// For the decoded input stream `video`: makes its converter from the source
// size and the decoder's pixel format to the converter's target in 4:2:0 (a
// source whose size or format is unknown, or beyond the pixel limit, fails
// here, before anything else is made) and the converted frame, opens libx264
// at the encoder size with the crf and preset texts, its time base the input
// video stream's, builds the MP4 output (video at 0, the carried audio copied
// at 1) and writes the header.
H264Setup open_h264_output(Pipeline* p, StreamContext* video, const H264Settings& settings);

// A new 4:2:0 frame of the given size with its own buffers, or null.
FramePtr make_yuv420p_frame(int width, int height);

// A decoded picture's timestamp: its pts, or the decoder's best guess when the
// packet carried none (an unset pts would reach the encoder as a huge negative
// value and break the muxer's ordering).
inline int64_t picture_pts(const AVFrame* frame) {
  return frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
}

// Sends `frame` (null to flush) to the encoder of `video` and writes every
// packet it yields to its output stream. Returns 0 or AVERROR(ENOMEM).
int encode_picture(StreamContext* video, const AVFrame* frame, AVFormatContext* muxer);

// The pipeline's part for the H.264 operations: each decoded (upright)
// picture converted to the encoder's size and encoded; a picture no
// converter can be made for is left out.
struct H264Hooks : PipelineHooks {
  AVFormatContext* muxer = nullptr;
  bool crop_to_encoder = false;  // cut odd edges instead of scaling
  int on_frame(StreamContext& video, AVFrame* frame);
};

}  // namespace h264
}  // namespace korvel
