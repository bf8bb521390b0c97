// The audio half of the chat-engine object, as far as the chat-engine object and the parameter
// collection call it. The wrapper itself (the audio engine, its interfaces and the "che.audio.*"
// bindings) is defined with the audio engine; this header declares the operations the chat
// engine entry sequences.
#pragma once

namespace TavroRTC {
class VoEVideoSync;
}  // namespace TavroRTC

namespace tavro {
namespace media {

class IAudioTransport;
class IChatEngineObserver;
class IJitterStatistics;
struct MediaEngineContext;

// Components of the audio-processing override.
enum AudioProcessingComponent : int {
  kAudioProcessingEchoCancellation = 1,
  kAudioProcessingGainControl = 2,
  kAudioProcessingNoiseSuppression = 3,
};

class AudioEngineWrapper {
 public:
  // A new wrapper over the chat engine's context, reporting to observer; null when it cannot
  // be made.
  static AudioEngineWrapper* Create(MediaEngineContext* context, IChatEngineObserver* observer);
  virtual ~AudioEngineWrapper();

  // 0, or -1 when the audio engine cannot be brought up.
  virtual int init();
  // Stops and deletes the audio engine; the transport and jitter registrations stay.
  virtual int terminate();
  virtual int registerTransport(IAudioTransport* transport);
  virtual int registerJitterStatistics(IJitterStatistics* statistics);
  // The call set-up that precedes startCall; 0 or -1.
  virtual int setupCall();
  virtual int startCall();
  virtual int stopCall();
  // Puts the codec and processing keys back after a call.
  virtual void restoreCodec();
  virtual bool isCalling();
  // The chat engine made its video engine: lip sync and BSS may run.
  virtual void setVideoPresent(bool present);
  virtual void onWebPeerJoined(bool joined);
  virtual void onPeerCount(int count);
  // Forces one processing component on or off; 0 or -1.
  virtual int overrideAudioProcessing(AudioProcessingComponent component, bool enable);
  // The engine mode (0..5) of "che.engine_mode"; 0 or a negative failure.
  virtual int switchMediaEngineMode(int mode);
  virtual TavroRTC::VoEVideoSync* videoSync();

 protected:
  AudioEngineWrapper() = default;
};

}  // namespace media
}  // namespace tavro
