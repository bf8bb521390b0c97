/*
 * Keeps copies of sent RTP packets, oldest first, so that they can be fetched again by sequence
 * number. Storing appends at the back and drops from the front once the limit is reached; taking a
 * packet copies it out and removes it. Header replacement and resend times act on entries still in
 * the list. The public methods hold one lock for their whole run, and storage is off until it is
 * enabled.
 */
#include "modules/rtp_rtcp/source/rtp_packet_history.h"

#include <cstring>

#include "modules/rtp_rtcp/source/rtp_utility.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

RTPPacketHistory::RTPPacketHistory(Clock* clock)
    : clock_(clock),
      lock_(CriticalSectionWrapper::Create()),
      store_(false),
      number_to_store_(kDefaultNumberToStore),
      full_reported_(false) {}

RTPPacketHistory::~RTPPacketHistory() {}

void RTPPacketHistory::SetStorePacketsStatus(bool enable, uint16_t number_to_store) {
  CriticalSectionScoped cs(lock_.get());
  if (enable) {
    store_ = true;
    // A lower limit takes effect at once, at the cost of the oldest packets.
    number_to_store_ = number_to_store;
    while (!stored_.empty() && stored_.size() > number_to_store_) stored_.pop_front();
  } else {
    stored_.clear();
    store_ = false;
    full_reported_ = false;
  }
}

bool RTPPacketHistory::StorePackets() const {
  CriticalSectionScoped cs(lock_.get());
  return store_;
}

// Returns 0 also when the packet is deliberately not kept: type kDontStore, storage off or a limit
// of 0. Only a packet longer than max_packet_length gives -1.
int32_t RTPPacketHistory::PutRTPPacket(const uint8_t* packet, uint16_t packet_length,
                                       uint16_t max_packet_length, int64_t capture_time_ms,
                                       StorageType type, const RtpPacketMetadata& metadata) {
  if (type == kDontStore) return 0;
  CriticalSectionScoped cs(lock_.get());
  if (!store_) return 0;
  TAVRO_CHECK(packet != nullptr) << "packet";
  // The sequence number is read from bytes 2 and 3, so at least 4 bytes are needed.
  TAVRO_CHECK(packet_length > 3);
  if (packet_length > max_packet_length) {
    Trace::Add(kTraceWarning, kTraceRtpRtcp, -1, "Failed to store RTP packet, length: %d",
               packet_length);
    return -1;
  }
  if (stored_.size() >= number_to_store_) {
    // Warns once per full spell; the flag is cleared when a packet is taken or storage is switched
    // off.
    if (!full_reported_) {
      Trace::Add(kTraceWarning, kTraceRtpRtcp, -1, "RTP history packet list size(%d) >= %d",
                 static_cast<int>(stored_.size()), static_cast<int>(number_to_store_));
      full_reported_ = true;
    }
    // Nothing else takes packets out while pacing is off and no NACK comes: make room.
    while (!stored_.empty() && stored_.size() >= number_to_store_) stored_.pop_front();
    // With a limit of 0 the loop above has emptied the list, and storing now would exceed the
    // limit.
    if (number_to_store_ == 0) return 0;
  }
  StoredPacket entry;
  entry.bytes.assign(packet, packet + packet_length);
  entry.capture_time_ms = capture_time_ms < 0 ? clock_->NowMs() : capture_time_ms;
  // Zero stands for never resent: the elapsed time then counts from clock zero.
  entry.resend_time_ms = 0;
  entry.sequence_number = RtpUtility::BufferToUWord16(packet + 2);
  entry.storage_type = type;
  entry.metadata = metadata;
  stored_.push_back(std::move(entry));
  return 0;
}

// Takes no lock itself, so callers must hold it while they use the iterator. Among entries with
// the same sequence number the newest is found.
std::list<RTPPacketHistory::StoredPacket>::iterator RTPPacketHistory::Find(
    uint16_t sequence_number) {
  // Most lookups are for recent packets: search from the newest.
  for (auto it = stored_.end(); it != stored_.begin();) {
    --it;
    if (it->sequence_number == sequence_number) return it;
  }
  return stored_.end();
}

// On entry *packet_length is the room in packet, on success the bytes copied. True with a length
// of 0 means the packet exists but may not go out now; it then stays stored. False leaves the
// outputs untouched.
bool RTPPacketHistory::TakePacket(uint16_t sequence_number, uint32_t min_elapsed_time_ms,
                                  uint8_t* packet, uint16_t* packet_length,
                                  int64_t* stored_time_ms, StorageType* type,
                                  RtpPacketMetadata* metadata, bool retransmission) {
  CriticalSectionScoped cs(lock_.get());
  if (!store_) return false;
  auto it = Find(sequence_number);
  if (it == stored_.end() || it->bytes.empty()) return false;
  if (it->bytes.size() > *packet_length) {
    Trace::Add(kTraceWarning, kTraceRtpRtcp, -1, "Input buffer too short for packet %u",
               static_cast<unsigned>(sequence_number));
    return false;
  }
  if (retransmission && it->storage_type == kDontRetransmit) {
    *packet_length = 0;
    *type = kDontRetransmit;
    return true;
  }
  // With a minimum of 100 ms and a resend time of 5000, a call at 5060 gets length 0 and one at
  // 5100 gets the packet. A minimum of 0 skips the test.
  if (min_elapsed_time_ms > 0 &&
      clock_->NowMs() - it->resend_time_ms < static_cast<int64_t>(min_elapsed_time_ms)) {
    *packet_length = 0;
    return true;
  }
  memcpy(packet, it->bytes.data(), it->bytes.size());
  *packet_length = static_cast<uint16_t>(it->bytes.size());
  *stored_time_ms = it->capture_time_ms;
  *type = it->storage_type;
  *metadata = it->metadata;
  // Must come after the copies above, since erasing destroys the entry they read from.
  stored_.erase(it);
  full_reported_ = false;
  return true;
}

bool RTPPacketHistory::HasPacket(uint16_t sequence_number) const {
  CriticalSectionScoped cs(lock_.get());
  for (const StoredPacket& p : stored_) {
    if (p.sequence_number == sequence_number && !p.bytes.empty()) return true;
  }
  return false;
}

void RTPPacketHistory::ReplaceRTPHeader(const uint8_t* packet, uint16_t sequence_number,
                                        uint16_t header_length) {
  CriticalSectionScoped cs(lock_.get());
  auto it = Find(sequence_number);
  // A header longer than the stored packet is ignored, as the copy would run past its bytes.
  if (it == stored_.end() || header_length > it->bytes.size()) return;
  // Overwrites in place: the packet keeps its size, and the entry is still found under its old
  // sequence number whatever the new header holds.
  memcpy(it->bytes.data(), packet, header_length);
}

void RTPPacketHistory::TouchResendTime(uint16_t sequence_number) {
  CriticalSectionScoped cs(lock_.get());
  auto it = Find(sequence_number);
  // Starts the waiting period that TakePacket checks; an unknown sequence number is ignored.
  if (it != stored_.end()) it->resend_time_ms = clock_->NowMs();
}

size_t RTPPacketHistory::StoredCount() const {
  CriticalSectionScoped cs(lock_.get());
  return stored_.size();
}

}  // namespace TavroRTC
