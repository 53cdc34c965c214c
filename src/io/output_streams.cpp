#include "io/output_streams.h"

#include "io/ffmpeg_compat.h"
#include "io/memory_output.h"

namespace korvel {

AVStream* add_copied_stream(AVFormatContext* muxer, const AVStream* in,
                            bool keep_time_base) {
  AVStream* out = avformat_new_stream(muxer, nullptr);
  if (out == nullptr) return nullptr;
  if (avcodec_parameters_copy(out->codecpar, in->codecpar) < 0) return nullptr;
  out->codecpar->codec_tag = 0;
  // The picture is still stored as shot: players turn it by the matrix.
  if (copy_display_matrix(in, out) < 0) return nullptr;
  if (keep_time_base) out->time_base = in->time_base;
  return out;
}

namespace {

// Codecs every MP4 muxer takes: most uploads need no trial.
bool mp4_always_holds(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_H264: case AV_CODEC_ID_HEVC: case AV_CODEC_ID_MPEG4: case AV_CODEC_ID_AV1:
    case AV_CODEC_ID_AAC: case AV_CODEC_ID_MP3: case AV_CODEC_ID_AC3: case AV_CODEC_ID_EAC3:
      return true;
    default:
      return false;
  }
}

// Whether the MP4 muxer sets up for copies of `kept`: its codec checks run
// when the output is initialised, before anything is written.
bool mp4_accepts(const AVStream* const* kept, size_t count) {
  OutputSession trial;
  if (open_memory_output(&trial, "mp4") < 0) return false;
  for (size_t i = 0; i < count; ++i)
    if (add_copied_stream(trial.muxer, kept[i], false) == nullptr) return false;
  return avformat_init_output(trial.muxer, nullptr) >= 0;
}

}  // namespace

const char* mp4_or_quicktime(const AVStream* const* kept, size_t count) {
  const AVOutputFormat* mp4 = av_guess_format("mp4", nullptr, nullptr);
  bool plain = true;
  for (size_t i = 0; i < count; ++i) {
    const AVCodecID id = kept[i]->codecpar->codec_id;
    // A codec without an MP4 tag needs no trial (and the trial's complaint
    // would reach the log of a call that succeeds).
    if (mp4 != nullptr && avformat_query_codec(mp4, id, FF_COMPLIANCE_NORMAL) == 0) return "mov";
    plain = plain && mp4_always_holds(id);
  }
  return plain || mp4_accepts(kept, count) ? "mp4" : "mov";
}

AVStream* add_encoded_stream(AVFormatContext* muxer, const AVCodecContext* enc) {
  AVStream* out = avformat_new_stream(muxer, nullptr);
  if (out == nullptr) return nullptr;
  // Without the encoder's extradata (an allocation that can fail) the
  // header would describe a stream no player can decode.
  if (avcodec_parameters_from_context(out->codecpar, enc) < 0) return nullptr;
  out->time_base = enc->time_base;
  return out;
}

void apply_global_header_rule(const AVOutputFormat* format, AVCodecContext* enc) {
  if (format != nullptr && (format->flags & AVFMT_GLOBALHEADER))
    enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
}

void rescale_to_output(AVPacket* pkt, AVRational in_time_base,
                       const AVFormatContext* muxer, int out_index) {
  pkt->stream_index = out_index;
  // The muxer may have changed the stream's time base while writing the header.
  av_packet_rescale_ts(pkt, in_time_base, muxer->streams[out_index]->time_base);
}

int write_and_unref(AVFormatContext* muxer, AVPacket* pkt) {
  const int ret = av_interleaved_write_frame(muxer, pkt);
  av_packet_unref(pkt);
  return ret;
}

int write_encoded_packet(AVPacket* pkt, const AVCodecContext* enc,
                         AVFormatContext* muxer, int out_index) {
  rescale_to_output(pkt, enc->time_base, muxer, out_index);
  return write_and_unref(muxer, pkt);
}

}  // namespace korvel
