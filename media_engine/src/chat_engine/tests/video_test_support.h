// What the video-engine suites share: the recorder's per-user stream as the engine sees it, and
// the talker's packets in the form the RTC layer hands them to the engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "ICMFile.h"
#include "IChatEngine.h"
#include "call_engine/rtc_packet.h"

namespace tavro {
namespace media {
namespace video_test {

struct Written {
  uint8_t payloadType;
  std::vector<uint8_t> bytes;
  TavroRTC::VideoFileFrameInfo info;
};

// The recorder's per-user stream: keeps every frame written and counts the switches.
class FakeFile : public TavroRTC::ICMFile {
 public:
  int32_t writeVideoFrame(uint32_t, uint8_t payloadType, const uint8_t* data, int length,
                          TavroRTC::VideoFileFrameInfo info) override {
    std::lock_guard<std::mutex> lock(mutex_);
    written_.push_back({payloadType, std::vector<uint8_t>(data, data + length), info});
    return 0;
  }
  int32_t writeSentVideoFrame(uint32_t, uint8_t, const uint8_t*, int, TavroRTC::VideoFileFrameInfo) override {
    return 0;
  }
  int32_t flushVideo() override { return 0; }
  int32_t writeAudioFrame(uint32_t, int, int, const int16_t*, int) override { return 0; }
  int32_t writeSentAudioFrame(uint32_t, int, int, const int16_t*, int) override { return 0; }
  int32_t enableAudio() override { return 0; }
  int32_t enableVideo() override { return ++enabled, 0; }
  int32_t stopAudio() override { return 0; }
  int32_t stopVideo() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      writtenWhenStopped = static_cast<int>(written_.size());
    }
    if (onStopVideo) onStopVideo();
    return ++stopped, 0;
  }
  int32_t setRotation(int degrees) override { return rotation = degrees, 0; }

  std::vector<Written> written() {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
  }

  std::atomic<int> enabled{0};
  std::atomic<int> stopped{0};
  std::atomic<int> rotation{-1};
  std::atomic<int> writtenWhenStopped{-1};
  // Runs in stopVideo, where the recorder writes the file's trailer (set before the engine runs).
  std::function<void()> onStopVideo;

 private:
  std::mutex mutex_;
  std::vector<Written> written_;
};

// The recorder's file observer: one stream for every user, with the requests per user counted.
class FakeFiles : public TavroRTC::ICMFileObserver {
 public:
  TavroRTC::ICMFile* getFile(unsigned int uid) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++requests_[uid];
    return &file;
  }
  int onRawAudioPacket(unsigned int, const uint8_t*, uint16_t, int, uint32_t, uint16_t) override {
    return 0;
  }
  int requestsOf(unsigned int uid) {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_[uid];
  }

  FakeFile file;

 private:
  std::mutex mutex_;
  std::map<unsigned int, int> requests_;
};

// The packet as the RTC layer hands it to the engine, its payload read from bytes.
inline IVideoListener::PacketInfo InfoOf(const tavro::rtc::video_packet_t& p, const uint8_t* bytes) {
  IVideoListener::PacketInfo info{};
  info.payload = bytes;
  info.length = static_cast<uint16_t>(p.payload.size());
  info.frameNumber = p.frameNumber;
  info.desc1 = p.desc1;
  info.desc2 = p.desc2;
  info.desc3 = p.desc3;
  info.codec = p.codec;
  info.frameType = p.frameType;
  info.streamType = p.streamType;
  info.desc4 = p.desc4;
  info.desc5 = p.desc5;
  return info;
}

inline IVideoListener::PacketInfo InfoOf(const tavro::rtc::video_packet_t& p) {
  return InfoOf(p, reinterpret_cast<const uint8_t*>(p.payload.data()));
}

// The RTP sequence number of a standard-road packet.
inline uint16_t SeqOf(const tavro::rtc::video_packet_t& p) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(p.payload.data());
  return static_cast<uint16_t>(b[2] << 8 | b[3]);
}

// Moves the packet's RTP sequence number so that base becomes first (wrapping at 65535).
inline void MoveSequence(tavro::rtc::video_packet_t* p, uint16_t base, uint16_t first) {
  const uint16_t seq = static_cast<uint16_t>(SeqOf(*p) - base + first);
  uint8_t* bytes = reinterpret_cast<uint8_t*>(&p->payload[0]);
  bytes[2] = static_cast<uint8_t>(seq >> 8);
  bytes[3] = static_cast<uint8_t>(seq);
}

}  // namespace video_test
}  // namespace media
}  // namespace tavro
