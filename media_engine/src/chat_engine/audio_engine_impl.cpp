/*
 * Implements the reference-counted engine object that stands behind the interface views, together
 * with its settings store, the process-wide trace switches and the choice of factory for its
 * modules. Create builds the object with one reference, each GetInterface adds another through
 * TakeView, and Delete and Release both drop one through the same counter. Whichever call reaches
 * zero destroys the engine and then a configuration it owns. The module factory and trace settings
 * are global, shared by all engines.
 */
#include "chat_engine/audio_engine_impl.h"
#include "chat_engine/output_mixer.h"
#include "chat_engine/processing_module_adapter.h"
#include "chat_engine/real_audio_modules.h"
#include "modules/audio_conference_mixer/interface/audio_conference_mixer.h"

#include <map>
#include <mutex>
#include <utility>

#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {
// Engines made so far; the trace id of the static trace operations.
std::atomic<int> g_engineCount{0};
}  // namespace

Config::~Config() {
  for (auto& entry : values_) {
    if (entry.second) entry.second->release();
  }
}

// The map takes over value, so one object must not be stored under two names: the destructor would
// release it twice. A null value releases the old one and leaves an empty entry, which the
// destructor skips.
void Config::Set(const std::string& name, Value* value) {
  Value*& slot = values_[name];
  // Storing the same pointer again must not release it, or the slot would keep a dead object.
  if (slot && slot != value) slot->release();
  slot = value;
}

Config::Value* Config::Get(const std::string& name) const {
  // Uses find because operator[] would insert an empty entry and could not be used in a const
  // method.
  auto it = values_.find(name);
  return it == values_.end() ? nullptr : it->second;
}

// config must not be null, since it is dereferenced for the first base. The other parts receive
// this while the engine is still under construction. owned decides whether Release frees config.
AudioEngineImpl::AudioEngineImpl(const Config* config, bool owned)
    : ChEBaseImpl(*config),
      ChEAudioProcessingImpl(this),
      ChECodecImpl(this),
      ChEHardwareImpl(this),
      ChENetworkImpl(this),
      ChEVolumeControlImpl(this),
      VoEVideoSyncImpl(this),
      config_(config),
      ownsConfig_(owned) {
  // The creator's reference, which AudioEngine::Delete gives back.
  AddRef();
  g_engineCount.fetch_add(1);
}

AudioEngineImpl::~AudioEngineImpl() {
  // Stops a deletion that bypasses Release while views still hold references.
  TAVRO_CHECK_EQ(refCount_.Value(), 0);
  // The parts are destroyed in reverse order of construction after this body; the owned
  // configuration outlives them all by being freed last, in the deleter below.
}

int AudioEngineImpl::AddRef() { return refCount_.Increment(); }

int AudioEngineImpl::Release() {
  const int newRef = refCount_.Decrement();
  TAVRO_CHECK(newRef >= 0) << "new_ref >= 0";
  if (newRef == 0) {
    Trace::Add(kTraceApiCall, kTraceVoice, -1, "AudioEngineImpl self deleting (audioEngine=0x%p)",
               static_cast<void*>(this));
    // Copied to locals because the members are gone after delete this; the configuration goes
    // last, as the base parts were built over it.
    const Config* config = config_;
    const bool owned = ownsConfig_;
    delete this;
    if (owned) delete config;
  }
  return newRef;
}

AudioEngine* AudioEngine::Create(tavro::media::MediaEngineContext* context) {
  return new AudioEngineImpl(Config::Create(context), true);
}

AudioEngine* AudioEngine::Create(const Config& config) {
  return new AudioEngineImpl(&config, false);
}

// Returns true even when views keep the engine alive. With one view outstanding the count goes
// from 2 to 1, the warning reports 1, and that view's Release destroys the engine.
bool AudioEngine::Delete(AudioEngine*& engine) {
  if (engine == nullptr) return false;
  AudioEngineImpl* impl = static_cast<AudioEngineImpl*>(engine);
  engine = nullptr;
  const int remaining = impl->Release();
  if (remaining != 0) {
    Trace::Add(kTraceWarning, kTraceVoice, -1,
               "AudioEngine::Delete did not release the very last reference.  %d references "
               "remain.",
               remaining);
  }
  return true;
}

int AudioEngine::SetTraceFilter(unsigned int filter) {
  Trace::Add(kTraceApiCall, kTraceVoice, g_engineCount.load(), "SetTraceFilter(filter=0x%x)",
             filter);
  const uint32_t previous = Trace::level_filter.exchange(filter);
  // The first message was issued under the old filter; if that was 0, the call is traced again
  // under the new one.
  if (previous == 0) {
    Trace::Add(kTraceApiCall, kTraceVoice, -1, "SetTraceFilter(filter=0x%x)", filter);
  }
  return 0;
}

