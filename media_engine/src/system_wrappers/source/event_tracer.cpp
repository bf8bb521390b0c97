/*
 * Hands trace events to two functions that are installed through SetHooks. Until then every
 * category reads as disabled and events are dropped, so tracing calls work with or without hooks.
 */
#include "system_wrappers/interface/event_tracer.h"

namespace TavroRTC {

namespace {
GetCategoryEnabledPtr g_get_category_enabled_ptr = nullptr;
AddTraceEventPtr g_add_trace_event_ptr = nullptr;
}  // namespace

void EventTracer::SetHooks(GetCategoryEnabledPtr get_category_enabled_ptr,
                           AddTraceEventPtr add_trace_event_ptr) {
  // Null is accepted and switches that hook off; the two are tested separately, so one may be set
  // without the other.
  g_get_category_enabled_ptr = get_category_enabled_ptr;
  g_add_trace_event_ptr = add_trace_event_ptr;
}

const unsigned char* EventTracer::CategoryEnabled(const char* name) {
  if (g_get_category_enabled_ptr != nullptr) return g_get_category_enabled_ptr(name);
  // A zero flag: disabled.
  static const unsigned char kDisabled = 0;
  // The flag is static so that its address stays valid after the call returns.
  return &kDisabled;
}

void EventTracer::AddEvent(char phase, const unsigned char* category_enabled, const char* name,
                           unsigned long long id, int num_args, const char** arg_names,
                           const unsigned char* arg_types, const unsigned long long* arg_values,
                           unsigned char flags) {
  if (g_add_trace_event_ptr != nullptr) {
    g_add_trace_event_ptr(phase, category_enabled, name, id, num_args, arg_names, arg_types,
                          arg_values, flags);
  }
}

}  // namespace TavroRTC
