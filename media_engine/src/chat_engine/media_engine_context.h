// What the chat-engine object hands its audio engine wrapper, audio engine and video engine:
// the parameter collection, read through this one member.
#pragma once

namespace tavro {
namespace media {

class MediaEngineParameterCollection;

struct MediaEngineContext {
  MediaEngineParameterCollection* parameters = nullptr;  // not owned
};

}  // namespace media
}  // namespace tavro
