// rotate_video: the first video stream turned by a quarter or half turn and
// encoded as H.264, the first audio stream copied.
#include "io/c_boundary.h"
#include "korvel.h"
#include "operations.h"
#include "video/h264_output.h"
#include "video/picture_converter.h"
#include "video/rotate_frame.h"

namespace korvel {
namespace {

using h264::even;

constexpr const ops::Param& kDegrees = *ops::operation("rotate_video").argument("degrees");

// 90, 180 or 270 for a declared turn (a quarter or half turn in either
// direction), else 0.
int normalise_angle(int degrees) {
  if (!ops::number_accepted(kDegrees, degrees)) return 0;
  return ((degrees % 360) + 360) % 360;
}

// Each decoded picture converted to 4:2:0 at its own size, turned and
// encoded. A picture no converter can be made for is left out.
struct TurnHooks : PipelineHooks {
  AVFormatContext* muxer;
  int angle;
  int on_frame(StreamContext& video, AVFrame* frame) {
    AVFrame* converted = video.enc_frame.get();
    const int ret = convert_into(&video.sws, frame, converted);
    if (ret < 0) return out_of_memory(ret) ? ret : 0;
    converted->pts = h264::picture_pts(frame);
    FramePtr turned = rotate_frame_yuv420p(converted, angle);
    if (!turned) return AVERROR(ENOMEM);
    turned->pts = converted->pts;
    // An odd source gives a turned frame one sample wider or higher than the
    // even encoder size; libx264 reads the top-left part either way, and
    // announcing exactly that part keeps size checks in the encoder layer
    // happy.
    turned->width = video.enc_ctx->width;
    turned->height = video.enc_ctx->height;
    return h264::encode_picture(&video, turned.get(), muxer);
  }
};

uint8_t* rotate(const uint8_t* data, uint64_t size, int degrees, uint64_t* out_size) {
  const int angle = normalise_angle(degrees);
  if (angle == 0) return nullptr;

  Pipeline p;
  if (open_pipeline(data, size, &p) < 0) return nullptr;
  StreamContext* video = first_stream(&p.input, AVMEDIA_TYPE_VIDEO);
  if (video == nullptr || decode_stream(video, DecoderThreads::kAuto) < 0) return nullptr;
  const int width = video->in->codecpar->width, height = video->in->codecpar->height;

  h264::H264Settings settings;
  const bool quarter = angle != 180;
  settings.encoder_width = even(quarter ? height : width);
  settings.encoder_height = even(quarter ? width : height);
  settings.converter_width = width;
  settings.converter_height = height;
  settings.audio = first_stream(&p.input, AVMEDIA_TYPE_AUDIO);
  if (h264::open_h264_output(&p, video, settings) != h264::H264Setup::kOk) return nullptr;

  TurnHooks hooks;
  hooks.muxer = p.muxer();
  hooks.angle = angle;
  return run_to_output(
      &p, hooks, [&] { return h264::encode_picture(video, nullptr, p.muxer()); }, out_size);
}

}  // namespace
}  // namespace korvel

extern "C" uint8_t* rotate_video(const uint8_t* data, uint64_t size, int32_t degrees,
                                 uint64_t* out_size) {
  return korvel::produce(out_size,
                         [&] { return korvel::rotate(data, size, degrees, out_size); });
}
