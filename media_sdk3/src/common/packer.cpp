/*
 * Builds and reads frames that carry a 16-bit length, low byte first. Writes append at position_
 * and grow the buffer; after an overflow they do nothing and finish() leaves a length of 0. Reads
 * that claim more than the remaining bytes mark the unpacker as failed and return an empty result.
 */
#include "common/packer.h"

#include "common/log.h"
#include "common/sys_utils.h"

namespace tavro {
namespace commons {

void packer::write(const void* data, size_t n) {
  if (overflow_) return;
  if (position_ + n > kMaxFrame) {
    // The 16-bit length field cannot describe this frame; keep what is there and refuse the rest.
    overflow_ = true;
    return;
  }
  size_t room = buffer_.size() - position_;
  if (room < n) {
    // With 100 of 128 bytes used, a write of 500 grows the buffer to 512, then 2048.
    size_t size = buffer_.size();
    while (size - position_ < n) size *= 4;
    buffer_.resize(size, 0);
  }
  if (n) std::memcpy(&buffer_[position_], data, n);
  position_ = static_cast<uint16_t>(position_ + n);
}

packer& packer::push(const std::string& s) {
  // Checked before the cast, which would turn a size of 70000 into 4464.
  if (s.size() > kMaxFrame) {
    overflow_ = true;
    return *this;
  }
  push(static_cast<uint16_t>(s.size()));
  write(s.data(), s.size());
  return *this;
}

packer& packer::push(const char* data, size_t n) {
  write(data, n);
  return *this;
}

void packer::finish() {
  if (overflow_) {
    length_ = 0;
    return;
  }
  length_ = position_;
  buffer_[0] = static_cast<char>(length_ & 0xFF);
  buffer_[1] = static_cast<char>(length_ >> 8);
}

std::string unpacker::pop_string() {
  uint16_t n = pop<uint16_t>();
  if (failed_) return std::string();
  if (remaining() < n) {
    fail();
    return std::string();
  }
  std::string s(data_ + position_, n);
  position_ = static_cast<uint16_t>(position_ + n);
  return s;
}

uint16_t unpacker::pop_count(size_t min_item_bytes) {
  uint16_t n = pop<uint16_t>();
  if (failed_) return 0;
  if (min_item_bytes == 0) min_item_bytes = 1;
  // Refuses a count the remaining bytes cannot hold, before a caller loops on it: 1000 items of 4
  // bytes need 4000.
  if (static_cast<size_t>(n) * min_item_bytes > remaining()) {
    fail();
    return 0;
  }
  return n;
}

void log_dropped_packet(uint16_t server_type, uint16_t uri, size_t length, drop_counter& drops) {
  if (!drops.count(steady_now_ms())) return;
  log(log_warning, "drop truncated packet %u/%u of %zu bytes; %llu dropped since the last line, %llu in all",
      server_type, uri, length, static_cast<unsigned long long>(drops.since_last_line()),
      static_cast<unsigned long long>(drops.total()));
}

}  // namespace commons
}  // namespace tavro
