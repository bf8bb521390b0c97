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
