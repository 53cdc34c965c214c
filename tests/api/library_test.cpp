// The shared object as callers see it: its exports, its version,
// its C header, its behaviour on bad input, and the command-line tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "korvel.h"
#include "operations.h"
#include "support/operation_calls.h"
#include "support/test_support.h"

using namespace korvel_test;

namespace {

// The operations the table declares; the shared object must export exactly
// these and nothing else. The export list is made from include/korvel.h, so
// this also holds the header to the table, name for name (operation_call.h
// holds each signature to it at compile time).
std::set<std::string> operations_in_table() {
  std::set<std::string> names;
  for (const ops::Operation& operation : ops::kOperations) names.insert(operation.c_name);
  return names;
}

TEST(SharedObject, ExportsExactlyTheOperations) {
  const std::string out =
      run("nm -D --defined-only " + shell_quote(KORVEL_LIBRARY_PATH) + " | awk '{print $3}'");
  std::set<std::string> exported;
  std::istringstream lines(out);
  for (std::string name; std::getline(lines, name);) {
    if (name.empty()) continue;
    exported.insert(name.substr(0, name.find('@')));
  }
  EXPECT_EQ(exported, operations_in_table());
  EXPECT_EQ(operations_in_table().size(), ops::kOperationCount) << "a C name declared twice";
}

TEST(SharedObject, FileNameAndSonameCarryTheHeadersVersion) {
  const std::string path = KORVEL_LIBRARY_PATH;
  const std::string file = path.substr(path.rfind('/') + 1);
  EXPECT_EQ(file, "libkorvel.so." KORVEL_VERSION_STRING);
  const std::string out = run("readelf -d " + shell_quote(path));
  EXPECT_NE(out.find("Library soname: [libkorvel.so." + std::to_string(KORVEL_VERSION_MAJOR) + "]"),
            std::string::npos)
      << out;
  // The wheel's folder layout is set on the wheel's copy only.
  EXPECT_EQ(out.find("korvel.libs"), std::string::npos) << out;
}

TEST(SharedObject, CProgramCompilesAndLinksAgainstTheHeader) {
  const std::string dir = std::string(KORVEL_BINARY_DIR) + "/c_link_check";
  run("mkdir -p " + shell_quote(dir));
  const std::string source = dir + "/main.c";
  std::ofstream(source) << R"(#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include "korvel.h"
int main(void) {
  static const uint8_t junk[4] = {1, 2, 3, 4};
  char version[32];
  snprintf(version, sizeof version, "%d.%d.%d", KORVEL_VERSION_MAJOR, KORVEL_VERSION_MINOR,
           KORVEL_VERSION_PATCH);
  if (strcmp(version, KORVEL_VERSION_STRING) != 0) return 3;
  uint64_t size = 99;
  uint8_t* out = convert_format(junk, sizeof junk, NULL, &size);
  char* info = get_video_info(junk, sizeof junk);
  printf("%s %llu %s\n", out ? "out" : "null", (unsigned long long)size, info ? "info" : "null");
  free(out);
  free(info);
  return 0;
}
)";
  const std::string lib_dir = std::string(KORVEL_LIBRARY_PATH).substr(
      0, std::string(KORVEL_LIBRARY_PATH).rfind('/'));
  int code = -1;
  run(std::string(KORVEL_C_COMPILER) + " -std=c99 -Wall -Werror -pedantic -I" +
          shell_quote(std::string(KORVEL_SOURCE_DIR) + "/include") + " -I" +
          shell_quote(KORVEL_GENERATED_INCLUDE_DIR) + " " + shell_quote(source) + " -o " +
          shell_quote(dir + "/main") + " -L" + shell_quote(lib_dir) + " -Wl,-rpath," +
          shell_quote(lib_dir) + " -Wl,--allow-shlib-undefined -lkorvel " +
          KORVEL_EXE_LINKER_FLAGS + " 2>&1",
      &code);
  ASSERT_EQ(code, 0);
  // Run with the library path the tests themselves run with.
  const std::string ld = std::getenv("LD_LIBRARY_PATH") ? std::getenv("LD_LIBRARY_PATH") : "";
  const std::string out =
      run("env LD_LIBRARY_PATH=" + shell_quote(ld) + " " + shell_quote(dir + "/main"), &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "null 0 null\n");
}

