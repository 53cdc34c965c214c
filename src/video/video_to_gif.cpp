// video_to_gif: the first video stream as an animated GIF, restricted to a
// time window, thinned to a target rate and scaled to a target width.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "io/c_boundary.h"
#include "io/encoding.h"
#include "io/ffmpeg_compat.h"
#include "io/time_values.h"
#include "korvel.h"
#include "io/picture_converter.h"

namespace korvel {
namespace {

constexpr int kDefaultFps = 10;
// GIF delays are whole centiseconds, and players (browsers, FFmpeg's own
// reader) show a delay of 0 or 1 as 10: no GIF picture may follow the
// previous one by less than 2, so no rate above 50 a second is asked for.
constexpr AVRational kGifTimeBase{1, 100};
constexpr int64_t kMinDelay = 2;  // centiseconds
constexpr int kMaxFps = 50;
constexpr int kDefaultWidth = 320;
constexpr double kNoWindowEnd = 1e18;  // seconds; later than any timestamp
constexpr double kFallbackSourceRate = 30.0;

struct GifSize {
  int width;
  int height;
};

// Which decoded pictures become GIF pictures: those inside [start, end]
// seconds, then every `divisor`-th of them; `seen` counts window pictures.
// Each GIF picture is shown at its own source time measured from the first
// one (`first_pts`, in the stream's time base), so the GIF lasts as long as
// the source window whatever the thinning.
struct Thinning {
  double start;
  double end;
  int64_t divisor;
  int64_t seen;
  int64_t first_pts;  // AV_NOPTS_VALUE until the first picture is taken
  int64_t next_time;  // the earliest centisecond the next GIF picture may take
};

// The requested width rounded down to even; the height keeps the aspect
// ratio of the `width` x `height` source picture as shown against the
// requested (unrounded) width, rounded to nearest, then down to even. False
// for a source without a size or a height beyond int.
bool compute_output_size(int width, int height_shown, int requested_width, GifSize* size) {
  if (width <= 0 || height_shown <= 0) return false;
  const double height =
      std::fma(static_cast<double>(height_shown) / static_cast<double>(width),
               static_cast<double>(requested_width), 0.5);
  if (!(height < 2147483648.0)) return false;
  size->width = requested_width & ~1;
  size->height = static_cast<int>(height) & ~1;
  return true;
}

CodecContextPtr open_gif_encoder(int fps, GifSize size) {
  CodecPtrConst codec = avcodec_find_encoder(AV_CODEC_ID_GIF);
  if (codec == nullptr) return nullptr;
  CodecContextPtr enc_ctx(avcodec_alloc_context3(codec));
  if (!enc_ctx) return nullptr;
  enc_ctx->time_base = kGifTimeBase;  // the muxer's clock: no rounding twice
  enc_ctx->framerate = AVRational{fps, 1};
  enc_ctx->width = size.width;
  enc_ctx->height = size.height;
  enc_ctx->pix_fmt = AV_PIX_FMT_RGB8;
  if (avcodec_open2(enc_ctx.get(), codec, nullptr) < 0) return nullptr;
  return enc_ctx;
}

// Source pictures per GIF picture: the source rate over the target rate,
// at least 1, rounded to nearest. An unknown source rate counts as 30.
int64_t skip_divisor(AVFormatContext* demuxer, AVStream* stream, int fps) {
  const AVRational rate = av_guess_frame_rate(demuxer, stream, nullptr);
  const double source_rate = rate.den > 0
                                 ? static_cast<double>(rate.num) / static_cast<double>(rate.den)
                                 : kFallbackSourceRate;
  const double step = std::max(source_rate / fps, 1.0);
  return static_cast<int64_t>(std::min(step + 0.5, 4611686018427387904.0));
}

double seconds(int64_t ts, AVRational time_base) {
  return static_cast<double>(time_base.num) / static_cast<double>(time_base.den) *
         static_cast<double>(ts);
}

// A packet's decoding time. Packets arrive in decoding order, so once one
// decodes after the window end, every picture inside the window has been sent
// to the decoder; a presentation time would stop too early with reordered
// pictures (a forward-predicted picture is read before the pictures it
// precedes on screen). A packet without timestamps counts as time 0.
double packet_time(const AVPacket* pkt, AVRational time_base) {
  if (pkt->dts != AV_NOPTS_VALUE) return seconds(pkt->dts, time_base);
  if (pkt->pts != AV_NOPTS_VALUE) return seconds(pkt->pts, time_base);
  return 0.0;
}

// Decides whether the decoded picture `frame` is taken, counting window
// pictures. Pictures without a timestamp have no place in the window.
bool thinning_keeps(Thinning* thin, const AVFrame* frame, AVRational time_base) {
  if (frame->pts == AV_NOPTS_VALUE) return false;
  const double time = seconds(frame->pts, time_base);
  if (thin->start > time || time > thin->end) return false;
  const bool taken = thin->seen % thin->divisor == 0;
  ++thin->seen;
  return taken;
}

// The GIF time, in centiseconds, of the taken picture at source `pts`: its
// distance from the first taken picture, rounded to nearest, but never less
// than kMinDelay after the previous GIF picture (a source faster than 50
// pictures a second, or timestamps that go back, would otherwise produce
// delays that players stretch to 10).
int64_t gif_time(Thinning* thin, int64_t pts, AVRational time_base) {
  if (thin->first_pts == AV_NOPTS_VALUE) thin->first_pts = pts;
  int64_t since_first = 0;
  if (__builtin_sub_overflow(pts, thin->first_pts, &since_first))
    since_first = pts < thin->first_pts ? INT64_MIN + 1 : INT64_MAX;
  // An out-of-range result comes back as INT64_MIN and loses against next_time.
  const int64_t time = std::max(
      av_rescale_q_rnd(since_first, time_base, kGifTimeBase, AV_ROUND_NEAR_INF),
      thin->next_time);
  thin->next_time = time > INT64_MAX - kMinDelay ? INT64_MAX : time + kMinDelay;
  return time;
}

// Each decoded picture inside the window that the thinning keeps is
// converted into the reused RGB8 frame and encoded. Each encoded picture
// waits in `held` until the next one arrives: its delay is the time to the
// next picture, and some GIF muxers take that delay from the packet's
// duration rather than from the next packet's time.
struct GifHooks : PipelineHooks {
  Thinning thin;
  AVFormatContext* muxer = nullptr;
  StreamContext* video = nullptr;
  PacketPtr held = make_packet();
  int64_t last_delay = 0;  // centiseconds between the last two pictures written

