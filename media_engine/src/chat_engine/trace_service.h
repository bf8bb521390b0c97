// The trace service that createTraceService hands the RTC layer: starts and stops the media
// engine's trace (system_wrappers/interface/trace.h), chooses its file, filter and callback,
// and writes the RTC layer's own lines into it.
//
// Threads: Print runs on the trace's "Trace" thread; everything else on the RTC layer's
// threads. The callback pointer and the standard-output switch are atomics because Print reads
// them while the RTC layer may replace them.
#pragma once

#include <atomic>

#include "ITraceService.h"
#include "system_wrappers/interface/trace.h"

namespace tavro {
namespace media {

class TraceService : public ITraceService, public TavroRTC::TraceCallback {
 public:
  TraceService() = default;
  // A service released while started stops first, so the trace never keeps a callback into
  // freed memory.
  ~TraceService() override;
  TraceService(const TraceService&) = delete;
  TraceService& operator=(const TraceService&) = delete;

  void release() override;
  int startService(const char* file, int maxSize, unsigned int filter) override;
  int startService(ITraceCallback* callback, unsigned int filter) override;
  int stopService() override;
  int setLogFile(const char* file, int maxSize) override;
  int setTraceCallback(ITraceCallback* callback) override;
  int setLogFilter(unsigned int filter) override;
  int log(int level, int module, int id, const char* text) override;
  int flush() override;
  int getLogFile(char* buffer) override;

  // TavroRTC::TraceCallback: every line the trace writes.
  void Print(TavroRTC::TraceLevel level, const char* text, int length) override;

  bool printsToStdout() const { return printToStdout_.load(); }

 private:
  void acquireTrace(unsigned int filter);
  static int setFile(const char* file, int maxSize);

  std::atomic<ITraceCallback*> externalCallback_{nullptr};
  std::atomic<bool> printToStdout_{false};
  // Trace references taken by startService and not yet dropped: a stop without a start must
  // not drop a reference that belongs to someone else.
  int references_ = 0;
};

}  // namespace media
}  // namespace tavro
