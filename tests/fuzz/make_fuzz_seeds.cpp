// Makes the fuzz target's seed corpus from the test inputs.
// Usage: make_fuzz_seeds OUTPUT_DIR FILE...
// Each file is cut to 64 KiB and paired with three operations, so that every
// operation starts from several kinds of input; the seeds of an operation
// with two inputs (merge_videos) join a file with the next one (32 KiB of
// each). Argument selectors step through the accepted values of each table,
// never the refused ones.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"

namespace {

using namespace korvel_fuzz;

constexpr size_t kSeedFileBytes = 64 * 1024;

std::vector<uint8_t> read_prefix(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() > limit) bytes.resize(limit);
  return bytes;
}

std::string base_name(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Selectors for the operation `op`, varied by `step` over the accepted
// values; each further argument of a type starts one value on.
Header header_for(size_t op, size_t step) {
  const ops::Operation& operation = ops::kOperations[op];
  Header h{};
  h.op = static_cast<uint8_t>(op);
  size_t texts = 0, int32s = 0, doubles = 0;
  for (const ops::Param& p : operation) {
    if (p.role != ops::Role::kArgument) continue;
    switch (p.type) {
      case ops::Type::TEXT: {
        const size_t k = texts++;
        // ultrafast keeps the seeds quick
        h.text[k] = ops::same_name(p.name, "preset")
                        ? 0
                        : values_of_text(operation, p).accepted_selector(step + k);
        break;
      }
      case ops::Type::INT32: {
        const size_t k = int32s++;
        h.int32[k] = values_of_int32(operation, p).accepted_selector(step + k);
        break;
      }
      case ops::Type::DOUBLE: {
        const size_t k = doubles++;
        h.real[k] = values_of_double(operation, p).accepted_selector(step + k);
        break;
      }
      case ops::Type::NONE: break;
    }
  }
  return h;
}

bool write_seed(const std::string& path, const Header& h, const std::vector<uint8_t>& file) {
  std::vector<uint8_t> seed(kHeaderSize);
  write_header(h, seed.data());
  seed.insert(seed.end(), file.begin(), file.end());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR FILE...\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  std::vector<std::string> files(argv + 2, argv + argc);
  std::sort(files.begin(), files.end());
  size_t written = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::vector<uint8_t> file = read_prefix(files[i], kSeedFileBytes);
    if (file.empty()) continue;
    for (size_t k = 0; k < 3; ++k) {
      const size_t op = (i + 5 * k) % ops::kOperationCount;
      const std::string name = dir + "/" + ops::kOperations[op].c_name + "-" + base_name(files[i]);
      Header h = header_for(op, i + k);
      std::vector<uint8_t> input = file;
      if (ops::kOperations[op].inputs() == 2) {
        input = read_prefix(files[i], kSeedFileBytes / 2);
        h.first_size = static_cast<uint32_t>(input.size());
        const std::vector<uint8_t> second =
            read_prefix(files[(i + 1) % files.size()], kSeedFileBytes / 2);
        input.insert(input.end(), second.begin(), second.end());
      }
      if (!write_seed(name, h, input)) {
        std::fprintf(stderr, "cannot write %s\n", name.c_str());
        return 1;
      }
      ++written;
    }
  }
  std::printf("%zu seeds in %s\n", written, dir.c_str());
  return 0;
}
