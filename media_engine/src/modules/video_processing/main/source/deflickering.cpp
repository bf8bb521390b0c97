#include "modules/video_processing/main/source/deflickering.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "system_wrappers/interface/sort.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {
namespace {

// Probabilities of the quantiles, Q11: 5, 10, 20, ..., 90, 95 and 97 %.
const uint16_t kProbUW16[VPMDeflickering::kNumProbs] = {102,  205,  410,  614,  819,  1024,
                                                        1229, 1434, 1638, 1843, 1946, 1987};
// Weights of the maximum against the minimum for the first quantiles, Q15 (0.5 .. 1.0).
const uint16_t kWeightUW16[VPMDeflickering::kNumQuants - 5] = {
    16384, 18432, 20480, 22528, 24576, 26624, 28672, 30720, 32768};

// Time-stamp ticks per second in Q4 (90 kHz << 4).
const uint32_t kTicksPerSecondQ4 = 90000 << 4;
// Half of that: each zero crossing is half a period.
const uint32_t kHalfTicksPerSecondQ4 = kTicksPerSecondQ4 / 2;
// Means closer than this to the buffer mean count as neither high nor low (Q4).
const int32_t kDeadZoneQ4 = 10 << 4;
// Below this frequency there is no flicker (2 Hz, Q4).
const int32_t kMinFrequencyQ4 = 2 << 4;
// Light flicker: 100 and 120 Hz (Q4), and how near an alias must come.
const int32_t k100HzQ4 = 100 << 4;
const int32_t k120HzQ4 = 120 << 4;
const int32_t kFrequencyToleranceQ4 = 39;
const int32_t kAliasSearchEndQ4 = k120HzQ4 + 40;
// Every 8th row is enough to place the quantiles.
const int kQuantileRowStep = 8;
const uint32_t kMaxFrameMemory = VPMDeflickering::kFrameHistorySize;

}  // namespace

VPMDeflickering::VPMDeflickering() : id_(0) { Reset(); }

void VPMDeflickering::Reset() {
  mean_buffer_length_ = 0;
  frame_rate_ = 0;
  memset(mean_buffer_, 0, sizeof(mean_buffer_));
  memset(timestamp_buffer_, 0, sizeof(timestamp_buffer_));
  uint8_t start[kNumQuants];
  start[0] = 0;
  for (int i = 0; i < kNumProbs; ++i) {
    start[i + 1] = static_cast<uint8_t>((kProbUW16[i] * 255 + (1 << 10)) >> 11);
  }
  start[kNumQuants - 1] = 255;
  for (auto& row : quant_hist_uw8_) memcpy(row, start, sizeof(start));
}

int32_t VPMDeflickering::ProcessFrame(I420VideoFrame* frame,
                                      VideoProcessingModule::FrameStats* stats) {
  if (frame->IsZeroSize()) {
    Trace::Add(kTraceError, kTraceVideoPreocessing, id_, "Null frame pointer");
    return VPM_GENERAL_ERROR;
  }
  const int width = frame->width();
  const int height = frame->height();
  if (height < 2) {
    Trace::Add(kTraceError, kTraceVideoPreocessing, id_, "Invalid frame size");
    return VPM_GENERAL_ERROR;
  }
  if (!VideoProcessingModule::ValidFrameStats(*stats)) {
    Trace::Add(kTraceError, kTraceVideoPreocessing, id_, "Invalid frame stats");
    return VPM_GENERAL_ERROR;
  }
  if (!PreDetection(frame->timestamp(), *stats)) return VPM_OK;  // not enough history yet
  if (!DetectFlicker()) return VPM_OK;

  // Quantiles of every 8th row.
  const int rows = (height - 1) / kQuantileRowStep + 1;
  const uint64_t samples = static_cast<uint64_t>(rows) * width;
  if (samples > kMaxSortedSamples) {
    Trace::Add(kTraceError, kTraceVideoPreocessing, id_,
               "Subsampled number of pixels too large");
    return VPM_GENERAL_ERROR;
  }
  uint8_t* luma = frame->buffer(kYPlane);
  const int stride = frame->stride(kYPlane);
  std::vector<uint8_t> sorted(static_cast<size_t>(samples));
  for (int r = 0; r < rows; ++r) {
    memcpy(&sorted[static_cast<size_t>(r) * width],
           luma + static_cast<ptrdiff_t>(r) * kQuantileRowStep * stride, width);
  }
  Sort(sorted.data(), static_cast<uint32_t>(samples), TYPE_UWord8);
  uint8_t quant[kNumQuants];
  quant[0] = 0;
  for (int i = 0; i < kNumProbs; ++i) {
    quant[i + 1] = sorted[static_cast<size_t>((samples * kProbUW16[i]) >> 11)];
  }
  quant[kNumQuants - 1] = 255;

  memmove(quant_hist_uw8_[1], quant_hist_uw8_[0],
          sizeof(quant_hist_uw8_[0]) * (kFrameHistorySize - 1));
  memcpy(quant_hist_uw8_[0], quant, sizeof(quant));

  // The envelope of the quantiles over about half a second of frames.
  uint32_t frame_memory = (frame_rate_ + (1 << 5)) >> 5;
  if (frame_memory > kMaxFrameMemory) frame_memory = kMaxFrameMemory;
  if (frame_memory == 0) frame_memory = 1;
  uint8_t max_quant[kNumQuants], min_quant[kNumQuants];
  for (int i = 0; i < kNumQuants; ++i) {
    max_quant[i] = min_quant[i] = quant_hist_uw8_[0][i];
    for (uint32_t j = 1; j < frame_memory; ++j) {
      if (quant_hist_uw8_[j][i] > max_quant[i]) max_quant[i] = quant_hist_uw8_[j][i];
      if (quant_hist_uw8_[j][i] < min_quant[i]) min_quant[i] = quant_hist_uw8_[j][i];
    }
  }
  // Target quantiles, Q7: dark ones between minimum and maximum, bright ones at the maximum.
  int32_t target[kNumQuants];
  for (int i = 0; i < kNumQuants - 5; ++i) {
    target[i] = static_cast<int32_t>(
        (kWeightUW16[i] * static_cast<uint32_t>(max_quant[i]) +
         (32768u - kWeightUW16[i]) * static_cast<uint32_t>(min_quant[i])) >> 8);
  }
  for (int i = kNumQuants - 5; i < kNumQuants; ++i) target[i] = max_quant[i] << 7;

  // Map this frame's quantiles onto the targets, linear in between.
  uint8_t map[256];
  for (int i = 1; i < kNumQuants; ++i) {
    const int span = quant[i] - quant[i - 1];
    const int32_t step = span == 0 ? 0 : (target[i] - target[i - 1]) / span;
    int32_t running = target[i - 1];
    for (int v = quant[i - 1]; v <= quant[i]; ++v) {
      int32_t mapped = (running + (1 << 6)) >> 7;
      map[v] = static_cast<uint8_t>(mapped < 0 ? 0 : (mapped > 255 ? 255 : mapped));
      running += step;
    }
  }
  for (int y = 0; y < height; ++y) {
    uint8_t* row = luma + static_cast<ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x) row[x] = map[row[x]];
  }
  stats->Clear();
  return VPM_OK;
}

