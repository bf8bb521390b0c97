// Device selection, device layer and the device module's figures, through the engine's current
// device module. Device selection holds the engine's API lock; the rest rely on the module's
// own locks.
#pragma once

#include "chat_engine/audio_engine.h"

namespace TavroRTC {

// A forward declaration is enough here because this header only passes and stores a pointer; a
// source file that calls through shared_ needs the full definition.
class ChEBaseImpl;

class ChEHardwareImpl : public ChEHardware {
 public:
  int GetNumOfRecordingDevices(int& devices) override;
  int GetNumOfPlayoutDevices(int& devices) override;
  // The compiler treats both array parameters as plain char pointers, so the 128 is not checked:
  // the caller must pass two buffers of at least 128 bytes each.
  int GetRecordingDeviceName(int index, char name[128], char id[128]) override;
  int GetPlayoutDeviceName(int index, char name[128], char id[128]) override;
  int GetRecordingDeviceStatus(bool& available) override;
  int GetPlayoutDeviceStatus(bool& available) override;
  int SetRecordingDevice(int index, int channel, bool restart, bool skipRestart) override;
  // Overload resolution separates this from the index form: a literal 0 as the first argument
  // selects the index, nullptr selects the name.
  int SetRecordingDevice(const char* name, int channel, bool restart, bool skipRestart) override;
  int SetPlayoutDevice(int index, bool skipRestart) override;
  int SetPlayoutDevice(const char* name, bool skipRestart) override;
  int GetCurrentRecordingDevice(char* id) override;
  int GetCurrentPlayoutDevice(char* id) override;
  int GetCurrentRecordingDeviceType(int* type) override;
  int GetCurrentPlayoutDeviceType(int* type) override;
  int SetAudioDeviceLayer(int layer) override;
  int GetAudioDeviceLayer(int& layer) override;
  int PassDeviceFlagA(bool flag) override;
  int PassDeviceFlagB(bool flag) override;
  int PassDeviceValueA(int value) override;
  int PassDeviceValueB(int value) override;
  int SelectExternalDevice(bool flag) override;
  int GetSpeakerVolume(uint32_t& volume) override;
  int GetMicrophoneVolume(uint32_t& volume) override;
  int SetSpeakerVolume(uint32_t volume) override;
  int SetMicrophoneVolume(uint32_t volume) override;
  int GetSpeakerMute(bool& enabled) override;
  int GetMicrophoneMute(bool& enabled) override;
  int SetSpeakerMute(bool enable) override;
  int SetMicrophoneMute(bool enable) override;
  int GetCPULoad(int& loadPercent) override;
  int ResetAudioDevice() override;
  int AudioDeviceControl(unsigned int a, unsigned int b, unsigned int c) override;
  int SetLoudspeakerStatus(bool enable) override;
  int GetLoudspeakerStatus(bool& enabled) override;
  int SetRecordingSampleRate(unsigned int rate) override;
  int RecordingSampleRate(unsigned int* rate) override;
  int SetPlayoutSampleRate(unsigned int rate) override;
  int PlayoutSampleRate(unsigned int* rate) override;
  // The result is a bool, so an int error code returned from here would turn into true; failure
  // has to be reported as false.
  bool BuiltInAECIsAvailable() override;
  int EnableBuiltInAEC(bool enable) override;
  bool BuiltInAECIsEnabled() override;
  int SetAudioMode(int mode) override;
  // The mode comes back as the return value itself, not through an argument as in
  // GetAudioDeviceLayer().
  int GetAudioMode() override;

 protected:
  // With constructor and destructor both protected, the class can only exist as the base part of a
  // derived object.
  explicit ChEHardwareImpl(ChEBaseImpl* shared);
  ~ChEHardwareImpl() override;

 private:
  bool Checked(const char* name);
  int Err(int code, const char* message);
  int SetRecordingDevicePart2(bool wasRecording);

  // A raw pointer, which by itself neither owns the engine object nor keeps it alive.
  ChEBaseImpl* shared_;
};

}  // namespace TavroRTC
