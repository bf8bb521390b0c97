// A set of 32-bit packet keys in one open-addressed table (linear probing, deletion by backward
// shift, at most half full), for the per-answer bookkeeping of paced retransmissions: inserting
// and erasing allocate nothing once the table has grown to the largest size it has held.
//
// Not thread-safe: its owner's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavro {
namespace pacing {

class SeqSet {
 public:
  // False (nothing changes) when the key is already in.
  bool insert(uint32_t key);
  // False when the key was not in.
  bool erase(uint32_t key);
  bool contains(uint32_t key) const;
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Empties the set; the table keeps its size.
  void clear();

 private:
  static constexpr uint64_t kEmpty = ~0ull;  // no 32-bit key reads as this
  static constexpr size_t kFirstSlots = 64;

  size_t home(uint64_t key) const;
  // The key's slot, or the empty slot where it would go.
  size_t find(uint32_t key) const;
  void grow();

  std::vector<uint64_t> slots_;
  size_t size_ = 0;
  unsigned shift_ = 64;  // 64 - log2(slots)
};

}  // namespace pacing
}  // namespace tavro
