// extract_frame: one picture of the first video stream, at a requested time,
// as a JPEG or PNG image at the picture's own size.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "io/c_boundary.h"
#include "io/ffmpeg_compat.h"
#include "io/pipeline.h"
#include "io/time_values.h"
#include "korvel.h"
#include "operations.h"
#include "io/picture_converter.h"

namespace korvel {
namespace {

struct ImageFormat {
  const char* encoder_name;
  AVPixelFormat pix_fmt;
};

constexpr const ops::Param& kFormat = *ops::operation("extract_frame").argument("format");

// The declared names, exact and case-sensitive: "png", or one of the JPEG
// names; no name means JPEG.
bool choose_image_format(const char* format, ImageFormat* chosen) {
  if (format != nullptr && !ops::is_choice(kFormat, format)) return false;
  if (format != nullptr && std::strcmp(format, "png") == 0) {
    *chosen = ImageFormat{"png", AV_PIX_FMT_RGB24};
  } else {
    // Full-range 4:2:0, what the JPEG encoder takes without a range flag.
    *chosen = ImageFormat{"mjpeg", AV_PIX_FMT_YUVJ420P};
  }
  return true;
}

// The first picture at or after `pts` is wanted; without a time, any picture.
struct Target {
  bool any;
  int64_t pts;
  bool reached(int64_t picture_pts) const { return any || picture_pts >= pts; }
};

Target make_target(double time, AVRational time_base) {
  if (!(time > 0)) return Target{true, 0};
  const double per_second =
      static_cast<double>(time_base.den) / static_cast<double>(time_base.num);
  return Target{false, truncate_to_int64(per_second * time)};
}

// Decoding stops at the first picture that reaches the target, left in the
// stream's frame. Each earlier picture replaces the one in `held`, which
// keeps its own reference because a receive that yields nothing empties the
// frame. At the end of input the decoder is drained first, since with
// reordered pictures it still holds the last ones on screen; failing that,
// the latest picture before the target is used.
struct TargetHooks : PipelineHooks {
  Target target;
  FramePtr held = make_frame();
  int on_frame(StreamContext&, AVFrame* frame) {
    if (target.reached(frame->pts)) return 1;  // stays in the stream's frame
    av_frame_unref(held.get());
    av_frame_move_ref(held.get(), frame);
    return 0;
  }
};

// `picture` in `format`'s pixel format at its own size, in a new frame of
// `video`'s. 0 or -1.
int make_image_picture(StreamContext* video, const AVFrame* picture, const ImageFormat& format) {
  video->enc_frame = make_frame();
  if (!video->enc_frame) return -1;
  AVFrame* out = video->enc_frame.get();
  out->width = picture->width;
  out->height = picture->height;
  out->format = format.pix_fmt;
  if (av_frame_get_buffer(out, 0) < 0) return -1;
  return convert_into(&video->sws, picture, out) < 0 ? -1 : 0;
}

CodecContextPtr open_image_encoder(const ImageFormat& format, const AVFrame* converted) {
  CodecPtrConst codec = avcodec_find_encoder_by_name(format.encoder_name);
  if (codec == nullptr) return nullptr;
  CodecContextPtr enc_ctx(avcodec_alloc_context3(codec));
  if (!enc_ctx) return nullptr;
  enc_ctx->width = converted->width;
  enc_ctx->height = converted->height;
  enc_ctx->pix_fmt = format.pix_fmt;
  enc_ctx->time_base = AVRational{1, 1};
  if (std::strcmp(format.encoder_name, "mjpeg") == 0) {
    // The finest JPEG quantiser: a still is looked at closely.
    enc_ctx->qmin = 2;
    enc_ctx->qmax = 2;
  }
  if (avcodec_open2(enc_ctx.get(), codec, nullptr) < 0) return nullptr;
  return enc_ctx;
}

// Encodes the one picture and copies the encoder's first packet (a complete
// image file for these encoders) into a malloc block.
uint8_t* encode_image(StreamContext* video, uint64_t* out_size) {
  AVCodecContext* enc_ctx = video->enc_ctx.get();
  AVPacket* enc_pkt = video->enc_pkt.get();
  video->enc_frame->pts = 0;
  avcodec_send_frame(enc_ctx, video->enc_frame.get());
  avcodec_send_frame(enc_ctx, nullptr);
  if (avcodec_receive_packet(enc_ctx, enc_pkt) < 0 || enc_pkt->size <= 0) return nullptr;
  auto* block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(enc_pkt->size)));
  if (block == nullptr) return nullptr;
  std::memcpy(block, enc_pkt->data, static_cast<size_t>(enc_pkt->size));
  *out_size = static_cast<uint64_t>(enc_pkt->size);
  return block;
}

uint8_t* extract_frame_impl(const uint8_t* data, uint64_t size, const ImageFormat& format,
                            uint64_t* out_size, double time) {
  Pipeline p;
  if (open_pipeline(data, size, &p) < 0) return nullptr;
  StreamContext* video = first_stream(&p.input, AVMEDIA_TYPE_VIDEO);
  // One thread: decoding stops after a picture or two.
  if (video == nullptr || decode_stream(video, DecoderThreads::kSingle) < 0) return nullptr;
  if (time > 0) {
    // When the seek fails decoding starts where the demuxer stands; the
    // target test still skips the pictures before the time.
    seek_input(&p.input, p.pkt.get(), seconds_to_microseconds(time));
  }
  TargetHooks hooks;
  if (!hooks.held) return nullptr;
  hooks.target = make_target(time, video->in->time_base);

  const int found = run_pipeline(&p, hooks);
  if (found < 0) return nullptr;
  const AVFrame* picture = found > 0 ? video->frame.get() : hooks.held.get();
  if (picture->buf[0] == nullptr) return nullptr;  // the stream yielded no picture
  if (make_image_picture(video, picture, format) < 0) return nullptr;
  video->enc_ctx = open_image_encoder(format, video->enc_frame.get());
  video->enc_pkt = make_packet();
  if (!video->enc_ctx || !video->enc_pkt) return nullptr;
  return encode_image(video, out_size);
}

}  // namespace
}  // namespace korvel

extern "C" {

uint8_t* extract_frame(const uint8_t* data, uint64_t size, const char* format,
                       uint64_t* out_size, double time) {
  return korvel::produce(out_size, [&]() -> uint8_t* {
    korvel::ImageFormat chosen{};
    if (!korvel::choose_image_format(format, &chosen)) {
      std::fprintf(stderr, "Unsupported image format: %s\n", format);
      return nullptr;
    }
    return korvel::extract_frame_impl(data, size, chosen, out_size, time);
  });
}

}  // extern "C"
