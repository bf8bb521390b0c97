#pragma once

#include <cstdint>

namespace TavroRTC {

// How many of <root>/cpu0 .. <root>/cpu9 exist, or -1 for none.
int32_t CountPresentCpus(const char* root);
// First readable <root>/cpuN/cpufreq/cpuinfo_max_freq (N = 0..9) in MHz, or -1 when none
// gives a number or it comes to 0.
int32_t ReadMaxFrequencyMHz(const char* root);

}  // namespace TavroRTC
