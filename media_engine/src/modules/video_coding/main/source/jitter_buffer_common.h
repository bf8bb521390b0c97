// Result codes, states and limits shared by the frame buffer, the session and the jitter buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace TavroRTC {

// Result of inserting a packet into a frame buffer or the jitter buffer.
enum VCMFrameBufferEnum {
  kOutOfBoundsPacket = -7,  // outside the frame's first/last packet bounds
  kOldPacket = -5,          // of a frame older than the last decoded one
  kGeneralError = -4,       // no frame buffer could be had
  kFlushIndicator = -3,     // flushed, or a key frame is needed
  kTimeStampError = -2,     // timestamp differs from the frame's
  kSizeError = -1,
  kNoError = 0,
  kIncomplete = 1,
  kCompleteSession = 3,
  kDecodableSession = 4,
  kDuplicatePacket = 5,
};

enum VCMFrameBufferStateEnum {
  kStateEmpty = 0,
  kStateIncomplete = 1,
  kStateComplete = 2,
  kStateDecodable = 3,
};

enum VCMDecodeErrorMode {
  kNoErrors = 0,         // only complete frames
  kSelectiveErrors = 1,  // an incomplete frame may become decodable
  kWithErrors = 2,       // everything
};

enum VCMNackMode {
  kNack = 0,
  kNoNack = 1,
};

// Unit completeness of a packet.
enum VCMNaluCompleteness {
  kNaluUnset = 0,
  kNaluComplete = 1,
  kNaluStart = 2,
  kNaluIncomplete = 3,
  kNaluEnd = 4,
};

const uint32_t kMaxJBFrameSizeBytes = 4000000;
const uint32_t kBufferIncStepSizeBytes = 30000;
// Bytes all frame buffers of one jitter buffer may hold allocated (a user has at most two: the
// receiver's and the dual receiver's). The engine lets a sender use at most 4096x2160 at 60 fps
// and about 42.5 Mbps (5.3 MB/s), so this holds some six seconds of the heaviest stream, several
// times what the render delay and the NACK wait keep; a sender whose frames never complete
// reaches it and has its oldest frames dropped instead of pinning 300 x 4 MB.
const std::size_t kMaxJitterBufferBytes = 32000000;
// A frame buffer back in the pool keeps at most this much allocated for the next frame (a delta
// frame of that heaviest stream averages about 90 KB); a larger allocation is given back.
const uint32_t kMaxPooledFrameBytes = 4 * kBufferIncStepSizeBytes;
const int kMaxPacketsInSession = 800;
const int kStartNumberOfFrames = 6;
const int kMaxNumberOfFrames = 300;
const int kMaxConsecutiveOldPackets = 300;
const int64_t kWaitingSampleTimeoutMs = 2000;
const uint32_t kDefaultRttMs = 200;
const int64_t kRateCalculationWindowMs = 1000;
const int kH264StartCodeLength = 4;

struct FrameData {
  int32_t rtt_ms;
  float rolling_average_packets_per_frame;
};

// Sequence numbers and timestamps in wrap order.
inline bool IsNewerSequenceNumber(uint16_t a, uint16_t b) {
  return a != b && static_cast<int16_t>(static_cast<uint16_t>(a - b)) > 0;
}
inline uint16_t LatestSequenceNumber(uint16_t a, uint16_t b) {
  return IsNewerSequenceNumber(a, b) ? a : b;
}
inline bool IsNewerTimestamp(uint32_t a, uint32_t b) {
  return a != b && static_cast<int32_t>(a - b) > 0;
}

}  // namespace TavroRTC
