// The media engine's trace service as the RTC stack drives it: created with createTraceService,
// started with a file or with a callback, written into by the RTC stack's own log lines and
// stopped and released by the stack's log service. Operations are declared in slot order.
#pragma once

namespace tavro {
namespace media {

// Receives every line the trace facility writes, on its "Trace" thread.
class ITraceCallback {
 public:
  virtual void Print(int level, const char* message, int length) = 0;
  virtual ~ITraceCallback() {}
};

class ITraceService {
 public:
  virtual void release() = 0;
  // Both starts take a reference on the trace facility that stopService drops: they pair.
  virtual int startService(const char* file, int maxSize, unsigned int filter) = 0;
  virtual int startService(ITraceCallback* callback, unsigned int filter) = 0;
  virtual int stopService() = 0;
  virtual int setLogFile(const char* file, int maxSize) = 0;
  virtual int setTraceCallback(ITraceCallback* callback) = 0;
  virtual int setLogFilter(unsigned int filter) = 0;
  // text is written as it stands; it must hold no conversion directives.
  virtual int log(int level, int module, int id, const char* text) = 0;
  virtual int flush() = 0;
  virtual int getLogFile(char* buffer) = 0;

 protected:
  ~ITraceService() = default;
};

}  // namespace media
}  // namespace tavro
