#include "system_wrappers/interface/cpu_info.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "system_wrappers/interface/trace.h"
#include "system_wrappers/source/cpu_info_posix.h"

namespace TavroRTC {

namespace {
const char kSysCpuRoot[] = "/sys/devices/system/cpu";
const int kCpusLookedAt = 10;

// 0: not determined yet. Two first calls may both compute and store the same value.
int32_t number_of_cores = 0;
int32_t present_cpus = 0;
int32_t max_frequency_mhz = 0;
}  // namespace

int32_t CountPresentCpus(const char* root) {
  int32_t found = 0;
  for (int n = 0; n < kCpusLookedAt; ++n) {
    char path[256];
    snprintf(path, sizeof(path), "%s/cpu%d", root, n);
    struct stat st;
    if (stat(path, &st) == 0) found++;
  }
  return found == 0 ? -1 : found;
}

int32_t ReadMaxFrequencyMHz(const char* root) {
  for (int n = 0; n < kCpusLookedAt; ++n) {
    char path[256];
    snprintf(path, sizeof(path), "%s/cpu%d/cpufreq/cpuinfo_max_freq", root, n);
    FILE* file = fopen(path, "r");
    if (file == nullptr) continue;
    int khz = 0;
    const int fields = fscanf(file, "%d", &khz);
    fclose(file);
    if (fields == 1) {
      const int32_t mhz = static_cast<int32_t>(static_cast<unsigned>(khz) / 1000u);
      return mhz == 0 ? -1 : mhz;
    }
  }
  return -1;
}

int32_t ProcessorInfo::CoreCount() {
  if (number_of_cores == 0) {
    number_of_cores = static_cast<int32_t>(sysconf(_SC_NPROCESSORS_ONLN));
    Trace::Add(kTraceInfo, kTraceUtility, -1, "Available number of cores:%d", number_of_cores);
  }
  return number_of_cores;
}

int32_t ProcessorInfo::PresentCpuCount() {
  if (present_cpus == 0) present_cpus = CountPresentCpus(kSysCpuRoot);
  return present_cpus;
}

int32_t ProcessorInfo::MaxFrequencyMHz() {
  if (max_frequency_mhz == 0) max_frequency_mhz = ReadMaxFrequencyMHz(kSysCpuRoot);
  return max_frequency_mhz;
}

}  // namespace TavroRTC
