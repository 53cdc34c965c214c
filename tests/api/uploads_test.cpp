// Every operation on files shaped like the ones people upload
// (tests/fixtures/uploads.txt): phone recordings whose display matrix turns or
// mirrors the stored picture, a broadcast capture whose clock starts hours in,
// an editing export MP4 cannot hold, 8-bit PCM, B-frame H.264 with 5.1 AC-3.
// Each result is checked as its user would check it: with ffprobe, and with
// pictures and samples decoded by the ffmpeg CLI from the same input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <sstream>

#include "support/operation_calls.h"
#include "support/test_support.h"
#include "support/video_oracle.h"

using namespace korvel_test;

namespace {

// One upload and what its user knows about its pictures.
struct Upload {
  const char* name;
  int turn;             // the display matrix's clockwise turn; 0 for none
  const char* upright;  // CLI filters showing the stored picture upright (matrix not applied)
  const char* wrong;    // a likely mistake of the same size the pictures must not match ("" none)
};

void PrintTo(const Upload& u, std::ostream* os) { *os << u.name; }

const Upload kUploads[] = {
    {"hevc_portrait_90.mov", 90, "transpose=clock", "transpose=cclock"},
    {"h264_high_vfr_270.mp4", 270, "transpose=cclock", "transpose=clock"},
    {"hevc10_180.mp4", 180, "hflip,vflip", "null"},
    // Mirrored, then turned (the CLI 5.1's own turn of a mirrored matrix is wrong).
    {"mirrored_90.mp4", 90, "hflip,transpose=clock", "transpose=clock"},
    {"mpeg2_mp2_late.ts", 0, "null", ""},
    {"prores_pcm24.mov", 0, "null", ""},
    {"pcm_u8.wav", 0, "", ""},
    {"h264_bframes_ac3_51.mkv", 0, "null", ""},
};

// The libavformat the library runs with, as its command-line tool reports it.
int linked_libavformat_major() {
  static const int major = [] {
    std::istringstream lines(run(korvel_cli() + " --version"));
    for (std::string line; std::getline(lines, line);) {
      int value = 0;
      if (std::sscanf(line.c_str(), "libavformat %d.", &value) == 1) return value;
    }
    ADD_FAILURE() << "no libavformat version in korvel --version";
    return 0;
  }();
  return major;
}

// Whether the linked MP4 muxer holds a stream of this codec (ffprobe's name).
bool mp4_holds(const std::string& codec) {
  if (codec == "prores" || codec == "pcm_u8") return false;
  // MP4's own PCM boxes came with FFmpeg 6.1 (libavformat 60.16); 4.3 and
  // 5.1 have no MP4 tag for PCM, and of the 6.x-7.x libraries 7.1 is tested.
  if (codec.rfind("pcm_", 0) == 0) return linked_libavformat_major() >= 61;
  return true;
}

double number(const nlohmann::json& value) {
  if (value.is_string()) return std::stod(value.get<std::string>());
  return value.is_number() ? value.get<double>() : std::numeric_limits<double>::quiet_NaN();
}

// A start time ffprobe gives (none, as for WAV, is 0).
double start_of(const nlohmann::json& entry) {
  if (!entry.contains("start_time") || entry["start_time"] == "N/A") return 0;
  return number(entry["start_time"]);
}

const nlohmann::json* first_of(const nlohmann::json& probed, const std::string& type) {
  if (!probed.contains("streams")) return nullptr;
  for (const auto& s : probed["streams"])
    if (s["codec_type"] == type) return &s;
  return nullptr;
}

// ffprobe's display matrix text of a stream, "" when it has none.
std::string display_matrix(const nlohmann::json* stream) {
  if (stream == nullptr || !stream->contains("side_data_list")) return "";
  for (const auto& side : (*stream)["side_data_list"])
    if (side.value("side_data_type", "") == "Display Matrix") return side.value("displaymatrix", "");
  return "";
}

// "mp4" or "mov" by the brand of a QuickTime-family file, else the first name
// of ffprobe's format (mpegts, matroska, wav, gif, png_pipe).
std::string container_of(const nlohmann::json& probed) {
  const std::string name = probed["format"].value("format_name", "");
  if (name.rfind("mov,", 0) == 0) {
    const std::string brand = probed["format"].value("tags", nlohmann::json::object()).value("major_brand", "");
    return brand == "qt  " ? "mov" : "mp4";
  }
  return name.substr(0, name.find(','));
}

// MP4 where it holds every copied codec, else QuickTime.
std::string mp4_or_mov(const std::vector<std::string>& copied) {
  for (const std::string& codec : copied)
    if (!mp4_holds(codec)) return "mov";
  return "mp4";
}

// MP4 files label MPEG-1 audio of every layer alike; ffprobe reads MP2 back as mp3.
bool same_codec(const std::string& a, const std::string& b) {
  const auto mpeg_audio = [](const std::string& c) { return c == "mp2" || c == "mp3"; };
  return a == b || (mpeg_audio(a) && mpeg_audio(b));
}

// What ffprobe tells of an input; times count from its start.
struct Facts {
  nlohmann::json probed;
  double start = 0, duration = 0;
  std::string container;
  std::string video_codec, audio_codec;  // "" when absent
  int stored_width = 0, stored_height = 0, shown_width = 0, shown_height = 0;
  std::string matrix;
  double key_frame = 0.4;  // the first video key frame at 0.4 s or later
  double longest_packet = 0;  // seconds
  double video_first = 0, audio_first = 0;  // the streams' earliest packet times
};

Facts facts_of(const Upload& upload, const Bytes& in) {
  Facts f;
  f.probed = probe(in, true);
  f.start = start_of(f.probed["format"]);
  f.duration = number(f.probed["format"]["duration"]);
  f.container = container_of(f.probed);
  const nlohmann::json* video = first_of(f.probed, "video");
  const nlohmann::json* audio = first_of(f.probed, "audio");
  if (video != nullptr) {
    f.video_codec = (*video)["codec_name"];
    f.stored_width = (*video)["width"];
    f.stored_height = (*video)["height"];
    const bool quarter = upload.turn % 180 != 0;
    f.shown_width = quarter ? f.stored_height : f.stored_width;
    f.shown_height = quarter ? f.stored_width : f.stored_height;
    f.matrix = display_matrix(video);
    double key = 1e9;
    for (const auto& p : packets_of(f.probed, (*video)["index"].get<int>())) {
      const double t = number(p["pts_time"]) - f.start;
      if (p.value("flags", "").find('K') != std::string::npos && t >= 0.4 - 1e-6) key = std::min(key, t);
    }
    f.key_frame = key;
  }
  for (const auto& p : f.probed["packets"])
    if (p.contains("duration_time")) f.longest_packet = std::max(f.longest_packet, number(p["duration_time"]));
  const auto earliest = [&](const nlohmann::json* stream) {
    double t = 1e9;
    for (const auto& p : packets_of(f.probed, (*stream)["index"].get<int>()))
      if (p.contains("pts_time")) t = std::min(t, number(p["pts_time"]) - f.start);
    return t;
  };
  if (video != nullptr) f.video_first = earliest(video);
  if (audio != nullptr) {
    f.audio_codec = (*audio)["codec_name"];
    f.audio_first = earliest(audio);
  }
  return f;
}

// What the ffmpeg CLI reports decoding every video and audio stream. The
// pictures get fresh times (-vsync drop): the CLI otherwise retimes them
// itself and reports its own retiming's clashes as errors, after a speed
// change of H.264 (whose headers keep the old rate) or for B-frames in
// Matroska (which stores no decoding times).
std::string decode_errors(const Bytes& media) {
  TempFile file(media);
  return run("ffmpeg -nostdin -v error -xerror -i " + shell_quote(file.path()) +
             " -map 0:v? -map 0:a? -vsync drop -f null - 2>&1");
}

// Pictures of the first video stream decoded by the CLI as 8-bit gray, the
// display matrix not applied: `filters` turn them; from `seek` seconds after
// the start (the CLI counts from it), at most `count` pictures (0: all).
std::vector<Bytes> cli_gray(const Bytes& media, const std::string& filters, int width, int height,
                            double seek = -1, int count = 0) {
  TempFile file(media);
  std::string command = "ffmpeg -nostdin -v error -autorotate 0 ";
  if (seek >= 0) command += "-ss " + std::to_string(seek) + " ";
  command += "-i " + shell_quote(file.path()) + " -map 0:v:0 -vf " +
             shell_quote(filters + ",format=gray") + " -vsync passthrough ";
  if (count > 0) command += "-frames:v " + std::to_string(count) + " ";
  const std::string out = run(command + "-f rawvideo -");
  const size_t picture = static_cast<size_t>(width) * static_cast<size_t>(height);
  std::vector<Bytes> pictures;
  for (size_t at = 0; picture > 0 && at + picture <= out.size(); at += picture)
    pictures.emplace_back(out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(at + picture));
  return pictures;
}

// The level (RMS, full scale 1) of the first audio stream the CLI decodes,
// mixed to the channels, rate and sample format of `like`'s first audio
// stream. The format matters: FFmpeg's resampler scales a mix down so that it
// cannot clip when it writes integers, not when it writes floats.
double cli_level(const Bytes& media, const nlohmann::json& like) {
  TempFile file(media);
  const bool integers = like.value("sample_fmt", "").rfind("s16", 0) == 0;
  const std::string out =
      run("ffmpeg -nostdin -v error -i " + shell_quote(file.path()) + " -map 0:a:0 -ac " +
          std::to_string(like.value("channels", 2)) + " -ar " + like.value("sample_rate", "44100") +
          (integers ? " -f s16le -acodec pcm_s16le -" : " -f f32le -acodec pcm_f32le -"));
  std::vector<float> samples;
  if (integers) {
    std::vector<int16_t> whole(out.size() / sizeof(int16_t));
    std::memcpy(whole.data(), out.data(), whole.size() * sizeof(int16_t));
    for (int16_t v : whole) samples.push_back(static_cast<float>(v) / 32768.0f);
  } else {
    samples.resize(out.size() / sizeof(float));
    std::memcpy(samples.data(), out.data(), samples.size() * sizeof(float));
  }
  return rms(samples);
}

// Peak signal-to-noise ratio of two gray pictures in dB (99 when equal).
double psnr(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += double(int(a[i]) - int(b[i])) * double(int(a[i]) - int(b[i]));
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / sum);
}

