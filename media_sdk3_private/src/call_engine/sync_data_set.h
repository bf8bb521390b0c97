// The client's statement to the media server of the streams it takes: peers' audio, the default
// video stream (high or low), per-peer exceptions and, in live broadcasting, its role. A small
// versioned value: each change that matters raises the version and signals it (call-context
// signal 47); the media-server links send the text with its version until the server has
// acknowledged it. One per call context; "RtcEngineThread" only.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace tavro {
namespace commons {
namespace cjson {
class JsonWrapper;
}  // namespace cjson
}  // namespace commons

namespace rtc {

class CallContext;

class SyncDataSet {
 public:
  enum : uint32_t { kStreamAudio = 0x1, kStreamVideoLow = 0x2, kStreamVideoHigh = 0x4 };
  enum : uint32_t { kFlagStreamType = 0x1, kFlagClientRole = 0x2, kFlagPeers = 0x4 };

  explicit SyncDataSet(CallContext& context);

  void clear();
  void updateSubscribedStreams();
  void incVersion();
  std::string generateDataset(uint32_t* flags) const;
  bool generateStreamSubscriptions(const std::unordered_map<unsigned, unsigned>& subscriptions,
                                   commons::cjson::JsonWrapper& array) const;

  uint32_t version() const { return version_; }
  uint32_t streamBits() const { return streamBits_; }

 private:
  uint32_t computeStreamBits() const;

  CallContext& context_;
  uint32_t version_ = 1;
  uint32_t streamBits_ = 0;
};

}  // namespace rtc
}  // namespace tavro
