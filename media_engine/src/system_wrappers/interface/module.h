// A unit of periodic work driven by a ProcessThread.
#pragma once

#include <cstdint>

namespace TavroRTC {

class Module {
 public:
  virtual int32_t ChangeId(const int32_t id) = 0;
  // Milliseconds until the module wants Process; 0 or less means now.
  virtual int32_t TimeUntilNextProcess() = 0;
  // Called on the process thread with its module lock held.
  virtual int32_t Process() = 0;
  virtual ~Module() {}
};

}  // namespace TavroRTC
