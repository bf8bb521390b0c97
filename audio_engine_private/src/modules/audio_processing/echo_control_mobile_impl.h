// The mobile echo control component: one mobile echo controller instance
// (aecm/echo_control_mobile.h) per (output channel, reverse channel) pair, fed the render
// stream and controlling the echo in the capture stream's bands in place.
//
// Enable, the setters, SetEchoPath and GetEchoPath hold the module's lock (apm()->crit()); the
// processing calls run inside the module's locked pipelines; the getters read values only those
// write. The module owns the component and calls Destroy before deleting it.
#pragma once

#include <cstdint>
#include <memory>

#include "modules/audio_processing/echo_cancellation_impl.h"
#include "modules/audio_processing/interface/echo_control_mobile.h"
#include "modules/audio_processing/processing_component.h"

namespace TavroRTC {

class AudioBuffer;

class EchoControlMobileImpl : public EchoControlMobile, public ProcessingComponent {
 public:
  // env may be null: the echo canceller counts as disabled.
  EchoControlMobileImpl(AudioProcessingOwner* apm, EchoControlEnvironment* env);
  ~EchoControlMobileImpl() override;

  int ProcessRenderAudio(const AudioBuffer* audio, int dump);
  int ProcessCaptureAudio(AudioBuffer* audio, int dump);

  // EchoControlMobile.
  int Enable(bool enable) override;
  bool is_enabled() const override;
  int set_routing_mode(RoutingMode mode) override;
  RoutingMode routing_mode() const override;
  int enable_comfort_noise(bool enable) override;
  bool is_comfort_noise_enabled() const override;
  int set_magic_id(int id) override;
  int echo_state() const override;
  int GetSuppressionDb() override;
  int SetEchoPath(const void* echo_path, size_t size_bytes) override;
  int GetEchoPath(void* echo_path, size_t size_bytes) const override;

 protected:
  void* CreateHandle() const override;
  int InitializeHandle(void* handle) const override;
  int ConfigureHandle(void* handle) const override;
  void DestroyHandle(void* handle) const override;
  int num_handles_required() const override;
  int GetHandleError(void* handle) const override;

 private:
  EchoControlEnvironment* const env_;
  RoutingMode routing_mode_ = kSpeakerphone;
  int magic_id_ = 0;
  bool comfort_noise_enabled_ = true;
  std::unique_ptr<unsigned char[]> external_echo_path_;
  int16_t echo_state_ = 0;
};

}  // namespace TavroRTC
