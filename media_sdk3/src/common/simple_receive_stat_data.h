// One window of receive statistics of a packet stream, as measured by ReceiveStat and carried in
// the listener reports to the media server.
#pragma once

#include <cstdint>
#include <vector>

#include "common/packer.h"

namespace tavro {
namespace rtc {
namespace protocol {

// Fields in their wire order. A calculation that succeeds writes every field.
struct simple_receive_stat_data {
  uint32_t startSeq = 0;       // first sequence number of the window
  uint16_t expectedCount = 0;  // last sequence number - first + 1
  uint16_t durationMs = 0;     // arrival time of the window's last arrival - startTs (16 bits)
  uint64_t startTs = 0;        // arrival time (ms) of the window's first arrival
  uint16_t bandwidth = 0;      // kbit/s: 8 * sum(payload + 28) / durationMs
  uint16_t baseDelay = 0;      // smallest relative delay - startTs
  uint16_t jitter100 = 0;      // largest jitter
  uint16_t jitter95 = 0;
  uint16_t jitter90 = 0;
  uint16_t jitter80 = 0;
  std::vector<uint16_t> auxValues;  // emptied by the calculation
  uint8_t lost400 = 0;  // percent of expected packets missing or with jitter of 400 ms or more
  uint8_t lost800 = 0;  // the same with 800 ms
  uint8_t lost = 0;     // percent of expected packets missing
  uint16_t delay = 0;   // 0 from the calculation; filled by the listener statistics
  uint16_t packetRate = 0;  // (received packets + 1) * 1000 / durationMs
};

// Wire form: the members in the order above, the vector as a u16 count and its values; 37 bytes
// with an empty vector.
inline commons::packer& operator<<(commons::packer& p, const simple_receive_stat_data& d) {
  return p << d.startSeq << d.expectedCount << d.durationMs << d.startTs << d.bandwidth
           << d.baseDelay << d.jitter100 << d.jitter95 << d.jitter90 << d.jitter80 << d.auxValues
           << d.lost400 << d.lost800 << d.lost << d.delay << d.packetRate;
}

// Reads into a record whose vector is replaced, not appended to.
inline commons::unpacker& operator>>(commons::unpacker& u, simple_receive_stat_data& d) {
  d.auxValues.clear();
  return u >> d.startSeq >> d.expectedCount >> d.durationMs >> d.startTs >> d.bandwidth >>
         d.baseDelay >> d.jitter100 >> d.jitter95 >> d.jitter90 >> d.jitter80 >> d.auxValues >>
         d.lost400 >> d.lost800 >> d.lost >> d.delay >> d.packetRate;
}

inline bool operator==(const simple_receive_stat_data& a, const simple_receive_stat_data& b) {
  return a.startSeq == b.startSeq && a.expectedCount == b.expectedCount &&
         a.durationMs == b.durationMs && a.startTs == b.startTs && a.bandwidth == b.bandwidth &&
         a.baseDelay == b.baseDelay && a.jitter100 == b.jitter100 && a.jitter95 == b.jitter95 &&
         a.jitter90 == b.jitter90 && a.jitter80 == b.jitter80 && a.auxValues == b.auxValues &&
         a.lost400 == b.lost400 && a.lost800 == b.lost800 && a.lost == b.lost &&
         a.delay == b.delay && a.packetRate == b.packetRate;
}

}  // namespace protocol
}  // namespace rtc

namespace commons {
template <>
struct wire_min_size<rtc::protocol::simple_receive_stat_data> {
  static constexpr size_t value = 37;
};
}  // namespace commons
}  // namespace tavro
