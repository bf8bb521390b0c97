/*
 * Admits or refuses each message against two sliding windows, one shared by all streams and one
 * per stream. A stream has to come from allocate first, because accept refuses an id that is not
 * in the table. A window's byte sum and its entries change together.
 */
#include "main/data_stream_manager.h"

namespace tavro {
namespace rtc {

void DataStreamManager::Window::expire(int64_t nowMs) {
  // An entry stamped 5000 still counts at 5999 and goes at 6000.
  while (!entries.empty() && nowMs - entries.front().time > kWindowMs - 1) {
    bytes -= entries.front().length;
    entries.pop_front();
  }
}

uint16_t DataStreamManager::allocate(bool reliable, bool ordered) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (streams_.size() >= static_cast<size_t>(kMaxStreams)) return 0;
  ++counter_;
  // The third stream, reliable and ordered, gets 3 | 0x8000 | 0x4000 = 0xC003. Streams leave only
  // through reset, so the counter stops at 5, clear of the flag bits.
  uint16_t id = static_cast<uint16_t>(counter_ | (reliable ? kReliableBit : 0) | (ordered ? kOrderedBit : 0));
  streams_[id] = DataStream();
  return id;
}

int DataStreamManager::accept(uint16_t id, size_t length, const Clock& now, uint32_t& seq) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return -2;
  uint16_t len = static_cast<uint16_t>(length);
  const int64_t engineNowMs = now();
  window_.expire(engineNowMs);
  // Six messages of 1024 bytes fill 6144 exactly and pass; one more byte is refused with nothing
  // recorded.
  if (window_.bytes + len > kMaxWindowBytes) return -115;
  window_.bytes += len;
  window_.entries.push_back({engineNowMs, len});

  // The stream's window takes its own reading, after the engine-wide one.
  const int64_t streamNowMs = now();
  DataStream& s = it->second;
  s.window.expire(streamNowMs);
  if (s.window.entries.size() >= kMaxWindowMessages) return -12;
  s.window.bytes += len;
  s.window.entries.push_back({streamNowMs, len});
  seq = ++s.messageCount;
  return 0;
}

void DataStreamManager::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  counter_ = 0;
  streams_.clear();
}

void DataStreamManager::forEach(const std::function<void(uint16_t, DataStream&)>& fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : streams_) fn(entry.first, entry.second);
}

size_t DataStreamManager::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return streams_.size();
}

}  // namespace rtc
}  // namespace tavro
