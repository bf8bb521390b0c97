// Local UDP ports from a closed range, lowest free port first. Used on the loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavro {
namespace commons {

class port_allocator {
 public:
  // Owners build it only when 0 < low < high <= 65535.
  port_allocator(uint16_t low, uint16_t high);

  bool alloc_port(uint16_t& port);
  // Marks a port taken that was bound without asking the allocator (a bind that moved on to a
  // neighbouring port); false when it lies outside the range or is taken already.
  bool take_port(uint16_t port);
  // false for a port outside the range; true (also when it was free already) otherwise.
  bool free_port(uint16_t port);

 private:
  uint16_t low_;
  std::vector<bool> taken_;
};

}  // namespace commons
}  // namespace tavro
