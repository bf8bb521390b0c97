// Reading of H.264 Annex-B byte streams as remote users send them: start-code
// scanning, conversion to length-prefixed samples and the picture size of a
// sequence parameter set. Every reader is bounds-checked: the input comes from
// the network and a short or malformed unit is rejected, never over-read.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavro {
namespace recording {
namespace h264 {

// The engine's RTP payload types that carry H.264 access units.
constexpr bool is_h264_payload(uint8_t payload_type) {
  return (payload_type >= 40 && payload_type <= 43) || payload_type == 107 ||
         payload_type == 127;
}

enum nal_type {
  NAL_SLICE = 1,
  NAL_IDR_SLICE = 5,
  NAL_SEI = 6,
  NAL_SPS = 7,
  NAL_PPS = 8,
};

// Bit reader over an RBSP (emulation-prevention bytes already removed). Every
// read past the end fails and leaves the reader failed.
class bit_reader {
 public:
  bit_reader(const uint8_t* data, size_t size) : data_(data), size_bits_(size * 8) {}

  bool read_bits(int count, uint32_t* value);
  bool read_flag(uint32_t* value) { return read_bits(1, value); }
  bool skip_bits(size_t count);
  bool read_ue(uint32_t* value);
  bool read_se(int32_t* value);
  bool failed() const { return failed_; }
  size_t bits_left() const { return size_bits_ - pos_; }

 private:
  const uint8_t* data_;
  size_t size_bits_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// One NAL unit inside an access unit: offset of its header byte and its size
// (start code and trailing zero bytes excluded).
struct nal_unit {
  size_t offset = 0;
  size_t size = 0;
  int type = 0;
};

// Finds the first start code (00 00 01) at or after `from`. On success stores
// the offset of its first zero byte (a preceding zero of a four-byte start
// code is not included) and the offset of the byte after the 01.
bool find_start_code(const uint8_t* data, size_t size, size_t from, size_t* code_begin,
                     size_t* payload);

// The NAL unit that starts after the first start code at or after `from`. A
// coded slice (type 1 or 5) is taken to run to the end of the access unit.
bool next_nal_unit(const uint8_t* data, size_t size, size_t from, nal_unit* nal);

// Upper bound of the size of the length-prefixed form of an access unit.
size_t max_length_prefixed_size(size_t annexb_size);

// Rewrites an Annex-B access unit as NAL units each preceded by a four-byte
// big-endian length (ISO/IEC 14496-15). `out` must hold
// max_length_prefixed_size(size) bytes. Returns the bytes written, 0 when the
// unit holds no start code or no NAL unit.
size_t to_length_prefixed(const uint8_t* data, size_t size, uint8_t* out);

// Removes emulation-prevention bytes (00 00 03 -> 00 00). `out` holds `size`
// bytes. Returns the bytes written.
size_t unescape_rbsp(const uint8_t* data, size_t size, uint8_t* out);

struct sps_info {
  int profile_idc = 0;
  int constraint_flags = 0;
  int level_idc = 0;
  int width = 0;
  int height = 0;
};

// Largest picture side accepted from a sequence parameter set.
constexpr int kMaxPictureSide = 16384;

// Parses the picture size of a sequence parameter set (NAL header included,
// start code excluded). Returns 0, or -1 for a set that is shorter than its
// fields, names values out of range or gives an empty or oversized picture.
int parse_sps(const uint8_t* nal, size_t size, sps_info* info);

}  // namespace h264
}  // namespace recording
}  // namespace tavro
