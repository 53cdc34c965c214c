// adjust_volume: the first audio stream scaled by a gain (clipped at full
// scale) and re-encoded as AAC in MP4; the first video stream is copied.
#include <cmath>
#include <cstdint>
#include <limits>

#include "audio/audio_pump.h"
#include "io/c_boundary.h"
#include "io/ffmpeg_compat.h"
#include "io/output_streams.h"
#include "korvel.h"

namespace korvel {
namespace {

constexpr int kFallbackRate = 44100;

// Negative factors mean silence, and so does NaN, which no sample should ever
// be multiplied by.
double settle_gain(double factor) {
  return factor > 0 ? factor : 0.0;
}

// ---- Gain, in place, for every sample format, clipped to full scale.

// Floating-point samples: full scale is ±1. The product is formed in the
// sample's own precision; NaN (0 × an infinite gain, or a NaN sample) is 0.
template <typename T>
void scale_float(T* samples, size_t count, double gain) {
  const T g = static_cast<T>(gain);
  for (size_t i = 0; i < count; ++i) {
    T v = g * samples[i];
    if (std::isnan(v)) v = 0;
    else if (v > T(1)) v = T(1);
    else if (v < T(-1)) v = T(-1);
    samples[i] = v;
  }
}

// Signed integer samples: full scale is the type's range; rounded to nearest.
template <typename T>
void scale_signed(T* samples, size_t count, double gain) {
  const double lo = static_cast<double>(std::numeric_limits<T>::min());
  const double hi = static_cast<double>(std::numeric_limits<T>::max());
  for (size_t i = 0; i < count; ++i) {
    double v = std::nearbyint(gain * static_cast<double>(samples[i]));
    if (std::isnan(v)) v = 0;
    // For 64-bit samples hi rounds up to 2^63, which does not fit: saturate.
    if (v >= hi) samples[i] = std::numeric_limits<T>::max();
    else if (v <= lo) samples[i] = std::numeric_limits<T>::min();
    else samples[i] = static_cast<T>(v);
  }
}

// Unsigned 8-bit samples are centred on 128.
void scale_u8(uint8_t* samples, size_t count, double gain) {
  for (size_t i = 0; i < count; ++i) {
    double v = std::nearbyint(gain * (samples[i] - 128.0));
    if (std::isnan(v)) v = 0;
    if (v > 127.0) v = 127.0;
    if (v < -128.0) v = -128.0;
    samples[i] = static_cast<uint8_t>(v + 128.0);
  }
}

void scale_plane(uint8_t* plane, size_t count, AVSampleFormat packed, double gain) {
  switch (packed) {
    case AV_SAMPLE_FMT_U8: scale_u8(plane, count, gain); break;
    case AV_SAMPLE_FMT_S16: scale_signed(reinterpret_cast<int16_t*>(plane), count, gain); break;
    case AV_SAMPLE_FMT_S32: scale_signed(reinterpret_cast<int32_t*>(plane), count, gain); break;
    case AV_SAMPLE_FMT_S64: scale_signed(reinterpret_cast<int64_t*>(plane), count, gain); break;
    case AV_SAMPLE_FMT_FLT: scale_float(reinterpret_cast<float*>(plane), count, gain); break;
    case AV_SAMPLE_FMT_DBL: scale_float(reinterpret_cast<double*>(plane), count, gain); break;
    default: break;
  }
}

// Applies the gain to a decoded frame. The decoder may still share the
// frame's buffers, so they are made writable (copied) first.
int apply_gain(AVFrame* frame, double gain) {
  const int channels = frame_channels(frame);
  if (channels < 1 || frame->nb_samples < 1) return 0;
  const int ret = av_frame_make_writable(frame);
  if (ret < 0) return ret;
  const auto format = static_cast<AVSampleFormat>(frame->format);
  const AVSampleFormat packed = av_get_packed_sample_fmt(format);
  const size_t samples = static_cast<size_t>(frame->nb_samples);
  if (av_sample_fmt_is_planar(format)) {
    for (int ch = 0; ch < channels; ++ch)
      scale_plane(frame->extended_data[ch], samples, packed, gain);
  } else {
    scale_plane(frame->extended_data[0], samples * static_cast<size_t>(channels), packed, gain);
  }
  return 0;
}

// An AAC encoder at the decoder's rate and layout (44100 Hz and stereo where
// the decoder reports none); not opened yet.
CodecContextPtr make_aac_encoder(const AVCodecContext* dec_ctx) {
  CodecPtrConst codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (codec == nullptr) return nullptr;
  CodecContextPtr enc_ctx(avcodec_alloc_context3(codec));
  if (!enc_ctx) return nullptr;
  enc_ctx->bit_rate = 128000;
  enc_ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  enc_ctx->sample_rate = dec_ctx->sample_rate < 1 ? kFallbackRate : dec_ctx->sample_rate;
  enc_ctx->time_base = AVRational{1, enc_ctx->sample_rate};
  uint64_t layout = codec_layout_mask(dec_ctx);
  if (layout == 0) layout = AV_CH_LAYOUT_STEREO;
  if (set_codec_layout(enc_ctx.get(), layout) < 0) return nullptr;
  return enc_ctx;
}

// Every decoded audio frame gets the gain before it goes through the pump.
struct GainHooks : AudioPumpHooks {
  double gain;
  GainHooks(const StreamContext& audio, double g) : AudioPumpHooks(audio), gain(g) {}
  int on_frame(StreamContext& s, AVFrame* frame) {
    const int ret = apply_gain(frame, gain);
    return ret < 0 ? ret : AudioPumpHooks::on_frame(s, frame);
  }
};

uint8_t* adjust(const uint8_t* data, uint64_t size, double gain, uint64_t* out_size) {
  Pipeline p;
  if (open_pipeline(data, size, &p) < 0) return nullptr;
  StreamContext* audio = first_stream(&p.input, AVMEDIA_TYPE_AUDIO);
  if (audio == nullptr || decode_stream(audio, DecoderThreads::kAuto) < 0) return nullptr;
  StreamContext* video = first_stream(&p.input, AVMEDIA_TYPE_VIDEO);
  audio->enc_ctx = make_aac_encoder(audio->dec_ctx.get());
  if (!audio->enc_ctx) return nullptr;
  // The MP4 muxer keeps codec headers out of band: the encoder must know
  // before it is opened, so the muxer context comes first.
  const char* muxer_name =
      video != nullptr ? mp4_or_quicktime(&video->in, 1) : "mp4";
  if (alloc_output_muxer(&p.output, muxer_name) < 0) return nullptr;
  apply_global_header_rule(p.muxer()->oformat, audio->enc_ctx.get());
  if (avcodec_open2(audio->enc_ctx.get(), audio->enc_ctx->codec, nullptr) < 0) return nullptr;
  if (open_output_buffer(&p.output) < 0) return nullptr;
  // The copied video, when there is one, is stream 0 and the audio follows.
  if (video != nullptr && copy_stream(&p, video, true) < 0) return nullptr;
  if (add_encoder_output(&p, audio) < 0) return nullptr;
  GainHooks hooks(*audio, gain);
  const AudioFormat aac{codec_layout_mask(audio->enc_ctx.get()), AV_SAMPLE_FMT_FLTP,
                        audio->enc_ctx->sample_rate};
  if (open_audio_pump(&hooks, audio, p.muxer(), aac) < 0) return nullptr;
  if (avformat_write_header(p.muxer(), nullptr) < 0) return nullptr;
  // Audio that could not be allocated would leave a hole: the call then fails
  // rather than hand back an incomplete file. Samples the resampler still
  // holds at the end of input (its filter delay, and rate conversion
  // remainders) belong to the audio as well.
  return run_to_output(&p, hooks, [&] { return hooks.finish(); }, out_size);
}

}  // namespace
}  // namespace korvel

extern "C" {

uint8_t* adjust_volume(const uint8_t* data, uint64_t size, uint64_t* out_size,
                       double factor) {
  const double gain = korvel::settle_gain(factor);
  return korvel::produce(out_size, [&] { return korvel::adjust(data, size, gain, out_size); });
}

}  // extern "C"
