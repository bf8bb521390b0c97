// Energy of a frame and the 80-sample fades used when a user enters or leaves the mix.
#pragma once

#include "modules/interface/module_common_types.h"

namespace TavroRTC {

// Fade length in samples per channel: one 10 ms frame at 8 kHz.
const int kRampLength = 80;

// energy_ = sum over the first channel of (sample / 10)^2, saturated at 0xFFFFFFFE so that a
// loud 48 kHz frame never wraps to a small value (0xFFFFFFFF means "not computed").
void ComputeFrameEnergy(AudioFrame& frame);
// Fades the first 80 positions in; frames shorter than that are left alone.
void RampIn(AudioFrame& frame);
// Fades the first 80 positions out and zeroes the rest; -1 (frame unchanged) when the frame is
// shorter than 80 samples per channel.
int RampOut(AudioFrame& frame);

}  // namespace TavroRTC
