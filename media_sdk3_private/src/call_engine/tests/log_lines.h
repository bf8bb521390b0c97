// Collects the lines of the RTC log front end while an instance lives (one at a time).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"

namespace tavro {
namespace rtc {
namespace testing {

// Installs a write callback as the log service and stores each line under a mutex, so a test can
// read back what was logged. The callback is a plain function with no user pointer, so it finds
// the living object through the static instance().
class log_lines {
 public:
  struct line {
    int level;
    std::string text;
  };

  log_lines() {
    instance() = this;
    static const commons::log_service kService = {nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, &write};
    commons::set_log_service(&kService);
  }
  ~log_lines() {
    // The service is detached before the pointer is cleared. The filters go to 0x0F, whatever they
    // were before.
    commons::set_log_service(nullptr);
    commons::log_config::set_log_filters(0x0F);
    instance() = nullptr;
  }
  log_lines(const log_lines&) = delete;
  log_lines& operator=(const log_lines&) = delete;

  std::vector<line> all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Lines that contain the fragment.
  std::vector<line> with(const std::string& fragment) const {
    std::vector<line> out;
    // Searches a copy from all(), which takes the lock itself; holding mutex_ here too would
    // deadlock.
    for (const auto& l : all()) {
      if (l.text.find(fragment) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  static log_lines*& instance() {
    static log_lines* current = nullptr;
    return current;
  }
  static int write(int level, int, int, const char* text) {
    log_lines* self = instance();
    if (self == nullptr) return 0;
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back({level, text});
    return 1;
  }

  mutable std::mutex mutex_;
  std::vector<line> lines_;
};

}  // namespace testing
}  // namespace rtc
}  // namespace tavro
