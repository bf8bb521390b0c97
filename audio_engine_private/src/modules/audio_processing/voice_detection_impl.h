// The voice detection component (one voice activity detector on the capture low band, marking
// the block active or passive) and the music detection component (one music detector and its
// latest score).
//
// Enable and the setters but set_stream_has_voice take the module's lock; the processing calls
// run inside the module's locked capture pipeline. The decision set_stream_has_voice stores from
// any thread, and the result the getter reads, are atomics. The module owns both components and
// calls Destroy before deleting them.
#pragma once

#include <atomic>

#include "modules/audio_processing/interface/voice_detection.h"
#include "modules/audio_processing/processing_component.h"

namespace TavroRTC {

class AudioBuffer;

class VoiceDetectionImpl : public VoiceDetection, public ProcessingComponent {
 public:
  explicit VoiceDetectionImpl(AudioProcessingOwner* apm);
  ~VoiceDetectionImpl() override;

  int ProcessCaptureAudio(AudioBuffer* audio, int debug);

  // VoiceDetection.
  int Enable(bool enable) override;
  bool is_enabled() const override;
  bool stream_has_voice() const override;
  int set_stream_has_voice(bool has_voice) override;
  int set_likelihood(Likelihood likelihood) override;
  Likelihood likelihood() const override;
  int set_frame_size_ms(int size) override;
  int frame_size_ms() const override;

  // ProcessingComponent.
  int Initialize() override;

 protected:
  void* CreateHandle() const override;
  int InitializeHandle(void* handle) const override;
  int ConfigureHandle(void* handle) const override;
  void DestroyHandle(void* handle) const override;
  int num_handles_required() const override;
  int GetHandleError(void* handle) const override;

 private:
  std::atomic<bool> stream_has_voice_{false};
  std::atomic<bool> using_external_vad_{false};
  Likelihood likelihood_ = kLowLikelihood;
  int frame_size_ms_ = 10;
  int frame_size_samples_ = 0;
};

class MusicDetectionImpl : public MusicDetection, public ProcessingComponent {
 public:
  explicit MusicDetectionImpl(AudioProcessingOwner* apm);
  ~MusicDetectionImpl() override;

  int ProcessCaptureAudio(AudioBuffer* audio);

  // MusicDetection.
  int Enable(bool enable) override;
  bool is_enabled() const override;
  float music_score() const override;

 protected:
  void* CreateHandle() const override;
  int InitializeHandle(void* handle) const override;
  int ConfigureHandle(void* handle) const override;
  void DestroyHandle(void* handle) const override;
  int num_handles_required() const override;
  int GetHandleError(void* handle) const override;

 private:
  float music_score_ = 0.f;
};

}  // namespace TavroRTC
