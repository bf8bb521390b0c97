/*
 * Generates a deterministic moving scene, encodes it with x264 and offers helpers for looking into
 * the resulting bytes. X264Clip holds the encoder, one reused input picture and a running picture
 * number. Next draws and submits pictures until a unit comes out, and EncodeClip repeats that on a
 * new clip. FindNalUnits relies on the start codes that the encoder is configured to write.
 */
#include "test_support/x264_clip.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <x264.h>
}

namespace TavroRTC {
namespace test {

void FillSyntheticPicture(int index, int width, int height, uint8_t* y, int y_stride, uint8_t* u,
                          int u_stride, uint8_t* v, int v_stride) {
  // A textured background drifting right and a bright square moving diagonally, so that
  // predicted pictures carry motion vectors and residual.
  const int box = width / 6;
  // The square wraps around inside the picture: at 640x480 box is 106, so box_x stays in 0..533
  // and picture 77 has 539 % 534 = 5. The height must exceed width / 6, or the divisor for box_y
  // is not positive.
  const int box_x = (index * 7) % (width - box);
  const int box_y = (index * 5) % (height - box);
  for (int row = 0; row < height; ++row) {
    uint8_t* line = y + row * y_stride;
    for (int col = 0; col < width; ++col) {
      // The texture shifts by 3 columns per picture: column 0 of picture 1 shows what column 3 of
      // picture 0 showed.
      const int sx = col + index * 3;
      // A ramp of 0..127, an 8x8 checkerboard adding 0 or 48, and noise of 0..15 from the top four
      // bits of a wrapping 32-bit product. The sum is at most 190, so it fits a byte and stays
      // darker than the square's 200..231.
      int value = ((sx * 3 + row * 2) & 0x7F) + (((sx >> 3) ^ (row >> 3)) & 1) * 48 +
                  ((sx * 13 + row * 7) * 2654435761u >> 28);
      if (col >= box_x && col < box_x + box && row >= box_y && row < box_y + box) {
        value = 200 + ((col - box_x + row - box_y) & 31);
      }
      line[col] = static_cast<uint8_t>(value);
    }
  }
  const int chroma_width = (width + 1) / 2;
  const int chroma_height = (height + 1) / 2;
  for (int row = 0; row < chroma_height; ++row) {
    for (int col = 0; col < chroma_width; ++col) {
      u[row * u_stride + col] = static_cast<uint8_t>(128 + ((col + index) & 31) - 16);
      // The mask also brings negative values into 0..31: row 0 of picture 1 gives -1 & 31 = 31,
      // hence 143. Both chroma planes stay within 112..143.
      v[row * v_stride + col] = static_cast<uint8_t>(128 + ((row * 2 - index) & 31) - 16);
    }
  }
}

struct X264Clip::Impl {
  X264Config config;
  x264_t* encoder = nullptr;
  x264_picture_t picture;
  int64_t next_index = 0;
};

X264Clip::X264Clip(const X264Config& config) : impl_(new Impl) {
  impl_->config = config;
  x264_param_t param;
  // The preset fills in every parameter, so it must come before the overrides below.
  if (x264_param_default_preset(&param, "veryfast", "zerolatency") < 0) {
    throw std::runtime_error("x264_param_default_preset failed");
  }
  param.i_width = config.width;
  param.i_height = config.height;
  const int csp = config.chroma444 ? X264_CSP_I444 : X264_CSP_I420;
  param.i_csp = csp;
  param.i_fps_num = config.fps;
  param.i_fps_den = 1;
  param.i_threads = 1;  // one slice per thread otherwise, and output must not vary
  param.b_sliced_threads = 0;
  param.i_slice_count = config.slices;
  param.i_frame_reference = config.refs;
  param.i_bframe = config.bframes;
  param.i_keyint_max = config.keyint;
  param.i_keyint_min = config.keyint;
  param.i_scenecut_threshold = 0;
  // Parameter sets are repeated at each key frame, so decoding can start at any IDR picture.
  param.b_repeat_headers = 1;
  param.b_annexb = 1;
  param.i_log_level = X264_LOG_NONE;
  if (config.bitrate_kbps > 0) {
    param.rc.i_rc_method = X264_RC_ABR;
    param.rc.i_bitrate = config.bitrate_kbps;
    param.rc.i_vbv_max_bitrate = config.bitrate_kbps;
    // A buffer equal to the bitrate holds one second of data: 800 kbit at 800 kbit/s.
    param.rc.i_vbv_buffer_size = config.bitrate_kbps;
  }
  const char* profile = config.chroma444 ? "high444" : config.profile.c_str();
  // Applied after the other settings because it limits them to the profile; baseline, for example,
  // turns B-frames off again.
  if (x264_param_apply_profile(&param, profile) < 0) {
    throw std::runtime_error("x264_param_apply_profile failed");
  }
  impl_->encoder = x264_encoder_open(&param);
  if (impl_->encoder == nullptr) throw std::runtime_error("x264_encoder_open failed");
  if (x264_picture_alloc(&impl_->picture, csp, config.width, config.height) < 0) {
    // The destructor does not run when the constructor throws, so the encoder is closed here.
    x264_encoder_close(impl_->encoder);
    throw std::runtime_error("x264_picture_alloc failed");
  }
  if (config.chroma444) {
    // These planes are full size in 4:4:4, but FillSyntheticPicture writes only their top left
    // quarter, 320x240 of 640x480. As the picture is reused, filling the rest once is enough.
    for (int plane = 1; plane < 3; ++plane) {
      memset(impl_->picture.img.plane[plane], 128,
             static_cast<size_t>(impl_->picture.img.i_stride[plane]) * config.height);
    }
  }
}

X264Clip::~X264Clip() {
  x264_picture_clean(&impl_->picture);
  x264_encoder_close(impl_->encoder);
}

EncodedUnit X264Clip::Next() {
  Impl& s = *impl_;
  for (int attempts = 0; attempts < 1000; ++attempts) {
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    // B-frames keep pictures back: feed further ones until x264 gives one out.
    x264_image_t& img = s.picture.img;
    FillSyntheticPicture(static_cast<int>(s.next_index), s.config.width, s.config.height,
                         img.plane[0], img.i_stride[0], img.plane[1], img.i_stride[1],
                         img.plane[2], img.i_stride[2]);
    // The number advances for each picture submitted, not for each unit returned, so with B-frames
    // it runs ahead of the output.
    s.picture.i_pts = s.next_index++;
    const int size = x264_encoder_encode(s.encoder, &nals, &count, &s.picture, &out);
    if (size < 0) throw std::runtime_error("x264_encoder_encode failed");
    if (size == 0) continue;
    EncodedUnit unit;
    // x264 places the NAL units of one picture back to back.
    unit.bytes.assign(nals[0].p_payload, nals[0].p_payload + size);
    // The timestamp comes back with its picture. With B-frames units arrive in coding order, so
    // indexes may run 0, 2, 1.
    unit.index = out.i_pts;
    switch (out.i_type) {
      case X264_TYPE_IDR: unit.type = PictureType::kIdr; break;
      case X264_TYPE_I: unit.type = PictureType::kI; break;
      case X264_TYPE_P: unit.type = PictureType::kP; break;
      default: unit.type = PictureType::kB; break;
    }
    return unit;
  }
  throw std::runtime_error("x264 gave no access unit");
}

std::vector<EncodedUnit> EncodeClip(const X264Config& config, int count) {
  X264Clip clip(config);
  std::vector<EncodedUnit> units;
  units.reserve(count);
  for (int i = 0; i < count; ++i) units.push_back(clip.Next());
  return units;
}

// Bytes before the first start code are skipped, and input without one gives an empty list. In 00
// 00 00 01 67 AA 00 00 00 01 68 the units are offset 4, length 2 and offset 10, length 1.
std::vector<NalUnitSpan> FindNalUnits(const uint8_t* bytes, size_t size) {
  std::vector<NalUnitSpan> units;
  size_t i = 0;
  // Written as an addition because size - 3 would wrap around for inputs shorter than 3 bytes.
  while (i + 3 <= size) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      if (!units.empty()) {
        // A 4-byte start code's leading zero belongs to neither unit.
        size_t end = i;
        if (end > 0 && bytes[end - 1] == 0) --end;
        units.back().length = end - units.back().offset;
      }
      NalUnitSpan unit;
      unit.offset = i + 3;
      units.push_back(unit);
      i += 3;
    } else {
      ++i;
    }
  }
  // No start code follows the last unit, so it runs to the end of the buffer.
  if (!units.empty()) units.back().length = size - units.back().offset;
  return units;
}

std::string HexBytes(const uint8_t* bytes, size_t count) {
  std::string text;
  // Room for a space, two digits and the terminator.
  char byte[4];
  for (size_t i = 0; i < count; ++i) {
    snprintf(byte, sizeof(byte), i == 0 ? "%02x" : " %02x", bytes[i]);
    text += byte;
  }
  return text;
}

}  // namespace test
}  // namespace TavroRTC
