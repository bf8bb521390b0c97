#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <cstring>
#include <stdexcept>

#include "media_sources/media_sources.h"

namespace tavro {
namespace media_sources {

struct Vp8Source::Impl {
  vpx_codec_ctx_t codec;
  vpx_image_t image;
  int width = 0;
  int height = 0;
  int keyint = 0;
  int64_t frame = 0;
};

Vp8Source::Vp8Source(int width, int height) : Vp8Source(Vp8SourceConfig{width, height, 30, 400, 0}) {}

Vp8Source::Vp8Source(const Vp8SourceConfig& config) : impl_(new Impl) {
  vpx_codec_enc_cfg_t cfg;
  if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) {
    throw std::runtime_error("vpx_codec_enc_config_default failed");
  }
  cfg.g_w = static_cast<unsigned>(config.width);
  cfg.g_h = static_cast<unsigned>(config.height);
  cfg.g_timebase.num = 1;
  cfg.g_timebase.den = config.fps;
  cfg.g_lag_in_frames = 0;
  cfg.g_threads = 1;
  cfg.rc_target_bitrate = static_cast<unsigned>(config.bitrate_kbps);
  cfg.kf_max_dist = config.keyint > 0 ? static_cast<unsigned>(config.keyint) : 10000;
  if (vpx_codec_enc_init(&impl_->codec, vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) {
    throw std::runtime_error("vpx_codec_enc_init failed");
  }
  // A fixed speed: at a real-time deadline libvpx otherwise picks its speed from how long the
  // last frames took, so the same pictures encoded on a loaded machine came out different.
  if (vpx_codec_control(&impl_->codec, VP8E_SET_CPUUSED, -4) != VPX_CODEC_OK) {
    vpx_codec_destroy(&impl_->codec);
    throw std::runtime_error("VP8E_SET_CPUUSED failed");
  }
  if (vpx_img_alloc(&impl_->image, VPX_IMG_FMT_I420, static_cast<unsigned>(config.width),
                    static_cast<unsigned>(config.height), 16) == nullptr) {
    vpx_codec_destroy(&impl_->codec);
    throw std::runtime_error("vpx_img_alloc failed");
  }
  impl_->width = config.width;
  impl_->height = config.height;
  impl_->keyint = config.keyint;
}

Vp8Source::~Vp8Source() {
  vpx_img_free(&impl_->image);
  vpx_codec_destroy(&impl_->codec);
}

AccessUnit Vp8Source::encodeCurrent(bool force_key) {
  Impl& s = *impl_;
  if (s.keyint > 0 && s.frame % s.keyint == 0) force_key = true;
  const vpx_enc_frame_flags_t flags = force_key ? VPX_EFLAG_FORCE_KF : 0;
  if (vpx_codec_encode(&s.codec, &s.image, s.frame++, 1, flags, VPX_DL_REALTIME) != VPX_CODEC_OK) {
    throw std::runtime_error("vpx_codec_encode failed");
  }
  AccessUnit unit;
  vpx_codec_iter_t iter = nullptr;
  const vpx_codec_cx_pkt_t* pkt = nullptr;
  while ((pkt = vpx_codec_get_cx_data(&s.codec, &iter)) != nullptr) {
    if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    const uint8_t* data = static_cast<const uint8_t*>(pkt->data.frame.buf);
    unit.bytes.assign(data, data + pkt->data.frame.sz);
    unit.frame_type = (pkt->data.frame.flags & VPX_FRAME_IS_KEY) ? 2 : 0;
  }
  if (unit.bytes.empty()) throw std::runtime_error("libvpx produced no frame");
  return unit;
}

AccessUnit Vp8Source::next(bool force_key) {
  Impl& s = *impl_;
  vpx_image_t& img = s.image;
  for (int y = 0; y < s.height; ++y) {
    uint8_t* row = img.planes[0] + y * img.stride[0];
    for (int x = 0; x < s.width; ++x) row[x] = static_cast<uint8_t>(x + y + s.frame * 4);
  }
  for (int p = 1; p < 3; ++p) {
    for (int y = 0; y < (s.height + 1) / 2; ++y) {
      std::memset(img.planes[p] + y * img.stride[p], 128, static_cast<size_t>((s.width + 1) / 2));
    }
  }
  return encodeCurrent(force_key);
}

AccessUnit Vp8Source::encode(const uint8_t* y, int y_stride, const uint8_t* u, int u_stride,
                             const uint8_t* v, int v_stride, bool force_key) {
  Impl& s = *impl_;
  vpx_image_t& img = s.image;
  const uint8_t* planes[3] = {y, u, v};
  const int strides[3] = {y_stride, u_stride, v_stride};
  for (int p = 0; p < 3; ++p) {
    const int rows = p == 0 ? s.height : (s.height + 1) / 2;
    const int bytes = p == 0 ? s.width : (s.width + 1) / 2;
    for (int r = 0; r < rows; ++r) {
      std::memcpy(img.planes[p] + r * img.stride[p], planes[p] + r * strides[p], static_cast<size_t>(bytes));
    }
  }
  return encodeCurrent(force_key);
}

}  // namespace media_sources
}  // namespace tavro
