// Query for the processor's instruction-set extensions.
#pragma once

namespace TavroRTC {

enum CPUFeature {
  kSSE2 = 0,
  kSSE3 = 1,
};

typedef int (*CpuFeatureFunction)(int feature);

// 1 when the processor has the feature, else 0 (also for unknown features).
int CpuHasFeature(int feature);
// Always 0.
int CpuHasFeatureNoAsm(int feature);

// Callers ask through these pointers (initially the two functions above).
extern CpuFeatureFunction GetCpuFeature;
extern CpuFeatureFunction GetCpuFeatureNoAsm;

}  // namespace TavroRTC
