/*
 * Turns a received report payload into a ReportItem through Thrift's compact protocol, and turns
 * such an item back into one line of text for the log. Decoding signals failure through its return
 * value and error text, while printing streams the item and passes the result through the escaper.
 */
#include "report/report_decoder.h"

#include <thrift/Thrift.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>

namespace tavro {
namespace standin {

using apache::thrift::TException;
using apache::thrift::protocol::TCompactProtocolT;
using apache::thrift::transport::TMemoryBuffer;

bool decodeReportItem(const char* data, size_t size, io::tavro::wexil::ReportItem& item, size_t& consumed,
                      std::string& error) {
  consumed = 0;
  if (data == nullptr && size != 0) {
    error = "no payload";
    return false;
  }
  if (size > INT32_MAX) {
    error = "payload too large";
    return false;
  }
  // A limit of 0 means "no limit" to Thrift; an empty payload fails on its first read anyway.
  int32_t limit = static_cast<int32_t>(std::max<size_t>(size, 1));
  try {
    // OBSERVE: the buffer reads the datagram in place and never writes to it.
    auto buffer = std::make_shared<TMemoryBuffer>(reinterpret_cast<uint8_t*>(const_cast<char*>(data)),
                                                  static_cast<uint32_t>(size), TMemoryBuffer::OBSERVE);
    TCompactProtocolT<TMemoryBuffer> protocol(buffer, limit, limit);
    item.read(&protocol);
    // What the reader left in the buffer is trailing data: a 12-byte payload with 2 bytes unread
    // gives consumed = 10.
    consumed = size - buffer->available_read();
    return true;
  } catch (const TException& e) {
    error = e.what();
    return false;
  } catch (const std::bad_alloc&) {
    error = "out of memory";
    return false;
  }
}

std::string escapeText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // Doubling the backslash keeps the output unambiguous: the four characters \x0A in the text
    // become \\x0A, while a real newline becomes \x0A itself.
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      // Room for the four characters of one escape and the terminating null.
      char hex[5];
      std::snprintf(hex, sizeof(hex), "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

std::string printReportItem(const io::tavro::wexil::ReportItem& item) {
  std::ostringstream os;
  os << item;
  return escapeText(os.str());
}

}  // namespace standin
}  // namespace tavro
