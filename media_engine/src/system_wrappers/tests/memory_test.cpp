/*
 * Checks aligned allocation, CPU queries and owning pointers. The CPU counting and frequency
 * readers take a directory, so the tests aim them at a temporary tree with chosen contents, while
 * the queries on the real machine can only be held to plausible ranges. Ownership is observed
 * through an object whose destructor raises a counter that outlives it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "system_wrappers/interface/aligned_malloc.h"
#include "system_wrappers/interface/cpu_features_wrapper.h"
#include "system_wrappers/interface/cpu_info.h"
#include "system_wrappers/interface/scoped_ptr.h"
#include "system_wrappers/source/cpu_info_posix.h"
#include "test_helpers.h"

namespace TavroRTC {
namespace {

TEST(AllocateAligned, GivesAlignedUsableBlocks) {
  for (size_t alignment : {1u, 2u, 8u, 16u, 32u, 64u, 4096u}) {
    void* block = AllocateAligned(100, alignment);
    ASSERT_NE(block, nullptr) << alignment;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignment, 0u) << alignment;
    memset(block, 0xab, 100);  // the whole block is usable (ASan checks the bounds)
    FreeAligned(block);        // and released (LeakSanitizer checks)
  }
  FreeAligned(nullptr);
}

TEST(AllocateAligned, RefusesBadSizesAndAlignments) {
  EXPECT_EQ(AllocateAligned(100, 24), nullptr);
  EXPECT_EQ(AllocateAligned(100, 0), nullptr);
  EXPECT_EQ(AllocateAligned(0, 16), nullptr);
  // Adding even 16 bytes of padding to this size would wrap round to 7, and a tiny block would
  // pass for a huge one.
  EXPECT_EQ(AllocateAligned(SIZE_MAX - 8, 16), nullptr) << "the size must not wrap";
}

TEST(AlignUp, RoundsToTheNextMultiple) {
  EXPECT_EQ(AlignUp(17, 8), 24u);
  EXPECT_EQ(AlignUp(16, 8), 16u);
  EXPECT_EQ(AlignUp(0, 8), 0u);
  // 24 is not a power of two, so the answer is 0 rather than a multiple. Callers can't tell this
  // from the valid result for size 0 without IsValidAlignment.
  EXPECT_EQ(AlignUp(17, 24), 0u);
  EXPECT_TRUE(IsValidAlignment(64));
  EXPECT_FALSE(IsValidAlignment(0));
  EXPECT_FALSE(IsValidAlignment(24));
}

TEST(CpuHasFeature, AnswersKnownFeaturesOnly) {
#if defined(__x86_64__)
  EXPECT_EQ(CpuHasFeature(kSSE2), 1) << "every x86-64 processor has SSE2";
#endif
  EXPECT_EQ(CpuHasFeature(2), 0);
  // The variant without assembly answers 0 for SSE2 even on a processor that has it.
  EXPECT_EQ(CpuHasFeatureNoAsm(kSSE2), 0);
  EXPECT_EQ(GetCpuFeature, &CpuHasFeature);
  EXPECT_EQ(GetCpuFeatureNoAsm, &CpuHasFeatureNoAsm);
}

class FakeCpuTree : public ::testing::Test {
 protected:
  // Without a frequency only the cpu directory is made, which is enough for counting. The
  // directories are made parent first because mkdir creates one level at a time.
  void AddCpu(int n, const char* max_freq = nullptr) {
    const std::string cpu = dir_.path() + "/cpu" + std::to_string(n);
    mkdir(cpu.c_str(), 0755);
    if (max_freq != nullptr) {
      mkdir((cpu + "/cpufreq").c_str(), 0755);
      std::ofstream(cpu + "/cpufreq/cpuinfo_max_freq") << max_freq;
    }
  }
  test::TempDir dir_;
};

// cpu12 exists but is left out, so the count is 2. A tree without any cpu gives -1, not 0.
TEST_F(FakeCpuTree, OnlyCpu0ToCpu9AreCounted) {
  EXPECT_EQ(CountPresentCpus(dir_.path().c_str()), -1);
  AddCpu(0);
  AddCpu(1);
  AddCpu(12);
  EXPECT_EQ(CountPresentCpus(dir_.path().c_str()), 2);
}

TEST_F(FakeCpuTree, MaxFrequencyComesFromTheFirstReadableCpu) {
  EXPECT_EQ(ReadMaxFrequencyMHz(dir_.path().c_str()), -1);
  // Text that is no number is skipped and cpu1 decides, although cpu2 is faster: 2400000 kHz /
  // 1000 = 2400 MHz.
  AddCpu(0, "garbage");
  AddCpu(1, "2400000\n");
  AddCpu(2, "3000000\n");
  EXPECT_EQ(ReadMaxFrequencyMHz(dir_.path().c_str()), 2400);
}

TEST_F(FakeCpuTree, ZeroFrequencyCountsAsUnknown) {
  // 999 / 1000 is 0 in whole megahertz, which is reported as -1.
  AddCpu(0, "999\n");
  EXPECT_EQ(ReadMaxFrequencyMHz(dir_.path().c_str()), -1);
}

TEST(ProcessorInfo, CachedFactsOfThisMachine) {
  const int32_t cores = ProcessorInfo::CoreCount();
  EXPECT_GE(cores, 1);
  EXPECT_EQ(ProcessorInfo::CoreCount(), cores);
  const int32_t present = ProcessorInfo::PresentCpuCount();
  EXPECT_TRUE(present == -1 || (present >= 1 && present <= 10)) << present;
  const int32_t mhz = ProcessorInfo::MaxFrequencyMHz();
  EXPECT_TRUE(mhz == -1 || mhz > 0) << mhz;
}

struct Counted {
  explicit Counted(int* deaths) : deaths_(deaths) {}
  ~Counted() { ++*deaths_; }
  int value = 5;
  int* deaths_;
};

TEST(ScopedPtr, OwnsAndReleases) {
  int deaths = 0;
  {
    scoped_ptr<Counted> p(new Counted(&deaths));
    EXPECT_EQ(p->value, 5);
    EXPECT_EQ((*p).value, 5);
    // reset destroys the first object, so the counter reads 1. release then empties the pointer
    // without destroying the second, which is handed back so that the end of the scope brings the
    // counter to 2.
    p.reset(new Counted(&deaths));
    EXPECT_EQ(deaths, 1);
    Counted* raw = p.release();
    EXPECT_EQ(p.get(), nullptr);
    p.reset(raw);
  }
  EXPECT_EQ(deaths, 2);

  scoped_array<int> array(new int[3]{1, 2, 3});
  EXPECT_EQ(array[2], 3);
  array.reset();
  EXPECT_EQ(array.get(), nullptr);
}

TEST(ScopedPtr, DereferencingAnEmptyPointerIsAProgrammingError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  scoped_ptr<int> empty;
  scoped_array<int> empty_array;
  // __null is how GCC and Clang expand NULL, so it appears in the text of the failed check.
  EXPECT_DEATH(*empty = 1, "ptr != __null");
  EXPECT_DEATH(empty_array[0] = 1, "ptr != __null");
}

}  // namespace
}  // namespace TavroRTC
