// Decoding and printing of received report payloads for the loopback report server.
#pragma once

#include <cstddef>
#include <string>

#include "wexil_types.h"

namespace tavro {
namespace standin {

// Reads one compact-protocol ReportItem from `size` bytes. String and container limits are
// the payload size, so no count on the wire makes the reader allocate beyond what the datagram
// could describe. On a Thrift error returns false with its text in `error`; never throws.
// `consumed` receives the bytes the item took (the rest of the payload is trailing data).
bool decodeReportItem(const char* data, size_t size, io::tavro::wexil::ReportItem& item, size_t& consumed,
                      std::string& error);

// The record's printed form with every byte outside printable ASCII (and the backslash)
// escaped, so that one report stays one line of the log whatever its strings hold.
std::string printReportItem(const io::tavro::wexil::ReportItem& item);
std::string escapeText(const std::string& text);

}  // namespace standin
}  // namespace tavro