bool VPMDeflickering::PreDetection(uint32_t timestamp,
                                   const VideoProcessingModule::FrameStats& stats) {
  const int32_t mean = static_cast<int32_t>((static_cast<uint64_t>(stats.sum) << 4) /
                                            stats.num_pixels);
  memmove(mean_buffer_ + 1, mean_buffer_, sizeof(mean_buffer_[0]) * (kMeanBufferLength - 1));
  mean_buffer_[0] = mean;
  memmove(timestamp_buffer_ + 1, timestamp_buffer_,
          sizeof(timestamp_buffer_[0]) * (kMeanBufferLength - 1));
  timestamp_buffer_[0] = timestamp;

  // Frames that carry the same time stamp give no rate.
  auto rate_over = [this](uint32_t frames, uint32_t oldest) -> uint32_t {
    const uint32_t span = timestamp_buffer_[0] - timestamp_buffer_[oldest];
    return span == 0 ? 0 : static_cast<uint32_t>(uint64_t{kTicksPerSecondQ4} * frames / span);
  };
  uint32_t rate = 0;
  if (timestamp_buffer_[kMeanBufferLength - 1] != 0) {
    rate = rate_over(kMeanBufferLength - 1, kMeanBufferLength - 1);
  } else if (timestamp_buffer_[1] != 0) {
    rate = rate_over(1, 1);
  }
  // About one second of means.
  const uint32_t length = rate == 0 ? 1 : (2 * rate) >> 5;
  if (length > kMeanBufferLength - 1) {
    mean_buffer_length_ = 0;
    return false;
  }
  mean_buffer_length_ = length;
  if (length >= 2 && timestamp_buffer_[length - 1] != 0) {
    rate = rate_over(length - 1, length - 1);
  } else if (timestamp_buffer_[1] != 0) {
    rate = rate_over(1, 1);
  }
  frame_rate_ = rate;
  return true;
}

bool VPMDeflickering::DetectFlicker() {
  const uint32_t length = mean_buffer_length_;
  if (length < 2) return false;
  int64_t sum = 0;
  for (uint32_t i = 0; i < length; ++i) sum += mean_buffer_[i];
  const int32_t mean = static_cast<int32_t>((sum + length / 2) / length);
  auto state_of = [mean](int32_t value) {
    if (value >= mean + kDeadZoneQ4) return 1;
    if (value <= mean - kDeadZoneQ4) return -1;
    return 0;
  };
  int running = state_of(mean_buffer_[0]);
  int crossings = 0;
  for (uint32_t i = 1; i < length; ++i) {
    const int current = state_of(mean_buffer_[i]);
    if (running == 0) running = -current;
    if (current != 0 && current == -running) {
      ++crossings;
      running = current;
    }
  }
  const uint32_t span = timestamp_buffer_[0] - timestamp_buffer_[length - 1];
  if (span == 0) return false;
  const int32_t frequency =
      static_cast<int32_t>(uint64_t{kHalfTicksPerSecondQ4} * crossings / span);
  if (frequency <= kMinFrequencyQ4) return false;
  // Without a frame rate there is no alias to look for (and the walk would not end).
  const int32_t rate = static_cast<int32_t>(frame_rate_);
  if (rate <= 0) return false;
  // Walk the aliases of the measured frequency upwards.
  int32_t alias = frequency;
  int toggle = 1;
  while (true) {
    alias += toggle * rate - (2 * toggle - 1) * 2 * frequency;
    if (std::abs(alias - k100HzQ4) <= kFrequencyToleranceQ4 ||
        std::abs(alias - k120HzQ4) <= kFrequencyToleranceQ4) {
      return true;
    }
    if (alias >= kAliasSearchEndQ4) return false;
    toggle = 1 - toggle;
  }
}

}  // namespace TavroRTC
