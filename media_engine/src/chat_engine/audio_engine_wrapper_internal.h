// What the audio engine wrapper's files (audio_engine_wrapper*.cpp) share: the short name of the
// key collection and the wrapper's trace line.
#pragma once

#include "chat_engine/media_engine_parameter_collection.h"
#include "system_wrappers/interface/trace.h"

namespace tavro {
namespace media {
namespace wrapper_internal {

using C = MediaEngineParameterCollection;

}  // namespace wrapper_internal
}  // namespace media
}  // namespace tavro

// One line of the wrapper's trace: the chat engine's module, no instance.
#define WRAPPER_TRACE(level, ...)                                                            \
  TavroRTC::Trace::Add(static_cast<TavroRTC::TraceLevel>(level), TavroRTC::kTraceChatEngine, \
                       -1, __VA_ARGS__)
