/*
 * Puts a reference-counted service in front of TavroRTC::Trace. Each start takes a trace reference
 * and installs this object as the trace's callback; a stop removes the callback and gives one
 * reference back. Trace lines arrive in Print, which passes them to the external callback if one
 * is set, or else to standard output once setLogFilter has seen the print bit. Both settings are
 * atomics, so they can change while lines arrive.
 */
#include "chat_engine/trace_service.h"

#include <cstdio>
#include <cstring>

namespace tavro {
namespace media {

namespace {
// A filter with this bit also prints every line to standard output.
constexpr unsigned int kPrintToStdoutBit = 0x8000;
}  // namespace

// Gives back the references of starts that were never stopped: after two starts and one stop, one
// is released here.
TraceService::~TraceService() {
  while (references_ > 0) stopService();
}

void TraceService::release() { delete this; }

void TraceService::acquireTrace(unsigned int filter) {
  TavroRTC::Trace::Acquire();
  ++references_;
  TavroRTC::Trace::level_filter.store(filter);
}

int TraceService::setFile(const char* file, int maxSize) {
  // One file, no numbering; a negative size means no limit.
  return TavroRTC::Trace::SetTraceFile(file, 0, maxSize < 0 ? 0 : maxSize);
}

int TraceService::startService(const char* file, int maxSize, unsigned int filter) {
  // A start with a file drops the external callback of an earlier start, which Print would
  // otherwise keep calling.
  externalCallback_.store(nullptr);
  acquireTrace(filter);
  if (file && *file) setFile(file, maxSize);
  TavroRTC::Trace::SetTraceCallback(this);
  return 1;
}

int TraceService::startService(ITraceCallback* callback, unsigned int filter) {
  externalCallback_.store(callback);
  acquireTrace(filter);
  TavroRTC::Trace::SetTraceCallback(this);
  return 1;
}

int TraceService::stopService() {
  // Without a reference held there is nothing to give back, so Release never outnumbers Acquire.
  if (references_ == 0) return 0;
  TavroRTC::Trace::SetTraceCallback(nullptr);
  --references_;
  TavroRTC::Trace::Release();
  return 0;
}

int TraceService::setLogFile(const char* file, int maxSize) {
  TavroRTC::Trace::Flush();
  return setFile(file, maxSize);
}

int TraceService::setTraceCallback(ITraceCallback* callback) {
  externalCallback_.store(callback);
  return TavroRTC::Trace::SetTraceCallback(this);
}

int TraceService::setLogFilter(unsigned int filter) {
  if (filter & kPrintToStdoutBit) printToStdout_.store(true);
  TavroRTC::Trace::level_filter.store(filter);
  return 0;
}

int TraceService::log(int level, int module, int id, const char* text) {
  // The caller's text is data, never a format: a '%' in it is printed as it stands.
  TavroRTC::Trace::Add(static_cast<TavroRTC::TraceLevel>(level),
                       static_cast<TavroRTC::TraceModule>(module), id, "%s", text ? text : "");
  return 0;
}

int TraceService::flush() {
  TavroRTC::Trace::Flush();
  return 0;
}

int TraceService::getLogFile(char* buffer) {
  if (!buffer) return -1;
  return TavroRTC::Trace::GetTraceFile(buffer);
}

void TraceService::Print(TavroRTC::TraceLevel level, const char* text, int length) {
  ITraceCallback* callback = externalCallback_.load();
  if (callback) {
    callback->Print(static_cast<int>(level), text, length);
  } else if (printToStdout_.load() && text) {
    std::fwrite(text, 1, std::strlen(text), stdout);
    std::fputc('\n', stdout);
  }
}

}  // namespace media
}  // namespace tavro