// Index of the input's first picture shown at `seconds` after its start or later.
size_t picture_at(const PictureTimes& times, double start, double seconds) {
  for (size_t i = 0; i < times.pts.size(); ++i)
    if (times.seconds(i) - start >= seconds - 1e-6) return i;
  return times.pts.size();
}

// Whether a Matroska file's video track has a Projection element,
// where the muxer writes a display matrix: Segment > Tracks > TrackEntry >
// Video > Projection.
bool matroska_video_has_projection(const Bytes& mkv) {
  // An EBML number at `at`: its length from the first byte's leading zeros;
  // the marker bit kept for IDs, dropped for sizes (all ones: unknown size).
  const auto read_number = [&](size_t& at, bool keep_marker, uint64_t* value) {
    if (at >= mkv.size() || mkv[at] == 0) return false;
    size_t length = 1;
    while (!(mkv[at] & (0x80 >> (length - 1)))) ++length;
    if (at + length > mkv.size()) return false;
    uint64_t v = keep_marker ? mkv[at] : mkv[at] & (0xFF >> length);
    bool all_ones = v == (0xFFu >> length);
    for (size_t i = 1; i < length; ++i) {
      v = (v << 8) | mkv[at + i];
      all_ones = all_ones && mkv[at + i] == 0xFF;
    }
    at += length;
    *value = !keep_marker && all_ones ? mkv.size() : v;
    return true;
  };
  // Looks for `path` inside the elements in [from, to).
  std::function<bool(size_t, size_t, const std::vector<uint64_t>&, size_t)> find =
      [&](size_t from, size_t to, const std::vector<uint64_t>& path, size_t depth) {
        size_t at = from;
        while (at < to) {
          uint64_t id = 0, size = 0;
          if (!read_number(at, true, &id) || !read_number(at, false, &size)) return false;
          const size_t end = static_cast<size_t>(std::min<uint64_t>(to, at + std::min<uint64_t>(size, to - at)));
          if (id == path[depth]) {
            if (depth + 1 == path.size()) return true;
            if (find(at, end, path, depth + 1)) return true;
          }
          at = end;
        }
        return false;
      };
  return find(0, mkv.size(), {0x18538067, 0x1654AE6B, 0xAE, 0xE0, 0x7670}, 0);
}

