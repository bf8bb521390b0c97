// Constant tables of the fixed-point noise suppressor, written by
// tools/audio_tables/gen_ns_agc_tables.py from their rules (nsx_tables.cpp).
#ifndef MODULES_AUDIO_PROCESSING_NS_NSX_TABLES_H_
#define MODULES_AUDIO_PROCESSING_NS_NSX_TABLES_H_

#include <stdint.h>

// Analysis/synthesis windows (Q14) of the 8 kHz (128-point) and wider (256-point) transforms.
extern const int16_t kWindow128[128];
extern const int16_t kWindow256[256];
// log2 of the bin index in Q12 (0 for bin 0).
extern const int16_t kLog2BinIndex[129];
// Fraction of a log2 in Q8, indexed by the 8 bits after the leading one.
extern const int16_t kLog2Fraction[256];
// 1 / (counter + 1) in Q15 for the quantile estimators' counters 0..200.
extern const int16_t kCounterReciprocal[201];
// i ln 2 in Q8, i = 0..8.
extern const int16_t kLnPowerOfTwo[9];
// The indicator sigmoid of the speech-probability features, in steps of 1.0.
extern const int16_t kSigmoidMap[17];
// Energy gain factors (Q13) indexed by the output/input energy ratio in Q8 (0..256): speech, and
// noise with a floor of 0.25 (policy 1) or 0.125 (policies 2 and 3).
extern const int16_t kSpeechGainFactor[257];
extern const int16_t kNoiseGainFactorFloor25[257];
extern const int16_t kNoiseGainFactorFloor125[257];

#endif  // MODULES_AUDIO_PROCESSING_NS_NSX_TABLES_H_
