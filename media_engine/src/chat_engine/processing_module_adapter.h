// The chat engine's processing instance over the audio processing module: each ProcessingSetting
// row is handed to the component it names and read back from it, the far-end operations reach
// the module's render analysis and meters. Settings without a component of their own (echo
// extended mode and third delay parameter, pitch smoother, downlink compression, howling control,
// exception-detection parameters, pitch shift, magic id of the mobile echo control) are also
// kept for reading back.
//
// Threads: the module has its own locks (see audio_processing_impl.h); the kept values have a
// small lock of their own. The audio engine owns the adapter, which owns the module.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "chat_engine/audio_engine_modules.h"

namespace TavroRTC {

class AudioProcessing;

namespace che {

class ProcessingModuleAdapter : public ProcessingModule {
 public:
  // Takes ownership of apm (not null).
  explicit ProcessingModuleAdapter(AudioProcessing* apm);
  ~ProcessingModuleAdapter() override;

  int Configure(ProcessingSetting setting, int value, int value2) override;
  int ConfigureFloat(ProcessingSetting setting, float value) override;
  int Read(ProcessingSetting setting, int* value, int* value2) const override;
  int ReadFloat(ProcessingSetting setting, float* value) const override;
  int StartDebugRecording(const char* fileName) override;
  int StopDebugRecording() override;

  int AnalyzeReverseStream(const AudioFrame& frame) override;
  // No counterpart in the module: the near end keeps no far-end reference of its own.
  void RecordFarendFrame(const AudioFrame&) override {}
  void MeasureFarendLevel(const AudioFrame& frame) override;
  void SetFarendFrameCount(int count) override;
  bool IntelligibilityEnhancerRuns() const override;
  int Loudness(LoudnessPoint point) const override;
  void SetFarendFileAudio(uint8_t fileAudio) override;

  // Near end: the capture chain, the file-audio stage, the header bytes (the level estimator's
  // block level with the file-audio flag in bit 0; the high-band suppressor's ratio level), the
  // capture checks and the encoder-input meter.
  int ProcessCaptureStream(AudioFrame& frame) override;
  void ProcessFileAudio(AudioFrame& frame) override;
  int SetStreamDelay(int delayMs) override;
  int SetStreamAnalogLevel(int level) override;
  void SetStreamDrift(int drift) override;
  void SetStereoSend(bool stereo) override;
  int StreamDelay() const override;
  int StreamAnalogLevel() override;
  int ExceptionValue() override;
  int EchoValue() const override;
  int EchoQuality(int (&figures)[6]) override;
  uint8_t SendHeaderByte0() const override;
  uint8_t SendHeaderByte1() const override;
  bool CaptureSignalTooSmall() const override;
  bool CaptureSignalAllZero() override;
  void MeasureLoudness(LoudnessPoint point, const AudioFrame& frame) override;

  AudioProcessing* processing() const { return apm_.get(); }

 private:
  void Keep(ProcessingSetting setting, int value, int value2);
  bool Kept(ProcessingSetting setting, int* value, int* value2) const;

  std::unique_ptr<AudioProcessing> apm_;
  mutable std::mutex kept_mutex_;
  std::map<ProcessingSetting, std::pair<int, int>> kept_;
  // Also written by the const delay-metrics read (its poor-delay fraction), under kept_mutex_.
  mutable std::map<ProcessingSetting, float> kept_floats_;
};

// A processing instance over a new module; null when the module cannot be made.
ProcessingModule* CreateProcessingModule(tavro::media::MediaEngineContext* context, int id);

}  // namespace che
}  // namespace TavroRTC