constexpr double kGifStart = 0.3, kGifDuration = 0.5, kFrameTime = 0.5, kTrimLength = 0.4;
constexpr int kGifWidth = 160, kReencodeWidth = 120;

// One call's result and everything its checks read.
struct Outcome {
  const Upload& upload;
  const Facts& in;
  const OperationCall& call;
  const Bytes& input;
  Bytes out;
  nlohmann::json probed;  // format and streams
  const nlohmann::json* video = nullptr;
  const nlohmann::json* audio = nullptr;

  double duration() const { return number(probed["format"]["duration"]); }
  double stream_start(const nlohmann::json* s) const { return s == nullptr ? 0 : start_of(*s); }
  const char* text(const char* name) const {
    for (const NamedValue& v : call.values)
      if (v.name == name) return std::get<const char*>(v.value);
    return nullptr;
  }
  double real(const char* name) const {
    for (const NamedValue& v : call.values)
      if (v.name == name) return std::holds_alternative<double>(v.value) ? std::get<double>(v.value)
                                                                         : std::get<int32_t>(v.value);
    return 0;
  }
};

// The oracle's answers about the input, each asked once per upload.
template <typename Value, typename Make>
const Value& once(const Outcome& o, const std::string& question, Make make) {
  static std::map<std::string, Value> answers;
  const std::string key = std::string(o.upload.name) + "\n" + question;
  auto found = answers.find(key);
  if (found == answers.end()) found = answers.emplace(key, make()).first;
  return found->second;
}

