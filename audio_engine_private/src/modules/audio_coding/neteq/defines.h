// What NetEq's previous 10 ms output block did; the signal-processing objects read it to decide
// how to join new audio to old.
#pragma once

namespace TavroRTC {

enum Modes {
  kModeNormal = 0,
  kModeExpand = 1,
  kModeMerge = 2,
  kModeAccelerated = 3,
  kModeAcceleratedLowEnergy = 4,
  kModeAccelerateFailed = 5,
  kModeStretched = 6,  // pre-emptive expand succeeded
  kModeStretchedLowEnergy = 7,
  kModeStretchFailed = 8,
  kModeRfc3389Cng = 9,
  kModeCodecInternalCng = 10,
  kModeDtmf = 11,
  kModeError = 12,
};

}  // namespace TavroRTC
