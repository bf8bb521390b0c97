// ReceiveStat over 32-bit sequence numbers and sender timestamps (seq32_t): serial order, the
// circular range and the distance check work in 32 bits; jitters are 32-bit inside and reported
// as their low 16 bits, as is the expected count.
#pragma once

#include "common/simple_receive_stat.h"

namespace tavro {
namespace commons {

using seq32_t = uint32_t;

extern template class basic_receive_stat<seq32_t>;

class ReceiveStat2 : public basic_receive_stat<seq32_t> {
 public:
  using ReceiveStatResult = simple_receive_stat_data;
  // 1 <= deferMs <= 9999; anything else is a programming error that stops the process.
  explicit ReceiveStat2(uint32_t deferMs);
};

}  // namespace commons
}  // namespace tavro
