// Designs of the HALC resampler's filters: all-pass half-band pairs, AR2 + polyphase down FIRs,
// ARMA4 low-passes and the 144-phase fractional interpolator. Writes the tables with their goals
// and measured responses.
#pragma once

#include "tablegen_util.h"

namespace halc_tablegen {

void WriteResamplerTables(CWriter* w);

}  // namespace halc_tablegen
