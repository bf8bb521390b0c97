// A fresh folder per test under /tmp, removed with its content afterwards.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace tavro {
namespace commons {
namespace testing {

class temp_dir {
 public:
  temp_dir() {
    char tmpl[] = "/tmp/commons_test_XXXXXX";
    if (mkdtemp(tmpl)) path_ = tmpl;
  }
  ~temp_dir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes text to the named file (replacing it) and returns its path, or "" on failure.
  std::string write(const std::string& name, const std::string& text) const {
    std::string p = file(name);
    FILE* f = std::fopen(p.c_str(), "wb");
    if (!f) return std::string();
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = std::fclose(f) == 0 && ok;
    return ok ? p : std::string();
  }

 private:
  std::string path_;
};

}  // namespace testing
}  // namespace commons
}  // namespace tavro
