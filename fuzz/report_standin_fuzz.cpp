// The report stand-in's parsers of what the recorder (or anyone on the loopback) sends it. Byte 0
// picks the road:
//   even: a report datagram as the report server handles it: the header check, then the
//         compact-protocol ReportItem that follows, decoded and printed as the log line shows it;
//   odd:  a log upload: the Content-Type line up to the first '\n', then the multipart body.
// Afterwards: a decode never consumes more than the payload, its printed form is one line of
// printable ASCII, and writing the item and reading it back prints the same; the parts of an
// upload never carry more bytes than the body.
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "call_engine/report_protocol.h"
#include "common/packer.h"
#include "fuzz_support.h"
#include "report/multipart.h"
#include "report/report_decoder.h"

namespace {

using tavro::rtc::protocol::ReportHeader;

bool one_printable_line(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7F) return false;
  }
  return true;
}

std::string write_item(const io::tavro::wexil::ReportItem& item) {
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  apache::thrift::protocol::TCompactProtocolT<apache::thrift::transport::TMemoryBuffer> protocol(buffer);
  item.write(&protocol);
  return buffer->getBufferAsString();
}

void report_datagram(const uint8_t* data, size_t size) {
  // Exactly sized, as the receive buffer hands a datagram on.
  std::vector<char> datagram(data, data + size);
  ReportHeader header;
  if (!tavro::rtc::protocol::readReportHeader(datagram.data(), datagram.size(), header)) return;
  FUZZ_CHECK(header.length >= ReportHeader::kSize && header.length <= size, "length %u of %zu",
             header.length, size);
  if (header.format != ReportHeader::kFormat) return;
  const char* payload = datagram.data() + ReportHeader::kSize;
  size_t payload_size = header.length - ReportHeader::kSize;
  io::tavro::wexil::ReportItem item;
  size_t consumed = 0;
  std::string error;
  if (!tavro::standin::decodeReportItem(payload, payload_size, item, consumed, error)) {
    FUZZ_CHECK(!error.empty(), "a refused payload without a reason");
    FUZZ_CHECK(one_printable_line(tavro::standin::escapeText(error)), "reason spans lines");
    return;
  }
  FUZZ_CHECK(consumed <= payload_size, "consumed %zu of %zu", consumed, payload_size);
  std::string printed = tavro::standin::printReportItem(item);
  FUZZ_CHECK(one_printable_line(printed), "printed item is not one printable line");

  std::string again = write_item(item);
  io::tavro::wexil::ReportItem reread;
  size_t reread_consumed = 0;
  FUZZ_CHECK(tavro::standin::decodeReportItem(again.data(), again.size(), reread, reread_consumed, error),
             "a written item does not read back: %s", error.c_str());
  FUZZ_CHECK(reread_consumed == again.size(), "read back %zu of %zu", reread_consumed, again.size());
  FUZZ_CHECK(tavro::standin::printReportItem(reread) == printed, "item changed on a round trip");
}

void upload(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t line_end = input.find('\n');
  if (line_end == std::string::npos) return;
  std::string boundary = tavro::standin::multipartBoundary(input.substr(0, line_end));
  if (boundary.empty()) return;
  std::string body = input.substr(line_end + 1);
  std::vector<tavro::standin::FormPart> parts;
  std::string error;
  bool whole = tavro::standin::parseMultipart(body, boundary, parts, error);
  FUZZ_CHECK(whole || !error.empty(), "a refused body without a reason");
  size_t carried = 0;
  for (const auto& part : parts) carried += part.name.size() + part.fileName.size() + part.content.size();
  FUZZ_CHECK(carried <= body.size(), "parts carry %zu bytes of a %zu byte body", carried, body.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    report_datagram(data + 1, size - 1);
  } else {
    upload(data + 1, size - 1);
  }
  return 0;
}

// Seeds: report datagrams around the decoder's own examples and a log upload as the recorder
// posts it.
std::vector<std::string> tavroFuzzSeeds() {
  auto hex = [](const char* text) {
    std::istringstream in(text);
    std::string out;
    unsigned byte = 0;
    while (in >> std::hex >> byte) out += static_cast<char>(byte);
    return out;
  };
  std::vector<std::string> payloads = {
      hex("15 DA 0F 0C DA 0F 25 0E 00 00"),
      hex("15 D2 0F 0C D2 0F 18 03 61 62 63 00 00"),
      hex("15 D0 0F 0C D0 0F 29 34 02 04 06 00 00"),
      hex("15 EC 0F 0C EC 0F 1B 01 88 02 61 62 02 00 00"),
  };
  std::vector<std::string> seeds;
  for (const std::string& payload : payloads) {
    ReportHeader header;
    header.seq = 7;
    header.flags = ReportHeader::kAckWanted;
    header.joinId = 42;
    header.cid = 9;
    tavro::commons::packer p;
    tavro::rtc::protocol::packReportDatagram(p, header, payload.data(), payload.size());
    seeds.push_back(std::string(1, '\0') + std::string(p.buffer(), p.length()));
  }
  seeds.push_back(
      "\x01multipart/form-data; boundary=tavroB0undary\n"
      "--tavroB0undary\r\nContent-Disposition: form-data; name=\"uid\"\r\n\r\n1234\r\n"
      "--tavroB0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"log.zip\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\nPK\x03\x04zip\r\n--tavroB0undary--\r\n");
  return seeds;
}
