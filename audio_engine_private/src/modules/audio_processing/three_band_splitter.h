// The band splitter of 48 kHz blocks: one three-band filter bank per channel between an
// AudioBuffer's full band and its low, high and extra bands, through floats in the +-1 scale.
// The banks keep their filter histories across blocks (and across re-initialisations of the
// module that owns the splitter), so a channel must always go through the same bank.
// No lock of its own: the owning module's lock covers every use.
#pragma once

#include <memory>
#include <vector>

#include "common_audio/three_band_filter_bank.h"
#include "modules/audio_processing/audio_buffer.h"

namespace TavroRTC {

class ThreeBandSplitter {
 public:
  explicit ThreeBandSplitter(int num_channels);
  ~ThreeBandSplitter();

  // Full band of each channel (480 samples) into its three 160-sample bands.
  void Analysis(AudioBuffer* buffer);
  // The three bands of each channel back into its full band.
  void Synthesis(AudioBuffer* buffer);

 private:
  // A buffer with more channels than banks gets banks for the new channels.
  void EnsureBanks(int num_channels);

  float work_[kSamplesPer48kHzChannel];
  float low_band_[kSamplesPerSplitChannel];
  float high_band_[kSamplesPerSplitChannel];
  float extra_band_[kSamplesPerSplitChannel];
  std::vector<std::unique_ptr<ThreeBandFilterBank>> banks_;
};

}  // namespace TavroRTC
