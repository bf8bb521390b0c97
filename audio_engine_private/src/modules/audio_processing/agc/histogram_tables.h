// Centres of the loudness histogram's bins, written by tools/audio_tables/gen_ns_agc_tables.py
// (histogram_tables.cpp).
#ifndef MODULES_AUDIO_PROCESSING_AGC_HISTOGRAM_TABLES_H_
#define MODULES_AUDIO_PROCESSING_AGC_HISTOGRAM_TABLES_H_

namespace TavroRTC {

// exp(i / 5.81954605750359 - 2.57752062648587), i = 0..76, to 15 significant digits.
extern const double kBinCenters[77];

}  // namespace TavroRTC

#endif  // MODULES_AUDIO_PROCESSING_AGC_HISTOGRAM_TABLES_H_