const std::vector<Bytes>& input_gray(const Outcome& o, const std::string& filters, int width, int height,
                                     double seek = -1, int count = 0) {
  const std::string question = filters + " " + std::to_string(width) + "x" + std::to_string(height) + " " +
                               std::to_string(seek) + " " + std::to_string(count);
  return once<std::vector<Bytes>>(o, question,
                                  [&] { return cli_gray(o.input, filters, width, height, seek, count); });
}

const PictureTimes& input_times(const Outcome& o) {
  return once<PictureTimes>(o, "times", [&] { return picture_times(o.input); });
}

// ---- checks shared by the operations -------------------------------------------

// The gap between the video and the audio stream's start times in the ffmpeg
// CLI's own stream copy of `input` into `muxer`.
double cli_copy_offset(const Bytes& input, const std::string& muxer) {
  TempFile in(input), out(Bytes{});
  run("ffmpeg -nostdin -v error -y -i " + shell_quote(in.path()) + " -map 0:v? -map 0:a? -c copy -f " +
      muxer + " " + shell_quote(out.path()) + " 2>&1");
  const nlohmann::json probed = probe_file(out.path());
  const nlohmann::json* video = first_of(probed, "video");
  const nlohmann::json* audio = first_of(probed, "audio");
  if (video == nullptr || audio == nullptr) return std::numeric_limits<double>::quiet_NaN();
  return start_of(*video) - start_of(*audio);
}

// The output begins at 0, each stream near it; a copy keeps the gap between
// video and audio as the CLI's own copy into the same container has it (a
// container without edit lists shows the audio's encoder delay as a later
// video start).
void expect_starts_at_zero(const Outcome& o, bool keeps_offset) {
  EXPECT_NEAR(start_of(o.probed["format"]), 0.0, 0.05);
  if (o.video != nullptr) {
    EXPECT_LT(o.stream_start(o.video), 0.1);
  }
  if (o.audio != nullptr) {
    EXPECT_LT(o.stream_start(o.audio), 0.1);
  }
  if (keeps_offset && o.video != nullptr && o.audio != nullptr) {
    std::string muxer = container_of(o.probed);
    // The system's CLI 5.1 cannot copy PCM into MP4; QuickTime starts
    // streams the same way (edit lists).
    if (muxer == "mp4" && o.in.audio_codec.rfind("pcm_", 0) == 0) muxer = "mov";
    double offset = once<double>(o, "offset in " + muxer, [&] { return cli_copy_offset(o.input, muxer); });
    // FFmpeg 4.3's Matroska muxer moves a stream that begins before 0 (AAC's
    // priming packet) up to 0 by itself, leaving the others where they are.
    if (muxer == "matroska" && linked_libavformat_major() < 59)
      offset = std::max(o.in.video_first, 0.0) - std::max(o.in.audio_first, 0.0);
    EXPECT_NEAR(o.stream_start(o.video) - o.stream_start(o.audio), offset, 0.003);
  }
}

// A copied video stream: stored as it was, with the input's display matrix
// where the container holds one.
void expect_copied_video(const Outcome& o) {
  ASSERT_NE(o.video, nullptr);
  EXPECT_EQ((*o.video)["codec_name"], o.in.video_codec);
  EXPECT_EQ((*o.video)["width"], o.in.stored_width);
  EXPECT_EQ((*o.video)["height"], o.in.stored_height);
  const std::string container = container_of(o.probed);
  if (container == "mp4" || container == "mov") {
    EXPECT_EQ(display_matrix(o.video), o.in.matrix);
  } else if (container == "matroska") {
    // Matroska holds the matrix as a projection from FFmpeg 6.1 (libavformat
    // 60) on; the system's ffprobe 5.1 reads none back, so the track is looked at.
    const bool holds = linked_libavformat_major() >= 61 && !o.in.matrix.empty();
    EXPECT_EQ(matroska_video_has_projection(o.out), holds);
  }
}

// A decoded and re-encoded video stream: the picture as shown, no matrix left.
void expect_shown_video(const Outcome& o, int width, int height) {
  ASSERT_NE(o.video, nullptr);
  EXPECT_EQ((*o.video)["width"], width);
  EXPECT_EQ((*o.video)["height"], height);
  EXPECT_EQ(display_matrix(o.video), "");
}

// `got` is close to the picture the CLI shows (`want`), and further from the
// likely mistake (`wrong`, when there is one).
void expect_upright(const Bytes& got, const Bytes& want, const Bytes* wrong, double max_difference) {
  const double difference = mean_absolute_difference(got, want);
  EXPECT_LT(difference, max_difference);
  if (wrong != nullptr) {
    EXPECT_GT(mean_absolute_difference(got, *wrong), 2 * difference + 2);
  }
}

std::string then(const std::string& filters, const std::string& more) {
  return more.empty() ? filters : filters + "," + more;
}

