/*
 * Steers capture loudness with two controls, the microphone volume and the compression gain of a
 * fixed digital gain stage, which Initialize sets up. CheckClipping may lower the volume and its
 * ceiling, while Process feeds the analyser, lets UpdateGain split a measured error between both
 * controls and lets UpdateCompressor move the gain in small steps. Apart from the raise in
 * CheckInitialVolume, volume changes go through SetLevel, which also notices changes made
 * elsewhere. Muting suspends both CheckClipping and Process.
 */
#include "modules/audio_processing/agc/agc_manager_direct.h"

#include <algorithm>
#include <cmath>

#include "modules/audio_processing/agc/agc.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/logging.h"

namespace TavroRTC {
namespace {

constexpr int kMinMicLevel = 12;
constexpr int kClippedLevelStep = 15;
constexpr float kClippedRatioThreshold = 0.1f;
constexpr int kClippedWaitFrames = 300;
constexpr int kLevelQuantizationSlack = 25;
constexpr int kMinCompressionGain = 2;
constexpr int kMaxCompressionGain = 12;
constexpr int kSurplusCompressionGain = 6;
constexpr int kDefaultCompressionGain = 7;
constexpr int kMaxResidualGainChange = 15;
constexpr float kCompressionGainStep = 0.05f;

// Anchor rows of the gain map (level, dB); the levels between follow the straight line,
// rounded, which keeps every step at 0, 1 or 2 dB.
struct GainMapAnchor {
  int level;
  int gain_db;
};
constexpr GainMapAnchor kGainMapAnchors[] = {
    {0, -56},  {12, -35}, {16, -30}, {32, -13}, {48, 0},   {64, 8},   {80, 15},
    {96, 21},  {112, 26}, {128, 31}, {144, 35}, {160, 40}, {170, 42}, {176, 44},
    {192, 48}, {208, 52}, {224, 56}, {240, 60}, {255, 64},
};

struct GainMap {
  int db[AgcManagerDirect::kMaxMicLevel + 1];
  // Neighbouring segments share an anchor level and both write the same value there. Level 20 lies
  // between 16 (-30 dB) and 32 (-13 dB): 17 * 4 / 16 = 4.25 rounds to 4, giving -26 dB.
  GainMap() {
    const int anchors = sizeof(kGainMapAnchors) / sizeof(kGainMapAnchors[0]);
    for (int a = 0; a + 1 < anchors; ++a) {
      const GainMapAnchor lo = kGainMapAnchors[a];
      const GainMapAnchor hi = kGainMapAnchors[a + 1];
      for (int l = lo.level; l <= hi.level; ++l) {
        db[l] =
            lo.gain_db + static_cast<int>(std::lround(static_cast<double>(hi.gain_db - lo.gain_db) *
                                                      (l - lo.level) / (hi.level - lo.level)));
      }
    }
  }
};

const GainMap& TheGainMap() {
  static const GainMap map;
  return map;
}

}  // namespace

int AgcManagerDirect::GainMapDb(int level) {
  TAVRO_CHECK(level >= 0 && level <= kMaxMicLevel);
  return TheGainMap().db[level];
}

// Walks the map one level at a time until the gain has changed by at least gain_error or a limit
// is reached. From level 48 (0 dB) an error of 5 ends at 57, the first level mapped to 5 dB. A
// negative error never moves a level that is already at kMinMicLevel or below.
int AgcManagerDirect::LevelFromGainError(int gain_error, int level) {
  TAVRO_CHECK(level >= 0 && level <= kMaxMicLevel);
  const int* map = TheGainMap().db;
  int new_level = level;
  if (gain_error > 0) {
    while (map[new_level] - map[level] < gain_error && new_level < kMaxMicLevel) ++new_level;
  } else {
    while (map[new_level] - map[level] > gain_error && new_level > kMinMicLevel) --new_level;
  }
  return new_level;
}

AgcManagerDirect::AgcManagerDirect(GainControl* gctrl, VolumeCallbacks* volume_callbacks,
                                   int startup_min_level)
    : AgcManagerDirect(new Agc(), gctrl, volume_callbacks, startup_min_level) {}

// Takes ownership of agc, which must not be null. The clip counter starts at its full wait so that
// the very first unmuted frame is already checked.
AgcManagerDirect::AgcManagerDirect(Agc* agc, GainControl* gctrl, VolumeCallbacks* volume_callbacks,
                                   int startup_min_level)
    : agc_(agc),
      gctrl_(gctrl),
      volume_callbacks_(volume_callbacks),
      frames_since_clipped_(kClippedWaitFrames),
      max_level_(kMaxMicLevel),
      max_compression_gain_(kMaxCompressionGain),
      target_compression_(kDefaultCompressionGain),
      compression_(kDefaultCompressionGain),
      compression_accumulator_(static_cast<float>(kDefaultCompressionGain)),
      startup_min_level_(std::min(kMaxMicLevel, std::max(kMinMicLevel, startup_min_level))) {
  TAVRO_CHECK(agc_ != nullptr);
}

AgcManagerDirect::~AgcManagerDirect() = default;

// A repeated call after success changes nothing. A failing step returns -1 with initialized_ still
// false, so the next call runs the whole setup again.
int AgcManagerDirect::Initialize() {
  if (initialized_) return 0;
  max_level_ = kMaxMicLevel;
  max_compression_gain_ = kMaxCompressionGain;
  target_compression_ = kDefaultCompressionGain;
  compression_ = kDefaultCompressionGain;
  compression_accumulator_ = static_cast<float>(compression_);
  capture_muted_ = false;
  check_volume_on_next_process_ = true;

  if (gctrl_->set_mode(kAgcFixedDigital) != 0) {
    TAVRO_LOG(LS_ERROR) << "set_mode failed: kAgcFixedDigital=" << 3;
    return -1;
  }
  if (gctrl_->set_target_level_dbfs(3) != 0) {
    TAVRO_LOG(LS_ERROR) << "set_target_level_dbfs failed: 3=" << 3;
    return -1;
  }
  if (gctrl_->set_compression_gain_db(kDefaultCompressionGain) != 0) {
    TAVRO_LOG(LS_ERROR) << "set_compression_gain_db failed: kDefaultCompressionGain="
                        << kDefaultCompressionGain;
    return -1;
  }
  if (gctrl_->enable_limiter(true) != 0) {
    TAVRO_LOG(LS_ERROR) << "enable_limiter failed: true=" << 1;
    return -1;
  }
  initialized_ = true;
  return 0;
}

void AgcManagerDirect::CheckClipping(const int16_t* audio, int num_channels,
                                     int samples_per_channel) {
  if (capture_muted_) return;
  // After a clipping event the next 300 unmuted calls only count; the one after them analyses
  // audio again.
  if (frames_since_clipped_ < kClippedWaitFrames) {
    ++frames_since_clipped_;
    return;
  }
  const size_t length = static_cast<size_t>(num_channels) * samples_per_channel;
  const float clipped_ratio = agc_->AnalyzePreproc(audio, length);
  if (clipped_ratio > kClippedRatioThreshold) {
    TAVRO_LOG(LS_INFO) << "[agc] Clipping detected. clipped_ratio=" << clipped_ratio;
    // The ceiling is lowered, to kClippedLevelMin at most, even when the stored volume is too low
    // to be lowered itself, so later raises stop earlier.
    SetMaxLevel(std::max(kClippedLevelMin, max_level_ - kClippedLevelStep));
    if (level_ > kClippedLevelMin) {
      SetLevel(std::max(kClippedLevelMin, level_ - kClippedLevelStep));
      agc_->Reset();
    }
    frames_since_clipped_ = 0;
  }
}

void AgcManagerDirect::Process(const int16_t* audio, size_t length, int sample_rate_hz,
                               RoutingMode /*routing*/) {
  if (capture_muted_) return;
  if (check_volume_on_next_process_) {
    check_volume_on_next_process_ = false;
    CheckInitialVolume();
  }
  if (agc_->Process(audio, length, sample_rate_hz) != 0) {
    TAVRO_LOG(LS_ERROR) << "Agc::Process failed";
    return;
  }
  UpdateGain();
  UpdateCompressor();
}

void AgcManagerDirect::SetCaptureMuted(bool muted) {
  if (capture_muted_ == muted) return;
  capture_muted_ = muted;
  // The volume may have changed while nothing was being processed, so it is read afresh.
  if (!muted) check_volume_on_next_process_ = true;
}

float AgcManagerDirect::voice_probability() { return agc_->voice_probability(); }

// Volume range lost to clipping is made up by compression: the maximum gain goes linearly from 12
// dB at kMaxMicLevel to 18 dB at kClippedLevelMin, rounded to whole dB. The 1.f factor makes the
// division a floating-point one.
void AgcManagerDirect::SetMaxLevel(int level) {
  TAVRO_CHECK_GE(level, kClippedLevelMin);
  max_level_ = level;
  max_compression_gain_ =
      kMaxCompressionGain +
      static_cast<int>(std::floor((1.f * kMaxMicLevel - max_level_) /
                                      (kMaxMicLevel - kClippedLevelMin) * kSurplusCompressionGain +
                                  0.5f));
  TAVRO_LOG(LS_INFO) << "[agc] max_level_=" << max_level_
                     << ", max_compression_gain_=" << max_compression_gain_;
}

void AgcManagerDirect::SetLevel(int new_level) {
  const int voe_level = volume_callbacks_->GetMicVolume();
  if (voe_level < 0) return;
  if (voe_level == 0) {
    TAVRO_LOG(LS_INFO) << "[agc] VolumeCallbacks returned level=0, taking no action.";
    return;
  }
  if (voe_level > kMaxMicLevel) {
    TAVRO_LOG(LS_ERROR) << "VolumeCallbacks returned an invalid level=" << voe_level;
    return;
  }
  // A device may round the volume it is given, so a reading within 25 of the stored level counts
  // as unchanged. With 100 stored, 125 still passes but 126 is taken as a manual change: it is
  // adopted and the requested level is dropped.
  if (voe_level > level_ + kLevelQuantizationSlack ||
      voe_level < level_ - kLevelQuantizationSlack) {
    TAVRO_LOG(LS_INFO) << "[agc] Mic volume was manually adjusted. Updating "
                       << "stored level from " << level_ << " to " << voe_level;
    level_ = voe_level;
    // A manual level above the ceiling lifts the ceiling with it, and the maximum compression gain
    // is worked out again.
    if (level_ > max_level_) SetMaxLevel(level_);
    agc_->Reset();
    return;
  }
  new_level = std::min(new_level, max_level_);
  if (new_level == level_) return;
  volume_callbacks_->SetMicVolume(new_level);
  TAVRO_LOG(LS_INFO) << "[agc] voe_level=" << voe_level << ", "
                     << "level_=" << level_ << ", "
                     << "new_level=" << new_level;
  level_ = new_level;
}

// At startup a volume of 0 is raised like other low ones; afterwards 0 is left as it is. startup_
// is cleared only once a valid level has been read, so a failed read keeps the startup minimum for
// the next attempt.
int AgcManagerDirect::CheckInitialVolume() {
  int level = volume_callbacks_->GetMicVolume();
  if (level < 0) return -1;
  if (level > kMaxMicLevel) {
    TAVRO_LOG(LS_ERROR) << "VolumeCallbacks returned an invalid level=" << level;
    return -1;
  }
  if (level == 0 && !startup_) {
    TAVRO_LOG(LS_INFO) << "[agc] VolumeCallbacks returned level=0, taking no action.";
    return 0;
  }
  TAVRO_LOG(LS_INFO) << "[agc] Initial GetMicVolume()=" << level;
  const int minimum = startup_ ? startup_min_level_ : kMinMicLevel;
  if (level < minimum) {
    TAVRO_LOG(LS_INFO) << "[agc] Initial volume too low, raising to " << minimum;
    volume_callbacks_->SetMicVolume(minimum);
    level = minimum;
  }
  agc_->Reset();
  level_ = level;
  startup_ = false;
  return 0;
}

// Compression covers the error first and the microphone volume takes the rest. With a maximum of
// 12, a measured error of 15 becomes 17: 12 go to compression and a residual of 5 raises the
// volume. Measured errors from 0 to 10 leave no residual, so the volume stays.
void AgcManagerDirect::UpdateGain() {
  int rms_error = 0;
  if (!agc_->GetRmsErrorDb(&rms_error)) return;
  // The compressor always adds at least the minimum gain.
  rms_error += kMinCompressionGain;

  int raw_compression = std::max(std::min(rms_error, max_compression_gain_), kMinCompressionGain);
  // Step halfway toward the raw value, but reach the ends instead of stopping one short.
  if ((raw_compression == max_compression_gain_ &&
       target_compression_ == max_compression_gain_ - 1) ||
      (raw_compression == kMinCompressionGain && target_compression_ == kMinCompressionGain + 1)) {
    // Integer halving would stall here: from 11 toward 12, (12 - 11) / 2 is 0.
    target_compression_ = raw_compression;
  } else {
    // From 7 toward 12 the target goes 9, 10, 11 over successive results.
    target_compression_ += (raw_compression - target_compression_) / 2;
  }

  int residual_gain = rms_error - raw_compression;
  residual_gain =
      std::min(std::max(residual_gain, -kMaxResidualGainChange), kMaxResidualGainChange);
  TAVRO_LOG(LS_INFO) << "[agc] rms_error=" << rms_error << ", "
                     << "target_compression=" << target_compression_ << ", "
                     << "residual_gain=" << residual_gain;
  if (residual_gain == 0) return;
  SetLevel(LevelFromGainError(residual_gain, level_));
}

void AgcManagerDirect::UpdateCompressor() {
  if (compression_ == target_compression_) return;
  if (target_compression_ > compression_) {
    compression_accumulator_ += kCompressionGainStep;
  } else {
    compression_accumulator_ -= kCompressionGainStep;
  }
  const int new_compression = static_cast<int>(std::floor(compression_accumulator_ + 0.5f));
  // Acts only when the accumulator is within half a step of a new whole dB. From 7 toward 8, 7.95
  // is still too far off and the twentieth call gets there.
  if (std::fabs(compression_accumulator_ - new_compression) < kCompressionGainStep / 2 &&
      new_compression != compression_) {
    compression_ = new_compression;
    // Snapping to the integer drops the rounding error left by repeated additions of 0.05.
    compression_accumulator_ = static_cast<float>(new_compression);
    if (gctrl_->set_compression_gain_db(compression_) != 0) {
      TAVRO_LOG(LS_ERROR) << "set_compression_gain_db failed: compression_=" << compression_;
    }
  }
}

}  // namespace TavroRTC
