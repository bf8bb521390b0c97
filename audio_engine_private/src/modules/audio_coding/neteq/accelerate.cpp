/*
 * Shortens a block by cutting out one pitch period. Process screens the length and hands over to
 * TimeStretch::Process; the two overrides here are the steps particular to shortening: what to
 * assume when the block is not speech, and whether and how to cut. On each path through this code
 * the audio is appended to the output, shortened or whole, and the return code tells which.
 */
#include "modules/audio_coding/neteq/accelerate.h"

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

Accelerate::ReturnCodes Accelerate::Process(const int16_t* input, size_t input_length,
                                            AudioMultiVector* output,
                                            size_t* length_change_samples) {
  if (length_change_samples != nullptr) *length_change_samples = 0;
  // The zero-channel test comes first because the next operand divides by the count. With fs_mult_
  // 2 and one channel, fewer than 478 samples are too short.
  if (num_channels_ == 0 ||
      input_length / num_channels_ < static_cast<size_t>(239 * fs_mult_)) {
    // Too short to hold two periods at the 15 ms point: passed through unchanged.
    output->PushBackInterleaved(input, input_length);
    return kStretchError;
  }
  return TimeStretch::Process(input, input_length, output, length_change_samples);
}

int Accelerate::SetCorrelationThreshold(int value) {
  // As unsigned, -1 reads as 65535, so one comparison refuses it along with values above the
  // limit.
  if (static_cast<uint16_t>(value) > kCorrelationThreshold) return -1;
  correlation_threshold_ = static_cast<int16_t>(value);
  return 0;
}

void Accelerate::SetPassiveSpeechParameters(size_t /*len*/, int16_t* best_correlation,
                                            size_t* /*peak_index*/) const {
  // Not speech: remove the detected period whatever the correlation.
  *best_correlation = 0;
}

Accelerate::ReturnCodes Accelerate::CheckCriteriaAndStretch(const int16_t* input,
                                                            size_t input_length,
                                                            size_t peak_index,
                                                            int16_t best_correlation,
                                                            bool active_speech,
                                                            AudioMultiVector* output) {
  // Non-speech needs its own condition: its correlation was set to 0, which cannot exceed a
  // threshold of 0 or more.
  if (best_correlation > correlation_threshold_ || !active_speech) {
    const size_t fs_mult_120 = static_cast<size_t>(fs_mult_ * 120);
    TAVRO_CHECK_GE(fs_mult_120, peak_index) << "fs_mult_120 >= peak_index";
    // The first 15 ms, the two periods after it faded into one, then the rest.
    output->PushBackInterleaved(input, fs_mult_120 * num_channels_);
    temp_vector_.Clear();
    temp_vector_.PushBackInterleaved(&input[fs_mult_120 * num_channels_],
                                     peak_index * num_channels_);
    // Mono, fs_mult_ 2, period 100: 240 samples are copied, 100 fade into their tail, and copying
    // resumes at 340, so 480 become 380.
    output->CrossFade(temp_vector_, peak_index);
    const size_t consumed = (fs_mult_120 + peak_index) * num_channels_;
    output->PushBackInterleaved(&input[consumed], input_length - consumed);
    return active_speech ? kStretched : kStretchedQuiet;
  }
  output->PushBackInterleaved(input, input_length);
  return kNotStretched;
}

Accelerate* AccelerateFactory::Create(int sample_rate_hz, size_t num_channels,
                                      const BackgroundNoise& background_noise) const {
  return new Accelerate(sample_rate_hz, num_channels, background_noise);
}

}  // namespace TavroRTC
