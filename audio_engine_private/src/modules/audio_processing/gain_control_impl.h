// The gain control component: one AGC instance (agc/legacy/gain_control.h) per output channel
// in adaptive-analog, adaptive-digital or fixed-digital mode, a playout gain for known devices
// applied to mono playout frames, and an optional far-end compressor. GainControlAdaptor shows
// the component to the newer level controller with a volume of its own.
//
// Setters marked locked in the interface (Enable, set_mode, set_target_level_dbfs,
// set_compression_gain_db, enable_limiter, set_analog_level_limits) take the module's lock;
// set_stream_analog_level and the processing calls run on the module's processing thread inside
// its locked pipelines. The module owns the component and calls Destroy before deleting it.
#pragma once

#include <memory>
#include <vector>

#include "modules/audio_processing/interface/audio_processing.h"
#include "modules/audio_processing/interface/gain_control.h"
#include "modules/audio_processing/processing_component.h"

namespace TavroRTC {

class AudioBuffer;
class AudioFrame;
class Compressor;

// What the gain control reads of the module and the engine beyond AudioProcessingOwner.
class GainControlEnvironment {
 public:
  // The device's magic ID (the module's routing value).
  virtual int magic_id() const = 0;
  // The engine's channel profile (0 = communication).
  virtual int channel_profile() const = 0;
  // Echo of the capture frame being processed: the echo controllers' state OR-ed with the
  // source separator's weak-output flag.
  virtual bool capture_has_echo() = 0;

 protected:
  virtual ~GainControlEnvironment() {}
};

class GainControlImpl : public GainControl, public ProcessingComponent {
 public:
  // env may be null: magic ID 0, channel profile 0, no echo.
  GainControlImpl(AudioProcessingOwner* apm, GainControlEnvironment* env);
  ~GainControlImpl() override;

  int ProcessRenderAudio(AudioBuffer* render);
  int AnalyzeCaptureAudio(AudioBuffer* capture, int dump);
  int ProcessCaptureAudio(AudioBuffer* capture, int dump);
  // ratio <= 1 does nothing; otherwise creates the compressor or sets its ratio. 0.
  int SetFarEndCompressionRatio(float ratio);
  // -1 without a compressor; else compresses channel 0 in place, 0.
  int CompressFarEnd(AudioBuffer* render);
  int ApplyPlayoutGain(AudioFrame& frame);

  // ProcessingComponent.
  int Initialize() override;

  // GainControl.
  int Enable(bool enable) override;
  bool is_enabled() const override;
  int set_stream_analog_level(int level) override;
  int stream_analog_level() override;
  int set_mode(AgcModes mode) override;
  AgcModes mode() const override;
  int set_target_level_dbfs(int level) override;
  int target_level_dbfs() const override;
  int set_compression_gain_db(int gain) override;
  int compression_gain_db() const override;
  int enable_limiter(bool enable) override;
  bool is_limiter_enabled() const override;
  int set_analog_level_limits(int minimum, int maximum) override;
  int analog_level_minimum() const override;
  int analog_level_maximum() const override;
  bool stream_is_saturated() const override;

  // The playout gain for a mono frame of this device and route, or 0 for none.
  static float PlayoutGainFor(int magic_id, int routing, int channel_profile);

 private:
  void* CreateHandle() const override;
  int InitializeHandle(void* handle) const override;
  int ConfigureHandle(void* handle) const override;
  void DestroyHandle(void* handle) const override;
  int num_handles_required() const override;
  int GetHandleError(void* handle) const override;

  GainControlEnvironment* const env_;
  AgcModes mode_ = kAgcAdaptiveAnalog;
  int minimum_capture_level_ = 0;
  int maximum_capture_level_ = 255;
  bool limiter_enabled_ = true;
  int target_level_dbfs_ = 3;
  int compression_gain_db_ = 9;
  std::vector<int> capture_levels_;
  int analog_capture_level_ = 0;
  bool was_analog_level_set_ = false;
  bool stream_is_saturated_ = false;
  std::unique_ptr<Compressor> far_end_compressor_;
};

// The gain control with a stored microphone volume, for AgcManagerDirect: the manager's volume
// writes and reads end here, and its mode is remembered. Owned by the module next to the gain
// control it forwards to.
class GainControlAdaptor : public GainControl, public VolumeCallbacks {
 public:
  explicit GainControlAdaptor(GainControlImpl* gain_control);
  ~GainControlAdaptor() override;

  int Enable(bool enable) override;
  bool is_enabled() const override;
  int set_stream_analog_level(int level) override;
  int stream_analog_level() override;
  int set_mode(AgcModes mode) override;
  AgcModes mode() const override;
  int set_target_level_dbfs(int level) override;
  int target_level_dbfs() const override;
  int set_compression_gain_db(int gain) override;
  int compression_gain_db() const override;
  int enable_limiter(bool enable) override;
  bool is_limiter_enabled() const override;
  int set_analog_level_limits(int minimum, int maximum) override;
  int analog_level_minimum() const override;
  int analog_level_maximum() const override;
  bool stream_is_saturated() const override;

  void SetMicVolume(int volume) override;
  int GetMicVolume() override;

 private:
  GainControlImpl* const gain_control_;
  int volume_ = 0;
  AgcModes mode_ = kAgcFixedDigital;
};

}  // namespace TavroRTC
