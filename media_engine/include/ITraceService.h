// The media engine's trace as the RTC layer's log service drives it (createTraceService).
// Every startService takes a reference on the trace that stopService drops: starts and stops
// pair. The service has no lock: the callback is replaced only around start, stop and the
// callback's own lifetime, while lines may be printing on the "Trace" thread.
#pragma once

namespace tavro {
namespace media {

// Receives every line the trace writes, on its "Trace" thread. text is zero-terminated and
// has no line end; length counts its bytes including the trailing zero byte(s).
class ITraceCallback {
 public:
  virtual void Print(int level, const char* text, int length) = 0;
  virtual ~ITraceCallback() = default;
};

class ITraceService {
 public:
  // Deletes the service.
  virtual void release() = 0;
  // Drops any callback, takes a trace reference, sets the level filter, writes to file (one
  // file of at most maxSize bytes, 0 or negative: no limit) unless file is empty; 1.
  virtual int startService(const char* file, int maxSize, unsigned int filter) = 0;
  // Takes a trace reference, sets the level filter, and hands every line to callback; 1.
  virtual int startService(ITraceCallback* callback, unsigned int filter) = 0;
  // Stops the line delivery and drops the reference taken by startService.
  virtual int stopService() = 0;
  // Flushes, then switches to file; the trace's result (0, or -1).
  virtual int setLogFile(const char* file, int maxSize) = 0;
  // Null: lines go to the file only.
  virtual int setTraceCallback(ITraceCallback* callback) = 0;
  // Bit 15 (0x8000) also prints every line to standard output from then on.
  virtual int setLogFilter(unsigned int filter) = 0;
  // One line of text, taken literally (never as a format).
  virtual int log(int level, int module, int id, const char* text) = 0;
  // Writes every queued line now.
  virtual int flush() = 0;
  // Copies the trace file's name into buffer, which holds 1024 bytes; 0, or -1 without one.
  virtual int getLogFile(char* buffer) = 0;

 protected:
  // Only release() deletes a service; virtual, so that a derived service is torn down whole.
  virtual ~ITraceService() = default;
};

}  // namespace media
}  // namespace tavro
