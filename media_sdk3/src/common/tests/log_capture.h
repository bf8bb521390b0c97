// Captures commons log lines in place of the media engine's trace service.
#pragma once

#include <string>
#include <vector>

namespace tavro {
namespace commons {
namespace testing {

struct captured_line {
  int level;
  int module;
  int id;
  std::string text;
};

class log_capture {
 public:
  log_capture();
  ~log_capture();
  log_capture(const log_capture&) = delete;
  log_capture& operator=(const log_capture&) = delete;

  std::vector<captured_line> lines() const;
  size_t count(const std::string& fragment) const;
  bool contains(const std::string& fragment) const { return count(fragment) > 0; }
  void clear();

  // What the fake service saw of start/stop/filter calls.
  int starts() const;
  // Path and size limit of the latest open_log call, also when the service was running already.
  std::string last_path() const;
  int last_max_size() const;
  // Path and size limit of the latest set_log_file call made while the service ran (the file the
  // running service switched to); empty when none was.
  std::string current_file() const;
  int current_file_max_size() const;
  unsigned last_filter() const;
  bool running() const;
};

}  // namespace testing
}  // namespace commons
}  // namespace tavro
