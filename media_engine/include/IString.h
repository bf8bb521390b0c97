// A text handed out across a library boundary; the receiver gives it back with release().
// Shared by the RTC engine's interfaces and the media engine's chat-engine object.
#pragma once

#include <cstddef>

namespace tavro {
namespace util {

class IString {
 public:
  virtual bool empty() const = 0;
  virtual const char* c_str() = 0;
  virtual const char* data() = 0;
  virtual size_t length() = 0;
  virtual void release() = 0;

 protected:
  ~IString() = default;
};

}  // namespace util
}  // namespace tavro
