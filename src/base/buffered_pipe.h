// Byte stream over one pipe descriptor with a 128 KiB buffer: whole-element
// reads with put-back on the read side, buffered writes on the write side.
#pragma once

#include <cstddef>
#include <vector>

namespace tavro {
namespace base {

enum open_mode {
  kRead = 1,
  kWrite = 2,
};

class buffered_pipe {
 public:
  static const size_t kBufferSize = 0x20000;

  buffered_pipe(int fd, open_mode mode);
  ~buffered_pipe();
  buffered_pipe(const buffered_pipe&) = delete;
  buffered_pipe& operator=(const buffered_pipe&) = delete;

  // Number of whole elements delivered; the bytes of a partial last element
  // are put back for the next call.
  size_t read_buffer(void* dst, size_t size, size_t count);
  bool put_back(const void* data, size_t len);
  // Bytes accepted (not necessarily written yet).
  size_t write_buffer(const void* data, size_t len);
  // True when nothing is left to write.
  bool flush();

  bool underflow();
  bool overflow();
  bool flush_internal();

  bool eof() const { return eof_; }
  // Bytes accepted and not yet written to the descriptor.
  size_t pending_bytes() const { return write_.end_ptr - write_.write_ptr; }
  // Bytes read from the descriptor and not yet taken.
  size_t readable_bytes() const { return read_.end_ptr - read_.read_ptr; }

 private:
  struct read_info {
    char* read_ptr;
    char* end_ptr;
  };
  struct write_info {
    char* write_ptr;
    char* end_ptr;
  };

  // One write of the pending window; returns what write returned.
  long write_window();

  int fd_;
  open_mode mode_;
  bool eof_;
  std::vector<char> buffer_;
  char* buf_start_;
  char* buf_end_;
  read_info read_;
  write_info write_;
};

}  // namespace base
}  // namespace tavro
