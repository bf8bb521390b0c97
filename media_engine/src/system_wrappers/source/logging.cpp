#include "system_wrappers/interface/logging.h"

#include <cstring>

#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

TraceLevel SeverityToLevel(int severity) {
  switch (severity) {
    case LS_SENSITIVE:
    case LS_VERBOSE:
      return kTraceInfoDebug;
    case LS_TERSE:
      return kTraceTerseInfo;
    case LS_INFO:
      return kTraceInfo;
    case LS_WARNING:
      return kTraceWarning;
    case LS_ERROR:
      return kTraceError;
    default:
      return kTraceNone;
  }
}

const char* FilenameFromPath(const char* file) {
  const char* end1 = strrchr(file, '/');
  const char* end2 = strrchr(file, '\\');
  if (end1 == nullptr && end2 == nullptr) return file;
  return (end1 > end2 ? end1 : end2) + 1;
}

}  // namespace

LogStream::LogStream(const char* file, int line, int severity) : severity_(severity) {
  if (file != nullptr) print_stream_ << "(" << FilenameFromPath(file) << ":" << line << "): ";
}

LogStream::~LogStream() {
  const std::string text = print_stream_.str();
  if (severity_ < LS_SENSITIVE || severity_ > LS_ERROR) return;
  const TraceLevel level = SeverityToLevel(severity_);
  // Only the levels up to DEBUG reach the trace.
  if (level > kTraceDebug) return;
  // The text is an argument, never a format: it may hold '%'.
  Trace::Add(level, kTraceUndefined, 0, "%s", text.c_str());
}

bool LogStream::Loggable(int severity) {
  return (SeverityToLevel(severity) & Trace::level_filter) != 0;
}

}  // namespace TavroRTC
