// Log front end of the RTC stack: filters a line by the process-wide mask, formats it into a
// stack buffer and hands it to the media engine's trace service.
#pragma once

#include <atomic>

namespace tavro {
namespace commons {

enum log_filters : unsigned {
  log_info = 0x0001,
  log_warning = 0x0002,
  log_error = 0x0004,
  log_fatal = 0x0008,
  log_p2p = 0x0200,
  log_debug = 0x0800,
};

struct log_config {
  // 0x0F at start: info, warning, error and fatal on; peer-to-peer and debug off.
  static std::atomic<unsigned> enabled_filters;
  static void set_log_file(const char* path, unsigned max_size);
  static void set_log_filters(unsigned mask);
};

// The trace service the lines go to. The media engine's log service installs its functions here
// once it exists; until then (or with null) every line is dropped and open_log returns 0.
struct log_service {
  int (*start)(const char* path, int max_size);
  void (*stop)();
  void (*flush)();
  void (*set_file)(const char* path, int max_size);
  void (*set_filter)(unsigned mask);
  int (*write)(int level, int module, int id, const char* text);
};
void set_log_service(const log_service* service);

// True when debug lines are let through (they are built only then).
inline bool debug_log_on() { return (log_config::enabled_filters.load() & log_debug) != 0; }

// A line holds at most 254 characters; longer output is cut.
void log(unsigned filter, const char* format, ...) __attribute__((format(printf, 2, 3)));
void print_log(unsigned filter, const char* line);
int open_log(const char* path, unsigned max_size);
void close_log();
void flush_log();

}  // namespace commons
}  // namespace tavro
