/*
 * Changes the playing speed of a stream while returning as many samples per call as it takes in,
 * letting the input backlog absorb the difference. Process queues the chunk and then picks one of
 * three paths: overlap-add steps, plain pass-through, or catch-up after stepping has begun. The
 * synthesis buffer always keeps the last synthesis_length_ samples not yet sent out, which the
 * next step or catch-up joins on to. Prefill should come before the first Process, as it sets both
 * the delay and the level below which pauses are stretched.
 */
#include "modules/audio_processing/effects/simple_time_scale.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "modules/audio_coding/neteq/time_scale_modification.h"

namespace TavroRTC {

namespace {

const float kVoicedScale = 0.85f;
const float kUnvoicedScale = 1.4f;
const int kFifoCapacity = 480;

}  // namespace

SimpleTimeScale::SimpleTimeScale(int sample_rate_hz)
    : input_capacity_(4096 * std::max(1, sample_rate_hz / 16000)),
      synthesis_capacity_(1280 * std::max(1, sample_rate_hz / 16000)),
      input_(input_capacity_, 0),
      synthesis_(synthesis_capacity_, 0),
      output_fifo_(kFifoCapacity, true) {
  TavroRtcSpl_Init();
}

SimpleTimeScale::~SimpleTimeScale() {}

void SimpleTimeScale::SetParameters(int window, float scale) {
  window_ = window;
  synthesis_length_ = window + window / 2;
  // The scale must not be 1, which would divide by zero. Chunks of 160 give window 120 and length
  // 180; scale 0.85 gives hops of 400 in and 340 out, scale 1.4 gives 150 and 210. So a speech
  // step shortens the backlog by 60 samples and a pause step lengthens it by 60.
  const double c = (window / 2) / std::fabs(static_cast<double>(scale) - 1.0);
  input_hop_ = static_cast<int>(c + 0.5);
  output_hop_ = static_cast<int>(c * scale + 0.5);
  threshold_ = synthesis_length_ + output_hop_;
}

void SimpleTimeScale::AppendInput(const int16_t* samples, int count) {
  if (count > input_capacity_) {
    samples += count - input_capacity_;
    count = input_capacity_;
  }
  // A backlog beyond the buffer loses its oldest samples rather than overrun it.
  if (input_count_ + count > input_capacity_) DropInput(input_count_ + count - input_capacity_);
  std::memcpy(&input_[input_count_], samples, sizeof(int16_t) * count);
  input_count_ += count;
}

void SimpleTimeScale::DropInput(int count) {
  count = std::min(count, input_count_);
  input_count_ -= count;
  std::memmove(input_.data(), &input_[count], sizeof(int16_t) * input_count_);
}

void SimpleTimeScale::Prefill(const int16_t* samples, int count) {
  AppendInput(samples, count);
  prefill_count_ = count;
}

void SimpleTimeScale::OverlapAddStep() {
  const int L = synthesis_length_;
  const int W = window_;
  const int Hs = output_hop_;
  // The step reads one block of input; missing samples read as silence.
  if (input_count_ < L + Hs) {
    std::fill(input_.begin() + input_count_, input_.begin() + L + Hs, 0);
  }
  const int k = OverlapAddAtBestMatch(synthesis_.data(), L, W, input_.data());
  // Continues the output from the matched input position k. This must happen before DropInput
  // shifts the input, since k counts from its present start.
  std::memcpy(&synthesis_[L], &input_[k], sizeof(int16_t) * Hs);
  last_overlap_ = k;
  DropInput(input_hop_);
  output_fifo_.Append(synthesis_.data(), static_cast<uint32_t>(Hs));
  // The last L samples become the tail that the next step overlaps with.
  std::memmove(synthesis_.data(), &synthesis_[Hs], sizeof(int16_t) * L);
  ++call_counter_;
}

void SimpleTimeScale::Process(bool voiced, const int16_t* chunk, int n, int16_t* output) {
  SetParameters(3 * n / 4, voiced ? kVoicedScale : kUnvoicedScale);
  const int L = synthesis_length_;
  // Every step or copy below must fit the synthesis buffer.
  if (n <= 0 || L + std::max(output_hop_, n) > synthesis_capacity_ ||
      threshold_ > input_capacity_) {
    return;
  }
  // Taking the chunk in before anything is written to output is what allows both to be the same
  // array.
  AppendInput(chunk, n);

  // The first call never steps, because the synthesis holds no signal until pass-through has
  // filled it. With 3200 pre-filled, speech steps while at least 520 samples wait, and pauses step
  // while fewer than 3200 do.
  const bool step = ((voiced && input_count_ >= threshold_) ||
                     (!voiced && input_count_ < prefill_count_)) &&
                    call_counter_ != 0;
  if (step) {
    pass_through_ = false;
    for (;;) {
      if (output_fifo_.HasAtLeast(static_cast<uint32_t>(n))) {
        output_fifo_.Read(output, n);
        // Kept with last_overlap_ so that catch-up can work out where the stepped output ended.
        last_threshold_ = threshold_;
        break;
      }
      OverlapAddStep();
    }
  } else if (pass_through_) {
    // At least n samples are present, as the chunk has just been appended.
    std::memcpy(output, input_.data(), sizeof(int16_t) * n);
    DropInput(n);
    // The synthesis starts where the next step will continue.
    const int copy = std::min(L, input_count_);
    std::memcpy(synthesis_.data(), input_.data(), sizeof(int16_t) * copy);
    std::fill(synthesis_.begin() + copy, synthesis_.begin() + L, 0);
    ++call_counter_;
  } else {
    // Catch-up: continue the input where the last step left it, through the FIFO so that
    // samples still queued come out first.
    int start = last_overlap_ + last_threshold_ - L - input_hop_;
    // After a speech step with k = 100 and speech settings still in force, start is 100 + 520 -
    // 180 - 400 = 40. The clamp keeps all n samples within the valid input.
    start = std::max(0, std::min(start, input_count_ - n));
    std::memcpy(&synthesis_[L], &input_[start], sizeof(int16_t) * n);
    DropInput(n);
    // Adding n and reading n leaves the FIFO level as it was, so leftovers from earlier steps keep
    // their place in the order.
    output_fifo_.Append(synthesis_.data(), static_cast<uint32_t>(n));
    std::memmove(synthesis_.data(), &synthesis_[n], sizeof(int16_t) * L);
    output_fifo_.Read(output, n);
    ++call_counter_;
  }
}

}  // namespace TavroRTC
