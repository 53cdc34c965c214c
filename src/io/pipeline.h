// The one pipeline every producing operation runs: an input's packets are
// read in order and each goes where its stream's role says (dropped, copied
// into the output, or decoded, with every frame handed to the operation);
// at the end of input the decoders are drained and the operation flushes its
// encoders; then the output block is handed over.
//
// An operation sets up a Pipeline (its input, its output and a context per
// input stream), then calls run_pipeline with its hooks: what it decides per
// packet, what it does with each decoded frame, and how it finishes.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "io/decoding.h"
#include "io/ffmpeg_handles.h"
#include "io/memory_input.h"
#include "io/memory_output.h"
#include "io/orientation.h"
#include "io/output_streams.h"

namespace korvel {

// What happens to the packets of one input stream.
enum class StreamRole { kDrop, kCopy, kDecode };

// One input stream and everything the operation made for it. The owners are
// released in reverse order of declaration: the frames and the encoder's
// packet, then the converters and the sample FIFO, then the encoder, then the
// decoder.
struct StreamContext {
  StreamRole role = StreamRole::kDrop;
  const AVStream* in = nullptr;  // the demuxer's stream
  int out_index = -1;            // the output stream its packets go to
  // How decoded pictures are turned before the operation sees them: the way
  // the stream's display matrix shows them, so operations work on upright
  // pictures (set by decode_stream; an operation may compose its own turn).
  Orientation orientation;
  // Subtracted from every packet's timestamps before anything else sees
  // them, in the stream's time base: the input's start, so that times are
  // measured from it and outputs begin at 0 (see open_pipeline_input).
  int64_t offset = 0;

  CodecContextPtr dec_ctx;
  CodecContextPtr enc_ctx;
  AudioFifoPtr fifo;
  SwrPtr swr;
  SwsPtr sws;
  SwsPtr orient_sws;    // to 4:2:0 first, for pictures orient_frame cannot turn
  // Copied packets read before the demuxer knew their decoding time (the
  // first pictures of a Matroska stream with B-frames), held until it does.
  std::vector<PacketPtr> without_dts;
  bool dts_seen = false;
  PacketPtr enc_pkt;    // reused for everything the encoder yields
  FramePtr frame;       // each decoded frame in turn
  FramePtr enc_frame;   // the encoder's input: a converted picture or samples
};

// One opened input with a context per stream it had after analysis.
struct PipelineInput {
  InputSession session;
  std::vector<StreamContext> streams;
  // The input's start in microseconds when it lies after 0 (a broadcast or
  // HLS clock starting hours in), else 0: every stream is moved back by it.
  int64_t start_us = 0;

  AVFormatContext* demuxer() const { return session.demuxer; }
  // The context of `index`; null for a stream that appeared after analysis.
  StreamContext* stream(int index) {
    return index >= 0 && static_cast<size_t>(index) < streams.size() ? &streams[index] : nullptr;
  }
};

// Opens (data, size) and makes a context for each of its streams, every one
// dropped until the operation gives it a role. 0 or -1.
int open_pipeline_input(const uint8_t* data, uint64_t size, PipelineInput* in);

// Seeks `in` so that reading starts at or before `us` microseconds from its
// start, on a key frame of its first video stream. Demuxers that seek by
// searching timestamps (MPEG-TS, MPEG-PS) may land after the key frame, on
// pictures that cannot be decoded: then the seek goes further back, and in
// the end to the input's start. `scratch` is used for looking. 0, or a negative
// AVERROR when even the start cannot be sought (reading then goes on where
// the demuxer stands).
int seek_input(PipelineInput* in, AVPacket* scratch, int64_t us);

// The objects of one call. Released in reverse order: the read packet, then
// the input's stream contexts, the output, and the input itself.
struct Pipeline {
  PipelineInput input;
  OutputSession output;
  PacketPtr pkt;  // each packet read, in turn

