#include "paced_sender/seq_set.h"

namespace tavro {
namespace pacing {

constexpr uint64_t SeqSet::kEmpty;
constexpr size_t SeqSet::kFirstSlots;

size_t SeqSet::home(uint64_t key) const {
  // Fibonacci hashing: keys differ mostly in their high half (seq << 16 | stream type).
  return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
}

size_t SeqSet::find(uint32_t key) const {
  const size_t mask = slots_.size() - 1;
  size_t i = home(key);
  while (slots_[i] != kEmpty && slots_[i] != key) i = (i + 1) & mask;
  return i;
}

bool SeqSet::contains(uint32_t key) const { return !slots_.empty() && slots_[find(key)] == key; }

bool SeqSet::insert(uint32_t key) {
  if (slots_.empty() || (size_ + 1) * 2 > slots_.size()) grow();
  size_t i = find(key);
  if (slots_[i] == key) return false;
  slots_[i] = key;
  ++size_;
  return true;
}

bool SeqSet::erase(uint32_t key) {
  if (slots_.empty()) return false;
  size_t i = find(key);
  if (slots_[i] != key) return false;
  const size_t mask = slots_.size() - 1;
  slots_[i] = kEmpty;
  --size_;
  // Moves back each later key of the run whose home does not lie in (i, j], so that every key
  // stays reachable from its home without a gap.
  for (size_t j = (i + 1) & mask; slots_[j] != kEmpty; j = (j + 1) & mask) {
    const size_t k = home(slots_[j]);
    const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
    if (stays) continue;
    slots_[i] = slots_[j];
    slots_[j] = kEmpty;
    i = j;
  }
  return true;
}

void SeqSet::clear() {
  if (size_ == 0) return;
  for (uint64_t& s : slots_) s = kEmpty;
  size_ = 0;
}

void SeqSet::grow() {
  std::vector<uint64_t> old;
  old.swap(slots_);
  const size_t slots = old.empty() ? kFirstSlots : old.size() * 2;
  slots_.assign(slots, kEmpty);
  shift_ = 64;
  for (size_t n = slots; n > 1; n >>= 1) --shift_;
  size_ = 0;
  for (uint64_t k : old) {
    if (k != kEmpty) {
      slots_[find(static_cast<uint32_t>(k))] = k;
      ++size_;
    }
  }
}

}  // namespace pacing
}  // namespace tavro
