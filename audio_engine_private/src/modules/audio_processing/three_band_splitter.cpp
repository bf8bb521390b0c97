/*
 * Converts each channel between 16-bit samples and floats around a three-band filter bank,
 * splitting in Analysis and rejoining in Synthesis. Both directions share the same scratch arrays,
 * which are overwritten for each channel, so a channel must be finished before the next one
 * starts.
 */
#include "modules/audio_processing/three_band_splitter.h"

#include "common_audio/audio_util.h"

namespace TavroRTC {

ThreeBandSplitter::ThreeBandSplitter(int num_channels) { EnsureBanks(num_channels); }

ThreeBandSplitter::~ThreeBandSplitter() = default;

// Banks are added but not removed, so a drop in the channel count leaves the remaining filter
// histories in place.
void ThreeBandSplitter::EnsureBanks(int num_channels) {
  while (static_cast<int>(banks_.size()) < num_channels) {
    banks_.emplace_back(new ThreeBandFilterBank(kSamplesPer48kHzChannel));
  }
}

void ThreeBandSplitter::Analysis(AudioBuffer* buffer) {
  EnsureBanks(buffer->num_channels());
  const size_t length = buffer->samples_per_channel();
  // The order low, high, extra must match the one in Synthesis, or the bands would be rejoined in
  // the wrong places.
  float* bands[ThreeBandFilterBank::kNumBands] = {low_band_, high_band_, extra_band_};
  for (int c = 0; c < buffer->num_channels(); ++c) {
    S16ToFloat(buffer->data(c), length, work_);
    // The bank refuses (fatally) any length but the 480 it was made for.
    banks_[c]->Analysis(work_, length, bands);
    const size_t split = buffer->samples_per_split_channel();
    FloatToS16(low_band_, split, buffer->low_pass_split_data(c));
    FloatToS16(high_band_, split, buffer->high_pass_split_data(c));
    FloatToS16(extra_band_, split, buffer->extra_pass_split_data(c));
  }
}

void ThreeBandSplitter::Synthesis(AudioBuffer* buffer) {
  // A bank created here starts without history from an earlier Analysis.
  EnsureBanks(buffer->num_channels());
  const size_t split = buffer->samples_per_split_channel();
  const float* bands[ThreeBandFilterBank::kNumBands] = {low_band_, high_band_, extra_band_};
  for (int c = 0; c < buffer->num_channels(); ++c) {
    S16ToFloat(buffer->low_pass_split_data(c), split, low_band_);
    S16ToFloat(buffer->high_pass_split_data(c), split, high_band_);
    S16ToFloat(buffer->extra_pass_split_data(c), split, extra_band_);
    banks_[c]->Synthesis(bands, split, work_);
    FloatToS16(work_, buffer->samples_per_channel(), buffer->data(c));
  }
}

}  // namespace TavroRTC
