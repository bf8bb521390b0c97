// The sender's media optimisation: before each raw frame, whether to encode or drop it (the
// frame dropper), the measured input frame rate, and the protection selector with its loss
// protection logic.
//
// Threads: the video sender calls in from "VideoEncodeThread" and from its API callers.
// MediaOptimization's lock guards its encoding data, frame dropper and frame times; the
// protection selector's own lock guards its logic, method type and payload size. Lock order:
// the optimisation's lock, then the selector's (the optimisation calls the selector with its
// lock held; the selector never calls back). The video sender owns the optimisation and
// destroys it after its encode thread has stopped.
#pragma once

#include <cstdint>
#include <memory>

#include "modules/interface/module_common_types.h"
#include "modules/video_coding/main/source/frame_dropper.h"
#include "modules/video_coding/main/source/media_opt_util.h"
#include "system_wrappers/interface/critical_section_wrapper.h"

namespace TavroRTC {

class Clock;
class VCMProtectionCallback;

namespace media_optimization {

class ProtectionSelector {
 public:
  explicit ProtectionSelector(Clock* clock);
  ~ProtectionSelector();

  // Stored; this system never pushes factors to it.
  void RegisterProtectionCallback(VCMProtectionCallback* callback);
  void SetEncodingData(uint16_t width, uint16_t height, int num_layers, int32_t max_payload_size);
  // NACK with FEC when both, NACK or FEC alone, none when neither.
  void SetProtectionMethod(bool enable_fec, bool enable_nack);
  // Packets per frame (and the key frame's size) of a selected method's logic.
  void UpdateWithEncodedData(int encoded_length, FrameType encoded_frame_type);

  VCMProtectionMethodEnum SelectedType() const;
  uint8_t RequiredProtectionFactorK() const;
  uint8_t RequiredProtectionFactorD() const;
  int MaxFramesFec() const;

 private:
  Clock* clock_;
  VCMProtectionCallback* protection_callback_;
  std::unique_ptr<CriticalSectionWrapper> crit_sect_;
  std::unique_ptr<VCMLossProtectionLogic> loss_prot_logic_;
  int32_t max_payload_size_;
  int32_t selected_method_type_;
};

class MediaOptimization {
 public:
  static constexpr int kFrameCountHistorySize = 90;
  static constexpr int64_t kFrameHistoryWinMs = 2000;

  explicit MediaOptimization(Clock* clock);
  ~MediaOptimization();

  // Resets the frame dropper and sets its rates from target_bitrate and frame_rate.
  void SetEncodingData(uint32_t max_bit_rate, uint32_t target_bitrate, uint16_t width,
                       uint16_t height, float frame_rate, int num_layers,
                       int32_t max_payload_size);
  void Reset();
  void EnableFrameDropper(bool enable);
  // Frames per second of the raw frames offered in the last two seconds, rounded.
  uint32_t InputFrameRate();
  // 0.
  int32_t UpdateWithEncodedData(int encoded_length, uint32_t timestamp,
                                FrameType encoded_frame_type);
  // Records a raw frame and answers whether to drop it.
  bool DropFrame();
  ProtectionSelector* protection_selector() { return &protection_selector_; }

 private:
  void UpdateIncomingFrameRate(int64_t now);
  void ProcessIncomingFrameRate(int64_t now);

  std::unique_ptr<CriticalSectionWrapper> crit_sect_;
  Clock* clock_;
  uint32_t max_bit_rate_;
  uint16_t codec_width_;
  uint16_t codec_height_;
  float user_frame_rate_;
  uint32_t target_bit_rate_;
  int num_layers_;
  int32_t max_payload_size_;
  std::unique_ptr<FrameDropper> frame_dropper_;
  float incoming_frame_rate_;
  int64_t incoming_frame_times_[kFrameCountHistorySize];
  ProtectionSelector protection_selector_;
};

}  // namespace media_optimization
}  // namespace TavroRTC
