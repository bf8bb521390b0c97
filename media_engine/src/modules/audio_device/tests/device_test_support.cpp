/*
 * Logs what an audio device asks of its transport, so a test can inspect it afterwards. Record and
 * playout callbacks append their format and calling thread's name under one mutex; the getters
 * take the same mutex and return copies, so a test can read while callbacks continue. Playout
 * planning returns whatever plan was last set.
 */
#include "device_test_support.h"

#include <pthread.h>

#include <chrono>
#include <cstring>

namespace TavroRTC {
namespace test {


static std::string ThreadName() {
  // Zero-filled, so a failed lookup yields an empty string.
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

int32_t CountingTransport::PushRecordedData(const void* audioSamples, uint32_t nSamples,
                                            uint8_t nBytesPerSample, uint8_t nChannels,
                                            uint32_t samplesPerSec, uint32_t, int32_t, uint32_t,
                                            bool, uint32_t& newMicLevel) {
  const int16_t* s = static_cast<const int16_t*>(audioSamples);
  // nSamples counts per channel: 480 samples in stereo means 960 values to check. One nonzero
  // value clears the flag, and later silence does not set it back.
  for (uint32_t i = 0; i < nSamples * nChannels; ++i) {
    if (s[i] != 0) recorded_all_zero = false;
  }
  newMicLevel = new_level;
  std::lock_guard<std::mutex> lock(mutex_);
  record_.push_back({nSamples, nBytesPerSample, nChannels, samplesPerSec, ThreadName()});
  return 0;
}

int32_t CountingTransport::NeedMorePlayData(uint32_t nSamples, uint8_t nBytesPerSample,
                                            uint8_t nChannels, uint32_t samplesPerSec,
                                            void* audioSamples, uint32_t& nSamplesOut) {
  {
    // Scoped so the lock is dropped before the buffer is filled.
    std::lock_guard<std::mutex> lock(mutex_);
    play_.push_back({nSamples, nBytesPerSample, nChannels, samplesPerSec, ThreadName()});
  }
  int16_t* out = static_cast<int16_t*>(audioSamples);
  for (uint32_t i = 0; i < nSamples * nChannels; ++i) out[i] = fill;
  nSamplesOut = nSamples;
  return 0;
}

void CountingTransport::BeginPlayoutStep(int64_t stepUs) {
  std::lock_guard<std::mutex> lock(mutex_);
  steps_.push_back(stepUs);
}

PlayoutPlan CountingTransport::PlanPlayout(const std::shared_ptr<PlayoutWake>& wake) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A non-idle plan also drops any wake kept from an earlier idle one.
  wake_ = plan_.idle ? wake : nullptr;
  return plan_;
}

std::vector<int64_t> CountingTransport::Steps() {
  std::lock_guard<std::mutex> lock(mutex_);
  return steps_;
}

void CountingTransport::SetPlan(const PlayoutPlan& plan) {
  std::lock_guard<std::mutex> lock(mutex_);
  plan_ = plan;
}

std::shared_ptr<PlayoutWake> CountingTransport::TakeWake() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The move empties the member, so a second take returns null until another idle plan is
  // answered.
  return std::move(wake_);
}

std::vector<CountingTransport::Call> CountingTransport::PlayCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return play_;
}

std::vector<CountingTransport::Call> CountingTransport::RecordCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return record_;
}

size_t CountingTransport::PlayCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return play_.size();
}

Parameters::Parameters()
    : engine_(tavro::rtc::createConfigEngine()),
      collection_(new tavro::media::MediaEngineParameterCollection(engine_.get())) {
  context_.parameters = collection_;
}

// Runs before engine_ is destroyed, so the collection is released while the engine it was built on
// still exists.
Parameters::~Parameters() { collection_->release(); }

}  // namespace test
}  // namespace TavroRTC
