// Collects the media engine's trace lines for one test.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "system_wrappers/interface/trace.h"

namespace tavro {
namespace test {

class TraceCollector : public TavroRTC::TraceCallback {
 public:
  TraceCollector();
  ~TraceCollector() override;
  void Print(TavroRTC::TraceLevel level, const char* text, int length) override;
  // Lines written so far (after a flush) that contain text.
  int Count(const std::string& text);
  // Those lines, one per line of the answer, for a failure's message.
  std::string Lines(const std::string& text);

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  uint32_t saved_filter_;
};

}  // namespace test
}  // namespace tavro