// The input's pictures shown the likely wrong way (null when the upload has
// none), `more` filters after it.
const std::vector<Bytes>* mistaken_gray(const Outcome& o, const std::string& more, int width, int height,
                                        double seek = -1, int count = 0) {
  if (*o.upload.wrong == '\0') return nullptr;
  return &input_gray(o, then(o.upload.wrong, more), width, height, seek, count);
}

const Bytes* first(const std::vector<Bytes>* pictures) {
  return pictures && !pictures->empty() ? &pictures->front() : nullptr;
}
const Bytes* last(const std::vector<Bytes>* pictures) {
  return pictures && !pictures->empty() ? &pictures->back() : nullptr;
}

// ---- per operation ---------------------------------------------------------------

using Check = std::function<void(const Outcome&)>;

// The output's streams: one video and one audio stream of these codecs ("" none).
void expect_streams(const Outcome& o, const std::string& video_codec, const std::string& audio_codec) {
  EXPECT_EQ(count_streams(o.probed, "video"), video_codec.empty() ? 0 : 1);
  EXPECT_EQ(count_streams(o.probed, "audio"), audio_codec.empty() ? 0 : 1);
  if (!video_codec.empty() && o.video != nullptr) {
    EXPECT_EQ((*o.video)["codec_name"], video_codec);
  }
  if (audio_codec.empty() || o.audio == nullptr) return;
  if (audio_codec.rfind("pcm_", 0) == 0 && container_of(o.probed) == "mp4") {
    // MP4's own PCM sample entry, which the system's ffprobe 5.1 does not
    // know (it reads the stream as 16-bit PCM).
    static const std::string entry = "ipcm";
    EXPECT_NE(std::search(o.out.begin(), o.out.end(), entry.begin(), entry.end()), o.out.end());
  } else {
    EXPECT_TRUE(same_codec((*o.audio)["codec_name"], audio_codec)) << (*o.audio)["codec_name"];
  }
}

// Stream copies of everything: same streams, the display matrix kept.
void expect_full_copy(const Outcome& o, double duration, double tolerance) {
  expect_streams(o, o.in.video_codec, o.in.audio_codec);
  if (!o.in.video_codec.empty()) expect_copied_video(o);
  EXPECT_NEAR(o.duration(), duration, tolerance);
}

std::string own_container(const Facts& in, const std::vector<std::string>& kept) {
  return in.container == "mp4" || in.container == "mov" ? mp4_or_mov(kept) : in.container;
}

std::vector<std::string> present(std::initializer_list<std::string> codecs) {
  std::vector<std::string> out;
  for (const std::string& c : codecs)
    if (!c.empty()) out.push_back(c);
  return out;
}

// The video re-encoded as H.264, the first audio stream copied, in MP4
// unless MP4 cannot hold that audio.
void expect_h264_with_copied_audio(const Outcome& o) {
  EXPECT_EQ(container_of(o.probed), mp4_or_mov(present({o.in.audio_codec})));
  expect_streams(o, "h264", o.in.audio_codec);
  EXPECT_NEAR(o.duration(), o.in.duration, 0.06);
  expect_starts_at_zero(o, true);
}

