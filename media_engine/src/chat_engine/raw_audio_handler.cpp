/*
 * Regroups 10 ms engine blocks into the block size and format a host asked for, and puts the
 * host's samples back into the engine frame. Process converts the frame into the tap's format when
 * the two differ, gathers it in inputRing, calls the host once enough has gathered, and refills
 * the frame from outputRing; the use mode decides which of these steps run. Rings and resamplers
 * carry state from one block to the next, so one handler has to stay with one stream.
 */
#include "chat_engine/raw_audio_handler.h"

#include <cstring>

#include "modules/interface/module_common_types.h"

namespace TavroRTC {

int RawAudioHandler::Convert(PushResampler& resampler, const int16_t* in, int inRate,
                             int inChannels, int16_t* out, int outRate, int outChannels,
                             int outCapacity) {
  const int perChannel = inRate / 100;
  // Channels first (in a scratch of one 10 ms stereo block at 192 kHz at most), then the rate.
  int16_t mixed[3840];
  // Testing the output channels is enough: equal counts copy the same number of values, and
  // folding stereo to mono writes fewer than it reads.
  if (perChannel * outChannels > 3840) return -1;
  if (inChannels == outChannels) {
    std::memcpy(mixed, in, sizeof(int16_t) * static_cast<size_t>(perChannel * inChannels));
  } else if (inChannels == 1 && outChannels == 2) {
    AudioFrameOperations::MonoToStereo(in, perChannel, mixed);
  } else if (inChannels == 2 && outChannels == 1) {
    AudioFrameOperations::StereoToMono(in, perChannel, mixed);
  } else {
    return -1;
  }
  if (resampler.InitializeIfNeeded(inRate, outRate, outChannels) != 0) return -1;
  return resampler.ResampleBlock(mixed, perChannel * outChannels, out, outCapacity);
}

RawAudioHandler::Result RawAudioHandler::Process(AudioFrame& frame, const Host& host,
                                                 bool readOnlyFailureCounts) {
  const int rate = sampleRate == -1 ? frame.sample_rate_hz_ : sampleRate;
  const int chans = channels == -1 ? static_cast<int>(frame.num_channels_) : channels;
  const int per10 = rate / 100 * chans;
  const int perCall = samplesPerCall == -1 ? per10 : samplesPerCall;
  // A call smaller than one 10 ms block is refused because at most one host call is made per
  // engine block, and the input ring would otherwise fill faster than it drains. At 48000 Hz
  // stereo the least is 480 * 2 = 960. The channel test also guards the division by chans below.
  if (perCall < per10 || perCall > kMaxSamplesPerCall || chans < 1 || chans > 2) {
    return kFormatRefused;
  }
  const bool sameFormat = rate == frame.sample_rate_hz_ && chans == frame.num_channels_;
  const int frameValues = static_cast<int>(frame.samples_per_channel_ * frame.num_channels_);

  tavro::media::IAudioFrameObserver::AudioFrame call{0, perCall / chans, 2, chans, rate, nullptr,
                                                     0};
  auto gatherInput = [&]() -> bool {
    if (sameFormat) {
      inputRing.Append(frame.data_, static_cast<uint32_t>(frameValues));
    } else {
      if (!inputResampler) inputResampler.reset(new PushResampler());
      const int n = Convert(*inputResampler, frame.data_, frame.sample_rate_hz_,
                            frame.num_channels_, scratch, rate, chans,
                            static_cast<int>(sizeof(scratch) / sizeof(scratch[0])));
      if (n < 0) return false;
      inputRing.Append(scratch, static_cast<uint32_t>(n));
    }
    return true;
  };
  // per10 values of the tap's format from the output ring back into the frame.
  auto readBack = [&]() {
    if (sameFormat) {
      outputRing.Read(frame.data_, per10);
      return;
    }
    outputRing.Read(scratch, per10);
    if (!outputResampler) outputResampler.reset(new PushResampler());
    const int n = Convert(*outputResampler, scratch, rate, chans, frame.data_,
                          frame.sample_rate_hz_, frame.num_channels_, AudioFrame::kMaxDataSizeSamples);
    if (n < 0) std::memset(frame.data_, 0, sizeof(int16_t) * static_cast<size_t>(frameValues));
  };

  switch (useMode) {
    case 0: {
      if (!gatherInput()) return kDone;
      if (inputRing.HasAtLeast(static_cast<uint32_t>(perCall))) {
        call.buffer = const_cast<int16_t*>(inputRing.Data());
        const bool ok = host(call);
        // Consumed even after a failure, so the next host call starts with newer samples.
        inputRing.Consume(static_cast<uint32_t>(perCall));
        if (!ok && readOnlyFailureCounts) return kHostFailed;
      }
      return kDone;
    }
    case 1: {
      // The host is asked only when less than one block is left: with 1920 per call and 480 per
      // block it writes once, and the next three blocks are served from the ring.
      if (!outputRing.HasAtLeast(static_cast<uint32_t>(per10))) {
        // The host writes in place; a refused call must leave the mix as it was.
        std::memcpy(scratch, frame.data_, sizeof(int16_t) * static_cast<size_t>(frameValues));
        call.buffer = frame.data_;
        if (!host(call)) {
          std::memcpy(frame.data_, scratch, sizeof(int16_t) * static_cast<size_t>(frameValues));
          return kHostFailed;
        }
        outputRing.Append(frame.data_, static_cast<uint32_t>(perCall));
      }
      readBack();
      return kDone;
    }
    default: {
      if (!gatherInput()) return kDone;
      // With 1920 per call and 960 per block, the first frame becomes silence, the second triggers
      // the host, and from then on the output trails the input by one block.
      if (inputRing.HasAtLeast(static_cast<uint32_t>(perCall))) {
        call.buffer = const_cast<int16_t*>(inputRing.Data());
        const bool ok = host(call);
        if (ok) outputRing.Append(inputRing.Data(), static_cast<uint32_t>(perCall));
        inputRing.Consume(static_cast<uint32_t>(perCall));
        if (!ok) return kHostFailed;
      }
      if (outputRing.HasAtLeast(static_cast<uint32_t>(per10))) {
        readBack();
      } else {
        std::memset(frame.data_, 0, sizeof(int16_t) * static_cast<size_t>(frameValues));
      }
      return kDone;
    }
  }
}

}  // namespace TavroRTC
