// Thrift structs <-> compact-protocol bytes, one struct without a message envelope.
//
// Reading takes bytes from outside (an SEI payload from the host's pipe packet, a cache file from
// disk): no string, list or map may announce more than the input holds, so a forged count is
// refused before anything is allocated for it, and every Thrift or allocation failure becomes a
// false result instead of an exception.
#pragma once

#include <thrift/TConfiguration.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <string>

namespace tavro {
namespace rtc {
namespace thrift_compact {

// Reads one struct from data[0, len). True when the read took at least one byte and met no
// error; bytes left after the struct's stop field are not looked at. *consumed (when given)
// receives the bytes taken. On false the struct holds whatever was read before the failure.
template <typename T>
bool read(const void* data, size_t len, T& out, uint32_t* consumed = nullptr) {
  using apache::thrift::TConfiguration;
  using apache::thrift::protocol::TCompactProtocolT;
  using apache::thrift::transport::TMemoryBuffer;
  if (data == nullptr || len == 0 || len > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    return false;
  // A limit of 0 would mean none at all; the input is never empty here.
  const int32_t limit = static_cast<int32_t>(len);
  try {
    auto config = std::make_shared<TConfiguration>(limit);
    auto buffer =
        std::make_shared<TMemoryBuffer>(static_cast<uint8_t*>(const_cast<void*>(data)),
                                        static_cast<uint32_t>(len), TMemoryBuffer::OBSERVE, config);
    TCompactProtocolT<TMemoryBuffer> protocol(buffer, limit, limit);
    uint32_t n = out.read(&protocol);
    if (consumed) *consumed = n;
    return n > 0;
  } catch (const std::exception&) {
    // apache::thrift::TException (truncated data, bad lengths, bad type codes, limits) and
    // allocation failures alike.
    return false;
  }
}

// Writes one struct into out (replacing its content). False when nothing was written.
template <typename T>
bool write(const T& in, std::string& out, uint32_t initialCapacity = 1024) {
  using apache::thrift::protocol::TCompactProtocolT;
  using apache::thrift::transport::TMemoryBuffer;
  try {
    auto buffer = std::make_shared<TMemoryBuffer>(initialCapacity);
    TCompactProtocolT<TMemoryBuffer> protocol(buffer);
    uint32_t written = in.write(&protocol);
    uint8_t* bytes = nullptr;
    uint32_t size = 0;
    buffer->getBuffer(&bytes, &size);
    if (written == 0 || bytes == nullptr || size == 0) return false;
    out.assign(reinterpret_cast<const char*>(bytes), size);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace thrift_compact
}  // namespace rtc
}  // namespace tavro
