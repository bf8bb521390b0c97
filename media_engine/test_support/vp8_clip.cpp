/*
 * Encodes generated pictures to VP8 with libvpx and decodes such frames back into digests. The
 * encoder side draws each picture into one reused image, submits it, and collects the resulting
 * packets before drawing the next. The decoder side feeds the frames in order to a single context
 * and hashes what comes out with I420Md5, so the digests are comparable with those of the H.264
 * decoder.
 */
#include "test_support/vp8_clip.h"

#include <cstring>
#include <stdexcept>

#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include "test_support/x264_clip.h"

namespace TavroRTC {
namespace test {

std::vector<Vp8Frame> EncodeVp8Clip(const Vp8Config& config, int count) {
  vpx_codec_enc_cfg_t cfg;
  if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) {
    throw std::runtime_error("vpx_codec_enc_config_default failed");
  }
  cfg.g_w = config.width;
  cfg.g_h = config.height;
  // One tick lasts one picture, so the loop index serves directly as timestamp and each picture
  // has duration 1.
  cfg.g_timebase.num = 1;
  cfg.g_timebase.den = config.fps;
  cfg.rc_target_bitrate = config.bitrate_kbps;
  cfg.g_threads = 1;
  // Without lookahead the encoder does not hold pictures back, so the loop needs no final flush.
  cfg.g_lag_in_frames = 0;
  cfg.rc_dropframe_thresh = 0;  // one frame per picture
  cfg.g_error_resilient = config.error_resilient ? VPX_ERROR_RESILIENT_DEFAULT : 0;
  cfg.kf_mode = VPX_KF_AUTO;
  // Equal minimum and maximum distances give a fixed key frame interval.
  cfg.kf_min_dist = config.keyint;
  cfg.kf_max_dist = config.keyint;
  vpx_codec_ctx_t codec;
  if (vpx_codec_enc_init(&codec, vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) {
    throw std::runtime_error("vpx_codec_enc_init failed");
  }
  vpx_codec_control(&codec, VP8E_SET_CPUUSED, 8);
  vpx_image_t image;
  if (vpx_img_alloc(&image, VPX_IMG_FMT_I420, config.width, config.height, 16) == nullptr) {
    vpx_codec_destroy(&codec);
    throw std::runtime_error("vpx_img_alloc failed");
  }
  std::vector<Vp8Frame> frames;
  for (int index = 0; index < count; ++index) {
    FillSyntheticPicture(index, config.width, config.height, image.planes[0], image.stride[0],
                         image.planes[1], image.stride[1], image.planes[2], image.stride[2]);
    // With keyint 30, pictures 0, 30 and 60 are forced to be key frames. keyint must not be zero,
    // as it is the divisor.
    const vpx_enc_frame_flags_t flags = index % config.keyint == 0 ? VPX_EFLAG_FORCE_KF : 0;
    if (vpx_codec_encode(&codec, &image, index, 1, flags, VPX_DL_REALTIME) != VPX_CODEC_OK) {
      vpx_img_free(&image);
      vpx_codec_destroy(&codec);
      throw std::runtime_error("vpx_codec_encode failed");
    }
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(&codec, &iter)) {
      if (packet->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      Vp8Frame frame;
      const uint8_t* data = static_cast<const uint8_t*>(packet->data.frame.buf);
      // The packet's buffer belongs to the codec and is valid only until the next encode call,
      // hence the copy.
      frame.bytes.assign(data, data + packet->data.frame.sz);
      // Taken from what the encoder produced, not from the flag requested above.
      frame.key = (packet->data.frame.flags & VPX_FRAME_IS_KEY) != 0;
      frame.index = packet->data.frame.pts;
      frames.push_back(std::move(frame));
    }
  }
  vpx_img_free(&image);
  vpx_codec_destroy(&codec);
  return frames;
}

std::vector<DecodedPicture> DecodeVp8All(const std::vector<Vp8Frame>& units) {
  vpx_codec_ctx_t decoder;
  vpx_codec_dec_cfg_t cfg;
  memset(&cfg, 0, sizeof(cfg));
  cfg.threads = 1;
  if (vpx_codec_dec_init(&decoder, vpx_codec_vp8_dx(), &cfg, 0) != VPX_CODEC_OK) {
    throw std::runtime_error("vpx_codec_dec_init failed");
  }
  std::vector<DecodedPicture> pictures;
  for (const Vp8Frame& unit : units) {
    if (vpx_codec_decode(&decoder, unit.bytes.data(), static_cast<unsigned>(unit.bytes.size()),
                         nullptr, VPX_DL_REALTIME) != VPX_CODEC_OK) {
      // A unit that fails to decode adds no picture, and decoding goes on with the same context.
      // Positions in the result can therefore shift against those in units.
      continue;
    }
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_image_t* image = vpx_codec_get_frame(&decoder, &iter)) {
      DecodedPicture picture;
      // d_w and d_h are the displayed size; the allocated planes may be larger.
      picture.width = static_cast<int>(image->d_w);
      picture.height = static_cast<int>(image->d_h);
      picture.md5 = I420Md5(picture.width, picture.height, image->planes[VPX_PLANE_Y],
                            image->stride[VPX_PLANE_Y], image->planes[VPX_PLANE_U],
                            image->stride[VPX_PLANE_U], image->planes[VPX_PLANE_V],
                            image->stride[VPX_PLANE_V]);
      pictures.push_back(picture);
    }
  }
  vpx_codec_destroy(&decoder);
  return pictures;
}

}  // namespace test
}  // namespace TavroRTC
