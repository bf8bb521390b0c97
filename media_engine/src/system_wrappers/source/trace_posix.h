#pragma once

#include "system_wrappers/source/trace_impl.h"

namespace TavroRTC {

class CriticalSectionWrapper;

class TraceImplPosix : public TraceImpl {
 public:
  TraceImplPosix();
  ~TraceImplPosix() override;

  // "(hh:mm:ss:mmm |ddddd) " in local time; 22, or -1 without a time of day.
  int32_t AddTime(char* trace_message, TraceLevel level) const override;
  // "Build info: <date and time of the build>"; string length + 1.
  int32_t AddBuildInfo(char* trace_message) const override;
  // "Local Date: <24-character calendar time>"; string length + 1.
  int32_t AddLocalDate(char* trace_message) const override;

 private:
  CriticalSectionWrapper* crit_sect_;
  // Millisecond parts of the previous lines' times, one for APICALL lines and one for the
  // rest; the delta field is the difference to them.
  mutable uint32_t prev_api_tick_count_;
  mutable uint32_t prev_tick_count_;
};

}  // namespace TavroRTC
