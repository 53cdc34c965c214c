// The one loop that feeds an encoder and hands its packets on.
#pragma once

#include "io/decoding.h"
#include "io/output_streams.h"
#include "io/pipeline.h"

namespace korvel {

// Sends `frame` (null: flush at the end of input) and hands every packet the
// encoder then yields to `on_packet(pkt)`, which takes its contents and
// returns 0 or an AVERROR. Returns 0, or AVERROR(ENOMEM) from the encoder or
// `on_packet`: the call must fail. A frame the encoder refuses for any other
// reason is lost and the output goes on without it.
template <typename OnPacket>
int encode_frame(AVCodecContext* enc_ctx, const AVFrame* frame, AVPacket* pkt,
                 OnPacket&& on_packet) {
  int ret = avcodec_send_frame(enc_ctx, frame);
  if (out_of_memory(ret)) return ret;
  // EAGAIN: wants the next frame; EOF: flushed.
  while ((ret = avcodec_receive_packet(enc_ctx, pkt)) == 0) {
    ret = on_packet(pkt);
    if (out_of_memory(ret)) return ret;
  }
  return out_of_memory(ret) ? ret : 0;
}

// encode_frame with the encoder and packet of `s`, writing every packet to
// its output stream by the encoded-packet rule after `before_write(pkt)` has
// seen it. A packet the muxer refuses is lost and the output goes on.
template <typename BeforeWrite>
int encode_to_stream(StreamContext* s, const AVFrame* frame, AVFormatContext* muxer,
                     BeforeWrite&& before_write) {
  return encode_frame(s->enc_ctx.get(), frame, s->enc_pkt.get(), [&](AVPacket* pkt) {
    before_write(pkt);
    return write_encoded_packet(pkt, s->enc_ctx.get(), muxer, s->out_index);
  });
}

}  // namespace korvel
