/*
 * Maps a pair of sample rates to a row of kResamplerModes and runs the matching chain of filters
 * on 16-bit blocks. Reset picks the mode and clears the filter states that later calls build on.
 * Conversion ends in PushMono, whose switch links up to three stages through temporary buffers,
 * each stage with its own state vector. Stereo is split between two mono Resampler objects and
 * interleaved again, while Insert and Pull put a buffer on either side of PushMono to free callers
 * from its block sizes.
 */
#include "common_audio/resampler/resampler.h"

#include <algorithm>
#include <cstring>

#include "common_audio/signal_processing/include/signal_processing_library.h"

namespace TavroRTC {
namespace {

// One row per mode: the reduced ratio in:out and the input multiple that the mode's fixed-ratio
// converter needs. The halving modes ask for whole pairs too, so that no sample is dropped.
struct ResamplerModeRow {
  int in_units;
  int out_units;
  // Counted at the mode's input, with the earlier stages taken into account: in mode 5, 40 samples
  // doubled twice make the 160 that one 16 -> 48 block takes. Each value is also a multiple of
  // in_units, which keeps the output length a whole number.
  int input_multiple;
};

// A row's index is the mode number and must match the case of that number in PushMono, so
// inserting or reordering rows means renumbering the switch.
const ResamplerModeRow kResamplerModes[] = {
    {1, 1, 1},      // 0: copy
    {1, 2, 1},      // 1: up by 2
    {1, 3, 160},    // 2: 16 -> 48
    {1, 4, 1},      // 3: up by 2, up by 2
    {1, 6, 80},     // 4: up by 2, 16 -> 48
    {1, 12, 40},    // 5: up by 2, up by 2, 16 -> 48
    {2, 3, 160},    // 6: 16 -> 48, down by 2
    {2, 11, 80},    // 7: up by 2, 8 -> 22
    {4, 11, 80},    // 8: 8 -> 22
    {8, 11, 160},   // 9: 16 -> 22
    {11, 16, 110},  // 10: up by 2, 22 -> 16
    {11, 32, 110},  // 11: up by 2, 22 -> 16, up by 2
    {2, 1, 2},      // 12: down by 2
    {3, 1, 480},    // 13: 48 -> 16
    {4, 1, 4},      // 14: down by 2, down by 2
    {6, 1, 480},    // 15: 48 -> 16, down by 2
    {12, 1, 480},   // 16: 48 -> 16, down by 2, down by 2
    {3, 2, 240},    // 17: up by 2, 48 -> 16
    {11, 2, 220},   // 18: 22 -> 8, down by 2
    {11, 4, 220},   // 19: 22 -> 8
    {11, 8, 220},   // 20: 22 -> 16
};
const int kResamplerModeCount = sizeof(kResamplerModes) / sizeof(kResamplerModes[0]);

// Large enough for every stage's state: the half-band filters use 8 int32, the fixed-ratio
// converters at most TAVRO_SPL_RESAMPLE_48TO8_STATE.
const size_t kResamplerStateSize = 64;
// The largest scratch area of the converters used here (48 -> 16 kHz).
const size_t kResamplerConverterScratch = TAVRO_SPL_RESAMPLE_48TO16_SCRATCH;

// Euclid's algorithm, called with positive rates. For 16000 and 22000 the first step just swaps
// the two; the remainders 6000, 4000, 2000 and 0 follow, giving 2000 and so the ratio 8:11, mode
// 9.
int ResamplerGcd(int a, int b) {
  while (b != 0) {
    const int t = a % b;
    a = b;
    b = t;
  }
  return a;
}

typedef void (*ResamplerFixedRatioConverter)(const int16_t* in, int16_t* out, int32_t* state,
                                             int32_t* scratch);

// Runs a converter over whole blocks: length must be a multiple of in_block.
void ResamplerConvertBlocks(ResamplerFixedRatioConverter convert, int in_block, int out_block,
                            const int16_t* in, int length, int16_t* out, int32_t* state,
                            int32_t* scratch) {
  for (int i = 0, o = 0; i < length; i += in_block, o += out_block) {
    // The same state goes into each block, so the filter carries on across block borders.
    convert(in + i, out + o, state, scratch);
  }
}

void StageUp16To48(const int16_t* in, int length, int16_t* out, int32_t* state, int32_t* scratch) {
  ResamplerConvertBlocks(TavroRtcSpl_Resample16To48, 160, 480, in, length, out, state, scratch);
}
void StageDown48To16(const int16_t* in, int length, int16_t* out, int32_t* state,
                     int32_t* scratch) {
  ResamplerConvertBlocks(TavroRtcSpl_Resample48To16, 480, 160, in, length, out, state, scratch);
}
void StageUp8To22(const int16_t* in, int length, int16_t* out, int32_t* state, int32_t* scratch) {
  ResamplerConvertBlocks(TavroRtcSpl_Resample8To22, 80, 220, in, length, out, state, scratch);
}
// 160 in and 220 out is 8:11, so 22 kHz means 22000 Hz here; 16000 to 22050 Hz would reduce to
// 320:441, which has no row.
void StageUp16To22(const int16_t* in, int length, int16_t* out, int32_t* state, int32_t* scratch) {
  ResamplerConvertBlocks(TavroRtcSpl_Resample16To22, 160, 220, in, length, out, state, scratch);
}
void StageDown22To16(const int16_t* in, int length, int16_t* out, int32_t* state,
                     int32_t* scratch) {
  ResamplerConvertBlocks(TavroRtcSpl_Resample22To16, 220, 160, in, length, out, state, scratch);
}
void StageDown22To8(const int16_t* in, int length, int16_t* out, int32_t* state, int32_t* scratch) {
  ResamplerConvertBlocks(TavroRtcSpl_Resample22To8, 220, 80, in, length, out, state, scratch);
}

}  // namespace

Resampler::Resampler() = default;

Resampler::Resampler(int in_hz, int out_hz, int type) { Reset(in_hz, out_hz, type); }

Resampler::~Resampler() = default;

// The old history goes first, even if the new ratio is then refused, so samples of the previous
// stream can't reach the next one.
int Resampler::Reset(int in_hz, int out_hz, int type) {
  state1_.clear();
  state2_.clear();
  state3_.clear();
  left_.reset();
  right_.reset();
  in_buffer_.clear();
  out_buffer_.clear();
  in_buffer_fill_ = 0;
  out_buffer_fill_ = 0;

  type_ = type;
  // Whole kHz serve ResetIfNeeded's comparison and Insert's 10 ms sizes; the mode is chosen from
  // the exact rates in Hz.
  in_khz_ = in_hz / 1000;
  out_khz_ = out_hz / 1000;

  const bool known_type = type == kResamplerSynchronous || type == kResamplerAsynchronous ||
                          type == kResamplerSynchronousStereo ||
                          type == kResamplerAsynchronousStereo;
  int mode = -1;
  if (known_type && in_hz > 0 && out_hz > 0) {
    const int g = ResamplerGcd(in_hz, out_hz);
    const int a = in_hz / g;
    const int b = out_hz / g;
    for (int m = 0; m < kResamplerModeCount; ++m) {
      if (kResamplerModes[m].in_units == a && kResamplerModes[m].out_units == b) mode = m;
    }
  }
  if (mode < 0) {
    type_ = kResamplerInvalid;
    return -1;
  }
  mode_ = mode;

  // The high four bits say stereo, so 0x20 becomes 0x10 for the channel objects. Their
  // constructors run Reset too, but with a mono type that skips this branch, so the nesting ends
  // after one level.
  if ((type & 0xf0) == 0x20) {
    const int mono_type = (type & 0x0f) | 0x10;
    left_.reset(new Resampler(in_hz, out_hz, mono_type));
    right_.reset(new Resampler(in_hz, out_hz, mono_type));
  }
  state1_.assign(kResamplerStateSize, 0);
  state2_.assign(kResamplerStateSize, 0);
  state3_.assign(kResamplerStateSize, 0);
  converter_scratch_.assign(kResamplerConverterScratch, 0);
  return 0;
}

int Resampler::ResetIfNeeded(int in_hz, int out_hz, int type) {
  // A refused Reset leaves type_ invalid, so repeating the request with a real type runs Reset
  // again and reports the failure again.
  if (in_hz / 1000 == in_khz_ && out_hz / 1000 == out_khz_ && type == type_) return 0;
  return Reset(in_hz, out_hz, type);
}

// Old contents stay in place, and growth makes earlier pointers into the same vector stale. Blocks
// that must live at the same time therefore need separate vectors.
int16_t* Resampler::Scratch(std::vector<int16_t>& v, size_t size) {
  if (v.size() < size) v.resize(size);
  return v.data();
}

int Resampler::Push(const int16_t* in, int length, int16_t* out, int max_length, int& out_length) {
  if (type_ == kResamplerSynchronous) return PushMono(in, length, out, max_length, out_length);
  if (type_ != kResamplerSynchronousStereo) return -1;

  // Interleaved pairs only: an odd count would leave one channel a sample short.
  if (length < 0 || length % 2 != 0 || max_length < 0) return -1;
  const int half = length / 2;
  const ResamplerModeRow& row = kResamplerModes[mode_];
  // PushMono's tests are made here first, per channel, so that a refusal comes before either
  // channel's filters advance and the two stay in step. For example, 960 samples at 48 -> 16 kHz
  // are 480 pairs, which become 160 pairs, so max_length must be at least 320.
  if (half % row.input_multiple != 0) return -1;
  const int half_out =
      static_cast<int>(static_cast<int64_t>(half) * row.out_units / row.in_units);
  if (half_out > max_length / 2) return -1;

  int16_t* left_in = Scratch(left_in_, half);
  int16_t* right_in = Scratch(right_in_, half);
  for (int i = 0; i < half; ++i) {
    left_in[i] = in[2 * i];
    right_in[i] = in[2 * i + 1];
  }
  int16_t* left_out = Scratch(left_out_, half_out);
  int16_t* right_out = Scratch(right_out_, half_out);
  int left_length = 0;
  int right_length = 0;
  if (left_->Push(left_in, half, left_out, half_out, left_length) != 0) return -1;
  if (right_->Push(right_in, half, right_out, half_out, right_length) != 0) return -1;
  if (left_length != right_length) return -1;
  for (int i = 0; i < left_length; ++i) {
    out[2 * i] = left_out[i];
    out[2 * i + 1] = right_out[i];
  }
  out_length = 2 * left_length;
  return 0;
}

// The length and capacity checks come before the first filter call, because a stage that has run
// has already moved its state on.
int Resampler::PushMono(const int16_t* in, int length, int16_t* out, int max_length,
                        int& out_length) {
  if (type_ == kResamplerInvalid || length < 0) return -1;
  const ResamplerModeRow& row = kResamplerModes[mode_];
  if (length % row.input_multiple != 0) return -1;
  // The product is formed in 64 bits because it can exceed an int before the division, which is
  // exact for an accepted length. In mode 11, 110 samples give 110 * 32 / 11 = 320.
  const int produced =
      static_cast<int>(static_cast<int64_t>(length) * row.out_units / row.in_units);
  if (produced > max_length) return -1;

  int32_t* s1 = state1_.data();
  int32_t* s2 = state2_.data();
  int32_t* s3 = state3_.data();
  int32_t* scratch = converter_scratch_.data();
  const int n = length;
  int16_t* t1;
  int16_t* t2;
  // Stages take s1, s2 and s3 in the order they run; swapping them would feed one filter's history
  // to another. Each temporary has exactly the size of the output written to it, and t1 and t2
  // come from different vectors so that growing the second leaves the first valid.
  switch (mode_) {
    case 0:
      if (n > 0) memmove(out, in, n * sizeof(*in));
      break;
    case 1:
      TavroRtcSpl_UpsampleBy2(in, n, out, s1);
      break;
    case 2:
      StageUp16To48(in, n, out, s1, scratch);
      break;
    case 3:
      t1 = Scratch(temp1_, 2 * n);
      TavroRtcSpl_UpsampleBy2(in, n, t1, s1);
      TavroRtcSpl_UpsampleBy2(t1, 2 * n, out, s2);
      break;
    case 4:
      t1 = Scratch(temp1_, 2 * n);
      TavroRtcSpl_UpsampleBy2(in, n, t1, s1);
      StageUp16To48(t1, 2 * n, out, s2, scratch);
      break;
    case 5:
      t1 = Scratch(temp1_, 2 * n);
      t2 = Scratch(temp2_, 4 * n);
      TavroRtcSpl_UpsampleBy2(in, n, t1, s1);
      TavroRtcSpl_UpsampleBy2(t1, 2 * n, t2, s2);
      StageUp16To48(t2, 4 * n, out, s3, scratch);
      break;
    case 6:
      t1 = Scratch(temp1_, 3 * n);
      StageUp16To48(in, n, t1, s1, scratch);
      TavroRtcSpl_DownsampleBy2(t1, 3 * n, out, s2);
      break;
    case 7:
      t1 = Scratch(temp1_, 2 * n);
      TavroRtcSpl_UpsampleBy2(in, n, t1, s1);
      StageUp8To22(t1, 2 * n, out, s2, scratch);
      break;
    case 8:
      StageUp8To22(in, n, out, s1, scratch);
      break;
    case 9:
      StageUp16To22(in, n, out, s1, scratch);
      break;
    case 10:
      t1 = Scratch(temp1_, 2 * n);
      TavroRtcSpl_UpsampleBy2(in, n, t1, s1);
      StageDown22To16(t1, 2 * n, out, s2, scratch);
      break;
    case 11:
      t1 = Scratch(temp1_, 2 * n);
      // 160 out per 220 in turns 2 * n samples into 16 * n / 11: for n = 110 the stages yield 220,
      // 160 and finally 320.
      t2 = Scratch(temp2_, 16 * n / 11);
      TavroRtcSpl_UpsampleBy2(in, n, t1, s1);
      StageDown22To16(t1, 2 * n, t2, s2, scratch);
      TavroRtcSpl_UpsampleBy2(t2, 16 * n / 11, out, s3);
      break;
    case 12:
      TavroRtcSpl_DownsampleBy2(in, n, out, s1);
      break;
    case 13:
      StageDown48To16(in, n, out, s1, scratch);
      break;
    case 14:
      t1 = Scratch(temp1_, n / 2);
      TavroRtcSpl_DownsampleBy2(in, n, t1, s1);
      TavroRtcSpl_DownsampleBy2(t1, n / 2, out, s2);
      break;
    case 15:
      t1 = Scratch(temp1_, n / 3);
      StageDown48To16(in, n, t1, s1, scratch);
      TavroRtcSpl_DownsampleBy2(t1, n / 3, out, s2);
      break;
    case 16:
      t1 = Scratch(temp1_, n / 3);
      t2 = Scratch(temp2_, n / 6);
      StageDown48To16(in, n, t1, s1, scratch);
      TavroRtcSpl_DownsampleBy2(t1, n / 3, t2, s2);
      TavroRtcSpl_DownsampleBy2(t2, n / 6, out, s3);
      break;
    case 17:
      t1 = Scratch(temp1_, 2 * n);
      TavroRtcSpl_UpsampleBy2(in, n, t1, s1);
      StageDown48To16(t1, 2 * n, out, s2, scratch);
      break;
    case 18:
      t1 = Scratch(temp1_, 4 * n / 11);
      StageDown22To8(in, n, t1, s1, scratch);
      TavroRtcSpl_DownsampleBy2(t1, 4 * n / 11, out, s2);
      break;
    case 19:
      StageDown22To8(in, n, out, s1, scratch);
      break;
    case 20:
      StageDown22To16(in, n, out, s1, scratch);
      break;
    default:
      return -1;
  }
  out_length = produced;
  return 0;
}

int Resampler::Insert(const int16_t* in, int length) {
  // Rates below 1000 Hz are stored as 0 kHz and refused here, because in_khz_ and both 10 ms sizes
  // are used as divisors below.
  if (type_ != kResamplerAsynchronous || length < 0 || in_khz_ <= 0 || out_khz_ <= 0) return -1;
  const int in_10ms = in_khz_ * 10;
  const int out_10ms = out_khz_ * 10;

  // Room for everything the buffered and the new input can produce, in whole 10 ms of output.
  const int64_t produced_max =
      static_cast<int64_t>(out_khz_) * (length + in_buffer_fill_) / in_khz_;
  int64_t out_needed = out_buffer_fill_ + produced_max;
  // Rounds up to whole 10 ms of output: 200 new samples at 16 -> 48 kHz with empty buffers can
  // give 600, so the room becomes 960.
  out_needed = (out_needed + out_10ms - 1) / out_10ms * out_10ms;
  if (static_cast<int64_t>(out_buffer_.size()) < out_needed) out_buffer_.resize(out_needed);

  int produced = 0;
  // With nothing waiting and whole 10 ms blocks, the caller's memory is converted directly.
  // Waiting samples rule this out, since they are older and must go first.
  if (in_buffer_fill_ == 0 && length % in_10ms == 0) {
    if (PushMono(in, length, out_buffer_.data() + out_buffer_fill_,
                 static_cast<int>(out_buffer_.size()) - out_buffer_fill_, produced) != 0) {
      return -1;
    }
    out_buffer_fill_ += produced;
    return 0;
  }

  int64_t in_needed = in_buffer_fill_ + static_cast<int64_t>(length);
  in_needed = (in_needed + in_10ms - 1) / in_10ms * in_10ms;
  if (static_cast<int64_t>(in_buffer_.size()) < in_needed) in_buffer_.resize(in_needed);
  if (length > 0) memcpy(in_buffer_.data() + in_buffer_fill_, in, length * sizeof(*in));
  in_buffer_fill_ += length;

  // Of 200 samples at 16 kHz, 160 are converted now and 40 move to the front of the buffer for the
  // next call. With less than 10 ms buffered, take is 0 and nothing is produced.
  const int take = in_buffer_fill_ / in_10ms * in_10ms;
  if (PushMono(in_buffer_.data(), take, out_buffer_.data() + out_buffer_fill_,
               static_cast<int>(out_buffer_.size()) - out_buffer_fill_, produced) != 0) {
    return -1;
  }
  out_buffer_fill_ += produced;
  in_buffer_fill_ -= take;
  if (in_buffer_fill_ > 0) {
    memmove(in_buffer_.data(), in_buffer_.data() + take, in_buffer_fill_ * sizeof(int16_t));
  }
  return 0;
}

int Resampler::Pull(int16_t* out, int length) {
  // All or nothing: asking for more than is buffered removes no samples, so the caller can insert
  // more and try again.
  if (type_ != kResamplerAsynchronous || length < 0 || out_buffer_fill_ < length) return -1;
  if (length == 0) return 0;
  memcpy(out, out_buffer_.data(), length * sizeof(*out));
  out_buffer_fill_ -= length;
  memmove(out_buffer_.data(), out_buffer_.data() + length, out_buffer_fill_ * sizeof(int16_t));
  return 0;
}

}  // namespace TavroRTC
