// The layout of a fuzz input, shared by the fuzz target and the seed maker.
//
// A fuzz input is a 12-byte header followed by the media file:
//   [0]         operation: an index into ops::kOperations (the order of
//               src/operations.def), taken modulo its size
//   [1] [2]     the operation's first and second text arguments (a format,
//               muxer or preset name; a metadata key, its value)
//   [3] [4] [5] its first, second and third int32 arguments (crf, degrees or
//               fps; width; height)
//   [6] [7]     its first and second double arguments (start, time or
//               factor; end or duration)
//   [8..11]     an operation with two inputs: the first file's length,
//               little-endian, taken modulo (file bytes + 1); the second
//               file is the rest
// Each argument byte indexes the value table of its argument (modulo its
// size); values_of_text, values_of_int32 and values_of_double pick the table
// by the argument's name. The tables open with values the operations accept
// and go on with values they must refuse or survive: unknown names, NULL,
// negative, huge and non-finite numbers.
//
// The stored crash inputs (tests/fuzz/crashes/) are named after the operation
// their first byte picks: a new operation goes at the table's end.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "operations.h"

namespace korvel_fuzz {

namespace ops = korvel::ops;

constexpr size_t kHeaderSize = 12;
constexpr size_t kTextSelectors = 2, kInt32Selectors = 3, kDoubleSelectors = 2, kMaxInputs = 2;

// A table of argument values; the first `accepted` entries are ones a caller
// would normally pass.
template <typename T, size_t N>
struct Choices {
  T values[N];
  size_t accepted;
};

// Any table of one value type, as the fuzz target and the seed maker use it.
template <typename T>
struct ValueTable {
  const T* values = nullptr;
  size_t size = 0;
  size_t accepted = 0;

  template <size_t N>
  constexpr ValueTable(const Choices<T, N>& choices)
      : values(choices.values), size(N), accepted(choices.accepted) {}
  constexpr ValueTable() = default;

