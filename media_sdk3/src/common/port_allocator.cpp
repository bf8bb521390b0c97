/*
 * Tracks a port range as one taken flag per port, index 0 standing for low_, and finds a free port
 * by scanning from the bottom.
 */
#include "common/port_allocator.h"

namespace tavro {
namespace commons {

// Both ends count, so 5000 to 5003 gives four flags; a high below low gives none, and alloc_port
// then returns false.
port_allocator::port_allocator(uint16_t low, uint16_t high)
    : low_(low), taken_(high >= low ? static_cast<size_t>(high - low) + 1 : 0, false) {}

bool port_allocator::alloc_port(uint16_t& port) {
  for (size_t i = 0; i < taken_.size(); ++i) {
    if (!taken_[i]) {
      taken_[i] = true;
      port = static_cast<uint16_t>(low_ + i);
      return true;
    }
  }
  return false;
}

bool port_allocator::take_port(uint16_t port) {
  if (port < low_ || static_cast<size_t>(port - low_) >= taken_.size() || taken_[port - low_]) {
    return false;
  }
  taken_[port - low_] = true;
  return true;
}

bool port_allocator::free_port(uint16_t port) {
  if (port < low_ || static_cast<size_t>(port - low_) >= taken_.size()) return false;
  taken_[port - low_] = false;
  return true;
}

}  // namespace commons
}  // namespace tavro
