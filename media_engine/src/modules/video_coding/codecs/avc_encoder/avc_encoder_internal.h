// Inside of the AVC encoder functions: the handle, the seam to the encoder library and the
// encoder extensions (skip decision, rate-control reconfiguration, denoiser, preset). Tests
// open a handle over a scripted library through the seam to drive the quantiser rules.
#pragma once

#include <x264.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "modules/video_coding/codecs/avc_encoder/avc_encoder.h"
#include "modules/video_coding/codecs/avc_encoder/frame_rate_limiter.h"
#include "modules/video_coding/codecs/avc_encoder/denoiser.h"
#include "modules/video_coding/codecs/avc_encoder/feedback_model.h"

namespace TavroRTC {

// Constants of the settings record.
const int32_t kAvcUsageLowDelay = 256;
const int32_t kAvcUsageDefault = 257;
const int32_t kAvcUsageBroadcast = 259;
const int32_t kAvcContentNormal = 512;
const int32_t kAvcContentSecond = 513;
const int32_t kAvcContentMovie = 514;
const int32_t kAvcFrameRateFixed = 768;
const int32_t kAvcFrameRateMode769 = 769;
const int32_t kAvcFrameRateHalving = 770;
const int32_t kAvcFrameRateMode771 = 771;
const int32_t kAvcFrameRateSkipping = 772;
const int32_t kAvcDenoiseOff = 1536;
const int32_t kAvcDenoiseOn = 1537;
// Pictures above this many pixels are "large" for the quantiser rules and the denoiser.
const int32_t kAvcSmallPicturePixels = 57600;

struct AvcBackendPicture {
  const uint8_t* plane[3];
  int32_t stride[3];
  int64_t pts = 0;  // counts the pictures handed to the library
  int force_type;  // X264_TYPE_AUTO, X264_TYPE_IDR or X264_TYPE_I
};

struct AvcBackendOutput {
  // The access unit's NAL units with their start codes, valid until the next call.
  struct Nal {
    const uint8_t* bytes;
    int size;
  };
  std::vector<Nal> nals;
  int type = 0;      // X264_TYPE_IDR, X264_TYPE_I, X264_TYPE_P ...
  float qp = 0.0f;   // average quantiser of the picture
};

// The encoder library under the functions.
class AvcEncoderBackend {
 public:
  virtual ~AvcEncoderBackend() {}
  virtual bool Open(const x264_param_t& param) = 0;
  // false when the running encoder refuses the change (the caller reopens).
  virtual bool Reconfig(const x264_param_t& param) = 0;
  // Bytes of the unit (> 0), 0 when no picture came out, -1 on error.
  virtual int Encode(const AvcBackendPicture& picture, AvcBackendOutput* output) = 0;
  virtual void Close() = 0;
  // References with a pts from this one on are no longer used.
  virtual void Invalidate(int64_t /*pts*/) {}
};
std::unique_ptr<AvcEncoderBackend> CreateX264Backend();


// A buffer model in bits: filled by bits_per_frame per picture, drained by each picture's
// bits. Method 2 keeps the libx264 VBV's; method 3 is the constant-bitrate buffer.
struct AvcBufferModel {
  int32_t size = 0;
  int32_t fill = 0;
  int32_t bits_per_frame = 0;
  double Ratio() const { return size > 0 ? static_cast<double>(fill) / size : 0.5; }
  void Account(int64_t picture_bits);
};

const int kAvcQpHistory = 8;

}  // namespace TavroRTC

struct AvcEncoderHandle {
  std::unique_ptr<TavroRTC::AvcEncoderBackend> encoder;
  AvcEncoderSettings settings;
  x264_param_t param;
  bool reopen_pending = false;
  bool pictures_out = false;
  size_t capacity = 0;  // I420 of the configured size + 4

  // Frame-rate state.
  float maxFrameRate = 0, minFrameRate = 0, targetFrameRate = 0;
  float inputFrameRate = 0, measuredFrameRate = 0;
  int32_t fps_num = 1;  // the library's frame-rate numerator
  int32_t frameCounter = 0;
  int32_t skippedSinceAdjust = 0;
  float qpHistory[TavroRTC::kAvcQpHistory] = {};
  float qpAverage = 0;
  float bitrateShortAverage = 0, bitrateLongAverage = 0;
  int32_t halfRate = 0, halfRateToggle = 0;
  int32_t resizeForce = 0;
  TavroRTC::AvcFrameRateLimiter limiter;

