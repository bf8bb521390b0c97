// The audio engine as one reference-counted object that carries every interface view. Each
// view's Release drops one reference; the last one deletes the object (on the releasing
// thread). The creator's reference is dropped by AudioEngine::Delete.
#pragma once

#include <memory>

#include "chat_engine/audio_engine.h"
#include "chat_engine/che_audio_processing_impl.h"
#include "chat_engine/che_base_impl.h"
#include "chat_engine/che_codec_impl.h"
#include "chat_engine/che_hardware_impl.h"
#include "chat_engine/che_volume_control_impl.h"
#include "chat_engine/voe_video_sync_impl.h"
#include "system_wrappers/interface/atomic32.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

// Holds no network state of its own: each call goes to the shared ChEBaseImpl and hands back its
// result unchanged. The external transport and the engine transport are separate registrations
// there, each with its own deregister call.
class ChENetworkImpl : public ChENetwork {
 public:
  int SetExternalTransport(che::Transport& transport) override {
    // The cast keeps only the low 32 bits to match %x, so on a 64-bit build the traced value is
    // not the full address.
    Trace::Add(kTraceApiCall, kTraceVoice, 0, "SetExternalTransport(transport=0x%x)",
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(&transport)));
    return base_->RegisterExternalTransport(transport);
  }
  int DeRegisterExternalTransport() override {
    Trace::Add(kTraceApiCall, kTraceVoice, 0, "DeRegisterExternalTransport()");
    return base_->DeRegisterExternalTransport();
  }
  int RegisterChETransport(tavro::media::IAudioTransport& transport) override {
    return base_->RegisterEngineTransport(transport);
  }
  int DeRegisterChETransport() override { return base_->DeRegisterEngineTransport(); }
  // Neither data nor length is checked here; the base receives both as given.
  int ReceivedRTPPacket(const void* data, size_t length) override {
    return base_->ReceiveRtpPacket(data, length);
  }
  int ReceivedRTCPPacket(const void* data, size_t length) override {
    return base_->ReceiveRtcpPacket(data, length);
  }
  int ReceivedRawPacket(unsigned int uid, const uint8_t* data, uint16_t length, int payloadType,
                        uint32_t timestamp, uint16_t sequence) override {
    return base_->ReceiveRawPacket(uid, data, length, payloadType, timestamp, sequence);
  }

 protected:
  // Only stores the pointer. Being protected, it leaves construction to a derived class.
  explicit ChENetworkImpl(ChEBaseImpl* base) : base_(base) {
    Trace::Add(kTraceMemory, kTraceVoice, 0, "ChENetworkImpl() - ctor");
  }
  ~ChENetworkImpl() override { Trace::Add(kTraceMemory, kTraceVoice, 0, "~ChENetworkImpl() - dtor"); }

 private:
  // Not owned: the destructor leaves it alone, so the base must outlive this view.
  ChEBaseImpl* base_;
};

// Base order matters: C++ constructs bases in the order listed and destroys them in reverse, so
// ChEBaseImpl exists before the views listed after it and outlasts them.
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
  // A snapshot only: another thread may change the count straight afterwards, so don't decide
  // lifetime by it.
  int RefCount() const { return refCount_.Value(); }

 private:
  // Starts at 0, so a reference must be added before the first Release: AddRef makes it 1, the
  // matching Release returns it to 0 and deletes the object.
  AtomicInt32 refCount_{0};
  // A raw pointer whose ownership is recorded in ownsConfig_; the two must be set together.
  const Config* config_;
  bool ownsConfig_;
};

}  // namespace TavroRTC
