/*
 * Answers from CPUID leaf 1 whether an x86 processor has SSE2 or SSE3; other features and other
 * processors give 0.
 */
#include "system_wrappers/interface/cpu_features_wrapper.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace TavroRTC {

int CpuHasFeature(int feature) {
#if defined(__x86_64__) || defined(__i386__)
  unsigned int eax, ebx, ecx, edx;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return 0;
  // SSE2 is bit 26 of edx, SSE3 bit 0 of ecx.
  if (feature == kSSE2) return (edx >> 26) & 1;
  if (feature == kSSE3) return ecx & 1;
#else
  (void)feature;
#endif
  return 0;
}

int CpuHasFeatureNoAsm(int /*feature*/) { return 0; }

CpuFeatureFunction GetCpuFeature = CpuHasFeature;
CpuFeatureFunction GetCpuFeatureNoAsm = CpuHasFeatureNoAsm;

}  // namespace TavroRTC
