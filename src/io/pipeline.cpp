/*
 * Sets up and supports the pipeline run. The input is opened, and each stream that analysis found
 * gets a context holding its timestamp offset. Helpers then give streams copy or decode roles,
 * seek to a key frame, and turn decoded pictures upright. open_pipeline must come first, because
 * the role helpers read the stream contexts and start_us it fills in; add_encoder_output also
 * needs the output muxer and an opened encoder.
 */
#include "io/pipeline.h"

#include <cstdint>

#include "io/ffmpeg_compat.h"
#include "io/picture_converter.h"

namespace korvel {

int open_pipeline_input(const uint8_t* data, uint64_t size, PipelineInput* in) {
  if (open_memory_input(data, size, &in->session) < 0) return -1;
  const AVFormatContext* demuxer = in->demuxer();
  in->streams.resize(demuxer->nb_streams);
  // Inputs that start at 0 or before are read as they are.
  if (demuxer->start_time != AV_NOPTS_VALUE && demuxer->start_time > 0)
    in->start_us = demuxer->start_time;
  for (unsigned i = 0; i < demuxer->nb_streams; ++i) {
    StreamContext& s = in->streams[i];
    s.in = demuxer->streams[i];
    // Example: start_us 10,000,000 with a 1/90000 time base gives an offset of 900,000 ticks; with
    // start_us 0 every offset is 0.
    s.offset = av_rescale_q(in->start_us, AV_TIME_BASE_Q, s.in->time_base);
  }
  return 0;
}

namespace {

int seek_from_start(PipelineInput* in, int64_t us) {
  // Clamps at INT64_MAX instead of overflowing; with stream index -1 the target is in AV_TIME_BASE
  // (microsecond) units.
  const int64_t target = us > INT64_MAX - in->start_us ? INT64_MAX : us + in->start_us;
  return av_seek_frame(in->demuxer(), -1, target, AVSEEK_FLAG_BACKWARD);
}

// After a seek: whether the first packet of `video` is a key frame at or
// before `us` (or there is none, the seek having gone past the end).
bool landed_on_key(PipelineInput* in, const StreamContext& video, AVPacket* pkt, int64_t us) {
  constexpr int kPacketsLooked = 4096;
  for (int i = 0; i < kPacketsLooked; ++i) {
    // End of input, or a read error, counts as landed: there is nothing after it left to decode
    // wrongly.
    if (read_packet(in->demuxer(), pkt) <= 0) return true;
    if (pkt->stream_index != video.in->index) {
      av_packet_unref(pkt);
      continue;
    }
    const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    const bool key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
    av_packet_unref(pkt);
    // Only the first video packet decides. A key packet with no timestamp is accepted; otherwise
    // its time, less the stream offset, must not pass us.
    if (ts == AV_NOPTS_VALUE) return key;
    return key && av_rescale_q(ts - video.offset, video.in->time_base, AV_TIME_BASE_Q) <= us;
  }
  // 4096 packets with no video packet among them count as not landed, so the caller goes further
  // back.
  return false;
}

}  // namespace

int seek_input(PipelineInput* in, AVPacket* scratch, int64_t us) {
  const StreamContext* video = first_stream(in, AVMEDIA_TYPE_VIDEO);
  if (video == nullptr) return seek_from_start(in, us);
  // Further back each time: 1, 2, 4, ... 32 seconds before the time asked for.
  int64_t back = 0;
  // Example: for us = 3 s the targets are 3 s, 2 s and 1 s; back then reaches 4 s, which ends the
  // loop, and the seek goes to the start.
  for (int attempt = 0; attempt < 7 && back < us; ++attempt) {
    const int64_t target = us - back;
    if (seek_from_start(in, target) < 0) break;
    // landed_on_key consumed packets, so the same target is sought again, and reading starts from
    // the key frame.
    if (landed_on_key(in, *video, scratch, us)) return seek_from_start(in, target);
    back = back == 0 ? 1000000 : back * 2;
  }
  // The input's start: what a seek finds there is all there is to read.
  return seek_from_start(in, 0);
}

void move_back(AVPacket* pkt, int64_t offset) {
  if (pkt->pts != AV_NOPTS_VALUE) pkt->pts -= offset;
  if (pkt->dts != AV_NOPTS_VALUE) pkt->dts -= offset;
}

int open_pipeline(const uint8_t* data, uint64_t size, Pipeline* p) {
  if (open_pipeline_input(data, size, &p->input) < 0) return -1;
  p->pkt = make_packet();
  return p->pkt ? 0 : -1;
}

int copy_stream(Pipeline* p, StreamContext* s, bool keep_time_base) {
  const AVStream* out = add_copied_stream(p->muxer(), s->in, keep_time_base);
  if (out == nullptr) return -1;
  s->role = StreamRole::kCopy;
  s->out_index = out->index;
  return 0;
}

int decode_stream(StreamContext* s, DecoderThreads threads) {
  s->dec_ctx = open_decoder(s->in, threads);
  s->frame = make_frame();
  // When either allocation fails, role stays kDrop, so run_pipeline ignores the stream's packets.
  if (!s->dec_ctx || !s->frame) return -1;
  s->role = StreamRole::kDecode;
  const int32_t* matrix = stream_display_matrix(s->in);
  if (matrix == nullptr || !orientation_from_matrix(matrix, &s->orientation))
    s->orientation = Orientation{};
  return 0;
}

void shown_picture_size(const StreamContext& s, int* width, int* height) {
  shown_size(s.orientation, s.in->codecpar->width, s.in->codecpar->height, width, height);
}

int orient_decoded(StreamContext* s, const AVFrame* frame, FramePtr* shown) {
  if (can_orient(frame->format, s->orientation)) {
    *shown = orient_frame(frame, s->orientation);
    return *shown ? 0 : AVERROR(ENOMEM);
  }
  // YUV420P subsamples chroma equally in both directions, so orient_frame can turn it by any
  // orientation.
  FramePtr planar = make_frame();
  if (!planar) return AVERROR(ENOMEM);
  planar->format = AV_PIX_FMT_YUV420P;
  planar->width = frame->width;
  planar->height = frame->height;
  if (av_frame_get_buffer(planar.get(), 0) < 0) return AVERROR(ENOMEM);
  const int ret = convert_into(&s->orient_sws, frame, planar.get());
  // AVERROR(EINVAL) passes through unchanged, so that offer_decoded skips this picture instead of
  // failing the run.
  if (ret < 0) return ret;
  // The converted frame carries no timestamps yet; orient_frame copies its props in turn.
  if (av_frame_copy_props(planar.get(), frame) < 0) return AVERROR(ENOMEM);
  *shown = orient_frame(planar.get(), s->orientation);
  return *shown ? 0 : AVERROR(ENOMEM);
}

int add_encoder_output(Pipeline* p, StreamContext* s) {
  AVStream* out = add_encoded_stream(p->muxer(), s->enc_ctx.get());
  s->enc_pkt = make_packet();
  if (out == nullptr || !s->enc_pkt) return -1;
  s->out_index = out->index;
  // A matrix no turn of the pixels can apply (another angle, a scale) stays
  // for the player, where the output can hold one.
  Orientation ignored;
  const int32_t* matrix = stream_display_matrix(s->in);
  if (matrix != nullptr && !orientation_from_matrix(matrix, &ignored) &&
      set_stream_display_matrix(out, matrix) < 0)
    return -1;
  return 0;
}

StreamContext* first_stream(PipelineInput* in, AVMediaType type) {
  // A negative index, or one beyond the analysed streams, comes back from stream() as null.
  return in->stream(first_stream_of_type(in->demuxer(), type));
}

}  // namespace korvel
