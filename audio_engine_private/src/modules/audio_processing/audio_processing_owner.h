// What a processing component may reach of the module that owns it: the module's lock, its
// rates, channel counts, stream delay and routing, and the engine context. The module
// implements this; component tests use a small fake.
#pragma once

#include "modules/audio_processing/interface/audio_processing.h"

namespace tavro {
namespace media {
struct MediaEngineContext;
}  // namespace media
}  // namespace tavro

namespace TavroRTC {

class CriticalSectionWrapper;

class AudioProcessingOwner {
 public:
  // The module's recursive lock; components take it in their setters and Enable.
  virtual CriticalSectionWrapper* crit() const = 0;
  // 16000 for 32 and 48 kHz, else the sample rate.
  virtual int split_sample_rate_hz() const = 0;
  virtual bool was_stream_delay_set() const = 0;
  virtual tavro::media::MediaEngineContext* engine_context() const = 0;

  virtual int sample_rate_hz() const = 0;
  virtual int num_output_channels() const = 0;
  virtual int num_reverse_channels() const = 0;
  virtual int stream_delay_ms() const = 0;
  virtual RoutingMode routing_mode() const = 0;

 protected:
  virtual ~AudioProcessingOwner() {}
};

}  // namespace TavroRTC
