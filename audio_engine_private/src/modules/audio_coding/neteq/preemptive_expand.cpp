/*
 * Checks whether a block can be lengthened, copies it through if not, and otherwise leaves the
 * period search to TimeStretch::Process. Process must record the played length first, because both
 * overridden hooks work from it.
 */
#include "modules/audio_coding/neteq/preemptive_expand.h"

#include <algorithm>

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

PreemptiveExpand::ReturnCodes PreemptiveExpand::Process(const int16_t* input,
                                                        size_t input_length,
                                                        size_t old_data_length,
                                                        AudioMultiVector* output,
                                                        size_t* length_change_samples) {
  if (length_change_samples != nullptr) *length_change_samples = 0;
  old_data_length_per_channel_ = static_cast<int>(old_data_length);
  const size_t per_channel = num_channels_ == 0 ? 0 : input_length / num_channels_;
  // At 16 kHz, with fs_mult_ 2, at least 478 samples per channel are needed. More than
  // overlap_samples_ must also be unplayed: with 480 samples and an overlap of 10, a played length
  // of 469 passes and 470 does not. The comparison is signed, so a large overlap cannot wrap it.
  if (num_channels_ == 0 || per_channel < static_cast<size_t>(239 * fs_mult_) ||
      static_cast<int>(old_data_length) >= static_cast<int>(per_channel) - overlap_samples_) {
    output->PushBackInterleaved(input, input_length);
    return kStretchError;
  }
  return TimeStretch::Process(input, input_length, output, length_change_samples);
}

// The subtraction is unsigned, so len must not be smaller than the played length.
void PreemptiveExpand::SetPassiveSpeechParameters(size_t len, int16_t* best_correlation,
                                                  size_t* peak_index) const {
  // Not speech: insert the period, but never more than the unplayed part holds.
  *best_correlation = 0;
  *peak_index = std::min(*peak_index, len - static_cast<size_t>(old_data_length_per_channel_));
}

PreemptiveExpand::ReturnCodes PreemptiveExpand::CheckCriteriaAndStretch(
    const int16_t* input, size_t input_length, size_t peak_index, int16_t best_correlation,
    bool active_speech, AudioMultiVector* output) {
  // The field starts at -1, so this stops a call made before Process has set it.
  TAVRO_CHECK_GE(old_data_length_per_channel_, 0) << "old_data_length_per_channel_ >= 0";
  // Active speech is stretched if the periods correlate well and at most 15 ms has been played;
  // other audio is stretched regardless.
  const int fs_mult_120 = fs_mult_ * 120;
  if ((best_correlation > kCorrelationThreshold &&
       old_data_length_per_channel_ <= fs_mult_120) ||
      !active_speech) {
    // Repeat the period that ends at the later of the played part and the 15 ms point.
    const size_t unmodified =
        static_cast<size_t>(std::max(old_data_length_per_channel_, fs_mult_120));
    // With fs_mult_ 1, 100 samples played and a period of 50, unmodified is 120. Samples 0 to 169
    // are copied, 70 to 119 are faded over the last 50, and the input resumes at 120, so 240
    // samples become 290 without a jump at either joint.
    output->PushBackInterleaved(input, (unmodified + peak_index) * num_channels_);
    temp_vector_.Clear();
    temp_vector_.PushBackInterleaved(&input[(unmodified - peak_index) * num_channels_],
                                     peak_index * num_channels_);
    output->CrossFade(temp_vector_, peak_index);
    output->PushBackInterleaved(&input[unmodified * num_channels_],
                                input_length - unmodified * num_channels_);
    return active_speech ? kStretched : kStretchedQuiet;
  }
  output->PushBackInterleaved(input, input_length);
  return kNotStretched;
}

// The caller owns the returned object.
PreemptiveExpand* PreemptiveExpandFactory::Create(int sample_rate_hz, size_t num_channels,
                                                  const BackgroundNoise& background_noise,
                                                  int overlap_samples) const {
  return new PreemptiveExpand(sample_rate_hz, num_channels, background_noise, overlap_samples);
}

}  // namespace TavroRTC
