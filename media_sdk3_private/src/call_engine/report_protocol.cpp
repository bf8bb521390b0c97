/*
 * Converts report packets to bytes and back. A report is a fixed header followed by an opaque
 * payload, while the balancer messages append their fields to the base packet's. Each marshall and
 * unmarshall pair must keep the same field order, as no field is labelled in the data.
 */
#include "call_engine/report_protocol.h"

namespace tavro {
namespace rtc {
namespace protocol {

void ReportHeader::marshall(commons::packer& p) const {
  p << format << flags << seq << ts << joinId << cid;
}

bool ReportHeader::unmarshall(commons::unpacker& u) {
  u >> format >> flags >> seq >> ts >> joinId >> cid;
  return !u.failed();
}

bool packReportDatagram(commons::packer& p, const ReportHeader& header, const char* payload, size_t length) {
  if (length > 0 && payload == nullptr) return false;
  header.marshall(p);
  // A datagram past 65,535 bytes overflows the packer, which then ends at length 0.
  p.push(payload, length);
  p.finish();
  return !p.overflow();
}

bool readReportHeader(const char* data, size_t size, ReportHeader& header) {
  if (data == nullptr || size < ReportHeader::kSize) return false;
  // Without the clamp, a size of 70000 would wrap to 4464 in the cast.
  uint16_t n = size > commons::packer::kMaxFrame ? static_cast<uint16_t>(commons::packer::kMaxFrame)
                                                 : static_cast<uint16_t>(size);
  commons::unpacker u(data, n);
  uint16_t length = u.pop_uint16();
  if (!header.unmarshall(u)) return false;
  // The declared length may be smaller than size, but must cover the header and stay inside the
  // buffer.
  if (length < ReportHeader::kSize || length > size) return false;
  header.length = length;
  return true;
}

void PJoinReq::unmarshall(commons::unpacker& u) {
  packet::unmarshall(u);
  u >> ts;
}

void PJoinReq::marshall(commons::packer& p) const {
  packet::marshall(p);
  p << ts;
}

void PJoinRes::unmarshall(commons::unpacker& u) {
  packet::unmarshall(u);
  u >> code;
  // Clearing first keeps a reused object from holding servers of an earlier answer.
  servers.clear();
  u >> servers;
}

void PJoinRes::marshall(commons::packer& p) const {
  packet::marshall(p);
  p << code << servers;
}

}  // namespace protocol
}  // namespace rtc
}  // namespace tavro
