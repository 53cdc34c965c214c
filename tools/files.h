// The tool's files: inputs read whole (or mapped), the output written whole.
// "-" stands for standard input or standard output.
#pragma once

#include <cstdint>
#include <string>

namespace korvel_tool {

// One input file's bytes: a read-only mapping of a regular file, or standard
// input (or a pipe) read into one growing block.
class InputFile {
 public:
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // False with errno set when the file cannot be read.
  bool open(const std::string& path);
  const uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }

 private:
  bool load(int fd);
  bool read_stream(int fd, size_t hint);

  const uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
  uint8_t* block_ = nullptr;
  bool mapped_ = false;
};

// Writes the whole result to `path` (created or truncated); false with errno
// set on failure.
bool write_output_file(const std::string& path, const uint8_t* data, uint64_t size);

// True when writing `path` would replace a regular file; devices and pipes
// (/dev/null) lose nothing.
bool would_replace_file(const std::string& path);

}  // namespace korvel_tool
