// A bounded cache of packets keyed by sequence number, for answering retransmission requests.
//
// Entries keep the order of their first insertion: when the cache is full the oldest one goes.
// Storing a key that is present overwrites its value in place and keeps its age, so a packet sent
// again under the same number does not push out younger ones. Owner's thread only.
#pragma once

#include <cstddef>
#include <iterator>
#include <list>
#include <unordered_map>
#include <utility>

namespace tavro {
namespace commons {

template <typename Key, typename Value>
class packet_cache {
 public:
  using entry_type = std::pair<Key, Value>;
  using list_type = std::list<entry_type>;

  explicit packet_cache(size_t capacity) : capacity_(capacity), index_(kInitialBuckets) {
    index_.max_load_factor(1.0f);
  }

  // Stores a copy of value under key and returns the stored value.
  Value& set_entry(const Key& key, const Value& value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      it->second->second = value;
      return it->second->second;
    }
    if (capacity_ == 0) {
      // Nothing can be kept: the value lives in a spare slot that the next call reuses.
      spare_ = value;
      return spare_;
    }
    if (entries_.size() >= capacity_) {
      // Reuse the evicted node so that a full cache does not allocate.
      index_.erase(entries_.front().first);
      entries_.splice(entries_.end(), entries_, entries_.begin());
      entries_.back().first = key;
      entries_.back().second = value;
    } else {
      entries_.emplace_back(key, value);
    }
    index_[key] = std::prev(entries_.end());
    return entries_.back().second;
  }

  const Value* find(const Key& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }

  // Removes entries from the oldest on while pred(value) holds; returns how many went.
  template <typename Pred>
  size_t erase_oldest_while(Pred pred) {
    size_t n = 0;
    while (!entries_.empty() && pred(entries_.front().second)) {
      index_.erase(entries_.front().first);
      entries_.pop_front();
      ++n;
    }
    return n;
  }

  size_t size() const { return entries_.size(); }
  size_t capacity() const { return capacity_; }
  bool empty() const { return entries_.empty(); }
  const list_type& entries() const { return entries_; }

 private:
  static constexpr size_t kInitialBuckets = 10;

  size_t capacity_;
  list_type entries_;
  std::unordered_map<Key, typename list_type::iterator> index_;
  Value spare_{};
};

}  // namespace commons
}  // namespace tavro