int AudioEngine::SetTraceFile(const char* fileNameUTF8, bool addFileCounter) {
  const int result = Trace::SetTraceFile(fileNameUTF8, addFileCounter ? 1 : 0, 0);
  Trace::Add(kTraceApiCall, kTraceVoice, g_engineCount.load(),
             "SetTraceFile(fileNameUTF8=%s, addFileCounter=%d)",
             fileNameUTF8 ? fileNameUTF8 : "(null)", addFileCounter);
  return result;
}

int AudioEngine::SetTraceCallback(TraceCallback* callback) {
  Trace::Add(kTraceApiCall, kTraceVoice, g_engineCount.load(), "SetTraceCallback(callback=0x%x)",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(callback)));
  return Trace::SetTraceCallback(callback);
}

namespace {
// The return converts impl to its View base, which may shift the address, so views must not be
// cast to one another by raw pointer. A null engine gives a null view and takes no reference.
template <typename View>
View* TakeView(AudioEngine* engine) {
  if (engine == nullptr) return nullptr;
  AudioEngineImpl* impl = static_cast<AudioEngineImpl*>(engine);
  impl->AddRef();
  return impl;
}
}  // namespace

ChEBase* ChEBase::GetInterface(AudioEngine* engine) { return TakeView<ChEBase>(engine); }
ChEHardware* ChEHardware::GetInterface(AudioEngine* engine) {
  return TakeView<ChEHardware>(engine);
}
ChEVolumeControl* ChEVolumeControl::GetInterface(AudioEngine* engine) {
  return TakeView<ChEVolumeControl>(engine);
}
ChECodec* ChECodec::GetInterface(AudioEngine* engine) { return TakeView<ChECodec>(engine); }
VoEVideoSync* VoEVideoSync::GetInterface(AudioEngine* engine) {
  return TakeView<VoEVideoSync>(engine);
}
ChEAudioProcessing* ChEAudioProcessing::GetInterface(AudioEngine* engine) {
  return TakeView<ChEAudioProcessing>(engine);
}
ChENetwork* ChENetwork::GetInterface(AudioEngine* engine) { return TakeView<ChENetwork>(engine); }

namespace che {

namespace {

class BuiltInFactory : public AudioEngineModuleFactory {
 public:
  DeviceModule* CreateDeviceModule(tavro::media::MediaEngineContext* context, int id,
                                   int layer) override {
    return CreateRealDeviceModule(context, id, layer);
  }
  CodingModule* CreateCodingModule(tavro::media::MediaEngineContext* context, int id) override {
    return CreateRealCodingModule(context, id);
  }
  CodingModule* CreatePlayerCodingModule(tavro::media::MediaEngineContext* context, unsigned uid,
                                         Clock* clock) override {
    // The user id serves as the module id; one above 2147483647 turns negative, so 4294967295
    // becomes -1.
    return CreateRealCodingModule(context, static_cast<int>(uid), clock);
  }
  ProcessingModule* CreateProcessing(tavro::media::MediaEngineContext* context,
                                     int id) override {
    return CreateProcessingModule(context, id);
  }
  OutputMixer* CreateOutputMixer(int id, tavro::media::MediaEngineContext* context) override {
    // Create fills this through a reference; starting from null means the caller gets null if it
    // is left unset.
    TavroRTC::OutputMixer* mixer = nullptr;
    TavroRTC::OutputMixer::Create(mixer, static_cast<uint32_t>(id), context);
    return mixer;
  }
};

BuiltInFactory g_builtInFactory;
std::atomic<AudioEngineModuleFactory*> g_factory{nullptr};

}  // namespace

AudioConferenceMixer* AudioEngineModuleFactory::CreateConferenceMixer(
    tavro::media::MediaEngineContext* context, int id) {
  return AudioConferenceMixer::Create(context, id);
}

// Keeps only the pointer, so the factory must outlive its use. Null brings back the built-in one,
// and modules already made are not replaced.
void SetAudioEngineModuleFactory(AudioEngineModuleFactory* factory) { g_factory.store(factory); }

AudioEngineModuleFactory* GetAudioEngineModuleFactory() {
  AudioEngineModuleFactory* factory = g_factory.load();
  return factory ? factory : &g_builtInFactory;
}

}  // namespace che
}  // namespace TavroRTC
