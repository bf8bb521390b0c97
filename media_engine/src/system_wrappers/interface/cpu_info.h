// Facts about the machine's processors, each determined once and cached.
#pragma once

#include <cstdint>

namespace TavroRTC {

class ProcessorInfo {
 public:
  // Processors online; traced as "Available number of cores:%d" when determined.
  static int32_t CoreCount();
  // How many of /sys/devices/system/cpu/cpu0..cpu9 exist, or -1 for none.
  static int32_t PresentCpuCount();
  // First readable cpufreq/cpuinfo_max_freq of cpu0..cpu9 in MHz, or -1.
  static int32_t MaxFrequencyMHz();
};

}  // namespace TavroRTC
