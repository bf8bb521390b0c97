// Adapters from the real modules onto the engine's module interfaces (audio_engine_modules.h):
// the audio device module (with its external, timer-driven device selected by
// "che.audio.external_device") and the audio coding module, for the engine's own sending module
// and for each remote user's player. The built-in module factory makes these.
#pragma once

#include "chat_engine/audio_engine_modules.h"

namespace tavro {
namespace media {
struct MediaEngineContext;
}
}  // namespace tavro

namespace TavroRTC {

class AudioCodingModule;
class AudioDeviceModule;

namespace che {

// A device module over a real one; the adapter holds one reference of module, and is itself
// reference counted from 0 (the engine takes the first reference).
DeviceModule* AdaptDeviceModule(AudioDeviceModule* module);
// A coding module over a real one, which the adapter owns.
CodingModule* AdaptCodingModule(AudioCodingModule* module);

DeviceModule* CreateRealDeviceModule(tavro::media::MediaEngineContext* context, int id, int layer);
// clock: the module's (and its jitter buffer's) clock; null for the system's.
CodingModule* CreateRealCodingModule(tavro::media::MediaEngineContext* context, int id,
                                     Clock* clock = nullptr);

}  // namespace che
}  // namespace TavroRTC
