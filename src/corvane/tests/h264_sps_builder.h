// Test-only sequence parameter sets: the fields the recorder reads, written bit by bit and
// escaped as a NAL unit carries them (header byte 0x67, no start code).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane_test {

// Writes SPS fields bit by bit, then escapes them as a NAL unit would carry them.
class BitWriter {
 public:
  void put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      if (pos_ % 8 == 0) bytes_.push_back(0);
      if ((value >> i) & 1) bytes_.back() |= static_cast<uint8_t>(0x80 >> (pos_ % 8));
      ++pos_;
    }
  }
  void ue(uint32_t value) {
    const uint64_t v = static_cast<uint64_t>(value) + 1;
    int bits = 0;
    while ((v >> bits) > 1) ++bits;
    put(0, bits);
    put(static_cast<uint32_t>(v), bits + 1);
  }
  void se(int32_t value) { ue(value > 0 ? static_cast<uint32_t>(2 * value - 1) : static_cast<uint32_t>(-2 * value)); }
  // rbsp_trailing_bits, header byte 0x67, emulation prevention.
  std::vector<uint8_t> nal() {
    put(1, 1);
    while (pos_ % 8 != 0) put(0, 1);
    std::vector<uint8_t> out{0x67};
    int zeros = 0;
    for (uint8_t b : bytes_) {
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
};

struct SpsFields {
  uint32_t profile = 66;
  uint32_t constraints = 0xC0;
  uint32_t level = 31;
  uint32_t sps_id = 0;
  uint32_t chroma = 1;        // high profiles only
  bool scaling = false;       // high profiles only
  uint32_t poc_type = 0;
  uint32_t width_mbs_minus1 = 0;
  uint32_t height_units_minus1 = 0;
  bool frame_mbs_only = true;
  uint32_t crop[4] = {0, 0, 0, 0};  // left, right, top, bottom
};

inline std::vector<uint8_t> buildSps(const SpsFields& f) {
  BitWriter w;
  w.put(f.profile, 8);
  w.put(f.constraints, 8);
  w.put(f.level, 8);
  w.ue(f.sps_id);
  if (f.profile == 100 || f.profile == 244) {
    w.ue(f.chroma);
    if (f.chroma == 3) w.put(0, 1);
    w.ue(0);
    w.ue(0);
    w.put(0, 1);
    w.put(f.scaling ? 1 : 0, 1);
    if (f.scaling) {
      const int lists = f.chroma != 3 ? 8 : 12;
      for (int i = 0; i < lists; ++i) {
        const bool present = i % 2 == 0;
        w.put(present ? 1 : 0, 1);
        if (!present) continue;
        const int entries = i < 6 ? 16 : 64;
        // A few deltas, then 0 - 8 ends the list (next scale 0).
        for (int j = 0; j < entries; ++j) {
          if (j == 3) {
            w.se(-11);  // from 11 down to 0: the rest of the list repeats 11
            break;
          }
          w.se(1);
        }
      }
    }
  }
  w.ue(4);  // log2_max_frame_num_minus4
  w.ue(f.poc_type);
  if (f.poc_type == 0) {
    w.ue(4);
  } else if (f.poc_type == 1) {
    w.put(0, 1);
    w.se(-3);
    w.se(5);
    w.ue(3);
    w.se(1);
    w.se(-2);
    w.se(7);
  }
  w.ue(1);     // max_num_ref_frames
  w.put(0, 1);  // gaps
  w.ue(f.width_mbs_minus1);
  w.ue(f.height_units_minus1);
  w.put(f.frame_mbs_only ? 1 : 0, 1);
  if (!f.frame_mbs_only) w.put(0, 1);
  w.put(1, 1);  // direct_8x8_inference
  const bool cropping = f.crop[0] || f.crop[1] || f.crop[2] || f.crop[3];
  w.put(cropping ? 1 : 0, 1);
  if (cropping) {
    for (uint32_t c : f.crop) w.ue(c);
  }
  w.put(0, 1);  // vui_parameters_present_flag
  return w.nal();
}

}  // namespace corvane_test
