/*
 * Replaces the log service with a fake that stores lines in memory, so that tests can look at what
 * was logged. Constructing a log_capture resets the recorded state, installs the table of fake
 * functions and opens the log; destroying it closes the log and removes the table. The fakes are
 * plain functions without a context argument, so their state lives in globals that all log_capture
 * objects share, and only one should be alive at a time. One mutex guards that state, so lines may
 * arrive from other threads while a test reads.
 */
#include "log_capture.h"

#include <mutex>

#include "common/log.h"

namespace tavro {
namespace commons {
namespace testing {

namespace {
std::mutex g_mutex;
std::vector<captured_line> g_lines;
bool g_running = false;
int g_starts = 0;
unsigned g_filter = 0;
std::string g_path;
int g_max_size = 0;
std::string g_set_file_path;
int g_set_file_max_size = 0;

int fake_start(const char* path, int max_size) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Recorded before the running check, so a second open shows its path and size even though it
  // returns 1 and starts nothing.
  g_path = path ? path : "";
  g_max_size = max_size;
  if (g_running) return 1;
  g_running = true;
  ++g_starts;
  // Picks up a mask that was set while no service ran, since fake_set_filter ignores such calls.
  g_filter = log_config::enabled_filters.load();
  return 0;
}
void fake_stop() {
  // The captured lines are kept, so a test can still read them after closing the log.
  std::lock_guard<std::mutex> lock(g_mutex);
  g_running = false;
}
void fake_flush() {}
void fake_set_file(const char* path, int max_size) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // As the real service: a switch while none runs is not remembered.
  if (!g_running) return;
  g_set_file_path = path ? path : "";
  g_set_file_max_size = max_size;
}
void fake_set_filter(unsigned mask) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_running) g_filter = mask;
}
int fake_write(int level, int module, int id, const char* text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_running) return 0;
  g_lines.push_back({level, module, id, text});
  return 1;
}

// Filled by position. fake_stop and fake_flush have the same signature, so swapping them would
// still compile.
const log_service kFake = {fake_start, fake_stop, fake_flush, fake_set_file, fake_set_filter, fake_write};
}  // namespace

log_capture::log_capture() {
  {
    // The inner scope must end before the calls below: open_log reaches fake_start, which locks
    // this same non-recursive mutex. g_path and g_max_size need no reset, as that call overwrites
    // them.
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
    g_running = false;
    g_starts = 0;
    g_filter = 0;
    g_set_file_path.clear();
    g_set_file_max_size = 0;
  }
  log_config::set_log_filters(0x0F);
  set_log_service(&kFake);
  open_log("capture.log", 262144);
}

log_capture::~log_capture() {
  // Closed while the fake is still installed, so that the stop reaches it.
  close_log();
  set_log_service(nullptr);
  log_config::set_log_filters(0x0F);
}

std::vector<captured_line> log_capture::lines() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_lines;
}

size_t log_capture::count(const std::string& fragment) const {
  std::lock_guard<std::mutex> lock(g_mutex);
  size_t n = 0;
  for (const auto& l : g_lines) {
    // Counts lines, not occurrences: a line holding the fragment twice adds 1.
    if (l.text.find(fragment) != std::string::npos) ++n;
  }
  return n;
}

void log_capture::clear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.clear();
}

int log_capture::starts() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_starts;
}

std::string log_capture::last_path() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_path;
}

int log_capture::last_max_size() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_max_size;
}

std::string log_capture::current_file() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_set_file_path;
}

int log_capture::current_file_max_size() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_set_file_max_size;
}

unsigned log_capture::last_filter() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_filter;
}

bool log_capture::running() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_running;
}

}  // namespace testing
}  // namespace commons
}  // namespace tavro
