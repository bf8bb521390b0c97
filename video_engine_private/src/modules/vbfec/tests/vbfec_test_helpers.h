// Test doubles of the video FEC's neighbours: a clock the test moves by hand (safe to read from
// the decode thread), a feedback sender that keeps every message, a frame sink that keeps every
// frame and reports decode results as the video coding module does, and an engine view.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "modules/vbfec/interface/bc_manager.h"
#include "modules/vbfec/interface/vbfec_interfaces.h"
#include "system_wrappers/interface/clock.h"

namespace TavroRTC {
namespace test {

class TestClock : public Clock {
 public:
  explicit TestClock(int64_t start_ms = 1000000) : now_us_(start_ms * 1000) {}
  int64_t NowMs() override { return now_us_.load() / 1000; }
  int64_t NowUs() override { return now_us_.load(); }
  void NowNtp(uint32_t& seconds, uint32_t& fractions) override {
    seconds = static_cast<uint32_t>(NowMs() / 1000);
    fractions = 0;
  }
  int64_t NowNtpMs() override { return NowMs(); }
  void AdvanceMs(int64_t ms) { now_us_ += ms * 1000; }

 private:
  std::atomic<int64_t> now_us_;
};

struct SentMessage {
  uint32_t uid;
  std::vector<uint8_t> bytes;
};

// Keeps every message; optionally hands each to a peer's manager as the network would.
class RecordingSender : public FeedbackSender {
 public:
  int32_t SendFeedbackMessage(uint32_t uid, const uint8_t* bytes, uint16_t length) override {
    std::vector<uint8_t> copy(bytes, bytes + length);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back({uid, copy});
    }
    if (peer_ != nullptr) peer_->IncomingFeedbackPacket(peer_uid_, copy.data(), length, 0);
    return length;
  }

  void ForwardTo(BcManager* peer, uint32_t peer_uid) {
    peer_ = peer;
    peer_uid_ = peer_uid;
  }

  std::vector<SentMessage> Messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  // Messages whose type byte is type_byte.
  std::vector<std::vector<uint8_t>> OfType(uint8_t type_byte) const {
    std::vector<std::vector<uint8_t>> out;
    for (const SentMessage& m : Messages()) {
      if (m.bytes.size() >= 3 && m.bytes[2] == type_byte) out.push_back(m.bytes);
    }
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<SentMessage> messages_;
  BcManager* peer_ = nullptr;
  uint32_t peer_uid_ = 0;
};

struct DeliveredFrame {
  uint32_t uid;
  std::vector<uint8_t> bytes;
  TavroRtcRTPHeader header;
  int32_t small_stream;
};

// Keeps every frame. With a manager set it reports a successful decode of each H.264 frame
// from inside the hand-over, as the video coding module does.
class FrameCollector : public FecFrameSink {
 public:
  int32_t DeliverUserPayload(uint32_t uid, const uint8_t* payload, uint32_t length,
                             const TavroRtcRTPHeader& header, int32_t small_stream) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      frames_.push_back({uid, std::vector<uint8_t>(payload, payload + length), header, small_stream});
    }
    if (manager_ != nullptr) {
      manager_->OnDecodingResult(uid, false, 0,
                                 static_cast<uint32_t>(header.type.Video.codecHeader.H264.frameNumber));
    }
    return 0;
  }

  void ReportDecodesTo(BcManager* manager) { manager_ = manager; }

  size_t Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
  }
  std::vector<DeliveredFrame> Frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<DeliveredFrame> frames_;
  BcManager* manager_ = nullptr;
};

class TestEngineView : public VideoEngineView {
 public:
  explicit TestEngineView(int32_t profile) : profile_(profile) {}
  int32_t ChannelProfile() const override { return profile_; }

 private:
  int32_t profile_;
};

// Polls condition every few milliseconds for up to timeout; true once it holds.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Gives the decode thread time for several passes before a check that nothing happened; such a
// check can only miss a fault, never fail by itself.
inline void SleepForNegativeCheck() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

}  // namespace test
}  // namespace TavroRTC
