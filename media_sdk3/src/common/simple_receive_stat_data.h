// One window of receive statistics of a packet stream, as measured by ReceiveStat and carried in
// the listener reports to the media server.
#pragma once

#include <cstdint>
#include <vector>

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

}  // namespace protocol
}  // namespace rtc
}  // namespace tavro