// Every producing operation of the table, called on the same bytes (in each
// of its inputs in turn, a good file in the others). The values each is
// called with; the others take the table's fallbacks.
const ArgumentValuesByOperation kProducerArguments = {
    {"convert_format", {{{"format", nullptr}}, {{"format", "mp4"}}}},
    {"trim_video", {{{"start", 0.5}, {"end", 1.5}}}},
    {"set_metadata", {{{"key", "title"}, {"value", "x"}}}},
    {"change_speed", {{{"factor", 2.0}}}},
    {"extract_audio", {{{"format", "wav"}}}},
    {"adjust_volume", {{{"factor", 0.5}}}},
    {"reencode_video", {{{"crf", 30}, {"preset", "ultrafast"}, {"width", 160}, {"height", 0}}}},
    {"rotate_video", {{{"degrees", 90}}}},
    {"video_to_gif", {{{"fps", 10}, {"width", 160}, {"start", 0.0}, {"duration", 0.0}}}},
    {"extract_frame", {{{"format", "png"}, {"time", 0.5}}}},
};

struct Producer {
  std::string name;
  std::function<uint8_t*(const uint8_t*, uint64_t, uint64_t*)> call;
};

std::vector<Producer> producers() {
  std::vector<Producer> list;
  for (OperationCall& c : calls_of_every_operation(kProducerArguments)) {
    if (c.operation->output == ops::Output::REPORT) continue;
    list.push_back({c.name, [c](const uint8_t* d, uint64_t n, uint64_t* o) {
                      return c.run(d, n, fixture("h264_aac.mp4"), o).block;
                    }});
  }
  return list;
}

Bytes first_bytes(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + std::min(n, b.size())); }

TEST(BadInput, EveryOperationGivesNullWithZeroSize) {
  const Bytes& mp4 = fixture("h264_aac.mp4");
  const std::vector<std::pair<std::string, Bytes>> inputs = {
      {"one byte", Bytes(1, 0)},
      {"text", Bytes(5000, 'k')},
      {"mp4 header only", first_bytes(mp4, 40)},
  };
  static const uint8_t nothing = 0;
  for (const Producer& p : producers()) {
    for (const auto& [label, bytes] : inputs) {
      uint64_t size = 77;
      uint8_t* out = p.call(bytes.data(), bytes.size(), &size);
      EXPECT_EQ(out, nullptr) << p.name << " on " << label;
      EXPECT_EQ(size, 0u) << p.name << " on " << label;
      std::free(out);
    }
    uint64_t size = 77;
    EXPECT_EQ(p.call(&nothing, 0, &size), nullptr) << p.name << " on empty input";
    EXPECT_EQ(size, 0u);
    size = 77;
    EXPECT_EQ(p.call(nullptr, mp4.size(), &size), nullptr) << p.name << " on null data";
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(p.call(mp4.data(), mp4.size(), nullptr), nullptr) << p.name << " with null out_size";
  }
  EXPECT_EQ(get_video_info(nullptr, 100), nullptr);
  EXPECT_EQ(get_video_info(&nothing, 0), nullptr);
  EXPECT_EQ(get_video_info(inputs[1].second.data(), inputs[1].second.size()), nullptr);
}

TEST(BadInput, TruncatedFilesNeverCrashAndNeverClaimMoreThanTheyHave) {
  // Cuts inside the payload may still demux: whatever comes back must be a
  // consistent result (a block with its size, or null with 0).
  const Bytes& mp4 = fixture("h264_aac.mp4");
  const Bytes& ts = fixture("mpegts.ts");
  for (const Bytes* source : {&mp4, &ts}) {
    for (size_t cut : {size_t{300}, source->size() / 3, source->size() - 7}) {
      const Bytes part = first_bytes(*source, cut);
      for (const Producer& p : producers()) {
        uint64_t size = 77;
        uint8_t* out = p.call(part.data(), part.size(), &size);
        EXPECT_EQ(out == nullptr, size == 0) << p.name << " cut at " << cut;
        std::free(out);
      }
      std::free(get_video_info(part.data(), part.size()));
    }
  }
}

}  // namespace
