// An audio engine observer that hears every report and does nothing with it, for tests that must
// hand the engine one; a test overrides the reports it wants.
#pragma once

#include "chat_engine/audio_engine.h"

namespace TavroRTC {
namespace test {

class SilentAudioEngineObserver : public AudioEngineObserver {
 public:
  void OnEngineEvent(int, int) override {}
  void OnEngineError(int) override {}
  void OnEngineWarning(int) override {}
  void OnDeviceStateChange(const char*, int, int) override {}
  void OnCurrentDeviceChange(const char*, const char*, int) override {}
  void OnDeviceStatus(int) override {}
  void OnAudioInterrupted(bool, int) override {}
  void OnEngineStatus(int, int) override {}
  void OnDeviceNotification(int, int) override {}
  void OnEffectFinished(int) override {}
};

}  // namespace test
}  // namespace TavroRTC