const std::map<std::string, Check>& checks() {
  static const std::map<std::string, Check> table = {
      {"convert_format",
       [](const Outcome& o) {
         const char* format = o.text("format");
         const std::string want = format == nullptr
                                      ? own_container(o.in, present({o.in.video_codec, o.in.audio_codec}))
                                      : std::string(format);
         EXPECT_EQ(container_of(o.probed), want);
         expect_full_copy(o, o.in.duration, 0.03);
         expect_starts_at_zero(o, true);
       }},
      {"trim_video",
       [](const Outcome& o) {
         EXPECT_EQ(container_of(o.probed), own_container(o.in, present({o.in.video_codec, o.in.audio_codec})));
         // Whole packets: PCM's are long.
         expect_full_copy(o, kTrimLength, std::max(0.1, o.in.longest_packet + 0.02));
         expect_starts_at_zero(o, false);
         if (o.in.video_codec.empty()) return;
         // The window begins on a key frame: the first picture shown is that one.
         const auto& times = input_times(o);
         const auto& source = input_gray(o, "null", o.in.stored_width, o.in.stored_height);
         ASSERT_EQ(source.size(), times.pts.size());
         const auto got = cli_gray(o.out, "null", o.in.stored_width, o.in.stored_height, -1, 1);
         ASSERT_EQ(got.size(), 1u);
         double difference = 0;
         EXPECT_EQ(closest_picture(got[0], source, &difference), picture_at(times, o.in.start, o.in.key_frame));
         EXPECT_LT(difference, 0.5);
       }},
      {"mute_video",
       [](const Outcome& o) {
         EXPECT_EQ(container_of(o.probed), own_container(o.in, {o.in.video_codec}));
         expect_streams(o, o.in.video_codec, "");
         expect_copied_video(o);
         EXPECT_NEAR(o.duration(), o.in.duration, 0.06);
         expect_starts_at_zero(o, false);
       }},
      {"strip_metadata",
       [](const Outcome& o) {
         EXPECT_EQ(container_of(o.probed), mp4_or_mov(present({o.in.video_codec, o.in.audio_codec})));
         expect_full_copy(o, o.in.duration, 0.03);
         expect_starts_at_zero(o, true);
       }},
      {"set_metadata",
       [](const Outcome& o) {
         EXPECT_EQ(container_of(o.probed), mp4_or_mov(present({o.in.video_codec, o.in.audio_codec})));
         expect_full_copy(o, o.in.duration, 0.03);
         expect_starts_at_zero(o, true);
         EXPECT_EQ(o.probed["format"].value("tags", nlohmann::json::object()).value("title", ""), "Holiday");
       }},
      {"change_speed",
       [](const Outcome& o) {
         EXPECT_EQ(container_of(o.probed), mp4_or_mov(present({o.in.video_codec, o.in.audio_codec})));
         expect_full_copy(o, o.in.duration / 2, 0.03);
         EXPECT_NEAR(start_of(o.probed["format"]), 0.0, 0.05);
       }},
      {"merge_videos",
       [](const Outcome& o) {
         EXPECT_EQ(container_of(o.probed), mp4_or_mov(present({o.in.video_codec, o.in.audio_codec})));
         expect_full_copy(o, 2 * o.in.duration, 0.1);
         expect_starts_at_zero(o, true);
         // Each stream's decoding times rise strictly across the join.
         const auto packets = probe(o.out, true);
         for (const auto& s : packets["streams"]) {
           int64_t last = std::numeric_limits<int64_t>::min();
           for (const auto& p : packets_of(packets, s["index"].get<int>())) {
             if (!p.contains("dts")) continue;
             EXPECT_GT(field(p, "dts"), last) << s["codec_type"] << " stream";
             last = field(p, "dts");
           }
         }
       }},
      {"extract_audio",
       [](const Outcome& o) {
         EXPECT_EQ(container_of(o.probed), "wav");
         ASSERT_NE(o.audio, nullptr);
         EXPECT_EQ((*o.audio)["sample_rate"], "44100");
         EXPECT_EQ((*o.audio)["channels"], 2);
         EXPECT_NEAR(o.duration(), o.in.duration, 0.05);
         // The tone at the level of the CLI's own mix to 44100 Hz stereo 16-bit.
         const double want = cli_level(o.input, *o.audio);
         EXPECT_NEAR(rms(decode_audio(o.out)), want, 0.05 * want);
       }},
      {"adjust_volume",
       [](const Outcome& o) {
         EXPECT_EQ(container_of(o.probed), mp4_or_mov(present({o.in.video_codec})));
         expect_streams(o, o.in.video_codec, "aac");
         if (!o.in.video_codec.empty()) expect_copied_video(o);
         EXPECT_NEAR(o.duration(), o.in.duration, 0.06);
         expect_starts_at_zero(o, false);
         ASSERT_NE(o.audio, nullptr);
         const double before = cli_level(o.input, *o.audio);
         EXPECT_NEAR(rms(decode_audio(o.out)), 0.5 * before, 0.05 * before);
       }},
      {"reencode_video",
       [](const Outcome& o) {
         expect_h264_with_copied_audio(o);
         const int width = static_cast<int>(o.real("width"));
         if (width == 0) {
           expect_shown_video(o, o.in.shown_width, o.in.shown_height);
           const auto got = decode_gray(o.out, o.in.shown_width, o.in.shown_height);
           ASSERT_FALSE(got.empty());
           const auto& want = input_gray(o, o.upload.upright, o.in.shown_width, o.in.shown_height);
           ASSERT_EQ(got.size(), want.size());
           const auto* wrong = mistaken_gray(o, "", o.in.shown_width, o.in.shown_height);
           expect_upright(got.front(), want.front(), first(wrong), 4.0);
           expect_upright(got.back(), want.back(), last(wrong), 4.0);
         } else {
           // The width is the shown picture's; the height follows its aspect.
           ASSERT_NE(o.video, nullptr);
           EXPECT_EQ((*o.video)["width"], width);
           const double height = double(width) * o.in.shown_height / o.in.shown_width;
           EXPECT_NEAR((*o.video)["height"].get<int>(), height, 2.0);
           EXPECT_EQ(display_matrix(o.video), "");
         }
       }},
      {"rotate_video",
       [](const Outcome& o) {
         expect_h264_with_copied_audio(o);
         // A quarter turn of the picture as shown.
         expect_shown_video(o, o.in.shown_height, o.in.shown_width);
         const auto got = decode_gray(o.out, o.in.shown_height, o.in.shown_width);
         ASSERT_FALSE(got.empty());
         const auto& want = input_gray(o, then(o.upload.upright, "transpose=clock"), o.in.shown_height,
                                       o.in.shown_width, -1, 1);
         ASSERT_EQ(want.size(), 1u);
         const auto* wrong = mistaken_gray(o, "transpose=clock", o.in.shown_height, o.in.shown_width, -1, 1);
         expect_upright(got.front(), want.front(), first(wrong), 3.0);
       }},
      {"reverse_video",
       [](const Outcome& o) {
         EXPECT_EQ(container_of(o.probed), "mp4");
         expect_streams(o, "h264", "");
         EXPECT_NEAR(o.duration(), o.in.duration, 0.08);
         expect_starts_at_zero(o, false);
         expect_shown_video(o, o.in.shown_width, o.in.shown_height);
         const auto got = decode_gray(o.out, o.in.shown_width, o.in.shown_height);
         const auto& want = input_gray(o, o.upload.upright, o.in.shown_width, o.in.shown_height);
         ASSERT_EQ(got.size(), want.size());
         const auto* wrong = mistaken_gray(o, "", o.in.shown_width, o.in.shown_height);
         // The first picture is the last one shown upright, and the other way round.
         expect_upright(got.front(), want.back(), last(wrong), 4.0);
         expect_upright(got.back(), want.front(), first(wrong), 4.0);
       }},
      {"video_to_gif",
       [](const Outcome& o) {
         EXPECT_EQ(container_of(o.probed), "gif");
         ASSERT_NE(o.video, nullptr);
         const int width = (*o.video)["width"], height = (*o.video)["height"];
         EXPECT_EQ(width, kGifWidth);
         EXPECT_NEAR(height, double(kGifWidth) * o.in.shown_height / o.in.shown_width, 2.0);
         EXPECT_EQ(height % 2, 0);
         EXPECT_NEAR(o.duration(), kGifDuration, 0.11);
         // The window counts from the input's start: the first picture is the
         // one shown then, upright.
         const std::string scale = "scale=" + std::to_string(width) + ":" + std::to_string(height);
         const auto& source = input_gray(o, then(o.upload.upright, scale), width, height);
         const auto& times = input_times(o);
         ASSERT_EQ(source.size(), times.pts.size());
         const auto got = decode_gray(o.out, width, height);
         ASSERT_FALSE(got.empty());
         double difference = 0;
         const double want = static_cast<double>(picture_at(times, o.in.start, kGifStart));
         EXPECT_NEAR(static_cast<double>(closest_picture(got[0], source, &difference)), want, 1.0);
         EXPECT_LT(difference, 12.0);  // an 8-bit palette, dithered
         if (const auto* wrong = mistaken_gray(o, scale, width, height)) {
           double wrong_difference = 0;
           closest_picture(got[0], *wrong, &wrong_difference);
           EXPECT_GT(wrong_difference, 1.5 * difference + 2);
         }
       }},
      {"extract_frame",
       [](const Outcome& o) {
         EXPECT_EQ(container_of(o.probed), "png_pipe");
         expect_shown_video(o, o.in.shown_width, o.in.shown_height);
         // The picture the CLI shows at the same time after the start, turned
         // upright, through the same RGB conversion.
         const auto got = decode_gray(o.out, o.in.shown_width, o.in.shown_height);
         ASSERT_EQ(got.size(), 1u);
         const auto want = input_gray(o, then(o.upload.upright, "format=rgb24"), o.in.shown_width,
                                    o.in.shown_height, kFrameTime, 1);
         ASSERT_EQ(want.size(), 1u);
         EXPECT_GT(psnr(got[0], want[0]), 40.0);
         if (const auto* wrong = mistaken_gray(o, "format=rgb24", o.in.shown_width, o.in.shown_height,
                                               kFrameTime, 1)) {
           ASSERT_EQ(wrong->size(), 1u);
           EXPECT_LT(psnr(got[0], wrong->front()), 25.0);
         }
       }},
  };
  return table;
}

