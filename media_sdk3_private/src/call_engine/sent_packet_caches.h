// Copies of the packets this client has just sent, for answering the media server's
// retransmission requests and the peers' data-stream NAKs. Each cache is a filter on its send
// chain that copies the packet and lets it go on (the data-stream cache stops every retransmitted
// message handed to it). Payloads longer than kMaxPayload are never cached. "RtcEngineThread"
// only.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "call_engine/rtc_packet.h"
#include "common/packet_cache.h"

namespace tavro {
namespace rtc {

class SentPacketCacheLimits {
 public:
  static constexpr size_t kCapacity = 300;
  static constexpr size_t kMaxPayload = 1500;
  // A sweep runs at most once a second and drops packets sent 3 s ago or earlier.
  static constexpr uint64_t kSweepIntervalMs = 1000;
  static constexpr uint64_t kMaxAgeMs = 3000;
};

class AudioPacketCache : public AudioPacketFilter {
 public:
  struct AudioPacket {
    uint64_t sentTs = 0;
    uint32_t timestamp = 0;
    uint16_t seq = 0;
    uint16_t payloadLength = 0;
    uint8_t media = 0;
    uint8_t codec = 0;
    std::string payload;
  };

  explicit AudioPacketCache(size_t capacity = SentPacketCacheLimits::kCapacity) : cache_(capacity) {}

  int onFilterAudioPacket(audio_packet_t& p) override;
  bool find(uint16_t seq, audio_packet_t& out) const;
  void sweep(uint64_t now);
  size_t size() const { return cache_.size(); }

 private:
  commons::packet_cache<uint16_t, AudioPacket> cache_;
  int64_t lastSweepMs_ = 0;
};

class VideoPacketSubCache {
 public:
  struct VideoPacket {
    uint64_t sentTs = 0;
    uint16_t seq = 0;
    uint16_t payloadLength = 0;
    uint32_t frameNumber = 0;
    uint8_t frameType = 0;
    uint8_t streamType = 0;
    uint8_t desc1 = 0;
    uint8_t desc2 = 0;
    uint8_t codec = 0;
    uint8_t desc4 = 0;
    uint8_t desc5 = 0;
    std::string payload;
  };

  explicit VideoPacketSubCache(size_t capacity) : cache_(capacity) {}
  void filterVideoPacket(const video_packet_t& p);
  bool find(uint16_t seq, video_packet_t& out) const;
  void sweep(uint64_t now);
  size_t size() const { return cache_.size(); }

 private:
  commons::packet_cache<uint16_t, VideoPacket> cache_;
  int64_t lastSweepMs_ = 0;
};

// Index 0 keeps the high stream, 1 the low stream; the medium stream is not cached.
class VideoPacketCache : public VideoPacketFilter {
 public:
  explicit VideoPacketCache(size_t capacity = SentPacketCacheLimits::kCapacity);

  int onFilterVideoPacket(video_packet_t& p) override;
  // out.streamType selects the sub-cache.
  bool find(uint16_t seq, video_packet_t& out) const;
  void sweep(uint64_t now);
  const VideoPacketSubCache& subCache(int index) const { return subCaches_[index]; }

 private:
  std::vector<VideoPacketSubCache> subCaches_;
};

// Reliable messages only, one cache per stream id (flag bits included), under the low 16 bits of
// the message's sequence number.
class DataStreamPacketCache : public DataStreamPacketFilter {
 public:
  struct DataStreamPacket {
    uint16_t streamId = 0;
    uint64_t sentTs = 0;
    uint16_t seq = 0;
    uint16_t payloadLength = 0;
    std::string payload;
  };
  static constexpr uint16_t kReliableBit = 0x8000;

  explicit DataStreamPacketCache(size_t capacity = SentPacketCacheLimits::kCapacity) : capacity_(capacity) {}

  int onFilterDataStreamPacket(data_stream_packet_t& p) override;
  int onFilterDataStreamRexferredPacket(data_stream_rexferred_packet_t& p) override;
  bool find(uint16_t streamId, uint32_t seq, data_stream_packet_t& out) const;
  void sweep(uint64_t now);
  bool hasStream(uint16_t streamId) const { return streams_.count(streamId) != 0; }

 private:
  size_t capacity_;
  std::unordered_map<uint16_t, commons::packet_cache<uint16_t, DataStreamPacket>> streams_;
  int64_t lastSweepMs_ = 0;
};

}  // namespace rtc
}  // namespace tavro
