// Speaker and microphone volume and mute at a 0..255 scale over the device's own range.
// No engine lock: the device module guards its own state.
#pragma once

#include "chat_engine/audio_engine.h"

namespace TavroRTC {

class ChEBaseImpl;

// The constructor and destructor are protected, so an object of this class exists only as the base
// part of a derived one, which hands in the ChEBaseImpl.
class ChEVolumeControlImpl : public ChEVolumeControl {
 public:
  // Volume arguments are unsigned, so this upper end is the one bound a range check needs.
  static constexpr unsigned int kMaxVolume = 255;

  int SetSpeakerVolume(unsigned int volume) override;
  int GetSpeakerVolume(unsigned int& volume) override;
  int SetSystemOutputMute(bool enable) override;
  int GetSystemOutputMute(bool& enabled) override;
  int SetMicVolume(unsigned int volume) override;
  int GetMicVolume(unsigned int& volume) override;
  int SetInputMute(bool enable) override;
  int GetInputMute(bool& enabled) override;
  int SetSystemInputMute(bool enable) override;
  int GetSystemInputMute(bool& enabled) override;
  int GetSpeechInputLevel(unsigned int& level) override;
  int GetSpeechOutputLevel() override;
  int GetSpeechInputLevelFullRange(unsigned int& level) override;
  int GetSpeechOutputLevelFullRange() override;
  // The scaling goes in as a float, but the getter has no out parameter: its int result is all a
  // caller can get back.
  int SetChannelOutputVolumeScaling(float scaling) override;
  int GetChannelOutputVolumeScaling() override;
  int SetOutputVolumePan(float left, float right) override;
  int GetOutputVolumePan() override;

 protected:
  explicit ChEVolumeControlImpl(ChEBaseImpl* shared);
  ~ChEVolumeControlImpl() override;

 private:
  bool Checked(const char* name);
  int Err(int code, const char* message);

  // The type is only declared here, so code that uses the pointer needs the full ChEBaseImpl
  // definition.
  ChEBaseImpl* shared_;
};

}  // namespace TavroRTC
