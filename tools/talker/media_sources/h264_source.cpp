/*
 * Wraps an x264 encoder that turns one I420 picture into one Annex-B access unit per call. next()
 * paints a synthetic pattern and encode() copies the caller's planes, both into the single picture
 * allocated at construction; encodeCurrent() then stamps, encodes and copies out the result. The
 * frame counter is shared, so mixing the two calls still gives rising timestamps.
 */
#include "media_sources/media_sources.h"

#include <cstring>
#include <stdexcept>

extern "C" {
#include <x264.h>
}

namespace tavro {
namespace media_sources {

struct H264Source::Impl {
  x264_t* encoder = nullptr;
  x264_picture_t picture;
  int width = 0;
  int height = 0;
  int64_t frame = 0;
};

H264Source::H264Source(int width, int height, int keyint)
    : H264Source(H264SourceConfig{width, height, keyint, 30, 0}) {}

H264Source::H264Source(const H264SourceConfig& config) : impl_(new Impl) {
  x264_param_t param;
  if (x264_param_default_preset(&param, "veryfast", "zerolatency") < 0) {
    throw std::runtime_error("x264_param_default_preset failed");
  }
  param.i_width = config.width;
  param.i_height = config.height;
  param.i_csp = X264_CSP_I420;
  param.i_fps_num = config.fps;
  param.i_fps_den = 1;
  param.i_keyint_max = config.keyint;
  param.i_keyint_min = config.keyint;
  param.i_frame_reference = config.refs;
  param.b_repeat_headers = 1;
  param.b_annexb = 1;
  param.i_threads = 1;
  param.i_log_level = X264_LOG_NONE;
  // The buffer equals one second at the target rate: 400 kbps gives a 400 kbit buffer. At 0 the
  // preset's rate control stays.
  if (config.bitrate_kbps > 0) {
    param.rc.i_rc_method = X264_RC_ABR;
    param.rc.i_bitrate = config.bitrate_kbps;
    param.rc.i_vbv_max_bitrate = config.bitrate_kbps;
    param.rc.i_vbv_buffer_size = config.bitrate_kbps;
  }
  // Applied last, because it restricts the settings made above to what the profile allows.
  x264_param_apply_profile(&param, "high");
  impl_->encoder = x264_encoder_open(&param);
  if (impl_->encoder == nullptr) throw std::runtime_error("x264_encoder_open failed");
  // The destructor does not run when a constructor throws, so the encoder has to be closed here.
  if (x264_picture_alloc(&impl_->picture, X264_CSP_I420, config.width, config.height) < 0) {
    x264_encoder_close(impl_->encoder);
    throw std::runtime_error("x264_picture_alloc failed");
  }
  impl_->width = config.width;
  impl_->height = config.height;
}

H264Source::~H264Source() {
  x264_picture_clean(&impl_->picture);
  x264_encoder_close(impl_->encoder);
}

AccessUnit H264Source::encodeCurrent(bool force_key) {
  Impl& s = *impl_;
  // The counter advances even if the encode fails or yields nothing, so no timestamp is used
  // twice.
  s.picture.i_pts = s.frame++;
  s.picture.i_type = force_key ? X264_TYPE_IDR : X264_TYPE_AUTO;
  x264_nal_t* nals = nullptr;
  int count = 0;
  x264_picture_t out;
  // The NAL memory belongs to the encoder and lasts only until its next call, hence the copy into
  // the unit.
  const int size = x264_encoder_encode(s.encoder, &nals, &count, &s.picture, &out);
  if (size < 0) throw std::runtime_error("x264_encoder_encode failed");
  AccessUnit unit;
  if (size == 0) return unit;
  // x264 places the NAL units of one picture back to back.
  unit.bytes.assign(nals[0].p_payload, nals[0].p_payload + size);
  unit.frame_type = out.b_keyframe ? 2 : 0;
  return unit;
}

AccessUnit H264Source::next() {
  Impl& s = *impl_;
  x264_image_t& img = s.picture.img;
  for (int y = 0; y < s.height; ++y) {
    uint8_t* row = img.plane[0] + y * img.i_stride[0];
    for (int x = 0; x < s.width; ++x) {
      // The sum wraps to 8 bits. For x=10, y=4, frame 2: 48 ^ (42 >> 4) = 48 ^ 2 = 50.
      row[x] = static_cast<uint8_t>((x * 3 + y * 2 + s.frame * 5) ^ ((x * y + s.frame) >> 4));
    }
  }
  for (int p = 1; p < 3; ++p) {
    for (int y = 0; y < s.height / 2; ++y) {
      // Flat chroma that steps with each frame and repeats every 16: frame 17 gives 137 in plane 1
      // and 145 in plane 2.
      std::memset(img.plane[p] + y * img.i_stride[p], 128 + p * 8 + static_cast<int>(s.frame % 16),
                  static_cast<size_t>(s.width / 2));
    }
  }
  AccessUnit unit = encodeCurrent();
  if (unit.bytes.empty()) throw std::runtime_error("x264 produced no access unit");
  return unit;
}

AccessUnit H264Source::encode(const uint8_t* y, int y_stride, const uint8_t* u, int u_stride,
                              const uint8_t* v, int v_stride, bool force_key) {
  Impl& s = *impl_;
  x264_image_t& img = s.picture.img;
  const uint8_t* planes[3] = {y, u, v};
  const int strides[3] = {y_stride, u_stride, v_stride};
  for (int p = 0; p < 3; ++p) {
    const int rows = p == 0 ? s.height : (s.height + 1) / 2;
    const int bytes = p == 0 ? s.width : (s.width + 1) / 2;
    for (int r = 0; r < rows; ++r) {
      // Copied row by row, since the caller's stride and x264's padded one may differ.
      std::memcpy(img.plane[p] + r * img.i_stride[p], planes[p] + r * strides[p],
                  static_cast<size_t>(bytes));
    }
  }
  return encodeCurrent(force_key);
}

}  // namespace media_sources
}  // namespace tavro
