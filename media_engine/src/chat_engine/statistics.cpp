/*
 * Keeps the last error code and the initialised flag of one engine instance and traces error
 * changes at the level the caller gives. A new error replaces the earlier one, and reading it does
 * not clear it. The error field is mutable, so code that holds only a const object can still
 * record a failure.
 */
#include "chat_engine/statistics.h"

#include <cstring>

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

Statistics::Statistics(int instanceId)
    : lock_(CriticalSectionWrapper::Create()), instanceId_(instanceId) {}

Statistics::~Statistics() = default;

int32_t Statistics::SetInitialized() {
  CriticalSectionScoped cs(lock_.get());
  initialized_ = true;
  return 0;
}

int32_t Statistics::SetUnInitialized() {
  CriticalSectionScoped cs(lock_.get());
  initialized_ = false;
  return 0;
}

bool Statistics::Initialized() const {
  CriticalSectionScoped cs(lock_.get());
  return initialized_;
}

int32_t Statistics::SetLastError(int32_t error) const {
  CriticalSectionScoped cs(lock_.get());
  lastError_ = error;
  return 0;
}

int32_t Statistics::SetLastError(int32_t error, TraceLevel level) const {
  CriticalSectionScoped cs(lock_.get());
  lastError_ = error;
  if (level <= kTraceDebug) {
    Trace::Add(level, kTraceVoice, instanceId_, "error code is set to %d", error);
  }
  return 0;
}

int32_t Statistics::SetLastError(int32_t error, TraceLevel level, const char* message) const {
  // Runs before the lock is taken and before lastError_ changes. Null is tested first because
  // strlen must not get it; 255 characters pass, 256 do not.
  TAVRO_CHECK(message != nullptr && std::strlen(message) < kTraceMaxMessageSize)
      << "strlen(msg) < KTraceMaxMessageSize";
  CriticalSectionScoped cs(lock_.get());
  lastError_ = error;
  if (level <= kTraceDebug) {
    Trace::Add(level, kTraceVoice, instanceId_, "%s (error=%d)", message, error);
  }
  return 0;
}

int32_t Statistics::LastError() const {
  CriticalSectionScoped cs(lock_.get());
  Trace::Add(kTraceInfo, kTraceVoice, instanceId_, "LastError() => %d", lastError_);
  return lastError_;
}

}  // namespace TavroRTC
