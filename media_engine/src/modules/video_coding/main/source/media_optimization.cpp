/*
 * Decides for each raw frame whether to encode or drop it, using a measured input frame rate and a
 * frame dropper, and feeds encoded frame sizes to the loss protection logic. DropFrame runs before
 * encoding: it records the arrival, refreshes the rate and leaks the dropper by it.
 * UpdateWithEncodedData runs afterwards and fills the dropper with the bytes produced, then hands
 * the size to ProtectionSelector, which turns it into packets per frame under its own lock. The
 * selector's frame and payload sizes need their own call, because
 * MediaOptimization::SetEncodingData does not forward them.
 */
#include "modules/video_coding/main/source/media_optimization.h"

#include <algorithm>

#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {
namespace media_optimization {

ProtectionSelector::ProtectionSelector(Clock* clock)
    : clock_(clock),
      protection_callback_(nullptr),
      crit_sect_(CriticalSectionWrapper::Create()),
      loss_prot_logic_(new VCMLossProtectionLogic(clock->NowMs())),
      max_payload_size_(1460),
      selected_method_type_(kNone) {}

ProtectionSelector::~ProtectionSelector() { loss_prot_logic_->Release(); }

void ProtectionSelector::RegisterProtectionCallback(VCMProtectionCallback* callback) {
  CriticalSectionScoped cs(crit_sect_.get());
  protection_callback_ = callback;
}

void ProtectionSelector::SetEncodingData(uint16_t width, uint16_t height, int num_layers,
                                         int32_t max_payload_size) {
  CriticalSectionScoped cs(crit_sect_.get());
  loss_prot_logic_->UpdateFrameSize(width, height);
  loss_prot_logic_->UpdateNumLayers(num_layers);
  max_payload_size_ = max_payload_size;
}

void ProtectionSelector::SetProtectionMethod(bool enable_fec, bool enable_nack) {
  CriticalSectionScoped cs(crit_sect_.get());
  VCMProtectionMethodEnum type = kNone;
  if (enable_fec && enable_nack) {
    type = kNackFec;
  } else if (enable_nack) {
    type = kNack;
  } else if (enable_fec) {
    type = kFec;
  }
  selected_method_type_ = type;
  loss_prot_logic_->SetMethod(type);
}

// Estimates packets per frame as encoded bytes over payload size, a lower bound that takes every
// packet as full: 3650 bytes at 1460 gives 2.5, passed on unrounded. Key and delta frames are
// reported separately, so large key frames do not distort the delta figure.
void ProtectionSelector::UpdateWithEncodedData(int encoded_length, FrameType encoded_frame_type) {
  CriticalSectionScoped cs(crit_sect_.get());
  const bool delta_frame = encoded_frame_type != kVideoFrameKey;
  // The payload size is a divisor here, so a value of 0 or less skips the estimate.
  if (loss_prot_logic_->SelectedType() != kNone && max_payload_size_ > 0) {
    const float min_packets_per_frame =
        static_cast<float>(encoded_length) / static_cast<float>(max_payload_size_);
    if (delta_frame) {
      loss_prot_logic_->UpdatePacketsPerFrame(clock_->NowMs(), min_packets_per_frame);
    } else {
      loss_prot_logic_->UpdatePacketsPerFrameKey(clock_->NowMs(), min_packets_per_frame);
    }
  }
  // The key frame size is stored even while no method is selected. An empty key frame leaves the
  // previous size in place.
  if (!delta_frame && encoded_length > 0) {
    loss_prot_logic_->UpdateKeyFrameSize(static_cast<float>(encoded_length));
  }
}

VCMProtectionMethodEnum ProtectionSelector::SelectedType() const {
  CriticalSectionScoped cs(crit_sect_.get());
  return loss_prot_logic_->SelectedType();
}

uint8_t ProtectionSelector::RequiredProtectionFactorK() const {
  CriticalSectionScoped cs(crit_sect_.get());
  VCMProtectionMethod* method = loss_prot_logic_->SelectedMethod();
  return method == nullptr ? 0 : method->RequiredProtectionFactorK();
}

uint8_t ProtectionSelector::RequiredProtectionFactorD() const {
  CriticalSectionScoped cs(crit_sect_.get());
  VCMProtectionMethod* method = loss_prot_logic_->SelectedMethod();
  return method == nullptr ? 0 : method->RequiredProtectionFactorD();
}

int ProtectionSelector::MaxFramesFec() const {
  CriticalSectionScoped cs(crit_sect_.get());
  VCMProtectionMethod* method = loss_prot_logic_->SelectedMethod();
  // With no method the answer is 1, the same as the base class gives for a method that does not
  // override it.
  return method == nullptr ? 1 : method->MaxFramesFec();
}

MediaOptimization::MediaOptimization(Clock* clock)
    : crit_sect_(CriticalSectionWrapper::Create()),
      clock_(clock),
      max_bit_rate_(0),
      codec_width_(0),
      codec_height_(0),
      user_frame_rate_(0),
      target_bit_rate_(0),
      num_layers_(0),
      max_payload_size_(1460),
      frame_dropper_(new FrameDropper),
      incoming_frame_rate_(0),
      protection_selector_(clock) {
  // -1 marks an unused slot: the rate scan stops at the first time that is 0 or less, so the array
  // must be filled before any frame arrives.
  std::fill(incoming_frame_times_, incoming_frame_times_ + kFrameCountHistorySize, -1);
  Trace::Add(kTraceMemory, kTraceVideoCoding, -1, "%s created", "MediaOptimization");
}

MediaOptimization::~MediaOptimization() {
  Trace::Add(kTraceMemory, kTraceVideoCoding, -1, "%s deleted", "MediaOptimization");
}

void MediaOptimization::Reset() {
  CriticalSectionScoped lock(crit_sect_.get());
  // SetEncodingData takes the same lock again, so the lock has to be re-entrant. Passing
  // max_payload_size_ back in lets it survive the reset.
  SetEncodingData(0, 0, 0, 0, 0, 0, max_payload_size_);
  std::fill(incoming_frame_times_, incoming_frame_times_ + kFrameCountHistorySize, -1);
  incoming_frame_rate_ = 0.0f;
  frame_dropper_->Reset();
  frame_dropper_->SetRates(0, 0);
  num_layers_ = 1;
}

void MediaOptimization::SetEncodingData(uint32_t max_bit_rate, uint32_t target_bitrate,
                                        uint16_t width, uint16_t height, float frame_rate,
                                        int num_layers, int32_t max_payload_size) {
  CriticalSectionScoped lock(crit_sect_.get());
  max_bit_rate_ = max_bit_rate;
  target_bit_rate_ = target_bitrate;
  codec_width_ = width;
  codec_height_ = height;
  user_frame_rate_ = frame_rate;
  num_layers_ = num_layers < 1 ? 1 : num_layers;
  max_payload_size_ = max_payload_size;
  // The dropper's rates come only from here.
  frame_dropper_->Reset();
  frame_dropper_->SetRates(static_cast<float>(target_bitrate) / 1000.0f, frame_rate);
}

void MediaOptimization::EnableFrameDropper(bool enable) {
  CriticalSectionScoped lock(crit_sect_.get());
  frame_dropper_->Enable(enable);
}

uint32_t MediaOptimization::InputFrameRate() {
  CriticalSectionScoped lock(crit_sect_.get());
  ProcessIncomingFrameRate(clock_->NowMs());
  return static_cast<uint32_t>(incoming_frame_rate_ + 0.5f);
}

int32_t MediaOptimization::UpdateWithEncodedData(int encoded_length, uint32_t timestamp,
                                                 FrameType encoded_frame_type) {
  CriticalSectionScoped lock(crit_sect_.get());
  (void)timestamp;
  // A negative length would become a huge size in the unsigned cast, so only positive lengths fill
  // the dropper.
  if (encoded_length > 0) {
    frame_dropper_->Fill(static_cast<uint32_t>(encoded_length),
                         encoded_frame_type != kVideoFrameKey);
  }
  protection_selector_.UpdateWithEncodedData(encoded_length, encoded_frame_type);
  return 0;
}

// Call once per raw frame, since each call adds an arrival to the history. The arrival is recorded
// first so that the leak uses the updated rate, and the verdict is read only after the leak.
bool MediaOptimization::DropFrame() {
  CriticalSectionScoped lock(crit_sect_.get());
  UpdateIncomingFrameRate(clock_->NowMs());
  frame_dropper_->Leak(static_cast<uint32_t>(incoming_frame_rate_ + 0.5f));
  return frame_dropper_->DropFrame();
}

void MediaOptimization::UpdateIncomingFrameRate(int64_t now) {
  if (incoming_frame_times_[0] != 0) {
    // Shift all times one step.
    for (int i = kFrameCountHistorySize - 2; i >= 0; i--) {
      // Working from the oldest end copies each time before its slot is overwritten; the time in
      // the last slot falls out.
      incoming_frame_times_[i + 1] = incoming_frame_times_[i];
    }
  }
  incoming_frame_times_[0] = now;
  ProcessIncomingFrameRate(now);
}

// Counts the earlier arrivals, newest first, that lie within the window, then divides that number
// of intervals by the time they span. Arrivals at 1080, 1040 and 1000 ms give n = 2 and diff = 80,
// so 25 frames per second. The span ends at the newest arrival, not at now.
void MediaOptimization::ProcessIncomingFrameRate(int64_t now) {
  int n = 0;
  int num = 1;
  for (; num < kFrameCountHistorySize - 1; ++num) {
    if (incoming_frame_times_[num] <= 0 || now - incoming_frame_times_[num] > kFrameHistoryWinMs) {
      break;
    }
    ++n;
  }
  // With no earlier arrival in the window there is no interval to measure, so the last rate stays;
  // after a reset that is 0 until the second frame.
  if (n == 0) return;
  const int64_t diff = incoming_frame_times_[0] - incoming_frame_times_[n];
  incoming_frame_rate_ =
      diff > 0 ? static_cast<float>(n) * 1000.0f / static_cast<float>(diff) : 0.0f;
}

}  // namespace media_optimization
}  // namespace TavroRTC
