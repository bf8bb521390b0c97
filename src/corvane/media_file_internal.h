// Parts of MediaFile shared by its source files only.
#pragma once

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/log.h"
#include "corvane/media_file.h"
#include "corvane/webm_writer.h"

#define MF_LOG(level, fmt, ...) \
  TAVRO_LOG_DIR(logDir_.c_str(), ::tavro::base::level, fmt, ##__VA_ARGS__)

namespace tavro {
namespace recording {

// The WebM writer's context of the running recording.
struct MediaFile::WebmOutput {
  int debug = 0;
  std::unique_ptr<webm_writer> writer;  // none when the file could not be created
  int64_t lastBlockNs = -1;
  std::string path;
  uint32_t failedBlocks = 0;
  bool cutNoticed = false;  // the file's cut was logged and told
  uint32_t dropsAfterCut = 0;
};

// libvpx's VP8 encoder identity and default configuration: they name the
// track's codec and are logged with every WebM file. Nothing is encoded, so no
// encoder is made: one costs memory and time in proportion to the picture.
struct MediaFile::VpxState {
  vpx_codec_iface_t* vp8Interface_ = nullptr;
  vpx_codec_enc_cfg_t encoderConfig_{};

  VpxState() : vp8Interface_(vpx_codec_vp8_cx()) {}
};

// UTC "%Y%m%d%H%M%S" followed by the milliseconds as "%03u".
std::string utcTimeText(uint64_t wall_ms);

}  // namespace recording
}  // namespace tavro
