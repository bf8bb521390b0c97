// The audio half of the chat-engine object. The wrapper creates and owns the audio engine with
// its seven interfaces, binds the "che.audio.*" keys it handles, runs call set-up, start, stop and
// the codec restore, and stands between the engine and the RTC layer in both directions:
// encoded packets leave through its transport view to the RTC layer's IAudioTransport, received
// packets enter through receivePacket, engine events reach the IChatEngineObserver through its
// observer view and jitter statistics requests the IJitterStatistics through its jitter view.
//
// Send-codec selection, packetisation, DTX and the AAC rate are reached through one seam
// (AudioCodecControl); the wrapper owns the real one and a test may put its own in.
//
// Threads: the transport view runs on the engine's send path, receivePacket on the RTC layer's
// audio thread, the observer and jitter views on the engine's threads, the key handlers on the
// thread that sets the key. One lock, the speakers lock, guards the speakers array, which the
// playout thread (the users' report) and the capture thread (the local report) both refill;
// it is never held while the RTC layer is called. Otherwise there is no lock: each counter and
// the switch deadline is touched only on its own path, and the interface pointers change only in
// init and terminate, which run while no call runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IChatEngine.h"
#include "chat_engine/audio_engine.h"
#include "chat_engine/parameter_slots.h"

namespace TavroRTC {
class Clock;
}  // namespace TavroRTC

namespace tavro {
namespace media {

struct MediaEngineContext;
class MediaEngineParameterCollection;

// Components of the audio-processing override.
enum AudioProcessingComponent : int {
  kAudioProcessingEchoCancellation = 1,
  kAudioProcessingGainControl = 2,
  kAudioProcessingNoiseSuppression = 3,
};

// The media server's view of the local audio uplink, as the RTC layer hands it over from the
// server's speaker report (the first three and the last from 16-bit fields, the others from
// 8-bit fields). bandwidth -1 marks a report that was never received.
struct AudioUplinkReport {
  int bandwidth = -1;
  int jitter95 = -1;
  int jitter100 = -1;
  int lost400 = -1;
  int lost800 = -1;
  int lost = -1;
  int delay = -1;
};

// Send-codec selection, packetisation, DTX and the AAC rate, as the wrapper asks for them. Each
// answers 0 on success. The wrapper owns a real control (send_codec_control.h); a test may put
// its own in. The operations with a body here are those a control without a codec table may
// leave alone.
class AudioCodecControl {
 public:
  virtual ~AudioCodecControl() {}
  virtual int setCodecByName(const char* name) = 0;
  virtual int setPacketization(int framesPerPacket, int interleave) = 0;
  virtual int setDtxMode(int mode) = 0;
  // The codec policy for the codec at index (the engine restart passes 0).
  virtual int codecPolicy(int index) = 0;

