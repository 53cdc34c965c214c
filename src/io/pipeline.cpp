#include "io/pipeline.h"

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
  return 0;
}

int add_encoder_output(Pipeline* p, StreamContext* s) {
  const AVStream* out = add_encoded_stream(p->muxer(), s->enc_ctx.get());
  s->enc_pkt = make_packet();
  if (out == nullptr || !s->enc_pkt) return -1;
  s->out_index = out->index;
  return 0;
}

StreamContext* first_stream(PipelineInput* in, AVMediaType type) {
  return in->stream(first_stream_of_type(in->demuxer(), type));
}

}  // namespace korvel
