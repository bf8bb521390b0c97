// The audio engine's last error and initialised flag. Every operation takes the object's lock;
// traces go to module 1 with the engine's instance id.
#pragma once

#include <memory>

#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

class Statistics {
 public:
  static constexpr size_t kTraceMaxMessageSize = 256;

  explicit Statistics(int instanceId);
  ~Statistics();

  int32_t SetInitialized();
  int32_t SetUnInitialized();
  bool Initialized() const;
  int32_t SetLastError(int32_t error) const;
  // Traces "error code is set to %d" when level is at most kTraceDebug.
  int32_t SetLastError(int32_t error, TraceLevel level) const;
  // Traces "<message> (error=<error>)"; the message must be shorter than 256 characters.
  int32_t SetLastError(int32_t error, TraceLevel level, const char* message) const;
  int32_t LastError() const;

 private:
  std::unique_ptr<CriticalSectionWrapper> lock_;
  const int instanceId_;
  mutable int32_t lastError_ = 0;
  bool initialized_ = false;
};

}  // namespace TavroRTC
