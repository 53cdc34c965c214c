// korvel: the command-line face of the library. Each verb reads one media file
// (or standard input for "-"), runs one operation and writes the result (or
// standard output for "-").
//
// The verbs, their arguments and help come from the operations' table
// (verbs.h); the operation is called through the generated caller
// (operation_call.h). Exit codes: 0 success, 1 the operation failed (with its
// reason), 2 the command line was refused before any work was done.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "failure_reason.h"
#include "ffmpeg_log.h"
#include "files.h"
#include "korvel.h"
#include "operation_call.h"
#include "verbs.h"

namespace korvel_tool {

namespace {

// The generated caller's argument source: the checked command line and the
// inputs' bytes.
class CommandArguments {
 public:
  // Keeps a pointer to run_command's inputs array and a reference to the command. Both must
  // outlive call_operation, which pulls every value through the methods below.
  CommandArguments(const Command& command, const InputFile* inputs)
      : command_(command), inputs_(inputs) {}

  // index_of_kind counts only the operation's inputs, so it stays below kMaxInputs, which the
  // static_assert checks for every table entry.
  std::pair<const uint8_t*, uint64_t> input(const ops::ParamRequest& request) const {
    const InputFile& file = inputs_[request.index_of_kind];
    return {file.data(), file.size()};
  }
  // The operation writes its result's length here. result_size reads it back once call_operation
  // has returned.
  uint64_t* out_size() { return &out_size_; }
  const char* text(const ops::ParamRequest& request) const { return command_.text_value(request.param); }
  int32_t int32(const ops::ParamRequest& request) const { return command_.int32_value(request.param); }
  double real(const ops::ParamRequest& request) const { return command_.double_value(request.param); }

  uint64_t result_size() const { return out_size_; }

 private:
  const Command& command_;
  const InputFile* inputs_;
  uint64_t out_size_ = 0;
};

// The inputs an operation may read.
constexpr size_t kMaxInputs = 2;

void print_version() {
  std::printf("korvel %s\n", KORVEL_VERSION_STRING);
  std::printf("FFmpeg %s\n", av_version_info());
  const struct {
    const char* name;
    unsigned version;
  } libs[] = {{"libavformat", avformat_version()}, {"libavcodec", avcodec_version()},
              {"libavutil", avutil_version()},     {"libswresample", swresample_version()},
              {"libswscale", swscale_version()}};
  for (const auto& lib : libs)
    std::printf("%-14s %u.%u.%u\n", lib.name, AV_VERSION_MAJOR(lib.version),
                AV_VERSION_MINOR(lib.version), AV_VERSION_MICRO(lib.version));
}

// Always returns 1 so that callers can return it directly as the exit code.
int report_failure(const Command& command, const std::string& file, const std::string& reason) {
  std::fprintf(stderr, "korvel %s: %s: %s\n", command.operation->verb, file.c_str(), reason.c_str());
  return 1;
}

int run_command(const Command& command) {
  // Checked before any input is opened, so this refusal costs no work.
  if (command.writes_output() && !command.overwrite && would_replace_file(command.output_path()))
    return report_failure(command, command.output_path(), "already exists (use -y to overwrite)");
  // The array always has kMaxInputs entries. Entries past input_count are never opened and hold no
  // bytes.
  InputFile inputs[kMaxInputs];
  for (size_t i = 0; i < command.input_count(); ++i)
    if (!inputs[i].open(command.input_path(i)))
      return report_failure(command, command.input_path(i), std::strerror(errno));

  // Discards any error lines collected before the call, so that the failure reason holds only this
  // operation's lines.
  take_ffmpeg_error_lines();
  CommandArguments arguments(command, inputs);
  const ops::OperationResult result = ops::call_operation(*command.operation, arguments);
  // Neither a block nor a report means the operation failed. The reason is reported against the
  // first input's path.
  if (result.block == nullptr && result.report == nullptr)
    return report_failure(command, command.input_path(0),
                          failure_reason(command, inputs, take_ffmpeg_error_lines()));
  // A report is printed instead of written to a file, and it is released with free.
  if (result.report != nullptr) {
    std::printf("%s\n", result.report);
    std::free(result.report);
    return 0;
  }
  // The length comes from out_size, which the operation filled in, not from the result itself.
  const bool written = write_output_file(command.output_path(), result.block, arguments.result_size());
  std::free(result.block);
  if (!written) return report_failure(command, command.output_path(), std::strerror(errno));
  return 0;
}

// Evaluated at compile time by the static_assert below: counts each operation's kInput parameters
// against kMaxInputs.
constexpr bool inputs_fit() {
  for (const ops::Operation& operation : ops::kOperations) {
    size_t inputs = 0;
    for (const ops::Param& p : operation) inputs += p.role == ops::Role::kInput;
    if (inputs > kMaxInputs) return false;
  }
  return true;
}
static_assert(inputs_fit(), "an operation reads more inputs than the tool holds");

}  // namespace

}  // namespace korvel_tool

int main(int argc, char** argv) {
  using namespace korvel_tool;
  // Set first so that FFmpeg calls made while parsing (av_guess_format) are routed too. Until -v
  // is given, only error lines are kept and nothing is shown.
  capture_ffmpeg_log();
  if (argc < 2) {
    print_overview(stderr);
    return 2;
  }
  const std::string first = argv[1];
  if (first == "--help" || first == "-h" || first == "help") {
    print_overview(stdout);
    return 0;
  }
  if (first == "--version") {
    print_version();
    return 0;
  }
  Command command;
  command.operation = find_verb(first);
  if (command.operation == nullptr) {
    std::fprintf(stderr, "korvel: unknown verb '%s' (see korvel --help)\n", first.c_str());
    return 2;
  }
  // A -h or --help anywhere after the verb wins over parsing, so help is shown even when the rest
  // of the line would be refused.
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      print_verb_help(*command.operation);
      return 0;
    }
  }
  // An empty string means the command line was accepted; any text is the one-line refusal, and the
  // exit code is then 2.
  const std::string refusal = parse_command_line(argc, argv, &command);
  if (!refusal.empty()) {
    std::fprintf(stderr, "%s\n", refusal.c_str());
    return 2;
  }
  return run_command(command);
}
