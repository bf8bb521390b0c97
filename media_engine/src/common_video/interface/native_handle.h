// A platform picture object (a texture) that a TextureVideoFrame refers to.
#pragma once

#include <cstdint>

namespace TavroRTC {

class NativeHandle {
 public:
  virtual ~NativeHandle() {}
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;
  virtual void* GetHandle() = 0;
};

}  // namespace TavroRTC