  AVFormatContext* demuxer() const { return input.demuxer(); }
  AVFormatContext* muxer() const { return output.muxer; }
};

// ---- Set-up helpers

// The input (see open_pipeline_input) and the read packet. 0 or -1.
int open_pipeline(const uint8_t* data, uint64_t size, Pipeline* p);

// Input stream `index` copied into a new output stream (see
// add_copied_stream). 0 or -1.
int copy_stream(Pipeline* p, StreamContext* s, bool keep_time_base);

// Input stream `s` decoded: its decoder (see open_decoder) and frame, and
// the orientation of its display matrix. 0 or -1.
int decode_stream(StreamContext* s, DecoderThreads threads);

// The size of the stream's pictures as the operation sees them: turned by
// its orientation.
void shown_picture_size(const StreamContext& s, int* width, int* height);

// The encoder of `s` (already opened) as a new output stream, with the
// encoder's packet. 0 or -1.
int add_encoder_output(Pipeline* p, StreamContext* s);

// The lowest-indexed stream of `type` in the input, or null.
StreamContext* first_stream(PipelineInput* in, AVMediaType type);

// ---- The run

// Subtracts `offset` from the packet's timestamps (those it has).
void move_back(AVPacket* pkt, int64_t offset);

// `frame` turned by s->orientation into *shown (converted to 4:2:0 first when
// its format cannot be turned as it is). 0; AVERROR(EINVAL) when it cannot
// be turned at all (the picture is skipped); AVERROR(ENOMEM).
int orient_decoded(StreamContext* s, const AVFrame* frame, FramePtr* shown);

// Hands a decoded frame to on_frame, upright. A positive verdict leaves the
// frame the operation saw in s->frame.
template <typename Hooks>
int offer_decoded(StreamContext* s, AVFrame* frame, Hooks& hooks) {
  if (s->orientation.upright()) return hooks.on_frame(*s, frame);
  FramePtr shown;
  const int oriented = orient_decoded(s, frame, &shown);
  if (oriented < 0) return out_of_memory(oriented) ? oriented : 0;
  const int verdict = hooks.on_frame(*s, shown.get());
  if (verdict > 0) {
    av_frame_unref(frame);
    av_frame_move_ref(frame, shown.get());
  }
  return verdict;
}

// What an operation decides for one packet of a copied or decoded stream.
enum class PacketVerdict {
  kWrite,  // copy or decode it
  kSkip,   // leave it out
  kStop,   // leave it out and end the reading; the decoders are still drained
  kLast,   // copy or decode it, then end the reading likewise
};

// The operation's part in the run; each hook has a default that does nothing
// special, and an operation's hooks derive from this and hide what they
// change.
struct PipelineHooks {
  // Before a packet of a copied or decoded stream is used, in its input time
  // base.
  PacketVerdict on_packet(StreamContext&, AVPacket*) { return PacketVerdict::kWrite; }
  // A copied packet after rescaling to its output stream's time base.
  void on_copied(StreamContext&, AVPacket*) {}
  // Each decoded frame: 0 to go on, a positive value to end the run at once
  // (the frame stays referenced in s.frame and the decoders are not
  // drained), or a negative AVERROR that fails the call.
  int on_frame(StreamContext&, AVFrame*) { return 0; }
};

// The packet-copy rule: rescaled to the output stream's time base, the input
// byte position forgotten, written; on_copied sees it after rescaling.
template <typename Hooks>
int write_copy(Pipeline* p, StreamContext* s, AVPacket* pkt, Hooks& hooks) {
  rescale_to_output(pkt, s->in->time_base, p->muxer(), s->out_index);
  hooks.on_copied(*s, pkt);
  pkt->pos = -1;
  return write_and_unref(p->muxer(), pkt);
}

// Writes the held packets of `s` with decoding times counted back from
// `next_dts` (the first known one) by `step` each, so that they come
// strictly before it and at or before their own presentation times; with no
// known time they go as they are. 0 or AVERROR(ENOMEM).
template <typename Hooks>
int release_without_dts(Pipeline* p, StreamContext* s, int64_t next_dts, int64_t step,
                        Hooks& hooks) {
  const int64_t count = static_cast<int64_t>(s->without_dts.size());
  for (int64_t i = 0; i < count; ++i) {
    AVPacket* held = s->without_dts[static_cast<size_t>(i)].get();
    if (next_dts != AV_NOPTS_VALUE) held->dts = next_dts - (count - i) * step;
    const int ret = write_copy(p, s, held, hooks);
    if (out_of_memory(ret)) return ret;
  }
  s->without_dts.clear();
  return 0;
}

// Copies one packet. A stream's first packets without a decoding time wait
// for the first one that has it: a muxer would otherwise guess their times
// from the presentation times and refuse the packets that follow.
template <typename Hooks>
int copy_in_order(Pipeline* p, StreamContext* s, AVPacket* pkt, Hooks& hooks) {
  if (!s->dts_seen && pkt->dts == AV_NOPTS_VALUE && pkt->pts != AV_NOPTS_VALUE) {
    PacketPtr held = make_packet();
    if (!held) return AVERROR(ENOMEM);
    av_packet_move_ref(held.get(), pkt);
    s->without_dts.push_back(std::move(held));
    return 0;
  }
  if (pkt->dts != AV_NOPTS_VALUE && !s->dts_seen) {
    s->dts_seen = true;
    const int ret = release_without_dts(p, s, pkt->dts, pkt->duration > 0 ? pkt->duration : 1,
                                        hooks);
    if (out_of_memory(ret)) {
      av_packet_unref(pkt);
      return ret;
    }
  }
  return write_copy(p, s, pkt, hooks);
}

// Reads `in` to its end (or to a kStop verdict), copying and decoding by
// role, then drains the decoded streams' decoders into on_frame. Returns 0,
// the positive value of an on_frame that ended the run, or a negative
// AVERROR: out of memory while reading, decoding or writing (the output
// would be incomplete), or on_frame's error. Other refusals (a damaged
// packet, a packet the muxer will not take) lose that packet and go on.
template <typename Hooks>
int run_pipeline(Pipeline* p, PipelineInput* in, Hooks& hooks) {
  AVPacket* pkt = p->pkt.get();
  int ret;
  while ((ret = read_packet(in->demuxer(), pkt)) > 0) {
    StreamContext* s = in->stream(pkt->stream_index);
    if (s == nullptr || s->role == StreamRole::kDrop) {
      av_packet_unref(pkt);
      continue;
    }
    if (s->offset != 0) move_back(pkt, s->offset);
    const PacketVerdict verdict = hooks.on_packet(*s, pkt);
    if (verdict == PacketVerdict::kSkip || verdict == PacketVerdict::kStop) {
      av_packet_unref(pkt);
      if (verdict == PacketVerdict::kStop) break;
      continue;
    }
    if (s->role == StreamRole::kCopy) {
      ret = copy_in_order(p, s, pkt, hooks);
      if (out_of_memory(ret)) return ret;
    } else {
      ret = decode_packet(s->dec_ctx.get(), pkt, s->frame.get(),
                          [&](AVFrame* frame) { return offer_decoded(s, frame, hooks); });
      av_packet_unref(pkt);
      if (ret != 0) return ret;
    }
    if (verdict == PacketVerdict::kLast) break;
  }
  if (ret < 0) return ret;
  for (StreamContext& s : in->streams) {
    ret = release_without_dts(p, &s, AV_NOPTS_VALUE, 0, hooks);
    if (out_of_memory(ret)) return ret;
  }
  for (StreamContext& s : in->streams) {
    if (s.role != StreamRole::kDecode) continue;
    ret = decode_packet(s.dec_ctx.get(), nullptr, s.frame.get(),
                        [&](AVFrame* frame) { return offer_decoded(&s, frame, hooks); });
    if (ret != 0) return ret;
  }
  return 0;
}

template <typename Hooks>
int run_pipeline(Pipeline* p, Hooks& hooks) {
  return run_pipeline(p, &p->input, hooks);
}

// The whole run of a single-input operation: run_pipeline, then
// `finish()` (the operation's encoder flushes; 0 or a negative AVERROR),
// then the output block, handed over with its length in *out_size. Null
// when any step failed.
template <typename Hooks, typename Finish>
uint8_t* run_to_output(Pipeline* p, Hooks& hooks, Finish&& finish, uint64_t* out_size) {
  if (run_pipeline(p, hooks) < 0) return nullptr;
  if (finish() < 0) return nullptr;
  return take_output_bytes(&p->output, out_size);
}

template <typename Hooks>
uint8_t* run_to_output(Pipeline* p, Hooks& hooks, uint64_t* out_size) {
  return run_to_output(p, hooks, [] { return 0; }, out_size);
}

}  // namespace korvel
