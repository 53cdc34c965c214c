/*
 * Loads input files into memory and writes the output file in one piece. InputFile::open chooses
 * the descriptor (standard input for "-"); load maps a non-empty regular file positioned at its
 * start and otherwise falls back to read_stream, which reads everything into one realloc-grown
 * block. The destructor releases whichever of the two was used. write_output_file loops until
 * every byte is written, and would_replace_file lets the caller refuse to clobber an existing
 * regular file.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace korvel_tool {

// Only one of the two is ever held: a mapping leaves block_ null, and free of null does nothing.
// The cast only drops the const that data_ carries.
InputFile::~InputFile() {
  if (mapped_) munmap(const_cast<uint8_t*>(data_), size_);
  std::free(block_);
}

bool InputFile::open(const std::string& path) {
  const int fd = path == "-" ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = load(fd);
  // close may change errno, so load's errno is kept for the caller's strerror. Standard input is
  // left open.
  const int saved = errno;
  if (fd != STDIN_FILENO) ::close(fd);
  errno = saved;
  return ok;
}

bool InputFile::load(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  // A regular file read from its start is mapped: no copy, and the kernel
  // reads ahead as the operation goes.
  if (S_ISREG(st.st_mode) && st.st_size > 0 && lseek(fd, 0, SEEK_CUR) == 0) {
    void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (map != MAP_FAILED) {
      madvise(map, static_cast<size_t>(st.st_size), MADV_SEQUENTIAL);
      data_ = static_cast<const uint8_t*>(map);
      size_ = static_cast<uint64_t>(st.st_size);
      mapped_ = true;
      return true;
    }
  }
  // A regular file that could not be mapped passes its size as a hint; pipes and devices pass 0.
  return read_stream(fd, S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0);
}

// Reads to the end, doubling the block: a pipe's length is not known ahead.
bool InputFile::read_stream(int fd, size_t hint) {
  // A hint of n gives n+1 bytes, so the whole file fits and the next read returns 0 without
  // growing. For example, a 5000-byte file gets 5001 bytes: one read of 5000, then 0. Without a
  // hint the block starts at 1 MiB.
  size_t capacity = hint > 0 ? hint + 1 : size_t{1} << 20, used = 0;
  for (;;) {
    if (used == capacity || block_ == nullptr) {
      if (block_ != nullptr) capacity *= 2;
      void* grown = std::realloc(block_, capacity);
      if (grown == nullptr) {
        errno = ENOMEM;
        return false;
      }
      block_ = static_cast<uint8_t*>(grown);
    }
    const ssize_t n = ::read(fd, block_ + used, capacity - used);
    if (n < 0 && errno == EINTR) continue;
    // On a read error block_ stays allocated, and the destructor frees it.
    if (n < 0) return false;
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  data_ = block_;
  size_ = used;
  return true;
}

bool write_output_file(const std::string& path, const uint8_t* data, uint64_t size) {
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  const int fd = path == "-" ? STDOUT_FILENO : ::open(path.c_str(), flags, 0666);
  if (fd < 0) return false;
  bool ok = true;
  while (size > 0 && ok) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 also ends the loop as a failure, so a stuck descriptor cannot spin
    // forever.
    ok = n > 0;
    if (ok) {
      data += n;
      size -= static_cast<uint64_t>(n);
    }
  }
  const int saved = errno;
  if (fd != STDOUT_FILENO && ::close(fd) != 0) ok = false;
  if (!ok && errno == 0) errno = saved;
  return ok;
}

bool would_replace_file(const std::string& path) {
  struct stat st;
  return path != "-" && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace korvel_tool
