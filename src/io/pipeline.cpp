#include "io/pipeline.h"

#include "io/ffmpeg_compat.h"
#include "io/picture_converter.h"

namespace korvel {

int open_pipeline_input(const uint8_t* data, uint64_t size, PipelineInput* in) {
  if (open_memory_input(data, size, &in->session) < 0) return -1;
  const AVFormatContext* demuxer = in->demuxer();
  in->streams.resize(demuxer->nb_streams);
  for (unsigned i = 0; i < demuxer->nb_streams; ++i) in->streams[i].in = demuxer->streams[i];
  return 0;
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
  FramePtr planar = make_frame();
  if (!planar) return AVERROR(ENOMEM);
  planar->format = AV_PIX_FMT_YUV420P;
  planar->width = frame->width;
  planar->height = frame->height;
  if (av_frame_get_buffer(planar.get(), 0) < 0) return AVERROR(ENOMEM);
  const int ret = convert_into(&s->orient_sws, frame, planar.get());
  if (ret < 0) return ret;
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
  return in->stream(first_stream_of_type(in->demuxer(), type));
}

}  // namespace korvel
