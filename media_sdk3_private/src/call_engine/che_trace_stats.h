// The trace statistics records the media-engine bridge builds from the engine's jitter and video
// statistics callbacks and hands to the call statistics (ICallStat::updateAudioTraceStats and
// updateVideoTraceStats) on "RtcEngineThread". Values are numbered from 1 where the call
// statistics name them; their meaning is settled by the bridge that fills them.
#pragma once

#include <cstdint>
#include <cstring>

#include "IChatEngine.h"

namespace tavro {
namespace rtc {
namespace protocol {
struct PVideoStats;
}
namespace che {

struct RemoteAudioStats {
  uint16_t values[6] = {};
  uint32_t samples = 0;
};

struct LocalVideoStats {
  uint16_t values[14] = {};
  uint32_t samples = 0;
};

struct RemoteVideoStats {
  uint16_t values[6] = {};
  uint8_t flag = 0;
  uint32_t samples = 0;
};

// The call statistics turn every summed value v of these blocks into v x 1000 / samples (values
// 9 and 12 of the local block: v x 8 / samples) and both sample counts are the period in ms, so
// each value is what happened in the period: a count, a time or a figure weighted by the
// period. The blocks of one video statistics record:
//   local  1, 2 encoder input width, height (the latest is published, not a sum)
//          3 frames sent, 4 frames handed to the encoder, 5 frames encoded, 6 main-stream
//          packets, 7 low-stream frames, 8 encode time (ms; per 50 frames once published),
//          9 main-stream bytes, 10 target kbit/s, 11 frames the encoder took in, 12 low-stream
//          bytes, 13 low-stream packets, 14 loss (%) the feedback reports
//   remote, totals over every entry: 1 packets, 2 kbit received, 3 frames decoded, 4 frames
//          received by the decoders, 5 frozen ms, 6 decode time (ms; per 50 frames once
//          published); the flag is the last entry's flag byte.
// Every value saturates at 65535 for one period (values 9 and 12 above about 262 kbit/s).
void videoTraceBlocks(const protocol::PVideoStats& stats, LocalVideoStats& local, RemoteVideoStats& remote);

// The words of the media engine's event record as the call statistics read them, by their
// position counted from 1 (position k is the record's word k-1).
enum EngineEventPosition : int {
  kApmDelayValue = 12,
  kEchoLevel = 13,
  kEchoMetric1 = 14,
  kEchoMetric2 = 15,
  kEchoMetric3 = 16,
  kEchoMetric4 = 17,
  kNearInLevel = 18,
  kNearOutLevel = 19,
  kEncodeInLevel = 20,
  kFarInLevel = 21,
  kApmLevel = 22,
  kRecordCount = 23,
  kPlayoutCount = 24,
  kRecordStatCount = 25,
  kRouting = 26,
  kMid = 27,
  kEchoMetric5 = 28,
  kPlayoutStatValue = 29,
  kEncodedFrames = 30,
  kSentPacketCount = 31,
  kReceivedPacketCount = 32,
  kEncodeTimeMs = 33,
  kDecodeTimeMs = 34,
  kAudioStateFlags = 35,
};

inline int32_t engineEventWord(const media::ChatEngineEventData& e, int position) {
  if (position < 1 || position > media::ChatEngineEventData::kWordCount) return 0;
  int32_t v;
  std::memcpy(&v, reinterpret_cast<const char*>(&e) + static_cast<size_t>(position - 1) * sizeof(int32_t),
              sizeof(v));
  return v;
}

inline void setEngineEventWord(media::ChatEngineEventData& e, int position, int32_t v) {
  if (position < 1 || position > media::ChatEngineEventData::kWordCount) return;
  std::memcpy(reinterpret_cast<char*>(&e) + static_cast<size_t>(position - 1) * sizeof(int32_t), &v, sizeof(v));
}

}  // namespace che
}  // namespace rtc
}  // namespace tavro