  // Packets arrive in decoding order, so once one decodes after the window
  // end, every picture inside the window has been sent to the decoder.
  PacketVerdict on_packet(StreamContext& s, AVPacket* pkt) {
    return packet_time(pkt, s.in->time_base) > thin.end ? PacketVerdict::kStop
                                                        : PacketVerdict::kWrite;
  }

  // The converter follows the picture's own size and format, so a stream
  // that changes them mid-way cannot make it read beyond a picture; a
  // picture it cannot convert is skipped. 0 or AVERROR(ENOMEM).
  int on_frame(StreamContext& s, AVFrame* frame) {
    if (!thinning_keeps(&thin, frame, s.in->time_base)) return 0;
    const int64_t pts = gif_time(&thin, frame->pts, s.in->time_base);
    const int ret = convert_into(&s.sws, frame, s.enc_frame.get());
    if (ret < 0) return out_of_memory(ret) ? ret : 0;
    s.enc_frame->pts = pts;
    return encode_frame(s.enc_ctx.get(), s.enc_frame.get(), s.enc_pkt.get(),
                        [this](AVPacket* pkt) { return hold_packet(pkt); });
  }

  // Writes the held picture, now that the next one (`pkt`) gives its delay,
  // and holds `pkt` instead. 0, or an AVERROR from the muxer.
  int hold_packet(AVPacket* pkt) {
    int ret = 0;
    if (held->data != nullptr) {
      last_delay = pkt->pts - held->pts;
      held->duration = last_delay;
      ret = write_encoded_packet(held.get(), video->enc_ctx.get(), muxer, video->out_index);
    }
    av_packet_move_ref(held.get(), pkt);
    return ret;
  }

