// The built-in audio engine modules, with the engine's sending coding module kept so that a test
// can read its send codec. Installed as the module factory for its lifetime.
#pragma once

#include "chat_engine/audio_engine_modules.h"

namespace TavroRTC {
namespace test {

class SendKeepingModuleFactory : public che::AudioEngineModuleFactory {
 public:
  SendKeepingModuleFactory() : builtIn_(che::GetAudioEngineModuleFactory()) {
    che::SetAudioEngineModuleFactory(this);
  }
  ~SendKeepingModuleFactory() override { che::SetAudioEngineModuleFactory(nullptr); }
  che::DeviceModule* CreateDeviceModule(tavro::media::MediaEngineContext* c, int id,
                                        int layer) override {
    return builtIn_->CreateDeviceModule(c, id, layer);
  }
  che::CodingModule* CreateCodingModule(tavro::media::MediaEngineContext* c, int id) override {
    sending = builtIn_->CreateCodingModule(c, id);
    return sending;
  }
  che::ProcessingModule* CreateProcessing(tavro::media::MediaEngineContext* c, int id) override {
    return builtIn_->CreateProcessing(c, id);
  }
  che::OutputMixer* CreateOutputMixer(int id, tavro::media::MediaEngineContext* c) override {
    return builtIn_->CreateOutputMixer(id, c);
  }
  che::CodingModule* CreatePlayerCodingModule(tavro::media::MediaEngineContext* c, unsigned uid,
                                              Clock* clock) override {
    return builtIn_->CreatePlayerCodingModule(c, uid, clock);
  }
  AudioConferenceMixer* CreateConferenceMixer(tavro::media::MediaEngineContext* c,
                                              int id) override {
    return builtIn_->CreateConferenceMixer(c, id);
  }
  che::CodingModule* sending = nullptr;

 private:
  che::AudioEngineModuleFactory* builtIn_;
};

}  // namespace test
}  // namespace TavroRTC
