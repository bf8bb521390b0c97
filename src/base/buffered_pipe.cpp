/*
 * Moves bytes between one pipe descriptor and a single in-memory buffer, in the direction fixed at
 * construction. Reads drain the buffered window before calling read again, and an incomplete last
 * element goes back into that window. Writes gather in the buffer until it fills or flush pushes
 * them out, with write_window doing each write from the buffer. Both windows are raw pointers into
 * the same vector, so replacing its storage means resetting all of them.
 */
#include "base/buffered_pipe.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tavro {
namespace base {

buffered_pipe::buffered_pipe(int fd, open_mode mode)
    : fd_(fd), mode_(mode), eof_(false), buffer_(kBufferSize, 0) {
  buf_start_ = buffer_.data();
  buf_end_ = buf_start_ + buffer_.size();
  read_.read_ptr = read_.end_ptr = buf_start_;
  write_.write_ptr = write_.end_ptr = buf_start_;
}

// Makes a last attempt to write what is buffered, stopping at the first write that moves nothing.
// The descriptor stays open.
buffered_pipe::~buffered_pipe() {
  if (mode_ == kWrite) {
    while (write_.end_ptr != write_.write_ptr && write_window() > 0) {
    }
  }
}

long buffered_pipe::write_window() {
  ssize_t n = ::write(fd_, write_.write_ptr, write_.end_ptr - write_.write_ptr);
  if (n > 0) {
    write_.write_ptr += n;
    // Space is regained only when the window is fully drained; after a partial write end_ptr stays
    // put, so callers with a full buffer must keep writing.
    if (write_.write_ptr == write_.end_ptr) write_.write_ptr = write_.end_ptr = buf_start_;
  } else if (n < 0 && errno == EPIPE) {
    eof_ = true;
  }
  return static_cast<long>(n);
}

size_t buffered_pipe::read_buffer(void* dst, size_t size, size_t count) {
  size_t total = size * count;
  if (total == 0 || mode_ != kRead) return 0;
  char* out = static_cast<char*>(dst);
  size_t copied = 0;
  while (copied < total) {
    size_t avail = read_.end_ptr - read_.read_ptr;
    if (avail > 0) {
      size_t take = std::min(avail, total - copied);
      std::memcpy(out + copied, read_.read_ptr, take);
      read_.read_ptr += take;
      copied += take;
      if (read_.read_ptr == read_.end_ptr) read_.read_ptr = read_.end_ptr = buf_start_;
      continue;
    }
    read_.read_ptr = read_.end_ptr = buf_start_;
    size_t need = total - copied;
    ssize_t n;
    if (need >= static_cast<size_t>(buf_end_ - buf_start_)) {
      // Large remainders go straight to the caller: one copy less per frame.
      n = ::read(fd_, out + copied, need);
      if (n > 0) {
        copied += n;
        continue;
      }
    } else {
      n = ::read(fd_, buf_start_, buf_end_ - buf_start_);
      if (n > 0) {
        read_.end_ptr = buf_start_ + n;
        continue;
      }
    }
    // A read that fails, for instance because a non-blocking pipe is empty, clears the flag; only
    // a read of 0 bytes sets it.
    eof_ = (n == 0);
    break;
  }
  // With size 4, count 1 and 3 bytes available, whole is 0 and rest is 3: the call returns 0 and
  // the next one starts with those 3 bytes.
  size_t whole = copied / size;
  size_t rest = copied % size;
  if (rest > 0) put_back(out + whole * size, rest);
  return whole;
}

bool buffered_pipe::put_back(const void* data, size_t len) {
  if (len == 0) return true;
  size_t unread = read_.end_ptr - read_.read_ptr;
  if (static_cast<size_t>(read_.read_ptr - buf_start_) < len) {
    size_t capacity = buf_end_ - buf_start_;
    if (unread + len <= capacity) {
      std::memmove(buf_start_ + len, read_.read_ptr, unread);
    } else {
      // Rounds up to whole buffer sizes: 131,072 unread bytes plus 4 give 262,144.
      size_t grown = (unread + len + kBufferSize - 1) / kBufferSize * kBufferSize;
      std::vector<char> bigger(grown, 0);
      std::memcpy(bigger.data() + len, read_.read_ptr, unread);
      buffer_.swap(bigger);
      buf_start_ = buffer_.data();
      buf_end_ = buf_start_ + buffer_.size();
      write_.write_ptr = write_.end_ptr = buf_start_;
    }
    read_.read_ptr = buf_start_ + len;
    read_.end_ptr = read_.read_ptr + unread;
  }
  read_.read_ptr -= len;
  std::memmove(read_.read_ptr, data, len);
  return true;
}

// May accept less than len, and the caller keeps the rest. For 300,000 bytes, if the pipe takes
// 65,536 and then blocks, 131,072 more are buffered and 196,608 is returned. Bytes can still be
// buffered after EPIPE, so check eof() as well as the count.
size_t buffered_pipe::write_buffer(const void* data, size_t len) {
  if (len == 0 || mode_ != kWrite) return 0;
  const char* in = static_cast<const char*>(data);
  size_t accepted = 0;
  if (write_.end_ptr == write_.write_ptr) {
    // Nothing buffered: a large block goes to the descriptor directly, and only
    // what the pipe does not take is copied into the buffer.
    while (len - accepted >= static_cast<size_t>(buf_end_ - buf_start_)) {
      ssize_t n = ::write(fd_, in + accepted, len - accepted);
      if (n <= 0) {
        if (n < 0 && errno == EPIPE) eof_ = true;
        break;
      }
      accepted += n;
    }
  }
  while (accepted < len) {
    size_t space = buf_end_ - write_.end_ptr;
    if (space > 0) {
      size_t take = std::min(space, len - accepted);
      std::memcpy(write_.end_ptr, in + accepted, take);
      write_.end_ptr += take;
      accepted += take;
      continue;
    }
    if (write_window() <= 0) break;
  }
  return accepted;
}

bool buffered_pipe::flush() {
  if (mode_ != kWrite) return false;
  while (write_.end_ptr != write_.write_ptr) {
    if (write_window() <= 0) return false;
  }
  return true;
}

bool buffered_pipe::underflow() {
  if (mode_ != kRead) return false;
  if (read_.read_ptr == read_.end_ptr) read_.read_ptr = read_.end_ptr = buf_start_;
  ssize_t n = ::read(fd_, read_.end_ptr, buf_end_ - read_.end_ptr);
  if (n > 0) {
    read_.end_ptr += n;
    return true;
  }
  eof_ = (n == 0);
  return false;
}

bool buffered_pipe::overflow() { return mode_ == kWrite && write_window() > 0; }

bool buffered_pipe::flush_internal() { return overflow(); }

}  // namespace base
}  // namespace tavro