  // The engine's interfaces, or nulls when the engine goes.
  virtual void attachEngine(TavroRTC::ChEBase*, TavroRTC::ChECodec*) {}
  virtual void setClock(TavroRTC::Clock*) {}
  virtual int setCodecByIndex(int) { return -1; }
  virtual int codecIndexByName(const char*) { return -1; }
  virtual int codecCount() { return -1; }
  // "%s Freq:%d Rate:%d" of the codec at index into text (at most size bytes).
  virtual int codecDescription(int, char*, int) { return -1; }
  virtual int setRedStatus(bool) { return -1; }
  // -1 keeps the asked rate; answers the AAC bitrate in bit/s after the call.
  virtual int setAacBitrate(int) { return -1; }
  virtual int adaptAacBitrate(const AudioUplinkReport&) { return 0; }
  // The automatic codec switch holds a codec policy in force.
  virtual void setPolicyInForce(bool) {}
  // The codec index and RED switch that a call start applies.
  virtual int lastCodecIndex() const { return 0; }
  virtual void setLastCodecIndex(int) {}
  virtual bool redStatus() const { return false; }
  // The packetisation and DTX mode in force after a successful set; a control that keeps none
  // leaves the values it is given.
  virtual void inForce(int& framesPerPacket, int& interleave, int& dtxMode) const {
    (void)framesPerPacket;
    (void)interleave;
    (void)dtxMode;
  }
};

class AudioEngineWrapper : public IAudioTransport,
                           public IJitterStatistics,
                           public TavroRTC::AudioEngineObserver,
                           public ParameterSlotHolder {
 public:
  // Audio application mode numbers that the application-mode logic sets.
  enum : int { kAudioModeAudience = 6 };
  // echoMode values.
  enum EchoMode : int {
    kEchoUnchanged = 0,
    kEchoDefault = 1,
    kEchoConference = 2,
    kEchoCanceller = 3,
    kEchoMobile = 4,
    kEchoOff = 5,
  };

  // A new wrapper over the chat engine's context, reporting to observer; null when it cannot
  // be made.
  static AudioEngineWrapper* Create(MediaEngineContext* context, IChatEngineObserver* observer);
  // terminate, then every key binding is disconnected.
  ~AudioEngineWrapper() override;
  AudioEngineWrapper(const AudioEngineWrapper&) = delete;
  AudioEngineWrapper& operator=(const AudioEngineWrapper&) = delete;

  // Creates and initialises the engine and binds the keys; 0 (also with an engine already
  // made), or -1. A failing engine Init deletes the engine again and binds nothing, so that the
  // next init tries afresh instead of answering 0 over an uninitialised engine.
  int init();
  // Stops and deletes the engine; the transport and jitter registrations and the bindings stay.
  int terminate();
  int registerTransport(IAudioTransport* transport);
  int deregisterTransport();
  // One received packet: to the file observer's raw tap when "che.audio.use_raw_stream" is
  // set, else counted and handed to the engine; -1 without the engine's network entry.
  int receivePacket(unsigned int uid, const uint8_t* data, uint16_t length, int payloadType,
                    uint32_t timestamp, uint16_t sequence);
  int registerJitterStatistics(IJitterStatistics* statistics);
  int deregisterJitterStatistics();
  int registerObserver(IChatEngineObserver* observer);
  int deregisterObserver();
  // The call set-up that precedes startCall; 0 or -1.
  int setupCall();
  int startCall();
  int stopCall();
  // Puts the codec and processing keys back after a call (silently); 0.
  int restoreCodec();
  bool isCalling() const { return started_; }
  bool isInterrupted() const { return interrupted_; }

  int setEchoMode(int mode);
  // The processing set-up of a call for the given audio route; 0.
  int applyProcessingConfig(int route);
  int setAgcSwitch(bool on);
  int setNsSwitch(bool on);
  int audioProfile() const { return 15; }
  int startRecap();
  int setRecapInterval(int interval);
  int setNetEQMaximumPlayoutDelay(int delayMs);
  int setNetEQMinimumPlayoutDelay(int delayMs);
  int setNetEQMaxPlayoutDelayWithUid(unsigned int uid, int delayMs);
  int setNetEQMinPlayoutDelayWithUid(unsigned int uid, int delayMs);
  int setLoudspeaker(bool on);
  bool getPlayoutTimestamp(unsigned int uid, uint32_t& timestamp);
  // -1 without an engine or outside application mode 2.
  int needsGameSoundSuppression(bool& needed);
  int setVolumeIndication(int interval, int smoothing);
  int setMuteStatus(bool muted);
  int setExternalJitterInfo(unsigned int uid, int delayMs, int minimumMs, bool flag);
  // The "che.audio.restart" operation: 0 unless a call runs, else the restarted call's result.
  int restartEngine();
  // The chat engine made its video engine: BSS may run.
  void setVideoPresent(bool present);
  void onWebPeerJoined(bool joined);
  void onPeerCount(int count);
  // Forces one processing component on or off (the collection's echo, gain and noise keys).
  int applyApmOverride(AudioProcessingComponent component, bool enable);
  // The profile mode (0..5) of "che.engine_mode"; 0.
  int switchMediaEngineMode(int mode);
  TavroRTC::VoEVideoSync* videoSync() { return videoSync_; }
  // Stores the device-model echo delay of device type deviceType; 0.
  int applyDeviceEchoDelay(int deviceType);
  int echoDelay() const { return echoDelay_; }

  // The seam of the codec work; null restores the wrapper's own control.
  void setCodecControl(AudioCodecControl* control);
  AudioCodecControl* codecControl() { return codecControl_; }
  // The clock of the automatic codec switch and the AAC hold time; null restores the default,
  // a clock that never steps.
  void setClock(TavroRTC::Clock* clock);
  // The DTX mode, frames per packet and interleave depth in force.
  int dtxMode() const { return dtxMode_; }
  int framesPerPacket() const { return framesPerPacket_; }
  int interleave() const { return interleave_; }
  int setDtxMode(int mode);
  int setPacketization(int framesPerPacket, int interleave);
  // Codec table and send codec (the codec control's answers).
  int codecCount();
  int codecDescription(int index, char* text, int size);
  int setCodecByIndex(int index);
  int setRedStatus(bool enable);
  // The media server's uplink report: the AAC rate follows it; 0.
  int onUplinkReport(const AudioUplinkReport& report);
  // "che.audio.server_mode": the raw-stream and external-device keys, and a running call
  // restarted with the codec for the device's rate; 0.
  int switchServerMode(bool mosaic);

  // Transport view: the road of every encoded packet.
  int sendAudioPacket(const uint8_t* data, uint16_t length, int payloadFlags, int packetKind,
                      uint32_t timestamp, uint16_t sequence) override;

  // Jitter view.
  int GetJitterStatistics(int uid, JitterStatistics* statistics) override;
  int GetRecapStatistics(unsigned char* result, int length) override;
  int GetJitterStatisticsByPkt(int uid, long* timing, unsigned short* flag) override;
  int GetSpeakersReport(SpeakerInfo* speakers, int count, int totalVolume) override;
  int GetActiveSpeakerUid(unsigned int uid) override;

  // Observer view.
  void OnEngineEvent(int code, int value) override;
  void OnEngineError(int code) override;
  void OnEngineWarning(int code) override;
  void OnDeviceStateChange(const char* deviceId, int deviceType, int state) override;
  void OnCurrentDeviceChange(const char* deviceId, const char* deviceName,
                             int deviceType) override;
  void OnDeviceStatus(int value) override;
  void OnAudioInterrupted(bool interrupted, int flag) override;
  void OnEngineStatus(int kind, int value) override;
  void OnDeviceNotification(int code, int value) override;
  void OnEffectFinished(int effectId) override;

  // A copy of the speakers of the last report: as many as the report counted.
  std::vector<SpeakerInfo> speakers() const;
  // The jitter buffer's maximum delay (ms) of the latest per-user jitter report, -1 before the
  // first report. Written on the playout thread, read on the RTC layer's threads.
  int jitterBufferMaxMetric() const { return jitterBufferMaxMetric_.load(); }

  // ---- File, effect, test-device, volume and device operations ----
  // Each answers the called engine operation's result, or -1 without the engine (or the
  // interface it needs). The "idle" test-device operations also answer -1 while a call runs.

  // Test devices.
  int startRecordingDeviceTest(int mode);
  int stopRecordingDeviceTest();
  int startPlayoutDeviceTest(const char* filePath);
  int stopPlayoutDeviceTest();
  int startPlayoutTest(const char* filePath, int sampleRate);
  int stopPlayoutTest();
  int startRecordIntro(const char* filePath, int sampleRate, int bitrate);
  int stopRecordIntro();
  // Far-end file, mixing and recordings.
  int startFileAsPlayout(const char* filePath, int cycle, bool publish, bool replace);
  int startFileAsRecord(const char* filePath, int loop);
  int stopFileAsPlayout();
  int pauseFileAsPlayout(bool pause);
  int setFileAsPlayoutReplace(bool replace);
  int setFileAsPlayoutVolume(int percent);
  int getFileAsPlayoutVolume();
  int64_t getMixingFileLengthMs();
  int getMixingFilePlayedMs();
  int setMixingFilePosition(int ms);
  int getMixingFilePosition();
  int startRecording(const char* filePath, int quality);
  int stopRecording();
  int startNearendRecording(const char* filePath);
  int stopNearendRecording();
  int startFarendRecording(const char* filePath);
  int stopFarendRecording();
  int startDebugRecording(const char* filePath);
  int stopDebugRecording();
  // Effects; gains in percent.
  int playEffect(int soundId, const char* filePath, bool loop, double pitch, double pan,
                 double gainPercent);
  int preloadEffect(int soundId, const char* filePath);
  int unloadEffect(int soundId);
  int stopEffect(int soundId);
  int pauseEffect(int soundId);
  int resumeEffect(int soundId);
  int stopAllEffects();
  int pauseAllEffects();
  int resumeAllEffects();
  // Clamped to 0..100 percent.
  int setEffectsVolume(double percent);
  int setEffectVolume(int soundId, double percent);
  // Not clamped.
  int placeSoundPosition(unsigned int uid, double pan, int gainPercent);
  // 0.0 .. 1.0; -1.0 without the engine.
  float getEffectsVolume();
  int setLocalPitchShift(int shift);
  // Volumes; a negative value answers -1.
  int setRecordSignalVolume(int volume);
  int getRecordSignalVolume();
  int setPlayoutSignalVolume(int volume);
  int setUserVolume(unsigned int uid, int volume);
  int setSpeakerVolume(int volume);
  int getSpeakerVolume(int& volume);
  int setMicrophoneVolume(int volume);
  int getMicrophoneVolume(int& volume);
  int setSpeakerMute(bool mute);
  int getSpeakerMute(bool& mute);
  int setMicrophoneMute(bool mute);
  int getMicrophoneMute(bool& mute);
  // Headset monitoring does not exist on this platform: the flag is kept, the answer is -1.
  int setHeadsetMonitoring(bool on);
  bool headsetMonitoring() const { return headsetMonitoring_; }
  // The microphone sensitivity 0..10 as twice as many dB of AGC compression gain.
  int setMicrophoneSensitivity(int sensitivity);

  // Devices (names and ids up to 128 bytes with the terminator).
  int getRecordingDeviceCount(int& count);
  int getPlayoutDeviceCount(int& count);
  int getRecordingDeviceName(int index, char name[128], char id[128]);
  int getPlayoutDeviceName(int index, char name[128], char id[128]);
  int getRecordingDeviceStatus(bool& available);
  int getPlayoutDeviceStatus(bool& available);
  int setAudioDeviceLayer(int layer);
  int getCurrentRecordingDevice(char id[128]);
  int getCurrentPlayoutDevice(char id[128]);
  // Index -1 and -2: the system's default devices.
  int setRecordingDeviceByIndex(int index, bool flag);
  int setPlayoutDeviceByIndex(int index, bool flag);
  // By device name or id ("", "-2", "-1": the defaults); the id chosen is stored in
  // "che.audio.set_recording_device" / "che.audio.set_playback_device". An unknown id: -1 and
  // the key keeps what it held.
  int setRecordingDevice(const char* id, bool flag);
  int setPlayoutDevice(const char* id, bool flag);
  // The device interface in place of the engine's (tests); null returns to the engine's.
  void setHardware(TavroRTC::ChEHardware* hardware) { hardwareOverride_ = hardware; }
  // The engine's views, for the chat engine's read-only queries (null before init and after
  // terminate; the wrapper keeps their references).
  TavroRTC::ChEBase* baseView() const { return base_; }
  TavroRTC::ChECodec* codecView() const { return codec_; }
  TavroRTC::ChEHardware* hardwareView() const { return hardware(); }
  TavroRTC::ChEAudioProcessing* processingView() const { return processing_; }

 private:
  AudioEngineWrapper(MediaEngineContext* context, IChatEngineObserver* observer);

  MediaEngineParameterCollection* collection() const;
  bool readBool(config::IParameter* parameter) const;
  int readInt(config::IParameter* parameter, int fallback = 0) const;
  void releaseInterfaces();
  // Binds every handled key, in one fixed order: keys set before the engine existed reach their
  // handlers at binding, in this order.
  void bindParameters();
  // Handlers of the codec keys.
  int setAlternativeMode();
  int applyCodecBitrateKey();
  int specifyCodec(const char* name);
  void applyApplicationMode();
  void automaticCodecSwitch();
  // The audio switch of "che.disable.audio" and "che.pause.audio".
  int audioSwitch(bool off);
  // selectedNow: false for the selection handed over when the keys are bound.
  int selectExternalDevice(bool external, bool selectedNow);
  int setCaptureRawAudioFormat(const void* json);
  int setRenderRawAudioFormat(const void* json);
  int setMixedRawAudioFormat(const void* json);
  int64_t nowMs() const;

  MediaEngineContext* context_;
  bool started_ = false;
  int framesPerPacket_ = 1;
  int interleave_ = 0;
  bool builtinAec_ = false;
  bool howlingControl_ = true;
  int echoMode_ = kEchoOff;
  int route_ = 1;
  bool aec_ = false;
  bool agc_ = false;
  bool ns_ = false;
  bool bss_ = false;
  bool exceptionDetection_ = true;
  bool audioOff_ = false;
  bool interrupted_ = false;
  bool sendAllowed_ = true;
  int dtxMode_ = 0;
  int aecDelayOffset_ = 0;
  bool videoPresent_ = false;
  int audioRole_ = 0;
  bool headsetMonitoring_ = false;
  int echoDelay_ = 0;
  uint32_t receiveCounter_ = 0;
  uint16_t sendSequence_ = 0;
  uint32_t sendCounter_ = 0;
  int lastCondition_ = 2;
  int64_t switchDeadline_ = -1;
  bool bindingExternalDevice_ = false;

  TavroRTC::AudioEngine* engine_ = nullptr;
  TavroRTC::ChEBase* base_ = nullptr;
  TavroRTC::ChECodec* codec_ = nullptr;
  TavroRTC::ChEAudioProcessing* processing_ = nullptr;
  TavroRTC::ChEVolumeControl* volume_ = nullptr;
  TavroRTC::ChEHardware* hardware_ = nullptr;
  TavroRTC::ChENetwork* network_ = nullptr;
  TavroRTC::VoEVideoSync* videoSync_ = nullptr;

  IAudioTransport* transport_ = nullptr;
  IJitterStatistics* jitterStatistics_ = nullptr;
  IChatEngineObserver* observer_ = nullptr;

  // ---- State of the file, effect, test-device, volume and device operations ----
  TavroRTC::ChEHardware* hardware() const {
    return hardwareOverride_ ? hardwareOverride_ : hardware_;
  }
  // The idle check of the test devices: an initialised engine and no call.
  bool idle() const { return base_ && !started_; }
  // The ids the device keys held after the last selection, for an unknown id to put back.
  std::string recordingDeviceKept_;
  std::string playoutDeviceKept_;
  TavroRTC::ChEHardware* hardwareOverride_ = nullptr;

  TavroRTC::Clock* clock_;
  std::unique_ptr<AudioCodecControl> ownCodecControl_;
  AudioCodecControl* codecControl_;

  mutable std::mutex speakersLock_;
  std::vector<SpeakerInfo> speakers_;  // speakersLock_
  std::atomic<int> jitterBufferMaxMetric_{-1};
};

}  // namespace media
}  // namespace tavro
