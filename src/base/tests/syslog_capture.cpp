/*
 * Defines vsyslog in the test program, so that log calls reaching it are formatted into a shared
 * list and then passed on to the C library. The list exists only while a syslog_capture does;
 * otherwise lines are just forwarded. One mutex guards it against threads that log during a test.
 */
#include "syslog_capture.h"

#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <syslog.h>

#include <mutex>

namespace tavro {
namespace testing {
namespace {

std::mutex g_mutex;
std::vector<std::string>* g_lines = nullptr;

void record(const char* fmt, va_list ap) {
  char buf[4096];
  vsnprintf(buf, sizeof(buf), fmt, ap);
  std::lock_guard<std::mutex> guard(g_mutex);
  if (g_lines != nullptr) g_lines->push_back(buf);
}

}  // namespace

syslog_capture::syslog_capture() {
  std::lock_guard<std::mutex> guard(g_mutex);
  // A new capture discards the lines of an earlier one and starts empty.
  delete g_lines;
  g_lines = new std::vector<std::string>();
}

syslog_capture::~syslog_capture() {
  std::lock_guard<std::mutex> guard(g_mutex);
  delete g_lines;
  g_lines = nullptr;
}

std::vector<std::string> syslog_capture::lines() const {
  std::lock_guard<std::mutex> guard(g_mutex);
  return g_lines != nullptr ? *g_lines : std::vector<std::string>();
}

size_t syslog_capture::count(const std::string& text) const {
  size_t n = 0;
  for (const std::string& line : lines()) n += line.find(text) != std::string::npos;
  return n;
}

}  // namespace testing
}  // namespace tavro

// Interposes the C library's vsyslog for this test program only.
extern "C" void vsyslog(int priority, const char* fmt, va_list ap) {
  typedef void (*vsyslog_fn)(int, const char*, va_list);
  static vsyslog_fn real = reinterpret_cast<vsyslog_fn>(dlsym(RTLD_NEXT, "vsyslog"));
  // Formatting uses up a va_list, so record gets a copy and the original stays intact for the real
  // function.
  va_list copy;
  va_copy(copy, ap);
  tavro::testing::record(fmt, copy);
  va_end(copy);
  if (real != nullptr) real(priority, fmt, ap);
}
