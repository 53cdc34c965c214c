#include "video/h264_output.h"

extern "C" {
#include <libavutil/opt.h>
}

#include <algorithm>

#include "io/ffmpeg_compat.h"
#include "io/picture_converter.h"

namespace korvel {
namespace h264 {

namespace {

void set_h264_options(AVCodecContext* enc_ctx, AVFormatContext* demuxer, AVStream* video,
                      const H264Settings& settings) {
  enc_ctx->width = settings.encoder_width;
  enc_ctx->height = settings.encoder_height;
  enc_ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  // Decoded pictures keep their timestamps, so the encoder counts in the
  // input stream's units.
  enc_ctx->time_base = video->time_base;
  const AVRational rate = av_guess_frame_rate(demuxer, video, nullptr);
  if (rate.num > 0 && rate.den > 0) enc_ctx->framerate = rate;
  // A value libx264 refuses makes avcodec_open2 fail; av_opt_set's own
  // result adds nothing.
  av_opt_set(enc_ctx->priv_data, "crf", settings.crf, 0);
  av_opt_set(enc_ctx->priv_data, "preset", settings.preset, 0);
}

}  // namespace

H264Setup open_h264_output(Pipeline* p, StreamContext* video, const H264Settings& settings) {
  CodecPtrConst codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) return H264Setup::kNoEncoder;
  int width, height;
  shown_picture_size(*video, &width, &height);
  video->sws = make_converter(width, height, video->dec_ctx->pix_fmt, settings.converter_width,
                              settings.converter_height, AV_PIX_FMT_YUV420P);
  if (!video->sws) return H264Setup::kFailed;
  video->enc_frame = make_yuv420p_frame(settings.converter_width, settings.converter_height);
  if (!video->enc_frame) return H264Setup::kFailed;

  video->enc_ctx.reset(avcodec_alloc_context3(codec));
  AVCodecContext* enc_ctx = video->enc_ctx.get();
  if (enc_ctx == nullptr) return H264Setup::kFailed;
  set_h264_options(enc_ctx, p->demuxer(), p->demuxer()->streams[video->in->index], settings);

  // Copied audio MP4 cannot hold (PCM from an editing tool) goes to QuickTime.
  const char* muxer_name =
      settings.audio != nullptr ? mp4_or_quicktime(&settings.audio->in, 1) : "mp4";
  if (alloc_output_muxer(&p->output, muxer_name) < 0) return H264Setup::kFailed;
  apply_global_header_rule(p->muxer()->oformat, enc_ctx);  // before the encoder opens
  if (avcodec_open2(enc_ctx, codec, nullptr) < 0) return H264Setup::kFailed;
  if (open_output_buffer(&p->output) < 0) return H264Setup::kFailed;

  if (add_encoder_output(p, video) < 0) return H264Setup::kFailed;
  if (settings.audio != nullptr && copy_stream(p, settings.audio, true) < 0)
    return H264Setup::kFailed;
  return avformat_write_header(p->muxer(), nullptr) < 0 ? H264Setup::kFailed : H264Setup::kOk;
}

FramePtr make_yuv420p_frame(int width, int height) {
  FramePtr frame = make_frame();
  if (!frame) return nullptr;
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = width;
  frame->height = height;
  if (av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
  return frame;
}

int H264Hooks::on_frame(StreamContext& video, AVFrame* frame) {
  if (crop_to_encoder) {
    // The top-left part at the encoder's even size: an odd shown size loses
    // its last column or row rather than being scaled.
    frame->width = std::min(frame->width, video.enc_ctx->width);
    frame->height = std::min(frame->height, video.enc_ctx->height);
  }
  const int ret = convert_into(&video.sws, frame, video.enc_frame.get());
  if (ret < 0) return out_of_memory(ret) ? ret : 0;
  video.enc_frame->pts = picture_pts(frame);
  return encode_picture(&video, video.enc_frame.get(), muxer);
}

int encode_picture(StreamContext* video, const AVFrame* frame, AVFormatContext* muxer) {
  const AVCodecContext* enc_ctx = video->enc_ctx.get();
  const AVRational rate = enc_ctx->framerate;
  return encode_to_stream(video, frame, muxer, [&](AVPacket* pkt) {
    // libx264 leaves packet durations unset on older FFmpeg; the MP4 muxer
    // then gives the last picture no time at all and the file comes out one
    // frame short. One frame at the stream's rate is what that picture had.
    if (pkt->duration <= 0 && rate.num > 0 && rate.den > 0)
      pkt->duration = av_rescale_q(1, av_inv_q(rate), enc_ctx->time_base);
  });
}

}  // namespace h264
}  // namespace korvel