  T pick(uint8_t selector) const { return values[selector % size]; }
  // A selector of an accepted value, stepping through them with `step`.
  uint8_t accepted_selector(size_t step) const { return static_cast<uint8_t>(step % accepted); }
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int32_t kIntMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kIntMax = std::numeric_limits<int32_t>::max();

// Muxers for convert_format. Muxers that open files of their own (segment,
// hls, dash, image2, tee) are left out: a fuzz run must not write to disk.
inline constexpr Choices<const char*, 18> kContainers{
    {"mp4", "matroska", "mpegts", "mov", "nut", "avi", "flv", "webm", "ogg", "mp3",
     "wav", "adts", nullptr, "", "bogus", "MP4", "null", "gif"},
    14};
inline constexpr Choices<const char*, 9> kAudioFormats{
    {"mp3", "aac", "ogg", "wav", "MP3", "flac", "", nullptr, "wav "}, 4};
inline constexpr Choices<const char*, 7> kImageFormats{
    {"jpeg", "jpg", "png", nullptr, "PNG", "bmp", ""}, 4};
inline constexpr Choices<const char*, 10> kPresets{
    {"ultrafast", "superfast", "veryfast", nullptr, "", "faster", "ultrafast", "medium",
     "bogus", "ULTRAFAST"},
    8};
inline constexpr Choices<const char*, 8> kMetadataKeys{
    {"title", "comment", "Title", "artist", "encoder", "",
     "a-key-much-longer-than-any-atom-name-a-key-much-longer-than-any-atom-name", nullptr},
    6};
inline constexpr Choices<const char*, 5> kMetadataValues{
    {"korvel", "", "\xc3\xbcml\xc3\xa4ut", "a\nb\tc", nullptr}, 4};
inline constexpr Choices<int32_t, 10> kCrf{{23, 28, 0, 51, 18, -1, 52, kIntMin, kIntMax, 100}, 5};
inline constexpr Choices<int32_t, 14> kDegrees{
    {90, 180, 270, -90, 450, -180, 630, 0, 360, 45, -360, kIntMin, kIntMax, 1}, 7};
inline constexpr Choices<int32_t, 11> kFps{{0, 10, 1, 5, 25, 30, 60, -1, kIntMin, kIntMax, 1000}, 7};
inline constexpr Choices<int32_t, 14> kSizes{
    {0, 64, 32, 160, 2, 3, 101, 1, -2, -1, kIntMin, kIntMax, 4096, 65536}, 7};
inline constexpr Choices<double, 14> kTimes{
    {0, 0.5, 1, 1.5, 0.1, 2, -1, 3, 1e9, kNaN, kInf, -kInf, 1e-9, 1e300}, 6};
inline constexpr Choices<double, 13> kFactors{
    {1, 2, 0.5, 1.5, 10, 0.25, 0, -1, kNaN, kInf, 1e-300, 1e300, 4.9e-324}, 6};

// The values fuzzed for each argument of the operations' table, by its name;
// a format by what the operation's output follows. An empty table: an
// argument this file has no values for (the check below stops the build).
constexpr ValueTable<const char*> values_of_text(const ops::Operation& operation,
                                                 const ops::Param& argument) {
  if (ops::same_name(argument.name, "format")) {
    switch (operation.output) {
      case ops::Output::BY_MUXER: return kContainers;
      case ops::Output::BY_AUDIO_FORMAT: return kAudioFormats;
      case ops::Output::BY_IMAGE_FORMAT: return kImageFormats;
      default: return {};
    }
  }
  if (ops::same_name(argument.name, "preset")) return kPresets;
  if (ops::same_name(argument.name, "key")) return kMetadataKeys;
  if (ops::same_name(argument.name, "value")) return kMetadataValues;
  return {};
}

constexpr ValueTable<int32_t> values_of_int32(const ops::Operation&, const ops::Param& argument) {
  if (ops::same_name(argument.name, "crf")) return kCrf;
  if (ops::same_name(argument.name, "degrees")) return kDegrees;
  if (ops::same_name(argument.name, "fps")) return kFps;
  if (ops::same_name(argument.name, "width") || ops::same_name(argument.name, "height")) return kSizes;
  return {};
}

constexpr ValueTable<double> values_of_double(const ops::Operation&, const ops::Param& argument) {
  if (ops::same_name(argument.name, "factor")) return kFactors;
  for (const char* time : {"start", "end", "duration", "time"})
    if (ops::same_name(argument.name, time)) return kTimes;
  return {};
}

// Every argument has values, and no operation has more arguments of a type
// (or inputs) than the header has selectors for.
constexpr bool header_fits_every_operation() {
  for (const ops::Operation& operation : ops::kOperations) {
    size_t texts = 0, int32s = 0, doubles = 0, inputs = 0;
    for (const ops::Param& p : operation) {
      inputs += p.role == ops::Role::kInput;
      if (p.role != ops::Role::kArgument) continue;
      size_t values = 0;
      switch (p.type) {
        case ops::Type::TEXT: ++texts, values = values_of_text(operation, p).size; break;
        case ops::Type::INT32: ++int32s, values = values_of_int32(operation, p).size; break;
        case ops::Type::DOUBLE: ++doubles, values = values_of_double(operation, p).size; break;
        case ops::Type::NONE: break;
      }
      if (values == 0) return false;
    }
    if (texts > kTextSelectors || int32s > kInt32Selectors || doubles > kDoubleSelectors ||
        inputs > kMaxInputs)
      return false;
  }
  return true;
}
static_assert(header_fits_every_operation(),
              "an operation in operations.def has an argument without fuzz values, or more "
              "arguments or inputs than the fuzz header selects");

struct Header {
  uint8_t op;
  uint8_t text[kTextSelectors];
  uint8_t int32[kInt32Selectors];
  uint8_t real[kDoubleSelectors];
  uint32_t first_size;
};

inline const ops::Operation& operation_of(const Header& h) {
  return ops::kOperations[h.op % ops::kOperationCount];
}

inline Header read_header(const uint8_t* h) {
  return Header{h[0],
                {h[1], h[2]},
                {h[3], h[4], h[5]},
                {h[6], h[7]},
                static_cast<uint32_t>(h[8]) | static_cast<uint32_t>(h[9]) << 8 |
                    static_cast<uint32_t>(h[10]) << 16 | static_cast<uint32_t>(h[11]) << 24};
}

inline void write_header(const Header& h, uint8_t* out) {
  const uint8_t bytes[kHeaderSize] = {h.op,
                                      h.text[0],
                                      h.text[1],
                                      h.int32[0],
                                      h.int32[1],
                                      h.int32[2],
                                      h.real[0],
                                      h.real[1],
                                      static_cast<uint8_t>(h.first_size),
                                      static_cast<uint8_t>(h.first_size >> 8),
                                      static_cast<uint8_t>(h.first_size >> 16),
                                      static_cast<uint8_t>(h.first_size >> 24)};
  for (size_t i = 0; i < kHeaderSize; ++i) out[i] = bytes[i];
}

}  // namespace korvel_fuzz
