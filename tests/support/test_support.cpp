/*
 * Implements the shared test helpers: fixtures read once and cached by name, temporary files
 * removed with their object, and an oracle built on the system's ffprobe and ffmpeg run through a
 * shell pipe. Media under test is written to a TempFile, handed to the command-line tools, and
 * their output is read back as JSON, raw float samples or raw gray pictures. probe_file returns a
 * null JSON value when ffprobe fails, and packets_of and count_streams then yield nothing.
 */
#include "support/test_support.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

namespace korvel_test {

// The mutex lets tests on several threads share the cache. The returned reference stays valid
// because std::map never moves its elements on insertion. A missing file throws rather than
// caching empty bytes.
const Bytes& fixture(const std::string& name) {
  static std::mutex mutex;
  static std::map<std::string, Bytes> cache;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  std::ifstream in(fixture_path(name), std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + name);
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return cache.emplace(name, std::move(bytes)).first->second;
}

std::string fixture_path(const std::string& name) {
  return std::string(KORVEL_FIXTURE_DIR) + "/" + name;
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TempFile::TempFile(const Bytes& bytes, const std::string& suffix) {
  std::string pattern = "/tmp/korvel-test-XXXXXX" + suffix;
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkstemps replaces the six X characters and leaves the last suffix.size() characters as given,
  // so suffix ".mp4" gives a name like /tmp/korvel-test-a1B2c3.mp4. It needs a writable,
  // NUL-terminated buffer, hence the vector.
  const int fd = mkstemps(name.data(), static_cast<int>(suffix.size()));
  if (fd < 0) throw std::runtime_error("mkstemps failed");
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop resumes at `done`. A failed or zero-length
  // write ends it without throwing, leaving only the bytes written so far.
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  // path_ is set only once the file exists and is closed. If the constructor throws, the
  // destructor does not run.
  path_ = name.data();
}

TempFile::~TempFile() { unlink(path_.c_str()); }

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // A quote inside the text closes the quoting, adds an escaped quote and reopens it: it's
    // becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string run(const std::string& command, int* exit_code) {
  // The oracle tools are the system's own, whatever library path the library
  // under test is loaded from.
  const std::string full = "env -u LD_LIBRARY_PATH -u LD_PRELOAD " + command;
  FILE* pipe = popen(full.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  std::string out;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = pclose(pipe);
  // pclose returns a wait status. A command ended by a signal reports -1 instead of an exit code.
  if (exit_code != nullptr) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

nlohmann::json probe_file(const std::string& path, bool packets) {
  std::string command = "ffprobe -v error -print_format json -show_format -show_streams ";
  if (packets) command += "-show_packets ";
  int code = 0;
  const std::string out = run(command + shell_quote(path), &code);
  if (code != 0) return nlohmann::json();
  // Passing false makes malformed output give a discarded JSON value instead of throwing.
  return nlohmann::json::parse(out, nullptr, false);
}

nlohmann::json probe(const Bytes& media, bool packets) {
  TempFile file(media);
  return probe_file(file.path(), packets);
}

std::vector<nlohmann::json> packets_of(const nlohmann::json& probed, int stream_index) {
  std::vector<nlohmann::json> out;
  if (!probed.contains("packets")) return out;
  for (const auto& p : probed["packets"])
    if (p["stream_index"].get<int>() == stream_index) out.push_back(p);
  return out;
}

int64_t field(const nlohmann::json& packet, const char* name) {
  const auto& value = packet.at(name);
  // Accepts a JSON number or a numeric string, so "512" and 512 both give 512. at() throws when
  // the field is absent.
  if (value.is_string()) return std::stoll(value.get<std::string>());
  return value.get<int64_t>();
}

int count_streams(const nlohmann::json& probed, const std::string& type) {
  int n = 0;
  if (!probed.contains("streams")) return 0;
  for (const auto& s : probed["streams"])
    if (s.value("codec_type", "") == type) ++n;
  return n;
}

std::vector<std::string> codec_types(const nlohmann::json& probed) {
  std::vector<std::string> types;
  for (const auto& s : probed["streams"]) types.push_back(s["codec_type"]);
  return types;
}

std::vector<float> decode_audio(const Bytes& media, int* channels, int* sample_rate) {
  TempFile file(media);
  const nlohmann::json probed = probe_file(file.path());
  int ch = 0, rate = 0;
  for (const auto& s : probed.value("streams", nlohmann::json::array())) {
    if (s.value("codec_type", "") == "audio") {
      ch = s.value("channels", 0);
      // ffprobe prints sample_rate as a string, hence stoi and the "0" default.
      rate = std::stoi(s.value("sample_rate", "0"));
      break;
    }
  }
  if (channels) *channels = ch;
  if (sample_rate) *sample_rate = rate;
  const std::string out = run("ffmpeg -nostdin -v error -i " + shell_quote(file.path()) +
                              " -map 0:a:0 -f f32le -acodec pcm_f32le -");
  // Integer division drops any trailing partial float. The bytes are read as host-order floats.
  std::vector<float> samples(out.size() / sizeof(float));
  std::memcpy(samples.data(), out.data(), samples.size() * sizeof(float));
  return samples;
}

std::vector<Bytes> decode_gray(const Bytes& media, int width, int height,
                               const std::string& extra_filters) {
  TempFile file(media);
  std::string filters = extra_filters.empty() ? "" : extra_filters + ",";
  filters += "format=gray";
  const std::string out =
      run("ffmpeg -nostdin -v error -i " + shell_quote(file.path()) +
          " -map 0:v:0 -vf " + shell_quote(filters) + " -vsync passthrough -f rawvideo -");
  const size_t picture = static_cast<size_t>(width) * static_cast<size_t>(height);
  std::vector<Bytes> pictures;
  // Only whole pictures are kept: for a 4x2 picture, 20 bytes give two pictures and the last 4
  // bytes are dropped. The picture > 0 check stops a zero size from looping forever.
  for (size_t at = 0; picture > 0 && at + picture <= out.size(); at += picture)
    pictures.emplace_back(out.begin() + static_cast<long>(at),
                          out.begin() + static_cast<long>(at + picture));
  return pictures;
}

bool decodes_cleanly(const Bytes& media, std::string* errors) {
  TempFile file(media);
  int code = 0;
  // With 2>&1, any reported error lands in `out`, and -xerror makes ffmpeg exit nonzero on the
  // first error. So both checks below see it.
  const std::string out = run("ffmpeg -nostdin -v error -xerror -i " + shell_quote(file.path()) +
                                  " -f null - 2>&1",
                              &code);
  if (errors) *errors = out;
  return code == 0 && out.empty();
}

double mean_absolute_difference(const Bytes& a, const Bytes& b) {
  // A size mismatch or empty input gives 1e9, far above the largest possible 8-bit mean difference
  // of 255.
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / static_cast<double>(a.size());
}

double rms(const std::vector<float>& samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (float s : samples) sum += double(s) * double(s);
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

}  // namespace korvel_test
