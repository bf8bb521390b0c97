/*
 * Instantiates the 16-bit receive statistics and supplies the fatal exit that both sequence widths
 * share.
 */
#include "common/simple_receive_stat.h"

#include <cstdio>
#include <cstdlib>

#include "common/simple_receive_stat_impl.h"

namespace tavro {
namespace commons {

void receive_stat_check_failed(const char* source, const char* expression) {
  log(log_fatal, "%s: check failed: %s", source, expression);
  // abort() runs no destructors or exit handlers, so the log is flushed first.
  flush_log();
  std::fprintf(stderr, "%s: check failed: %s\n", source, expression);
  std::abort();
}

template class basic_receive_stat<uint16_t>;

ReceiveStat::ReceiveStat(uint32_t deferMs) : basic_receive_stat<uint16_t>(deferMs, "simple_receive_stat") {}

}  // namespace commons
}  // namespace tavro