// Arguments of each operation on an upload; the others take the table's fallbacks.
ArgumentValuesByOperation arguments_for(const Facts& in) {
  return {
      {"convert_format", {{{"format", nullptr}}, {{"format", "mp4"}}, {{"format", "matroska"}}}},
      {"trim_video", {{{"start", in.key_frame}, {"end", in.key_frame + kTrimLength}}}},
      {"set_metadata", {{{"key", "title"}, {"value", "Holiday"}}}},
      {"change_speed", {{{"factor", 2.0}}}},
      {"extract_audio", {{{"format", "wav"}}}},
      {"adjust_volume", {{{"factor", 0.5}}}},
      {"reencode_video",
       {{{"crf", 23}, {"preset", "ultrafast"}, {"width", 0}, {"height", 0}},
        {{"crf", 30}, {"preset", "ultrafast"}, {"width", kReencodeWidth}, {"height", 0}}}},
      {"rotate_video", {{{"degrees", 90}}}},
      {"video_to_gif", {{{"fps", 10}, {"width", kGifWidth}, {"start", kGifStart}, {"duration", kGifDuration}}}},
      {"extract_frame", {{{"format", "png"}, {"time", kFrameTime}}}},
  };
}

// Whether the call cannot give a result: the operation needs what the input
// lacks, or the container named holds no stream of a codec.
bool refused(const Facts& in, const OperationCall& call) {
  const ops::Operation& operation = *call.operation;
  const bool video = !in.video_codec.empty(), audio = !in.audio_codec.empty();
  switch (operation.needs) {
    case ops::Needs::VIDEO: if (!video) return true; break;
    case ops::Needs::AUDIO: if (!audio) return true; break;
    default: break;
  }
  if (std::string(operation.c_name) == "convert_format")
    for (const NamedValue& v : call.values)
      if (v.name == "format" && std::get<const char*>(v.value) != nullptr &&
          std::string(std::get<const char*>(v.value)) == "mp4")
        return mp4_or_mov(present({in.video_codec, in.audio_codec})) != "mp4";
  return false;
}

