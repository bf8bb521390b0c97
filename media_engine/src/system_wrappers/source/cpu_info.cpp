/*
 * Reports processor counts and the top clock rate, taken from sysconf and from files under /sys.
 * Each ProcessorInfo getter looks at its cached word first, computes only when that is 0, and
 * stores what it got. The two helpers return -1 and not 0 when they find nothing, so that a
 * failure is cached too and the files are not searched again.
 */
#include "system_wrappers/interface/cpu_info.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "system_wrappers/interface/trace.h"
#include "system_wrappers/source/cpu_info_posix.h"

namespace TavroRTC {

namespace {
const char kSysCpuRoot[] = "/sys/devices/system/cpu";
// Bounds both searches, so CountPresentCpus gives at most 10.
const int kCpusLookedAt = 10;

// 0: not determined yet. Two first calls may both compute and store the same value; the
// words are atomic so that such a pair is not a data race.
std::atomic<int32_t> number_of_cores{0};
std::atomic<int32_t> present_cpus{0};
std::atomic<int32_t> max_frequency_mhz{0};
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
    // A processor without this file is passed over and the next one tried.
    if (file == nullptr) continue;
    int khz = 0;
    const int fields = fscanf(file, "%d", &khz);
    fclose(file);
    if (fields == 1) {
      // The file holds kHz: 2400000 becomes 2400 MHz. A value such as 900 comes to 0 and is
      // returned as -1, since a cached 0 means not determined yet.
      const int32_t mhz = static_cast<int32_t>(static_cast<unsigned>(khz) / 1000u);
      return mhz == 0 ? -1 : mhz;
    }
  }
  return -1;
}

int32_t ProcessorInfo::CoreCount() {
  // Relaxed order is enough because no other data is published through this word.
  int32_t cores = number_of_cores.load(std::memory_order_relaxed);
  if (cores == 0) {
    cores = static_cast<int32_t>(sysconf(_SC_NPROCESSORS_ONLN));
    number_of_cores.store(cores, std::memory_order_relaxed);
    Trace::Add(kTraceInfo, kTraceUtility, -1, "Available number of cores:%d", cores);
  }
  return cores;
}

int32_t ProcessorInfo::PresentCpuCount() {
  int32_t count = present_cpus.load(std::memory_order_relaxed);
  if (count == 0) {
    count = CountPresentCpus(kSysCpuRoot);
    present_cpus.store(count, std::memory_order_relaxed);
  }
  return count;
}

int32_t ProcessorInfo::MaxFrequencyMHz() {
  int32_t mhz = max_frequency_mhz.load(std::memory_order_relaxed);
  if (mhz == 0) {
    mhz = ReadMaxFrequencyMHz(kSysCpuRoot);
    max_frequency_mhz.store(mhz, std::memory_order_relaxed);
  }
  return mhz;
}

}  // namespace TavroRTC
