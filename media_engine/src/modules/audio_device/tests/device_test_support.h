// Doubles for the device tests: a transport that counts its calls, an observer that
// counts reports, a trace collector, and a real "che.*" parameter collection.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "main/rtc_parameters.h"
#include "modules/audio_device/interface/audio_device_defines.h"
#include "system_wrappers/interface/trace.h"
#include "system_wrappers/tests/test_helpers.h"

namespace TavroRTC {
namespace test {

class CountingTransport : public AudioTransport {
 public:
  struct Call {
    uint32_t samples;
    uint8_t bytes_per_sample;
    uint8_t channels;
    uint32_t rate;
    std::string thread;
  };
  int32_t PushRecordedData(const void* audioSamples, uint32_t nSamples, uint8_t nBytesPerSample,
                           uint8_t nChannels, uint32_t samplesPerSec, uint32_t totalDelayMS,
                           int32_t clockDrift, uint32_t currentMicLevel, bool keyPressed,
                           uint32_t& newMicLevel) override;
  int32_t NeedMorePlayData(uint32_t nSamples, uint8_t nBytesPerSample, uint8_t nChannels,
                           uint32_t samplesPerSec, void* audioSamples,
                           uint32_t& nSamplesOut) override;
  int32_t PushLoopbackData(const void*, uint32_t, uint8_t, uint8_t, uint32_t) override {
    return 0;
  }

  void BeginPlayoutStep(int64_t stepUs) override;
  // Answers the plan set with SetPlan, keeping the wake when the plan is idle.
  PlayoutPlan PlanPlayout(const std::shared_ptr<PlayoutWake>& wake) override;

  std::vector<Call> PlayCalls();
  std::vector<Call> RecordCalls();
  size_t PlayCount();
  std::vector<int64_t> Steps();
  void SetPlan(const PlayoutPlan& plan);
  std::shared_ptr<PlayoutWake> TakeWake();
  int16_t fill = 0;
  std::atomic<bool> recorded_all_zero{true};
  uint32_t new_level = 0;

 private:
  std::mutex mutex_;
  std::vector<Call> play_;
  std::vector<Call> record_;
  std::vector<int64_t> steps_;
  PlayoutPlan plan_;
  std::shared_ptr<PlayoutWake> wake_;
};

class CountingObserver : public AudioDeviceEventObserver {
 public:
  void OnErrorIsReported(ErrorCode error) override { errors[error]++; }
  void OnWarningIsReported(WarningCode warning) override { warnings[warning]++; }
  void OnDeviceWarning(int32_t warning) override { device_reports.push_back({"warning", warning}); }
  void OnDeviceError(int32_t error) override { device_reports.push_back({"error", error}); }
  int errors[2] = {0, 0};
  int warnings[4] = {0, 0, 0, 0};
  // The devices' own reports, in order.
  std::vector<std::pair<std::string, int32_t>> device_reports;
};

// A parameter collection over the RTC stack's configuration engine; Set takes a JSON object.
class Parameters {
 public:
  Parameters();
  ~Parameters();
  int Set(const std::string& json) { return engine_->setParameters(json.c_str()); }
  tavro::media::MediaEngineContext* context() { return &context_; }

 private:
  std::unique_ptr<tavro::rtc::RtcParameters> engine_;
  tavro::media::MediaEngineParameterCollection* collection_;
  tavro::media::MediaEngineContext context_;
};


}  // namespace test
}  // namespace TavroRTC