class EveryOperationOnUploads : public ::testing::TestWithParam<Upload> {};

TEST_P(EveryOperationOnUploads, GivesWhatItsUserExpects) {
  const Upload& upload = GetParam();
  const Bytes& input = fixture(upload.name);
  const Facts in = facts_of(upload, input);
  ASSERT_GT(in.duration, 0.5);
  if (!in.video_codec.empty()) {
    // The fixture is what its row says.
    EXPECT_EQ(in.matrix.empty(), upload.turn == 0);
    ASSERT_LT(in.key_frame, in.duration - kTrimLength) << "the trim window needs a key frame";
  }
  for (const ops::Operation& operation : ops::kOperations) {
    if (operation.output == ops::Output::REPORT) continue;  // checked below
    EXPECT_EQ(checks().count(operation.c_name), 1u) << "no check of " << operation.c_name << " on uploads";
  }

  for (const OperationCall& call : calls_of_every_operation(arguments_for(in))) {
    // Every input of a call with several is the upload itself.
    if (call.tested_input != 0) continue;
    SCOPED_TRACE(call.name);
    uint64_t size = 12345;
    const ops::OperationResult result = call.run(input.data(), input.size(), input, &size);
    std::unique_ptr<uint8_t, FreeDeleter> block(result.block);
    std::unique_ptr<char, FreeDeleter> report(result.report);

    if (call.operation->output == ops::Output::REPORT) {
      if (report == nullptr) {
        ADD_FAILURE() << "no report";
        continue;
      }
      const std::string text(report.get());
      const auto info = nlohmann::json::parse(text, nullptr, false);
      if (!info.is_object()) {
        ADD_FAILURE() << text;
        continue;
      }
      EXPECT_NEAR(info.value("duration", 0.0), in.duration, 0.0015);  // to the millisecond
      if (in.video_codec.empty()) {
        EXPECT_FALSE(info.contains("rotation")) << text;
        continue;
      }
      EXPECT_EQ(info.value("width", 0), in.stored_width);
      EXPECT_EQ(info.value("height", 0), in.stored_height);
      if (upload.turn == 0) {
        EXPECT_FALSE(info.contains("rotation")) << text;
      } else {
        EXPECT_EQ(info.value("rotation", 0), upload.turn) << text;
        // Right after the rate.
        const size_t fps = text.find("\"fps\":");
        EXPECT_NE(fps, std::string::npos);
        EXPECT_EQ(text.find(",\"rotation\":" + std::to_string(upload.turn) + ","), text.find(',', fps)) << text;
      }
      continue;
    }

    if (refused(in, call)) {
      EXPECT_EQ(block, nullptr);
      EXPECT_EQ(size, 0u);
      continue;
    }
    if (block == nullptr || size == 0) {
      ADD_FAILURE() << "no result";
      continue;
    }
    Outcome o{upload, in, call, input, Bytes(block.get(), block.get() + size), {}, nullptr, nullptr};
    o.probed = probe(o.out);
    if (!o.probed.contains("format")) {
      ADD_FAILURE() << "ffprobe cannot read the result";
      continue;
    }
    o.video = first_of(o.probed, "video");
    o.audio = first_of(o.probed, "audio");
    EXPECT_EQ(decode_errors(o.out), "");
    checks().at(call.operation->c_name)(o);
  }
}

INSTANTIATE_TEST_SUITE_P(Uploads, EveryOperationOnUploads, ::testing::ValuesIn(kUploads),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
