// A stand-in for the audio processing module as the components see it: settable rates,
// channel counts, delay and routing, and a real recursive lock.
#pragma once

#include <memory>

#include "modules/audio_processing/audio_processing_owner.h"
#include "system_wrappers/interface/critical_section_wrapper.h"

namespace tavro_test {

class FakeApmOwner : public TavroRTC::AudioProcessingOwner {
 public:
  FakeApmOwner() : crit_(TavroRTC::CriticalSectionWrapper::Create()) {}

  TavroRTC::CriticalSectionWrapper* crit() const override { return crit_.get(); }
  int split_sample_rate_hz() const override {
    return sample_rate == 32000 || sample_rate == 48000 ? 16000 : sample_rate;
  }
  bool was_stream_delay_set() const override { return delay_set; }
  tavro::media::MediaEngineContext* engine_context() const override { return nullptr; }
  int sample_rate_hz() const override { return sample_rate; }
  int num_output_channels() const override { return output_channels; }
  int num_reverse_channels() const override { return reverse_channels; }
  int stream_delay_ms() const override { return delay_ms; }
  TavroRTC::RoutingMode routing_mode() const override { return routing; }

  int sample_rate = 16000;
  int output_channels = 1;
  int reverse_channels = 1;
  int delay_ms = 0;
  bool delay_set = false;
  TavroRTC::RoutingMode routing = TavroRTC::kEarpiece;

 private:
  std::unique_ptr<TavroRTC::CriticalSectionWrapper> crit_;
};

}  // namespace tavro_test
