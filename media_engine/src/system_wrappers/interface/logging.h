// Stream-style log line: text written into it becomes one trace line when it ends.
#pragma once

#include <sstream>

namespace TavroRTC {

// Severities; only 3..5 reach the trace (as INFO, WARN and ERROR).
enum LoggingSeverity {
  LS_SENSITIVE = 0,
  LS_VERBOSE = 1,
  LS_TERSE = 2,
  LS_INFO = 3,
  LS_WARNING = 4,
  LS_ERROR = 5,
};

class LogStream {
 public:
  // Starts the text with "(<base name>:<line>): "; a null file starts it empty.
  LogStream(const char* file, int line, int severity);
  ~LogStream();

  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;

  std::ostream& stream() { return print_stream_; }

  // Whether the severity's trace level passes the trace filter now.
  static bool Loggable(int severity);

 private:
  std::ostringstream print_stream_;
  int severity_;
};

// Lets the conditional in TAVRO_LOG have void on both sides.
class LogMessageVoidify {
 public:
  void operator&(std::ostream&) {}
};

}  // namespace TavroRTC

// TAVRO_LOG(LS_WARNING) << "x=" << x;  (nothing is formatted when the line cannot pass)
#define TAVRO_LOG(sev)                          \
  !TavroRTC::LogStream::Loggable(TavroRTC::sev) \
      ? (void)0                                 \
      : TavroRTC::LogMessageVoidify() &         \
            TavroRTC::LogStream(__FILE__, __LINE__, TavroRTC::sev).stream()
