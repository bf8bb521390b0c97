// The newer gain controller of the capture path: it reads the speech level error from an Agc,
// moves the microphone volume through the volume callbacks (in gain-map steps, within a
// maximum that clipping lowers), and steers the gain control's digital compression gain toward
// a target in 0.05 dB steps of an accumulator. It finds the volume at start and adopts a volume
// the user changed by hand.
//
// No lock of its own: the module creates it once, keeps it across re-initialisations and calls
// it only from its locked capture pipeline. The gain control and the callbacks are not owned and
// must outlive it; the Agc is owned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "modules/audio_processing/interface/audio_processing.h"
#include "modules/audio_processing/interface/gain_control.h"

namespace TavroRTC {

class Agc;

class AgcManagerDirect {
 public:
  static constexpr int kMaxMicLevel = 255;
  static constexpr int kClippedLevelMin = 170;

  AgcManagerDirect(GainControl* gctrl, VolumeCallbacks* volume_callbacks, int startup_min_level);
  // Takes ownership of agc (for tests that drive the level error).
  AgcManagerDirect(Agc* agc, GainControl* gctrl, VolumeCallbacks* volume_callbacks,
                   int startup_min_level);
  ~AgcManagerDirect();

  // 0, or -1 when the gain control refuses its fixed-digital set-up; 0 at once once done.
  int Initialize();
  void CheckClipping(const int16_t* audio, int num_channels, int samples_per_channel);
  void Process(const int16_t* audio, size_t length, int sample_rate_hz, RoutingMode routing);
  void SetCaptureMuted(bool muted);
  float voice_probability();

  // State for the tests.
  int level() const { return level_; }
  int max_level() const { return max_level_; }
  int max_compression_gain() const { return max_compression_gain_; }
  int target_compression() const { return target_compression_; }
  int compression() const { return compression_; }

  // The gain in dB each microphone level stands for.
  static int GainMapDb(int level);
  static int LevelFromGainError(int gain_error, int level);

 private:
  void SetMaxLevel(int level);
  void SetLevel(int new_level);
  int CheckInitialVolume();
  void UpdateGain();
  void UpdateCompressor();

  std::unique_ptr<Agc> agc_;
  GainControl* gctrl_;
  VolumeCallbacks* volume_callbacks_;
  int frames_since_clipped_;
  int level_ = 0;
  int max_level_;
  int max_compression_gain_;
  int target_compression_;
  int compression_;
  float compression_accumulator_;
  bool capture_muted_ = false;
  bool check_volume_on_next_process_ = true;
  bool startup_ = true;
  int startup_min_level_;
  bool initialized_ = false;
};

}  // namespace TavroRTC
