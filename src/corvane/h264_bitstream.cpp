/*
 * Scans byte streams for start codes and decodes bit fields, along two paths that share no state.
 * On the first, find_start_code() does the searching: next_nal_unit() uses it to describe one
 * unit, and to_length_prefixed() to copy a whole access unit into the caller's buffer. On the
 * second, parse_sps() takes a single unit without its start code, unescapes it into a temporary
 * buffer and walks the fields there with a bit_reader. Fields have no fixed positions, so even
 * unwanted ones must be read in order to reach the picture size.
 */
#include "corvane/h264_bitstream.h"

#include <cstring>
#include <vector>

namespace tavro {
namespace recording {
namespace h264 {

bool bit_reader::read_bits(int count, uint32_t* value) {
  // pos_ never passes size_bits_, so the subtraction cannot wrap. A failed read leaves *value and
  // pos_ as they were.
  if (failed_ || count < 0 || count > 32 || static_cast<size_t>(count) > size_bits_ - pos_) {
    failed_ = true;
    return false;
  }
  uint32_t v = 0;
  for (int i = 0; i < count; ++i) {
    const uint8_t byte = data_[pos_ >> 3];
    // Bits come most significant first: pos_ 10 is byte 1, shifted right by 5.
    v = (v << 1) | ((byte >> (7 - (pos_ & 7))) & 1u);
    ++pos_;
  }
  *value = v;
  return true;
}

bool bit_reader::skip_bits(size_t count) {
  // Comparing with what is left, rather than adding count to pos_, keeps a huge count from
  // overflowing.
  if (failed_ || count > size_bits_ - pos_) {
    failed_ = true;
    return false;
  }
  pos_ += count;
  return true;
}

// Unsigned Exp-Golomb: n zeros, a one, then n more bits, giving 2^n - 1 plus those bits. For
// 00101, n is 2 and the rest is 01, so the value is 3 + 1 = 4.
bool bit_reader::read_ue(uint32_t* value) {
  int zeros = 0;
  uint32_t bit = 0;
  for (;;) {
    if (!read_bits(1, &bit)) return false;
    if (bit) break;
    // More than 31 leading zeros cannot be a 32-bit value.
    if (++zeros > 31) {
      failed_ = true;
      return false;
    }
  }
  uint32_t rest = 0;
  // With no leading zeros this reads zero bits and yields 0, so a lone 1 bit decodes to 0. With 31
  // the largest result is 2^32 - 2, which still fits.
  if (!read_bits(zeros, &rest)) return false;
  *value = static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + rest);
  return true;
}

// Maps the unsigned codes 0, 1, 2, 3, 4 to 0, 1, -1, 2, -2. The magnitude is at most 2^31 - 1, so
// the narrowing is exact.
bool bit_reader::read_se(int32_t* value) {
  uint32_t code = 0;
  if (!read_ue(&code)) return false;
  const int64_t magnitude = (static_cast<int64_t>(code) + 1) / 2;
  *value = static_cast<int32_t>((code & 1) ? magnitude : -magnitude);
  return true;
}

bool find_start_code(const uint8_t* data, size_t size, size_t from, size_t* code_begin,
                     size_t* payload) {
  // The size test must come first, or size - 3 would wrap.
  if (data == nullptr || size < 3 || from > size - 3) return false;
  // Look at every third byte: a byte above 1 cannot be part of a start code
  // that ends at or before it, so the scan can step over it.
  size_t i = from + 2;
  // i is where the 01 would be. In 00 00 00 01 the scan sees a zero at 2, moves one byte and
  // matches at 3, giving code_begin 1 and payload 4. A code at the very end gives payload == size.
  while (i < size) {
    const uint8_t b = data[i];
    if (b > 1) {
      i += 3;
    } else if (b == 1 && data[i - 1] == 0 && data[i - 2] == 0) {
      *code_begin = i - 2;
      *payload = i + 1;
      return true;
    } else {
      ++i;
    }
  }
  return false;
}

namespace {

// End of a NAL unit that begins at `payload`: the next start code, without
// the zero bytes that precede it (trailing_zero_8bits or the zero_byte of a
// four-byte start code).
size_t nal_end(const uint8_t* data, size_t size, size_t payload) {
  size_t code = 0;
  size_t next = 0;
  size_t end = size;
  // Without a further start code the unit runs to the end of the buffer.
  if (find_start_code(data, size, payload, &code, &next)) end = code;
  while (end > payload && data[end - 1] == 0) --end;
  return end;
}

}  // namespace

// To walk an access unit, pass offset + size as the next `from`. A slice ends the walk, since its
// size also covers any units and zero bytes after it. A start code with nothing behind it still
// returns true, with type 0 and size 0.
bool next_nal_unit(const uint8_t* data, size_t size, size_t from, nal_unit* nal) {
  size_t code = 0;
  size_t payload = 0;
  if (!find_start_code(data, size, from, &code, &payload)) return false;
  nal->offset = payload;
  nal->type = payload < size ? (data[payload] & 0x1F) : 0;
  if (nal->type == NAL_SLICE || nal->type == NAL_IDR_SLICE) {
    nal->size = size - payload;
  } else {
    nal->size = nal_end(data, size, payload) - payload;
  }
  return true;
}

size_t max_length_prefixed_size(size_t annexb_size) {
  // Every NAL unit needs at least a three-byte start code and one byte, and
  // gains at most one byte by the four-byte length.
  return annexb_size + annexb_size / 4 + 8;
}

// Bytes before the first start code are dropped. `out` must not overlap `data`, because the units
// are copied with memcpy and the output can outgrow the input.
size_t to_length_prefixed(const uint8_t* data, size_t size, uint8_t* out) {
  size_t code = 0;
  size_t payload = 0;
  if (!find_start_code(data, size, 0, &code, &payload)) return 0;
  size_t written = 0;
  while (payload < size) {
    size_t next_code = 0;
    size_t next_payload = 0;
    const bool more = find_start_code(data, size, payload, &next_code, &next_payload);
    size_t end = more ? next_code : size;
    while (end > payload && data[end - 1] == 0) --end;
    const size_t len = end - payload;
    // Two adjacent start codes enclose nothing, and no zero-length entry is written for them.
    if (len > 0) {
      out[written + 0] = static_cast<uint8_t>(len >> 24);
      out[written + 1] = static_cast<uint8_t>(len >> 16);
      out[written + 2] = static_cast<uint8_t>(len >> 8);
      out[written + 3] = static_cast<uint8_t>(len);
      std::memcpy(out + written + 4, data + payload, len);
      written += 4 + len;
    }
    if (!more) break;
    payload = next_payload;
  }
  return written;
}

size_t unescape_rbsp(const uint8_t* data, size_t size, uint8_t* out) {
  size_t written = 0;
  int zeros = 0;
  for (size_t i = 0; i < size; ++i) {
    const uint8_t b = data[i];
    if (zeros >= 2 && b == 3) {
      // The count restarts after a dropped 03, so 00 00 03 00 00 03 becomes 00 00 00 00.
      zeros = 0;
      continue;
    }
    zeros = (b == 0) ? zeros + 1 : 0;
    out[written++] = b;
  }
  return written;
}

namespace {

// The values are not kept, but they decide how many deltas the stream holds: once next is 0, the
// remaining entries take no bits. A first delta of -8 does this at once, as (8 - 8 + 256) % 256 is
// 0.
bool skip_scaling_list(bit_reader& r, int entries) {
  int32_t last = 8;
  int32_t next = 8;
  for (int j = 0; j < entries; ++j) {
    if (next != 0) {
      int32_t delta = 0;
      if (!r.read_se(&delta) || delta < -128 || delta > 127) return false;
      next = (last + delta + 256) % 256;
    }
    last = (next == 0) ? last : next;
  }
  return true;
}

// Profiles whose parameter set carries the chroma format, bit depth and scaling fields. A wrong
// answer here would misalign every later field.
bool high_profile(uint32_t profile) {
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118:
      return true;
    default:
      return false;
  }
}

}  // namespace

int parse_sps(const uint8_t* nal, size_t size, sps_info* info) {
  // Header byte, profile_idc, constraint flags and level_idc must be present
  // before anything is read.
  if (nal == nullptr || size < 4 || (nal[0] & 0x1F) != NAL_SPS) return -1;
  std::vector<uint8_t> rbsp(size - 1);
  const size_t rbsp_size = unescape_rbsp(nal + 1, size - 1, rbsp.data());
  bit_reader r(rbsp.data(), rbsp_size);

  uint32_t profile = 0, constraints = 0, level = 0, sps_id = 0;
  if (!r.read_bits(8, &profile) || !r.read_bits(8, &constraints) || !r.read_bits(8, &level) ||
      !r.read_ue(&sps_id) || sps_id > 31) {
    return -1;
  }
  // 4:2:0 is implied when the profile does not carry the field.
  uint32_t chroma_format_idc = 1;
  uint32_t separate_colour_plane = 0;
  if (high_profile(profile)) {
    uint32_t v = 0;
    if (!r.read_ue(&chroma_format_idc) || chroma_format_idc > 3) return -1;
    if (chroma_format_idc == 3 && !r.read_flag(&separate_colour_plane)) return -1;
    uint32_t depth_luma = 0, depth_chroma = 0;
    if (!r.read_ue(&depth_luma) || depth_luma > 6 || !r.read_ue(&depth_chroma) || depth_chroma > 6) {
      return -1;
    }
    if (!r.read_flag(&v)) return -1;  // qpprime_y_zero_transform_bypass_flag
    uint32_t matrix_present = 0;
    if (!r.read_flag(&matrix_present)) return -1;
    if (matrix_present) {
      const int lists = chroma_format_idc != 3 ? 8 : 12;
      for (int i = 0; i < lists; ++i) {
        uint32_t present = 0;
        if (!r.read_flag(&present)) return -1;
        // The first six lists are 4x4 with 16 entries, the others 8x8 with 64.
        if (present && !skip_scaling_list(r, i < 6 ? 16 : 64)) return -1;
      }
    }
  }
  uint32_t log2_max_frame_num = 0, poc_type = 0;
  if (!r.read_ue(&log2_max_frame_num) || log2_max_frame_num > 12 || !r.read_ue(&poc_type) ||
      poc_type > 2) {
    return -1;
  }
  if (poc_type == 0) {
    uint32_t log2_max_poc_lsb = 0;
    if (!r.read_ue(&log2_max_poc_lsb) || log2_max_poc_lsb > 12) return -1;
  } else if (poc_type == 1) {
    uint32_t flag = 0, cycle = 0;
    int32_t s = 0;
    if (!r.read_flag(&flag) || !r.read_se(&s) || !r.read_se(&s) || !r.read_ue(&cycle) ||
        cycle > 255) {
      return -1;
    }
    for (uint32_t i = 0; i < cycle; ++i) {
      if (!r.read_se(&s)) return -1;
    }
  }
  uint32_t max_refs = 0, gaps = 0, width_mbs_minus1 = 0, height_units_minus1 = 0;
  uint32_t frame_mbs_only = 0, flag = 0, cropping = 0;
  if (!r.read_ue(&max_refs) || !r.read_flag(&gaps) || !r.read_ue(&width_mbs_minus1) ||
      !r.read_ue(&height_units_minus1) || !r.read_flag(&frame_mbs_only)) {
    return -1;
  }
  if (!frame_mbs_only && !r.read_flag(&flag)) return -1;  // mb_adaptive_frame_field_flag
  if (!r.read_flag(&flag) || !r.read_flag(&cropping)) return -1;  // direct_8x8_inference_flag
  uint32_t crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
  if (cropping && (!r.read_ue(&crop_left) || !r.read_ue(&crop_right) || !r.read_ue(&crop_top) ||
                   !r.read_ue(&crop_bottom))) {
    return -1;
  }
  // Anything beyond a picture of kMaxPictureSide is refused before the sums,
  // so the arithmetic below stays far inside 64 bits.
  const int64_t limit_units = kMaxPictureSide / 16;
  // The limit is 1024 units, so 1023 passes as 16384 samples. Field-coded heights can still be
  // double that, which the final check catches.
  if (width_mbs_minus1 >= limit_units || height_units_minus1 >= limit_units) return -1;

  // Without frame_mbs_only a height unit spans two macroblock rows, so heights and vertical
  // cropping double.
  const int64_t frame_factor = 2 - static_cast<int64_t>(frame_mbs_only);
  // Separately coded planes are cropped like monochrome, in single luma samples horizontally.
  const uint32_t chroma_array_type = separate_colour_plane ? 0 : chroma_format_idc;
  int64_t crop_unit_x = 1;
  int64_t crop_unit_y = frame_factor;
  if (chroma_array_type != 0) {
    const int64_t sub_width = chroma_format_idc == 3 ? 1 : 2;
    const int64_t sub_height = chroma_format_idc == 1 ? 2 : 1;
    crop_unit_x = sub_width;
    crop_unit_y = sub_height * frame_factor;
  }
  const int64_t width = 16 * (static_cast<int64_t>(width_mbs_minus1) + 1) -
                        crop_unit_x * (static_cast<int64_t>(crop_left) + crop_right);
  // For 4:2:0 frames with 68 units and crop_bottom 4, this is 16 * 68 - 2 * 4 = 1080.
  const int64_t height = 16 * frame_factor * (static_cast<int64_t>(height_units_minus1) + 1) -
                         crop_unit_y * (static_cast<int64_t>(crop_top) + crop_bottom);
  // Cropping may exceed the picture, so the signed results can be zero or negative here.
  if (width <= 0 || height <= 0 || width > kMaxPictureSide || height > kMaxPictureSide) return -1;

  // Filled only now, so a rejected set leaves *info untouched.
  info->profile_idc = static_cast<int>(profile);
  info->constraint_flags = static_cast<int>(constraints);
  info->level_idc = static_cast<int>(level);
  info->width = static_cast<int>(width);
  info->height = static_cast<int>(height);
  return 0;
}

}  // namespace h264
}  // namespace recording
}  // namespace tavro
