/*
 * Queues timestamp and pointer pairs in a ring, oldest at next_pop_ and next free slot at
 * next_add_; Add and Pop rely on timestamps being added in stream order.
 */
#include "modules/video_coding/main/source/timestamp_map.h"

#include "modules/video_coding/main/source/jitter_buffer_common.h"
#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

VCMTimestampMap::VCMTimestampMap(int32_t length)
    : ring_(static_cast<size_t>(length > 0 ? length : 10)),
      length_(static_cast<int32_t>(ring_.size())) {}

int32_t VCMTimestampMap::Add(uint32_t timestamp, void* data) {
  ring_[next_add_].timestamp = timestamp;
  ring_[next_add_].data = data;
  next_add_ = (next_add_ + 1) % length_;
  // count_ stays at length_ here. With three slots full and the oldest in slot 0, the write lands
  // there and both indices move to 1.
  if (count_ == length_) {
    // Full: the entry just written was the oldest.
    next_pop_ = next_add_;
    return -1;
  }
  ++count_;
  return 0;
}

void* VCMTimestampMap::Pop(uint32_t timestamp) {
  while (count_ > 0) {
    TAVRO_CHECK(next_pop_ < length_ && next_pop_ >= 0)
        << "_nextPopIx < _length && _nextPopIx >= 0";
    Entry& entry = ring_[next_pop_];
    if (entry.timestamp == timestamp) {
      void* data = entry.data;
      entry.data = nullptr;
      next_pop_ = (next_pop_ + 1) % length_;
      --count_;
      return data;
    }
    // With 100 and 300 stored, Pop(200) drops 100, stops here and keeps 300 for its own call.
    if (IsNewerTimestamp(entry.timestamp, timestamp)) return nullptr;
    // Older than the one asked for: its picture will not come any more.
    entry.data = nullptr;
    next_pop_ = (next_pop_ + 1) % length_;
    --count_;
  }
  return nullptr;
}

}  // namespace TavroRTC
