// Silences the base runtime's logging for a fuzz run: millions of inputs would otherwise flood
// the system log. Every line is dropped before it is formatted for syslog (stream lines are
// still built).
#pragma once

#include "base/log.h"

namespace tavro {
namespace fuzz {

inline void quiet_base_logs() {
  base::log_config::enabled_level = 0;
  base::log_config::set_drop_cannel(0);
}

}  // namespace fuzz
}  // namespace tavro
