/*
 * Answers the device controls that the idle layer refuses with a trace entry rather than a bare
 * inline constant. Most go through one helper that logs an error and yields -1; the two bool
 * queries log the same way but answer false, and the audio mode pair logs at info level and
 * reports success. Nothing here reads or changes object state.
 */
#include "modules/audio_device/idle_audio_device.h"

#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {
// The fixed "%s" format keeps a percent sign in the message from being read as a conversion.
int32_t IdleNotSupported(const char* message) {
  Trace::Add(kTraceError, kTraceAudioDevice, -1, "%s", message);
  return -1;
}
}  // namespace

int32_t IdleAudioDevice::SetRecordingSampleRate(uint32_t) {
  return IdleNotSupported("Set recording sample rate not supported on this platform");
}
int32_t IdleAudioDevice::SetPlayoutSampleRate(uint32_t) {
  return IdleNotSupported("Set playout sample rate not supported on this platform");
}
int32_t IdleAudioDevice::SetLoudspeakerStatus(bool) {
  return IdleNotSupported("Set loudspeaker status not supported on this platform");
}
int32_t IdleAudioDevice::GetLoudspeakerStatus(bool&) const {
  return IdleNotSupported("Get loudspeaker status not supported on this platform");
}
int32_t IdleAudioDevice::ResetAudioDevice() {
  return IdleNotSupported("Reset audio device not supported on this platform");
}
int32_t IdleAudioDevice::SoundDeviceControl(uint32_t, uint32_t, uint32_t, uint32_t) {
  return IdleNotSupported("Sound device control not supported on this platform");
}
// The helper's -1 is dropped on purpose: converted to bool it would be true and announce an echo
// canceller.
bool IdleAudioDevice::BuiltInAECIsAvailable() const {
  IdleNotSupported("Built-in AEC not supported on this platform");
  return false;
}
int32_t IdleAudioDevice::EnableBuiltInAEC(bool) {
  return IdleNotSupported("Built-in AEC not supported on this platform");
}
bool IdleAudioDevice::BuiltInAECIsEnabled() const {
  IdleNotSupported("Built-in AEC not supported on this platform");
  return false;
}
int32_t IdleAudioDevice::SetAudioMode(int32_t) {
  Trace::Add(kTraceInfo, kTraceAudioDevice, -1, "SetAudioMode not supported on this platform");
  return 0;
}
// Returns 0 with the mode unwritten, so the caller's variable keeps its earlier value.
int32_t IdleAudioDevice::GetAudioMode(int32_t&) const {
  Trace::Add(kTraceInfo, kTraceAudioDevice, -1, "GetAudioMode not supported on this platform");
  return 0;
}

}  // namespace TavroRTC
