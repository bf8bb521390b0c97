/*
 * Compiles the statistics template for 32-bit sequence numbers; the header's extern declaration
 * makes other includers link here.
 */
#include "common/simple_receive_stat2.h"

#include "common/simple_receive_stat_impl.h"

namespace tavro {
namespace commons {

template class basic_receive_stat<seq32_t>;

ReceiveStat2::ReceiveStat2(uint32_t deferMs) : basic_receive_stat<seq32_t>(deferMs, "simple_receive_stat2") {}

}  // namespace commons
}  // namespace tavro
