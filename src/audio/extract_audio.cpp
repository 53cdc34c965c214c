// extract_audio: the first audio stream re-encoded as a stand-alone MP3, AAC
// (ADTS), Ogg Vorbis or WAV file, always 44100 Hz stereo.
#include <cstdio>
#include <cstring>

#include "audio/audio_pump.h"
#include "io/c_boundary.h"
#include "io/ffmpeg_compat.h"
#include "io/output_streams.h"
#include "korvel.h"
#include "operations.h"

namespace korvel {
namespace {

constexpr int kSampleRate = 44100;
constexpr uint64_t kStereo = AV_CH_LAYOUT_STEREO;

struct AudioTarget {
  const char* format;   // the caller's name, matched exactly
  const char* muxer;    // muxer short name
  const char* encoder;  // encoder name
  AVSampleFormat sample_fmt;
  int64_t bit_rate;     // 0: the encoder's default stays
};

constexpr AudioTarget kTargets[] = {
    {"mp3", "mp3", "libmp3lame", AV_SAMPLE_FMT_S16P, 128000},
    {"aac", "adts", "aac", AV_SAMPLE_FMT_FLTP, 128000},
    {"ogg", "ogg", "libvorbis", AV_SAMPLE_FMT_FLTP, 128000},
    {"wav", "wav", "pcm_s16le", AV_SAMPLE_FMT_S16, 0},
};

// The accepted names are the declared ones; each has its row above.
constexpr const ops::Param& kFormat = *ops::operation("extract_audio").argument("format");

const AudioTarget* find_target(const char* format) {
  if (!ops::is_choice(kFormat, format)) return nullptr;
  for (const AudioTarget& target : kTargets)
    if (std::strcmp(format, target.format) == 0) return &target;
  return nullptr;
}

// The target's encoder at 44100 Hz stereo. The muxer does not exist yet, so
// the global-header rule is applied from the muxer looked up by name.
CodecContextPtr open_target_encoder(const AudioTarget& target) {
  CodecPtrConst codec = avcodec_find_encoder_by_name(target.encoder);
  if (codec == nullptr) return nullptr;
  CodecContextPtr enc_ctx(avcodec_alloc_context3(codec));
  if (!enc_ctx) return nullptr;
  enc_ctx->sample_fmt = target.sample_fmt;
  if (set_codec_layout(enc_ctx.get(), kStereo) < 0) return nullptr;
  enc_ctx->sample_rate = kSampleRate;
  if (target.bit_rate > 0) enc_ctx->bit_rate = target.bit_rate;
  enc_ctx->time_base = AVRational{1, kSampleRate};
  apply_global_header_rule(av_guess_format(target.muxer, nullptr, nullptr), enc_ctx.get());
  if (avcodec_open2(enc_ctx.get(), codec, nullptr) < 0) return nullptr;
  return enc_ctx;
}

uint8_t* extract(const uint8_t* data, uint64_t size, const AudioTarget& target,
                 uint64_t* out_size) {
  Pipeline p;
  if (open_pipeline(data, size, &p) < 0) return nullptr;
  StreamContext* audio = first_stream(&p.input, AVMEDIA_TYPE_AUDIO);
  if (audio == nullptr || decode_stream(audio, DecoderThreads::kAuto) < 0) return nullptr;
  audio->enc_ctx = open_target_encoder(target);
  if (!audio->enc_ctx) return nullptr;
  if (open_memory_output(&p.output, target.muxer) < 0) return nullptr;
  if (add_encoder_output(&p, audio) < 0) return nullptr;
  AudioPumpHooks hooks(*audio);
  if (open_audio_pump(&hooks, audio, p.muxer(),
                      AudioFormat{kStereo, target.sample_fmt, kSampleRate}) < 0)
    return nullptr;
  if (avformat_write_header(p.muxer(), nullptr) < 0) return nullptr;
  // Audio that could not be allocated would leave a hole: the call then fails
  // rather than hand back an incomplete file. A packet the decoder refuses is
  // dropped and reading goes on.
  return run_to_output(&p, hooks, [&] { return hooks.finish(); }, out_size);
}

}  // namespace
}  // namespace korvel

extern "C" {

uint8_t* extract_audio(const uint8_t* data, uint64_t size, const char* format,
                       uint64_t* out_size) {
  return korvel::produce(out_size, [&]() -> uint8_t* {
    const korvel::AudioTarget* target =
        format != nullptr ? korvel::find_target(format) : nullptr;
    if (target == nullptr) {
      std::fprintf(stderr, "Unsupported audio format: %s\n", format != nullptr ? format : "(null)");
      return nullptr;
    }
    return korvel::extract(data, size, *target, out_size);
  });
}

}  // extern "C"
