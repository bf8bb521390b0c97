// Bookkeeping of the host's data streams: stream ids, per-stream sequence numbers and the two
// one-second send windows that limit how much a host may send.
//
// Threads: every operation takes the manager's mutex. The host's threads allocate streams and
// account messages; "RtcEngineThread" resets the table when a call or echo test ends and walks
// it for the reliable streams' sync messages. The lock is held for the bookkeeping only, never
// while a message is posted or sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace tavro {
namespace rtc {

class DataStreamManager {
 public:
  static constexpr int kMaxStreams = 5;
  static constexpr size_t kMaxMessageBytes = 1024;
  static constexpr uint32_t kMaxWindowBytes = 6144;  // all streams, one second
  static constexpr size_t kMaxWindowMessages = 30;   // one stream, one second
  static constexpr int64_t kWindowMs = 1000;
  static constexpr uint16_t kReliableBit = 0x8000;
  static constexpr uint16_t kOrderedBit = 0x4000;
  static constexpr uint16_t kCounterMask = 0x3FFF;

  struct WindowEntry {
    int64_t time;  // steady clock, ms
    uint16_t length;
  };
  struct Window {
    uint32_t bytes = 0;
    std::deque<WindowEntry> entries;  // oldest first
    // Drops the entries more than 999 ms older than now.
    void expire(int64_t nowMs);
  };
  struct DataStream {
    uint32_t messageCount = 0;  // sequence number of the last accepted message
    Window window;
    uint32_t syncCounter = 0;
  };

  DataStreamManager() : streams_(10) {}
  DataStreamManager(const DataStreamManager&) = delete;
  DataStreamManager& operator=(const DataStreamManager&) = delete;

  // A new stream's id (counter in bits 0-13, bit 15 reliable, bit 14 ordered); 0 when five
  // streams exist already.
  uint16_t allocate(bool reliable, bool ordered);
  // Steady-clock milliseconds; each window reads it at its own step.
  using Clock = std::function<int64_t()>;

  // Accounts one message of length bytes on stream id: 0 with the message's sequence number in
  // seq; -2 unknown stream, -115 over the engine-wide byte budget, -12 too many messages on the
  // stream. A -12 message still counts against the byte budget.
  int accept(uint16_t id, size_t length, const Clock& now, uint32_t& seq);
  // The call ended: ids start again from 1, every stream goes.
  void reset();
  // Runs fn over the streams under the mutex.
  void forEach(const std::function<void(uint16_t id, DataStream& stream)>& fn);
  size_t size();

 private:
  std::mutex mutex_;
  uint16_t counter_ = 0;
  std::unordered_map<uint16_t, DataStream> streams_;
  Window window_;  // all streams
};

}  // namespace rtc
}  // namespace tavro
