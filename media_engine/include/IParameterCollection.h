// The public face of the media engine's "che.*" parameter collection (createParameterCollection).
// Whoever creates it releases it, after the chat engine made over it is gone.
#pragma once

namespace tavro {
namespace media {

class MediaEngineParameterCollection;

class IParameterCollection {
 public:
  // Destroys the collection: its parameters leave the configuration engine.
  virtual void release() = 0;

 protected:
  virtual ~IParameterCollection() = default;
};

// A MediaEngineParameterCollection is an IParameterCollection at the same address (its first,
// non-virtual base), so callers that see the collection only as the incomplete type the C API
// returns can release it.
inline void releaseParameterCollection(MediaEngineParameterCollection* collection) {
  if (collection) reinterpret_cast<IParameterCollection*>(collection)->release();
}

}  // namespace media
}  // namespace tavro
