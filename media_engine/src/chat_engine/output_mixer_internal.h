// What the output mixer's files (output_mixer*.cpp) share: the parameter reads of the mix.
#pragma once

#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_parameter_collection.h"

namespace TavroRTC {
namespace output_mixer_internal {

using Collection = tavro::media::MediaEngineParameterCollection;

inline Collection* MixParameters(tavro::media::MediaEngineContext* context) {
  return context ? context->parameters : nullptr;
}

inline int ApplicationMode(tavro::media::MediaEngineContext* context) {
  Collection* p = MixParameters(context);
  return p ? p->applicationMode.load() : 0;
}

}  // namespace output_mixer_internal
}  // namespace TavroRTC
