// The digital gain stage's compressor generating function, written by
// tools/audio_tables/gen_ns_agc_tables.py (digital_agc_tables.cpp).
#ifndef MODULES_AUDIO_PROCESSING_AGC_LEGACY_DIGITAL_AGC_TABLES_H_
#define MODULES_AUDIO_PROCESSING_AGC_LEGACY_DIGITAL_AGC_TABLES_H_

#include <stdint.h>

// round(256 log2(1 + e^i)) (Q8). The gain table's interpolation reads up to entry diffGain + 3,
// so 131 entries serve every accepted diffGain (0..127).
#define TAVRO_AGC_GEN_FUNC_ENTRIES 131
extern const uint16_t kGenFunc[TAVRO_AGC_GEN_FUNC_ENTRIES];

#endif  // MODULES_AUDIO_PROCESSING_AGC_LEGACY_DIGITAL_AGC_TABLES_H_
