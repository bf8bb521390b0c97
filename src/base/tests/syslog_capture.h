// Records what the process hands to vsyslog (and still forwards it), so tests
// can check log lines without a syslog daemon.
#pragma once

#include <string>
#include <vector>

namespace tavro {
namespace testing {

class syslog_capture {
 public:
  syslog_capture();
  ~syslog_capture();
  syslog_capture(const syslog_capture&) = delete;
  syslog_capture& operator=(const syslog_capture&) = delete;

  std::vector<std::string> lines() const;
  // Number of recorded lines that contain text.
  size_t count(const std::string& text) const;
  bool contains(const std::string& text) const { return count(text) > 0; }
};

}  // namespace testing
}  // namespace tavro