  // The encoder's last pictures, then the last one held, shown as long as the
  // one before it (a lone picture: the shortest delay players honour).
  int finish() {
    video->sws.reset();
    if (encode_frame(video->enc_ctx.get(), nullptr, video->enc_pkt.get(),
                     [this](AVPacket* pkt) { return hold_packet(pkt); }) < 0)
      return AVERROR(ENOMEM);
    if (held->data == nullptr) return 0;
    held->duration = last_delay > 0 ? last_delay : kMinDelay;
    const int ret = write_encoded_packet(held.get(), video->enc_ctx.get(), muxer,
                                         video->out_index);
    return out_of_memory(ret) ? ret : 0;
  }
};

uint8_t* video_to_gif_impl(const uint8_t* data, uint64_t size, int fps, int width,
                           uint64_t* out_size, double start, double duration) {
  fps = fps > 0 ? std::min(fps, kMaxFps) : kDefaultFps;
  const int requested_width = width > 0 ? width : kDefaultWidth;

  Pipeline p;
  if (open_pipeline(data, size, &p) < 0) return nullptr;
  StreamContext* video = first_stream(&p.input, AVMEDIA_TYPE_VIDEO);
  if (video == nullptr || decode_stream(video, DecoderThreads::kAuto) < 0) return nullptr;
  int shown_width, shown_height;
  shown_picture_size(*video, &shown_width, &shown_height);
  GifSize out_dims{};
  if (!compute_output_size(shown_width, shown_height, requested_width, &out_dims))
    return nullptr;
  // Made first: a source whose size or pixel format is unknown or beyond the
  // pixel limit ends the call before the encoder and output exist.
  video->sws = make_converter(shown_width, shown_height, video->dec_ctx->pix_fmt,
                              out_dims.width, out_dims.height, AV_PIX_FMT_RGB8);
  if (!video->sws) return nullptr;
  video->enc_ctx = open_gif_encoder(fps, out_dims);
  if (!video->enc_ctx) return nullptr;
  if (open_memory_output(&p.output, "gif") < 0) return nullptr;
  if (add_encoder_output(&p, video) < 0) return nullptr;
  if (avformat_write_header(p.muxer(), nullptr) < 0) return nullptr;
  video->enc_frame = make_frame();
  if (!video->enc_frame) return nullptr;
  video->enc_frame->width = out_dims.width;
  video->enc_frame->height = out_dims.height;
  video->enc_frame->format = AV_PIX_FMT_RGB8;
  if (av_frame_get_buffer(video->enc_frame.get(), 0) < 0) return nullptr;

  // Times count only when positive; the window is measured from the
  // effective start, so a negative start cannot pull its end before 0.
  const double window_start = start > 0 ? start : 0.0;
  if (start > 0) {
    // When the seek fails reading starts at the beginning; the window still
    // drops every picture before the start.
    seek_input(&p.input, p.pkt.get(), seconds_to_microseconds(start));
  }
  GifHooks hooks;
  if (!hooks.held) return nullptr;
  hooks.thin = Thinning{window_start, duration > 0 ? window_start + duration : kNoWindowEnd,
                        skip_divisor(p.demuxer(), p.demuxer()->streams[video->in->index], fps),
                        0, AV_NOPTS_VALUE, 0};
  hooks.muxer = p.muxer();
  hooks.video = video;
  return run_to_output(&p, hooks, [&] { return hooks.finish(); }, out_size);
}

}  // namespace
}  // namespace korvel

extern "C" {

uint8_t* video_to_gif(const uint8_t* data, uint64_t size, int32_t fps, int32_t width,
                      uint64_t* out_size, double start, double duration) {
  return korvel::produce(out_size, [&] {
    return korvel::video_to_gif_impl(data, size, fps, width, out_size, start, duration);
  });
}

}  // extern "C"
