// A fixed-size ring that pairs an RTP timestamp with an opaque pointer (not owned): the
// generic decoder stores the information of each frame it sends to the decoder and takes it
// back when the decoded picture with that timestamp returns. No lock: the owner guards it.
#pragma once

#include <cstdint>
#include <vector>

namespace TavroRTC {

class VCMTimestampMap {
 public:
  // length entries; 10 when length is 0 or less.
  explicit VCMTimestampMap(int32_t length = 10);

  // Stores the pair: 0, or -1 when the ring was full and its oldest entry was overwritten.
  int32_t Add(uint32_t timestamp, void* data);
  // The data stored with timestamp, or null. Entries older than timestamp (in RTP wrap
  // order) are dropped on the way; an entry newer than it stops the walk and stays.
  void* Pop(uint32_t timestamp);
  bool IsEmpty() const { return count_ == 0; }
  int32_t Length() const { return length_; }

 private:
  struct Entry {
    uint32_t timestamp = 0;
    void* data = nullptr;
  };

  std::vector<Entry> ring_;
  int32_t length_;
  int32_t next_add_ = 0;
  int32_t next_pop_ = 0;
  int32_t count_ = 0;
};

}  // namespace TavroRTC
