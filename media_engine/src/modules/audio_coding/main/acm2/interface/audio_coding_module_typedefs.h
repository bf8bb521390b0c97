// Records and callback interfaces of the audio coding module's public interface: the codec
// description, the playout modes, the network statistics record and the two send-side
// callbacks the chat engine implements.
#pragma once

#include <cstdint>

#include "modules/interface/module_common_types.h"

namespace TavroRTC {

// A codec by name, rate, channels and bit rate; plname is compared without regard to case.
struct CodecInst {
  int pltype = 0;        // RTP payload type, valid 0..127
  char plname[32] = {};  // zero-terminated
  int plfreq = 0;        // Hz
  int pacsize = 0;       // samples per channel per packet
  int channels = 0;
  int rate = 0;  // bit/s
};

// The module's playout modes; the receiver maps them onto NetEq's own numbering.
enum AudioPlayoutMode {
  voice = 0,
  fax = 1,
  streaming = 2,
  off = 3,
};

// The jitter buffer's figures as the module hands them out (NetEq's record of the same
// field names, plus the waiting-time summary).
struct ACMNetworkStatistics {
  uint16_t current_buffer_ms = 0;
  uint16_t preferred_buffer_ms = 0;
  bool jitter_peaks_found = false;
  uint16_t loss_rate_q14 = 0;
  uint16_t in_time_percent = 0;
  uint16_t missing_copies = 0;
  uint16_t preemptive_rate_q14 = 0;
  uint16_t accelerate_rate_q14 = 0;
  int32_t clock_drift_ppm = 0;
  int32_t mean_waiting_time_ms = 0;
  int32_t median_waiting_time_ms = 0;
  int32_t min_waiting_time_ms = 0;
  int32_t max_waiting_time_ms = 0;
  int32_t added_zero_samples = 0;
  uint16_t concealed_slots = 0;
  uint16_t longest_concealment = 0;
  uint16_t long_concealments = 0;
  uint16_t long_concealment_ms = 0;
  uint16_t distinct_sequence_numbers = 0;
  uint16_t new_packets = 0;
  uint16_t late_packets = 0;
  uint16_t decode_attempts = 0;
  uint16_t decoded_packets = 0;
};

// Receives every encoded payload of the send path.
class ACMSendCallback {
 public:
  virtual int32_t SendData(FrameType frame_type, uint8_t payload_type, uint32_t timestamp,
                           const uint8_t* payload_data, uint16_t payload_size,
                           const RTPFragmentationHeader* fragmentation) = 0;

 protected:
  virtual ~ACMSendCallback() {}
};

// Told the type of every encoded frame.
class ACMFrameTypeCallback {
 public:
  virtual int32_t ReportFrameType(int16_t frame_type) = 0;

 protected:
  virtual ~ACMFrameTypeCallback() {}
};

}  // namespace TavroRTC
