// The audio engine as one reference-counted object that carries every interface view. Each
// view's Release drops one reference; the last one deletes the object (on the releasing
// thread). The creator's reference is dropped by AudioEngine::Delete.
#pragma once

#include <memory>

#include "chat_engine/audio_engine.h"
#include "chat_engine/che_base_impl.h"
#include "chat_engine/che_codec_impl.h"
#include "chat_engine/che_hardware_impl.h"
#include "chat_engine/che_volume_control_impl.h"
#include "chat_engine/voe_video_sync_impl.h"
#include "system_wrappers/interface/atomic32.h"

namespace TavroRTC {

class ChEAudioProcessingImpl : public ChEAudioProcessing {
 protected:
  explicit ChEAudioProcessingImpl(ChEBaseImpl*) {}
  ~ChEAudioProcessingImpl() override {}
};

class ChENetworkImpl : public ChENetwork {
 protected:
  explicit ChENetworkImpl(ChEBaseImpl*) {}
  ~ChENetworkImpl() override {}
};

class AudioEngineImpl : public AudioEngine,
                        public ChEBaseImpl,
                        public ChEAudioProcessingImpl,
                        public ChECodecImpl,
                        public ChEHardwareImpl,
                        public ChENetworkImpl,
                        public ChEVolumeControlImpl,
                        public VoEVideoSyncImpl {
 public:
  // owned: a configuration made by Create, deleted with the engine.
  AudioEngineImpl(const Config* config, bool owned);
  ~AudioEngineImpl() override;

  int AddRef();
  // The new count; 0 deletes the object.
  int Release() override;
  int RefCount() const { return refCount_.Value(); }

 private:
  AtomicInt32 refCount_{0};
  const Config* config_;
  bool ownsConfig_;
};

}  // namespace TavroRTC
