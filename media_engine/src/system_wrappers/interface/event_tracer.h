// Hooks through which the engine could hand category trace events to a host. Without
// hooks every category is disabled.
#pragma once

#include <cstdint>

namespace TavroRTC {

typedef const unsigned char* (*GetCategoryEnabledPtr)(const char* name);
typedef void (*AddTraceEventPtr)(char phase, const unsigned char* category_enabled,
                                 const char* name, unsigned long long id, int num_args,
                                 const char** arg_names, const unsigned char* arg_types,
                                 const unsigned long long* arg_values, unsigned char flags);

class EventTracer {
 public:
  // Plain process-wide pointers without a lock: set them before events are traced.
  static void SetHooks(GetCategoryEnabledPtr get_category_enabled_ptr,
                       AddTraceEventPtr add_trace_event_ptr);
  // Pointer to a flag byte; nonzero means enabled.
  static const unsigned char* CategoryEnabled(const char* name);
  static void AddEvent(char phase, const unsigned char* category_enabled, const char* name,
                       unsigned long long id, int num_args, const char** arg_names,
                       const unsigned char* arg_types, const unsigned long long* arg_values,
                       unsigned char flags);
};

}  // namespace TavroRTC
