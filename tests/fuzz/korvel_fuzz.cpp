// libFuzzer target: every operation of the C interface on hostile bytes.
// The input's header (fuzz_input.h) picks the operation from the operations'
// table and its arguments; the rest is the media file. Besides the
// sanitizers' findings, a broken result contract aborts the run: a null
// result with a length, a block whose length overruns it (AddressSanitizer
// sees the read), or an info report that is not JSON.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

extern "C" {
#include <libavutil/log.h>
}

#include "fuzz/fuzz_input.h"
#include "korvel.h"
#include "operation_call.h"

namespace {

using namespace korvel_fuzz;

[[noreturn]] void contract_broken(const char* what) {
  std::fprintf(stderr, "korvel_fuzz: result contract broken: %s\n", what);
  std::abort();
}

// Reads every byte of the block so AddressSanitizer checks the claimed length.
void check_block(const uint8_t* block, uint64_t size) {
  if (block == nullptr) {
    if (size != 0) contract_broken("null result with a non-zero length");
    return;
  }
  if (size == 0 || size > 0x7fffffffu) contract_broken("result length out of range");
  unsigned sum = 0;
  for (uint64_t i = 0; i < size; ++i) sum += block[i];
  volatile unsigned sink = sum;
  (void)sink;
}

void check_report(const char* report) {
  if (report == nullptr) return;
  if (!nlohmann::json::accept(report)) contract_broken("info report is not JSON");
}

// The generated caller's argument source: each argument's value picked by
// its selector in the header, the inputs cut from the file.
class FuzzArguments {
 public:
  FuzzArguments(const Header& header, const uint8_t* file, uint64_t size, uint64_t* out_size)
      : header_(header), file_(file), size_(size), out_size_(out_size) {}

  std::pair<const uint8_t*, uint64_t> input(const ops::ParamRequest& request) const {
    if (request.operation.inputs() == 1) return {file_, size_};
    const uint64_t first = header_.first_size % (size_ + 1);
    if (request.index_of_kind == 0) return {file_, first};
    return {file_ + first, size_ - first};
  }
  uint64_t* out_size() const { return out_size_; }
  const char* text(const ops::ParamRequest& request) const {
    return values_of_text(request.operation, request.param).pick(header_.text[request.index_of_kind]);
  }
  int32_t int32(const ops::ParamRequest& request) const {
    return values_of_int32(request.operation, request.param).pick(header_.int32[request.index_of_kind]);
  }
  double real(const ops::ParamRequest& request) const {
    return values_of_double(request.operation, request.param).pick(header_.real[request.index_of_kind]);
  }

 private:
  const Header& header_;
  const uint8_t* file_;
  uint64_t size_;
  uint64_t* out_size_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  av_log_set_level(AV_LOG_QUIET);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderSize) return 0;
  const Header header = read_header(data);
  // A length the operation must overwrite: 0 on failure, the size on success.
  uint64_t out_size = 0xdeadbeef;
  FuzzArguments arguments(header, data + kHeaderSize, size - kHeaderSize, &out_size);
  const ops::OperationResult result = ops::call_operation(operation_of(header), arguments);
  if (operation_of(header).output == ops::Output::REPORT) {
    check_report(result.report);
  } else {
    check_block(result.block, out_size);
  }
  std::free(result.report);
  std::free(result.block);
  return 0;
}
