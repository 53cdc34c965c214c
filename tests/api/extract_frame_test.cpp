// extract_frame, checked against ffprobe and pictures decoded by the ffmpeg CLI.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "korvel.h"
#include "support/video_oracle.h"
#include "support/test_support.h"

using namespace korvel_test;

namespace {

// Passes the input bytes, the format name (null allowed) and the time in seconds to extract_frame.
// call supplies the length pointer.
Result still(const Bytes& in, const char* format, double time) {
  return call([&](uint64_t* n) { return extract_frame(in.data(), in.size(), format, n, time); });
}

// Leading bytes that JPEG results and PNG results must start with, respectively.
const Bytes kJpegSignature{0xFF, 0xD8, 0xFF};
const Bytes kPngSignature{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

bool starts_with(const Bytes& bytes, const Bytes& prefix) {
  // The size check comes first so a short output is never read past its end.
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

struct Size {
  int width = 0, height = 0;
};
// Width and height of the first video stream. {0, 0} when there is none, and 0 for a missing key.
Size video_size(const nlohmann::json& probed) {
  for (const auto& s : probed.value("streams", nlohmann::json::array()))
    if (s.value("codec_type", "") == "video") return {s.value("width", 0), s.value("height", 0)};
  return {};
}

struct FormatCase {
  const char* format;
  const Bytes* signature;
  const char* codec_name;  // what ffprobe calls the image
};

// Lets gtest print a case. A null format is shown as "null".
void PrintTo(const FormatCase& c, std::ostream* os) { *os << (c.format ? c.format : "null"); }

class ExtractFrameFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ExtractFrameFormats, GivesAnImageOfTheSourceSizeThatDecodesCleanly) {
  const FormatCase& c = GetParam();
  for (const char* name : {"bframes_25.mp4", "wide_640x360.mp4"}) {
    const Bytes& in = fixture(name);
    Result out = still(in, c.format, 0.3);
    ASSERT_TRUE(out) << name;
    // The reported size must match the number of bytes returned.
    ASSERT_EQ(out.size, out.bytes().size());
    EXPECT_TRUE(starts_with(out.bytes(), *c.signature)) << name;
    const auto probed = probe(out.bytes());
    ASSERT_EQ(probed["streams"].size(), 1u) << name;
    EXPECT_EQ(probed["streams"][0]["codec_name"], c.codec_name) << name;
    // The image keeps the exact size of the source's first video stream.
    const Size want = video_size(probe(in)), got = video_size(probed);
    EXPECT_EQ(got.width, want.width) << name;
    EXPECT_EQ(got.height, want.height) << name;
    std::string errors;
    EXPECT_TRUE(decodes_cleanly(out.bytes(), &errors)) << name << ": " << errors;
  }
}

// A null format must give JPEG, as "jpeg" and "jpg" do. Test names cannot be empty, so the null
// case is named "null".
INSTANTIATE_TEST_SUITE_P(
    Names, ExtractFrameFormats,
    ::testing::Values(FormatCase{nullptr, &kJpegSignature, "mjpeg"},
                      FormatCase{"jpeg", &kJpegSignature, "mjpeg"},
                      FormatCase{"jpg", &kJpegSignature, "mjpeg"},
                      FormatCase{"png", &kPngSignature, "png"}),
    [](const auto& info) { return std::string(info.param.format ? info.param.format : "null"); });

struct TimeCase {
  const char* input;
  const char* format;
  double time;
  // Used as the test name.
  const char* why;
};

void PrintTo(const TimeCase& c, std::ostream* os) {
  *os << c.input << " " << c.format << " at " << c.time;
}

// The picture taken is the first whose time reaches the requested time (the
// cases pick times for which it is also the nearest), the first picture for a
// time of 0 or less, and the last picture for a time beyond the end.
size_t expected_picture(const PictureTimes& times, double time) {
  // Example: for pictures at 0.00, 0.04 and 0.08 and a time of 0.05, index 2 is chosen. The 1e-6
  // tolerance keeps a time exactly on a picture from skipping past it through rounding.
  if (time <= 0) return 0;
  for (size_t i = 0; i < times.pts.size(); ++i)
    if (times.seconds(i) >= time - 1e-6) return i;
  // No picture reaches the time, so the last one is expected.
  return times.pts.size() - 1;
}

class ExtractFrameTimes : public ::testing::TestWithParam<TimeCase> {};

TEST_P(ExtractFrameTimes, MatchesThePictureAtTheTimeBetterThanItsNeighbours) {
  const TimeCase& c = GetParam();
  const Bytes& in = fixture(c.input);
  const Size size = video_size(probe(in));
  const PictureTimes times = picture_times(in);
  // Every source picture, decoded at the source size, paired one to one with the times above.
  const std::vector<Bytes> pictures = decode_gray(in, size.width, size.height);
  ASSERT_EQ(pictures.size(), times.pts.size());
  const size_t want = expected_picture(times, c.time);

  Result out = still(in, c.format, c.time);
  ASSERT_TRUE(out);
  // Decoding the result at the source size must yield exactly one picture.
  const std::vector<Bytes> image = decode_gray(out.bytes(), size.width, size.height);
  ASSERT_EQ(image.size(), 1u) << "the image decodes at exactly the source's size";
  double difference = 0;
  // Index of the source picture nearest to the image; its difference is written out.
  const size_t got = closest_picture(image[0], pictures, &difference);
  EXPECT_EQ(got, want) << "time " << c.time;
  EXPECT_LT(difference, 2.0);
  // The neighbours really are distinguishable from the picture taken.
  if (want > 0) {
    // Both neighbours must differ by at least one more than the match, so the match is not a near
    // tie between similar pictures.
    EXPECT_GT(mean_absolute_difference(image[0], pictures[want - 1]), difference + 1.0);
  }
  if (want + 1 < pictures.size()) {
    EXPECT_GT(mean_absolute_difference(image[0], pictures[want + 1]), difference + 1.0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, ExtractFrameTimes,
    ::testing::Values(
        TimeCase{"bframes_25.mp4", "jpeg", 0.0, "ZeroTakesTheFirstPicture"},
        TimeCase{"bframes_25.mp4", "jpeg", -3.0, "NegativeTakesTheFirstPicture"},
        TimeCase{"bframes_25.mp4", "jpeg", 0.51, "BetweenPicturesTakesTheNextOne"},
        TimeCase{"bframes_25.mp4", "png", 1.0, "OnAPictureTakesThatPicture"},
        TimeCase{"bframes_25.mp4", "jpeg", 1.35, "AfterAKeyFrameSeek"},
        // The last pictures of a clip with reordered pictures only leave the
        // decoder when it is drained.
        TimeCase{"bframes_25.mp4", "jpeg", 1.92, "HeldByTheDecoderAtTheEnd"},
        TimeCase{"bframes_25.mp4", "png", 1.96, "TheLastPicture"},
        TimeCase{"bframes_25.mp4", "jpeg", 7.5, "BeyondTheEndTakesTheLastPicture"},
        TimeCase{"ntsc_2997.mp4", "jpeg", 1.0, "NtscRateRoundsUpToTheNextPicture"},
        TimeCase{"ntsc_2997.mp4", "png", 0.7, "NtscRateMidClip"},
        TimeCase{"mjpeg_pcm.avi", "jpeg", 0.5, "IntraOnlyCodecInAvi"},
        TimeCase{"mjpeg_pcm.avi", "png", 3.0, "IntraOnlyCodecBeyondTheEnd"}),
    [](const auto& info) { return std::string(info.param.why); });

TEST(ExtractFrameStreams, TakesTheFirstVideoStreamEvenWhenItIsACoverPicture) {
  // The first video stream of this file is a 64x48 picture, not moving video.
  Result out = still(fixture("cover_art.mp3"), "png", 0);
  ASSERT_TRUE(out);
  const Size got = video_size(probe(out.bytes()));
  EXPECT_EQ(got.width, 64);
  EXPECT_EQ(got.height, 48);
}

TEST(ExtractFrameStreams, TakesTheFirstOfTwoVideoStreams) {
  // The first of the two video streams is the 320x240 one.
  Result out = still(fixture("two_video.mkv"), "jpg", 0.5);
  ASSERT_TRUE(out);
  const Size got = video_size(probe(out.bytes()));
  EXPECT_EQ(got.width, 320);
  EXPECT_EQ(got.height, 240);
}

class ExtractFrameRefusedFormats : public ::testing::TestWithParam<const char*> {};

TEST_P(ExtractFrameRefusedFormats, PrintsTheMessageAndGivesNull) {
  const Bytes& in = fixture("bframes_25.mp4");
  ::testing::internal::CaptureStderr();
  Result out = still(in, GetParam(), 0.5);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(out);
  EXPECT_EQ(out.size, 0u);
  // Refused names print exactly this line on standard error and return null with size 0.
  EXPECT_EQ(printed, std::string("Unsupported image format: ") + GetParam() + "\n");
}

INSTANTIATE_TEST_SUITE_P(Names, ExtractFrameRefusedFormats,
                         ::testing::Values("JPEG", "Png", "jpeg ", "bmp", "mjpeg", "",
                                           // pieces of the accepted-names text
                                           "or", "jp", "jpg or png", "jpeg,"));

TEST(ExtractFrameBadInput, GivesNullWithZeroSizeAndPrintsNothing) {
  // Pairs of a name and bytes that have no video. At both times the result must be null with size
  // 0 and without the unsupported-format message, which belongs only to bad format names.
  for (const auto& bad : inputs_without_video()) {
    for (double time : {0.0, 1.0}) {
      ::testing::internal::CaptureStderr();
      Result out = still(bad.second, "jpeg", time);
      const std::string printed = ::testing::internal::GetCapturedStderr();
      EXPECT_FALSE(out) << bad.first;
      EXPECT_EQ(out.size, 0u) << bad.first;
      EXPECT_EQ(printed.find("Unsupported"), std::string::npos) << bad.first;
    }
  }
}

TEST(ExtractFrameBadInput, NullLengthPointerIsRefused) {
  const Bytes& in = fixture("bframes_25.mp4");
  // With no place to write the length, the call returns null.
  EXPECT_EQ(extract_frame(in.data(), in.size(), "png", nullptr, 1.0), nullptr);
}

TEST(ExtractFrameCli, FrameVerbWritesTheImage) {
  TempFile out(Bytes{}, ".png");
  int code = -1;
  // TempFile has already created the output, so -y is needed. 2>&1 merges standard error into the
  // captured text.
  run(korvel_cli() + " frame " + shell_quote(fixture_path("bframes_25.mp4")) +
          " " + shell_quote(out.path()) + " -y --format png --time 1 2>&1",
      &code);
  ASSERT_EQ(code, 0);
  const auto probed = probe_file(out.path());
  EXPECT_EQ(probed["streams"][0]["codec_name"], "png");

  // gif is not a picture format for the frame verb, so it is refused with exit 2 before any work.
  run(korvel_cli() + " frame " + shell_quote(fixture_path("bframes_25.mp4")) +
          " " + shell_quote(out.path()) + " -y --format gif 2>&1",
      &code);
  EXPECT_EQ(code, 2);
}

}  // namespace
