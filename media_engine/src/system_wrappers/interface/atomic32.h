// 32-bit counter with atomic, fully ordered read-modify-write operations; the engine's
// reference counts are built on it (an object dies when Decrement returns 0).
#pragma once

#include <cstdint>

namespace TavroRTC {

class AtomicInt32 {
 public:
  explicit AtomicInt32(int32_t initial_value = 0) : value_(initial_value) {}
  ~AtomicInt32() {}

  AtomicInt32(const AtomicInt32&) = delete;
  AtomicInt32& operator=(const AtomicInt32&) = delete;

  // Each returns the value after its own change.
  int32_t Increment() { return __atomic_add_fetch(&value_, 1, __ATOMIC_SEQ_CST); }
  int32_t Decrement() { return __atomic_sub_fetch(&value_, 1, __ATOMIC_SEQ_CST); }
  int32_t Add(int32_t amount) { return __atomic_add_fetch(&value_, amount, __ATOMIC_SEQ_CST); }
  int32_t Subtract(int32_t amount) { return __atomic_sub_fetch(&value_, amount, __ATOMIC_SEQ_CST); }
  // Stores new_value only when the counter holds expected_value.
  bool CompareExchange(int32_t new_value, int32_t expected_value) {
    return __atomic_compare_exchange_n(&value_, &expected_value, new_value, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
  }
  // A plain read without ordering.
  int32_t Value() const { return __atomic_load_n(&value_, __ATOMIC_RELAXED); }

 private:
  int32_t value_;
};

}  // namespace TavroRTC
