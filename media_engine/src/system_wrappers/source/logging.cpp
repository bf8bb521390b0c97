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
  // Only INFO, WARNING and ERROR reach the trace; the lower severities map to levels above DEBUG.
  if (severity_ < LS_INFO || severity_ > LS_ERROR) return;
  // The text is an argument, never a format: it may hold '%'.
  Trace::Add(SeverityToLevel(severity_), kTraceUndefined, 0, "%s", print_stream_.str().c_str());
}

bool LogStream::Loggable(int severity) {
  return (SeverityToLevel(severity) & Trace::level_filter) != 0;
}

}  // namespace TavroRTC
