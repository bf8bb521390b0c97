// One raw audio stream's format and buffers: what the host asked for (rate, channels, samples
// per host call, use mode) and the rings that regroup 10 ms engine blocks into host calls.
// Used by the playback tap of the output mixer, the capture tap of the send path and for the
// mixed stream's format.
//
// Use modes: 0 read only (the host gets copies), 1 write only (the host writes the samples that
// are played), 2 read and write (the host gets the samples and may change them).
// Not thread-safe: the owner's lock covers it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "IMediaFrameObserver.h"
#include "modules/audio_coding/main/acm2/push_resampler.h"
#include "common_audio/int16_ring_buffer.h"

namespace TavroRTC {

class AudioFrame;

struct RawAudioHandler {
  static constexpr int kRingCapacity = 2048;
  static constexpr int kScratchSamples = 960;
  // The most samples one host call may carry: the engine frame's own storage, which the host
  // writes in place in write-only mode.
  static constexpr int kMaxSamplesPerCall = 3840;

  int sampleRate = -1;      // -1: the stream's own
  int channels = -1;        // -1: the stream's own
  int samplesPerCall = -1;  // all channels together; -1: one 10 ms block
  int useMode = 2;
  std::unique_ptr<PushResampler> inputResampler;
  std::unique_ptr<PushResampler> outputResampler;
  Int16RingBuffer inputRing{kRingCapacity, false};
  Int16RingBuffer outputRing{kRingCapacity, false};
  int16_t scratch[kScratchSamples * 4] = {};

  // true when the host took the frame (observer true, external buffer 0).
  using Host = std::function<bool(tavro::media::IAudioFrameObserver::AudioFrame& frame)>;

  enum Result {
    kDone = 0,
    kFormatRefused = 1,  // samples per call below one 10 ms block of the tap's format
    kHostFailed = 2,     // modes 1 and 2: the frame was left as it was
  };
  // The playback tap over frame (rate, channels and samples of the mix): the three use modes,
  // the host being called whenever a whole host call has gathered.
  Result ProcessPlayback(AudioFrame& frame, const Host& host) { return Process(frame, host, false); }
  // The capture tap: as the playback tap, except that a read-only host that fails fails the tap
  // (the block is then not sent).
  Result ProcessCapture(AudioFrame& frame, const Host& host) { return Process(frame, host, true); }

 private:
  Result Process(AudioFrame& frame, const Host& host, bool readOnlyFailureCounts);
  // Converts count values of 10 ms from one format to another through resampler; the values
  // written, or -1.
  static int Convert(PushResampler& resampler, const int16_t* in, int inRate, int inChannels,
                     int16_t* out, int outRate, int outChannels, int outCapacity);
};

}  // namespace TavroRTC
