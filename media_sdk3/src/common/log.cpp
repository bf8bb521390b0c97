/*
 * Passes log lines and log control calls to a table of functions installed at run time. A line is
 * first tested against the filter mask, then formatted on the stack and given to the table's write
 * function; without a table, or with that entry null, the call has no effect. The table pointer is
 * atomic, so it can be installed while other threads log.
 */
#include "common/log.h"

#include <cstdarg>
#include <cstdio>

namespace tavro {
namespace commons {

std::atomic<unsigned> log_config::enabled_filters{0x0F};

namespace {
constexpr int kModuleCode = 256;
constexpr int kInstanceId = -1;
constexpr size_t kLineBuffer = 256;
constexpr size_t kLineLimit = 255;

std::atomic<const log_service*> g_service{nullptr};
}  // namespace

// Only the pointer is kept, so the table must outlive its use. The release store pairs with the
// acquire loads, making the table's contents visible to readers.
void set_log_service(const log_service* service) { g_service.store(service, std::memory_order_release); }

void log(unsigned filter, const char* format, ...) {
  if ((filter & log_config::enabled_filters.load(std::memory_order_relaxed)) == 0) return;
  char line[kLineBuffer];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line, kLineLimit, format, args);
  va_end(args);
  if (n < 0) return;
  print_log(filter, line);
}

// Does not test the mask; log() has done that before calling here.
void print_log(unsigned filter, const char* line) {
  const log_service* s = g_service.load(std::memory_order_acquire);
  if (s && s->write) s->write(static_cast<int>(filter), kModuleCode, kInstanceId, line);
}

int open_log(const char* path, unsigned max_size) {
  const log_service* s = g_service.load(std::memory_order_acquire);
  if (!s || !s->start) return 0;
  return s->start(path, static_cast<int>(max_size));
}

void close_log() {
  const log_service* s = g_service.load(std::memory_order_acquire);
  if (s && s->stop) s->stop();
}

void flush_log() {
  const log_service* s = g_service.load(std::memory_order_acquire);
  if (s && s->flush) s->flush();
}

void log_config::set_log_file(const char* path, unsigned max_size) {
  const log_service* s = g_service.load(std::memory_order_acquire);
  if (s && s->set_file) s->set_file(path, static_cast<int>(max_size));
}

void log_config::set_log_filters(unsigned mask) {
  enabled_filters.store(mask, std::memory_order_relaxed);
  const log_service* s = g_service.load(std::memory_order_acquire);
  if (s && s->set_filter) s->set_filter(mask);
}

}  // namespace commons
}  // namespace tavro
