// Helpers shared by the fuzz targets: a check that stops the run with a message and a reader of
// the fields that targets take from their input. Targets of code that logs through the base
// runtime silence it with quiet_logs.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// An invariant of the parser broken by this input: libFuzzer keeps the input as a crash.
#define FUZZ_CHECK(cond, ...)                                                 \
  do {                                                                        \
    if (!(cond)) {                                                            \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s: ", __FILE__, __LINE__, #cond); \
      std::fprintf(stderr, __VA_ARGS__);                                      \
      std::fprintf(stderr, "\n");                                             \
      std::abort();                                                           \
    }                                                                         \
  } while (0)

namespace tavro {
namespace fuzz {

// Little-endian reads from the fuzz input; a read past the end yields zeros and marks it done,
// and bytes() gives at most what is left.
class input_reader {
 public:
  input_reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return pos_ >= size_; }
  size_t remaining() const { return size_ - pos_; }
  uint8_t u8() { return static_cast<uint8_t>(uint_le(1)); }
  uint16_t u16() { return static_cast<uint16_t>(uint_le(2)); }
  uint32_t u32() { return static_cast<uint32_t>(uint_le(4)); }
  uint64_t u64() { return uint_le(8); }
  // A pointer to the next n bytes (fewer when the input ends) and their count in *got.
  const uint8_t* bytes(size_t n, size_t* got) {
    *got = n < remaining() ? n : remaining();
    const uint8_t* p = data_ + pos_;
    pos_ += *got;
    return p;
  }
  std::string text(size_t n) {
    size_t got = 0;
    const uint8_t* p = bytes(n, &got);
    return std::string(reinterpret_cast<const char*>(p), got);
  }

 private:
  uint64_t uint_le(size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (pos_ >= size_) {
        pos_ = size_;
        return v;
      }
      v |= static_cast<uint64_t>(data_[pos_++]) << (8 * i);
    }
    return v;
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace fuzz
}  // namespace tavro
