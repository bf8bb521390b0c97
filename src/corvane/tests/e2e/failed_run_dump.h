// On a failed test, keeps the run's files and prints what every program said and the recorder's
// log. It refers to the test's own pointers and folder and reads them when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace corvane_e2e {

class FailedRunDump {
 public:
  FailedRunDump(ScratchDir& scratch, Standin& standin,
                std::vector<const std::unique_ptr<ChildProcess>*> programs, const std::string& folder)
      : scratch_(scratch), standin_(standin), programs_(std::move(programs)), folder_(folder) {}
  FailedRunDump(const FailedRunDump&) = delete;
  FailedRunDump& operator=(const FailedRunDump&) = delete;

  ~FailedRunDump() {
    if (!::testing::Test::HasFailure()) return;
    scratch_.keep();
    std::fprintf(stderr, "---- the run's files are kept in %s\n", scratch_.path().c_str());
    if (standin_.process() != nullptr) {
      std::fprintf(stderr, "---- %s ----\n%s\n", standin_.process()->name().c_str(),
                   standin_.process()->output().c_str());
    }
    for (const std::unique_ptr<ChildProcess>* p : programs_) {
      if (*p) std::fprintf(stderr, "---- %s ----\n%s\n", (*p)->name().c_str(), (*p)->output().c_str());
    }
    if (!folder_.empty()) {
      std::fprintf(stderr, "---- recorder log ----\n%s\n", recorderLog(folder_).c_str());
    }
  }

 private:
  ScratchDir& scratch_;
  Standin& standin_;
  std::vector<const std::unique_ptr<ChildProcess>*> programs_;
  const std::string& folder_;
};

}  // namespace corvane_e2e
