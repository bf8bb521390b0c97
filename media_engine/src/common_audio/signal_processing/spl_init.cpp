// The function-pointer table and its one-time installation.
#include <mutex>

#include "common_audio/signal_processing/include/signal_processing_library.h"

extern "C" {

// Statically bound to the generic routines as well, so that a module that misses
// TavroRtcSpl_Init still runs correctly.
SplMaxAbsValueW16Fn TavroRtcSpl_MaxAbsValueW16 = TavroRtcSpl_MaxAbsValueW16C;
SplMaxAbsValueW32Fn TavroRtcSpl_MaxAbsValueW32 = TavroRtcSpl_MaxAbsValueW32C;
SplMaxValueW16Fn TavroRtcSpl_MaxValueW16 = TavroRtcSpl_MaxValueW16C;
SplMaxValueW32Fn TavroRtcSpl_MaxValueW32 = TavroRtcSpl_MaxValueW32C;
SplMinValueW16Fn TavroRtcSpl_MinValueW16 = TavroRtcSpl_MinValueW16C;
SplMinValueW32Fn TavroRtcSpl_MinValueW32 = TavroRtcSpl_MinValueW32C;
SplCrossCorrelationFn TavroRtcSpl_CrossCorrelation = TavroRtcSpl_CrossCorrelationC;
SplDownsampleFastFn TavroRtcSpl_DownsampleFast = TavroRtcSpl_DownsampleFastC;
SplScaleAndAddVectorsWithRoundFn TavroRtcSpl_ScaleAndAddVectorsWithRound =
    TavroRtcSpl_ScaleAndAddVectorsWithRoundC;
SplCreateRealFFTFn TavroRtcSpl_CreateRealFFT = TavroRtcSpl_CreateRealFFTC;
SplFreeRealFFTFn TavroRtcSpl_FreeRealFFT = TavroRtcSpl_FreeRealFFTC;
SplRealForwardFFTFn TavroRtcSpl_RealForwardFFT = TavroRtcSpl_RealForwardFFTC;
SplRealInverseFFTFn TavroRtcSpl_RealInverseFFT = TavroRtcSpl_RealInverseFFTC;

}  // extern "C"

namespace {

// Stores only a different value, so that concurrent readers of an already installed pointer
// never race with a write.
template <typename Fn>
void Install(Fn* slot, Fn routine) {
  if (*slot != routine) *slot = routine;
}

void InitFunctionPointers() {
  // This build has only the generic routines; faster variants would be chosen here.
  Install(&TavroRtcSpl_MaxAbsValueW16, &TavroRtcSpl_MaxAbsValueW16C);
  Install(&TavroRtcSpl_MaxAbsValueW32, &TavroRtcSpl_MaxAbsValueW32C);
  Install(&TavroRtcSpl_MaxValueW16, &TavroRtcSpl_MaxValueW16C);
  Install(&TavroRtcSpl_MaxValueW32, &TavroRtcSpl_MaxValueW32C);
  Install(&TavroRtcSpl_MinValueW16, &TavroRtcSpl_MinValueW16C);
  Install(&TavroRtcSpl_MinValueW32, &TavroRtcSpl_MinValueW32C);
  Install(&TavroRtcSpl_CrossCorrelation, &TavroRtcSpl_CrossCorrelationC);
  Install(&TavroRtcSpl_DownsampleFast, &TavroRtcSpl_DownsampleFastC);
  Install(&TavroRtcSpl_ScaleAndAddVectorsWithRound, &TavroRtcSpl_ScaleAndAddVectorsWithRoundC);
  Install(&TavroRtcSpl_CreateRealFFT, &TavroRtcSpl_CreateRealFFTC);
  Install(&TavroRtcSpl_FreeRealFFT, &TavroRtcSpl_FreeRealFFTC);
  Install(&TavroRtcSpl_RealForwardFFT, &TavroRtcSpl_RealForwardFFTC);
  Install(&TavroRtcSpl_RealInverseFFT, &TavroRtcSpl_RealInverseFFTC);
}

}  // namespace

extern "C" void TavroRtcSpl_Init(void) {
  static std::once_flag once;
  std::call_once(once, InitFunctionPointers);
}
