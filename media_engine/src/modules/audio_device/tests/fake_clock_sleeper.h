// A device clock sleeper on a clock the test moves: the device thread's sleeps end when the
// test advances the time past their deadline or something wakes it, and every wake-up is
// counted. Install with SetAudioClockSleeperForTesting before the device is made.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "modules/audio_device/audio_device_external.h"
#include "system_wrappers/tests/test_helpers.h"

namespace TavroRTC {
namespace test {

class FakeClockSleeper : public AudioClockSleeper {
 public:
  explicit FakeClockSleeper(int64_t startUs) : now_(startUs) {}

  int64_t NowUs() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  void SleepUntil(int64_t deadlineUs) override {
    std::unique_lock<std::mutex> lock(mutex_);
    asleep_ = true;
    deadline_ = deadlineUs;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_ && (woken_ || now_ >= deadline_); });
    woken_ = false;
    asleep_ = false;
    ++wakeups_;
  }
  void Wake(int64_t arrivalUs) override {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
    if (arrivalUs >= 0 && (arrival_ < 0 || arrivalUs < arrival_)) arrival_ = arrivalUs;
    changed_.notify_all();
  }
  int64_t TakeArrival() override {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t a = arrival_;
    arrival_ = -1;
    return a;
  }

  void Advance(int64_t us) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += us;
    changed_.notify_all();
  }
  // While held, the device thread stays in its sleep whatever the time and the wakes: a thread
  // held up (a loaded machine, a stalled call), not a stopped one.
  void Hold(bool held) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = held;
    changed_.notify_all();
  }
  // True once the device thread sleeps with nothing due: its deadline lies ahead and no wake is
  // pending. Waits generously (a loaded machine may be slow to run the steps).
  bool WaitSettled() {
    return WaitUntil([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      return asleep_ && !woken_ && deadline_ > now_;
    });
  }
  int wakeups() {
    std::lock_guard<std::mutex> lock(mutex_);
    return wakeups_;
  }
  // The deadline of the current sleep (kForever: until woken).
  int64_t deadline() {
    std::lock_guard<std::mutex> lock(mutex_);
    return deadline_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int64_t now_;
  int64_t deadline_ = 0;
  int64_t arrival_ = -1;
  bool woken_ = false;
  bool asleep_ = false;
  bool held_ = false;
  int wakeups_ = 0;
};

}  // namespace test
}  // namespace TavroRTC
