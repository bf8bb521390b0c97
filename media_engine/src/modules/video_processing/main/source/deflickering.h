// Removes the brightness flicker that mains-powered lighting (100 or 120 Hz)
// leaves in camera pictures. The frame means of about one second are watched
// for an oscillation that aliases to the light's frequency; when there is one,
// the luma of each frame is remapped so that its quantiles follow the envelope
// of the recent frames' quantiles.
#pragma once

#include <cstdint>

#include "modules/video_processing/main/interface/video_processing.h"

namespace TavroRTC {

class VPMDeflickering {
 public:
  static const int kMeanBufferLength = 32;
  static const int kFrameHistorySize = 15;
  static const int kNumProbs = 12;
  static const int kNumQuants = kNumProbs + 2;
  // Samples the quantile sort accepts.
  static const uint32_t kMaxSortedSamples = 2097151;

  VPMDeflickering();

  void ChangeUniqueId(int32_t id) { id_ = id; }
  void Reset();
  // 0, also when the frame is left alone; -1 on bad input (traced).
  int32_t ProcessFrame(I420VideoFrame* frame, VideoProcessingModule::FrameStats* stats);

 private:
  // Updates the mean and time-stamp buffers and the frame rate; false when
  // too few frames fit the buffer for a reliable detection.
  bool PreDetection(uint32_t timestamp, const VideoProcessingModule::FrameStats& stats);
  // True when the buffered means oscillate at an alias of 100 or 120 Hz.
  bool DetectFlicker();

  int32_t id_;
  uint32_t mean_buffer_length_;
  uint32_t frame_rate_;  // Q4
  int32_t mean_buffer_[kMeanBufferLength];  // Q4, newest first
  uint32_t timestamp_buffer_[kMeanBufferLength];  // 90 kHz, newest first
  uint8_t quant_hist_uw8_[kFrameHistorySize][kNumQuants];  // newest row first
};

}  // namespace TavroRTC
