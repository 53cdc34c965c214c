// rotate_video: the first video stream turned by a quarter or half turn and
// encoded as H.264, the first audio stream copied.
#include "io/c_boundary.h"
#include "korvel.h"
#include "operations.h"
#include "video/h264_output.h"
#include "io/picture_converter.h"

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

uint8_t* rotate(const uint8_t* data, uint64_t size, int degrees, uint64_t* out_size) {
  const int angle = normalise_angle(degrees);
  if (angle == 0) return nullptr;

  Pipeline p;
  if (open_pipeline(data, size, &p) < 0) return nullptr;
  StreamContext* video = first_stream(&p.input, AVMEDIA_TYPE_VIDEO);
  if (video == nullptr || decode_stream(video, DecoderThreads::kAuto) < 0) return nullptr;
  // The turn applies to the picture as shown: one turn of the display
  // matrix's and the caller's together.
  video->orientation = turned_further(video->orientation, angle);
  int width, height;
  shown_picture_size(*video, &width, &height);

  h264::H264Settings settings;
  settings.encoder_width = settings.converter_width = even(width);
  settings.encoder_height = settings.converter_height = even(height);
  settings.audio = first_stream(&p.input, AVMEDIA_TYPE_AUDIO);
  if (h264::open_h264_output(&p, video, settings) != h264::H264Setup::kOk) return nullptr;

  h264::H264Hooks hooks;
  hooks.muxer = p.muxer();
  hooks.crop_to_encoder = true;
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
