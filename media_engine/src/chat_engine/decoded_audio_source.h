// What the engine reads from a decoded audio file, whichever role the file plays (the captured
// signal's stand-in or the far-end file and effects). No decoder is part of this engine, so no
// source is ever made; the roles keep their own opening and positioning operations.
#pragma once

#include <cstdint>

namespace TavroRTC {

class DecodedAudioSource {
 public:
  virtual ~DecodedAudioSource() {}
  // The next 10 ms (SamplesPer10Ms values) into buffer; false at the end of the file.
  virtual bool Read10Ms(int16_t* buffer) = 0;
  virtual void Close() = 0;
  virtual void Rewind() = 0;
  virtual int Channels() const = 0;
  virtual int SampleRate() const = 0;
  virtual int SamplesPer10Ms() const = 0;  // all channels
};

}  // namespace TavroRTC