  // Key pictures.
  int32_t key_seconds = 2;
  int64_t keyint_max = X264_KEYINT_MAX_INFINITE;
  int64_t since_idr = 0;
  int32_t key_frame_requested = 0;

  // Long-term-reference feedback (feedback mode only).
  std::unique_ptr<TavroRTC::AvcFeedbackModel> feedback;
  int64_t input_number = 0;
  bool last_sync = false;  // the last picture was a sync picture

  int32_t unique_index = 0;  // for the next picture
  int32_t last_type = 0;
  float last_qp = 0;

  // Skip decision and rate control.
  int32_t skip_run = 0;
  bool skip_enabled = false;
  int32_t skip_limit = 0;
  int32_t rc_bitrate_kbps = 0;  // what the rate controller runs with
  int32_t rc_fps = 1;
  // The rates libx264 last got (after scaling to its frame rate).
  int32_t sent_bitrate = 0, sent_maxrate = 0, sent_buffer = 0;
  int32_t library_fps = 1;      // the frame rate libx264 was opened with
  TavroRTC::AvcBufferModel vbv;      // method 2
  TavroRTC::AvcBufferModel method3;  // method 3

  // Denoiser.
  TavroRTC::Hqdn3dDenoiser denoiser;
  float denoise_bitrate = 100;
  std::vector<uint8_t> denoised_luma;

  // The picture handed to the library (planes and strides taken from the caller's on every
  // call) and the last encoded picture's units, type and average quantiser.
  TavroRTC::AvcBackendPicture inputPicture;
  TavroRTC::AvcBackendOutput outputPicture;
};

namespace TavroRTC {

// initAvcEncoder over another library (tests script quantisers through it).
AvcEncoderHandle* InitAvcEncoderWithBackend(AvcEncoderSettings* settings,
                                            std::unique_ptr<AvcEncoderBackend> backend);

// The parameter block as libx264 gets it.
x264_param_t AvcLibraryParam(const AvcEncoderHandle* h);

// Encoder extensions, each run once per picture by encodeOneAvcFrame.
// Marks a P picture skipped when the buffer runs low (returns true).
bool AvcSkipFrameDecision(AvcEncoderHandle* h, bool p_picture);
// Applies a changed bitrate or frame rate to the rate controller and the buffers.
void AvcChangeRateControlConfig(AvcEncoderHandle* h);
// The denoiser's on/off hysteresis; true when this picture is to be filtered.
bool AvcDenoiseDecision(AvcEncoderHandle* h);
// Method 3 buffer set-up from the parameter block's bitrate.
void AvcMethod3Setup(AvcEncoderHandle* h);

// libx264's x264_param_default_preset with the added preset "tavro" and the six added tunes:
// the block gets libx264's defaults, then the preset, then the tunes (a list separated by any
// of ",./-+", as libx264 reads it). libx264's own presets and tunes are libx264's; with
// "tavro", libx264's tunes come before the preset's settings (libx264 applies its tunes only
// together with its defaults), so that the preset's values hold where both set a field.
// False, with "invalid preset '%s'" or "invalid tune '%s'" traced, for a name neither
// libx264 nor the additions know; the block is then untouched.
bool AvcParamDefaultPreset(x264_param_t* param, const char* preset, const char* tune);
// The options the option parser adds to libx264's.
struct AvcAddedOptions {
  int32_t usage = kAvcUsageDefault;
  int32_t small_p_frames = 0;
  int32_t denoise_state = kAvcDenoiseOff;
  int32_t sync_interval = 6;
};
// "usage", "broadcast", "numsmallp", "pre-denoise" and "syncinterval" go to options; every
// other name to x264_param_parse. 0, or X264_PARAM_BAD_NAME / X264_PARAM_BAD_VALUE.
int AvcParamParse(x264_param_t* param, AvcAddedOptions* options, const char* name,
                  const char* value);
// Complexity levels 1024 .. 1028 on the analysis settings; the level stored.
int32_t AvcApplyComplexity(x264_param_t* param, int32_t level);
// Profile restrictions (66 baseline, 77 main).
void AvcApplyProfile(x264_param_t* param, int32_t profile);

}  // namespace TavroRTC
