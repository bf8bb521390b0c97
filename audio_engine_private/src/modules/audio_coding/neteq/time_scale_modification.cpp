/*
 * Time-scales audio by overlap-add on fixed buffers. SetParameters turns a window and a scale into
 * an input hop and an output hop. Process collects input until a block is covered, joins it to the
 * kept synthesis at the overlap OverlapAddAtBestMatch finds, emits one output hop and drops one
 * input hop. Between blocks synthesis_ starts with synthesis_length_ samples still to be emitted.
 * SetParameters must succeed before Process can do anything.
 */
#include "modules/audio_coding/neteq/time_scale_modification.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "system_wrappers/interface/logging.h"

namespace TavroRTC {

int OverlapAddAtBestMatch(int16_t* synthesis, int length, int window, const int16_t* input) {
  const int L = length;
  int best_overlap = 0;
  // If no candidate's sum exceeds this floor, the overlap stays 0: nothing is faded and the caller
  // appends the block whole.
  float best_value = -1e6f;
  for (int k = L - window + 1; k < L - 2; k += 2) {
    float sum = 0.f;
    const int16_t* tail = &synthesis[L - k];
    for (int l = 0; l < k; ++l) sum += static_cast<float>(input[l]) * tail[l];
    if (sum > best_value) {
      best_value = sum;
      best_overlap = k;
    }
  }
  const int k = best_overlap;
  if (k > 1) {
    // 32 bits: for overlaps of 2 and 3 samples the gain (65536, 32768) does not fit 16 bits and
    // would zero or invert the fade; every longer overlap gives the same value either way.
    const int32_t g = 65536 / (k - 1);
    for (int i = 0; i < k; ++i) {
      // The weights k-1-i and i add up to k-1, and g is 1/(k-1) in 16 fractional bits, rounded
      // down, so the mix cannot leave the 16-bit range. For k = 81, g is 819 and sample 40 takes
      // 40 parts of each signal.
      const int64_t mixed = static_cast<int64_t>(synthesis[L - k + i]) * (k - 1 - i) +
                            static_cast<int64_t>(input[i]) * i;
      synthesis[L - k + i] = static_cast<int16_t>((mixed * g) >> 16);
    }
  }
  return k;
}

TimeScaleModification::TimeScaleModification() {
  TavroRtcSpl_Init();
  std::memset(input_, 0, sizeof(input_));
  std::memset(synthesis_, 0, sizeof(synthesis_));
}

TimeScaleModification::~TimeScaleModification() = default;

int TimeScaleModification::SetParameters(int window, bool adaptive, float scale) {
  const double distance = std::fabs(static_cast<double>(scale) - 1.0);
  // The negated comparisons also refuse a NaN scale. A window of 4 gives a length of 6 and one
  // candidate overlap, 3; a window of 3 would leave none.
  if (window < 4 || !(distance > 0.0) || !(scale > 0.0f)) {
    TAVRO_LOG(LS_ERROR) << "time scaler: window " << window << " and scale " << scale
                        << " refused";
    return -1;
  }
  const int synthesis_length = window + (window >> 1);
  // The hops differ by half a window: window 160 and scale 0.8 give c = 400, an input hop of 400
  // and an output hop of 320. The limits are tested on doubles before the casts, since a scale
  // close to 1 makes c huge.
  const double c = (window >> 1) / distance;
  const double input_hop = c + 0.5;
  const double output_hop = c * scale + 0.5;
  if (input_hop > kBufferSize || output_hop > kBufferSize ||
      synthesis_length + static_cast<int>(output_hop) > kBufferSize ||
      static_cast<int>(output_hop) < 1) {
    TAVRO_LOG(LS_ERROR) << "time scaler: window " << window << " and scale " << scale
                        << " need more than " << kBufferSize << " samples per block";
    return -1;
  }
  window_ = window;
  adaptive_ = adaptive;
  synthesis_length_ = synthesis_length;
  input_hop_ = static_cast<int>(input_hop);
  output_hop_ = static_cast<int>(output_hop);
  block_threshold_ = synthesis_length_ + output_hop_;
  return 0;
}

void TimeScaleModification::Reset() {
  block_count_ = 0;
  input_count_ = 0;
}

bool TimeScaleModification::Process(const int16_t* input, int length, int16_t* output,
                                    int* output_length) {
  if (output_length != nullptr) *output_length = 0;
  if (output_hop_ == 0 || output == nullptr || output_length == nullptr || length < 0) {
    TAVRO_LOG(LS_ERROR) << "time scaler: not configured or invalid arguments";
    return false;
  }
  if (input != nullptr && length > 0) {
    if (length > kBufferSize - input_count_) {
      // Refused whole: a partial copy would tear the signal.
      TAVRO_LOG(LS_ERROR) << "time scaler: " << length << " samples do not fit behind "
                          << input_count_ << " buffered (" << kBufferSize << " at most)";
      return false;
    }
    std::memcpy(&input_[input_count_], input, sizeof(int16_t) * static_cast<size_t>(length));
    input_count_ += length;
  }
  if (input_count_ < block_threshold_) return false;

  const int L = synthesis_length_;
  const int W = window_;
  const int Hs = output_hop_;
  if (block_count_ == 0) {
    std::memcpy(output, input_, sizeof(int16_t) * static_cast<size_t>(Hs));
    std::memcpy(synthesis_, &input_[Hs], sizeof(int16_t) * static_cast<size_t>(L));
  } else {
    const int k = OverlapAddAtBestMatch(synthesis_, L, W, input_);
    std::memcpy(&synthesis_[L], &input_[k], sizeof(int16_t) * static_cast<size_t>(Hs));
    std::memcpy(output, synthesis_, sizeof(int16_t) * static_cast<size_t>(Hs));
    std::memmove(synthesis_, &synthesis_[Hs], sizeof(int16_t) * static_cast<size_t>(L));
  }
  const bool later_block = block_count_ > 0;
  input_count_ -= input_hop_;
  std::memmove(input_, &input_[input_hop_], sizeof(int16_t) * static_cast<size_t>(input_count_));
  ++block_count_;
  *output_length = Hs;

  if (later_block && adaptive_) {
    // Quiet passages are compressed harder.
    int64_t magnitude = 0;
    for (int i = 0; i < input_count_; ++i) magnitude += std::abs(input_[i]);
    // The window stays the same, so synthesis_length_ does too and the tail kept in synthesis_
    // still fits; only the hops and the threshold change, from the next block on.
    SetParameters(W, true, magnitude > 200LL * input_count_ ? 0.8f : 0.4f);
  }
  return input_count_ >= block_threshold_;
}

}  // namespace TavroRTC
