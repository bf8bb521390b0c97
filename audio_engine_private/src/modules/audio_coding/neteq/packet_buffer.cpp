/*
 * Implements two packet stores that keep received packets sorted so that the next one to decode is
 * at the front. Packets enter through InsertOrdered after a capacity check, and leave through
 * TakeFront, which collapses packets sharing a timestamp into one, or through the discard calls,
 * which delete from the front. Both stores keep a step counter instead of updating packets:
 * insertion records the counter and extraction turns the difference into a waiting time. The main
 * store also maintains a cached sample count, so its removals go through ReduceCache or Flush to
 * keep that count in line with the list.
 */
#include "modules/audio_coding/neteq/packet_buffer.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "modules/audio_coding/neteq/decoder_database.h"

namespace TavroRTC {

namespace {

// Inserts in packet order, searching from the newest end.
void InsertOrdered(PacketList* buffer, Packet* packet) {
  auto it = buffer->end();
  // The comparison is strict, so a packet equal to a stored one goes behind it. With 160, 320 and
  // 480 stored, a packet at 400 steps past 480 only and lands before it; an in-order packet stops
  // at the first comparison.
  while (it != buffer->begin()) {
    auto prev = std::prev(it);
    if (!(*packet < **prev)) break;
    it = prev;
  }
  buffer->insert(it, packet);
}

bool IsOlder(uint32_t timestamp, uint32_t limit) {
  // Unsigned subtraction keeps this right across the 32-bit wrap: timestamp 0xFFFFFFF0 against
  // limit 0x10 gives 0x20, so it is older, while the reverse gives 0xFFFFFFE0 and is not. Equal
  // timestamps are not older.
  return timestamp != limit && static_cast<uint32_t>(limit - timestamp) <= 0x7FFFFFFE;
}

// Pops the front packet and its duplicates (same timestamp); drop is called for each duplicate.
template <class Drop>
Packet* TakeFront(PacketList* buffer, int* discard_count, Drop drop) {
  if (buffer->empty()) return nullptr;
  Packet* packet = buffer->front();
  buffer->pop_front();
  if (discard_count) *discard_count = 0;
  // drop must remove the front packet, or this loop would not end. The packet kept is the one
  // sorted first, so with equal sequence numbers a primary wins over its redundant copy. On an
  // empty list discard_count is left unwritten.
  while (!buffer->empty() && buffer->front()->header.timestamp == packet->header.timestamp) {
    drop();
    if (discard_count) ++*discard_count;
  }
  return packet;
}

}  // namespace

PacketBuffer::PacketBuffer(int max_number_of_packets)
    : max_number_of_packets_(max_number_of_packets) {}

PacketBuffer::~PacketBuffer() { Flush(); }

void PacketBuffer::Flush() {
  DeleteAllPackets(&buffer_);
  cached_sample_count_ = 0;
}

int PacketBuffer::InsertPacket(Packet* packet) {
  if (!packet) return kInvalidPacket;
  if (!packet->payload) {
    delete packet;
    return kInvalidPacket;
  }
  int result = kOK;
  // Checked before inserting, so with room for 50 packets the 51st empties the store and is then
  // held alone.
  if (static_cast<int>(buffer_.size()) >= max_number_of_packets_) {
    Flush();
    result = kFlushed;
  }
  // A packet that already waited elsewhere (moved from the low-bit-rate store) keeps its time.
  packet->arrival_step = steps_ - packet->waiting_time;
  InsertOrdered(&buffer_, packet);
  // Uses the same condition as ReduceCache and the recount in NumSamplesInBuffer; the three must
  // agree or the cached count drifts. A length of 0 means no frame length is known yet, so there
  // is nothing to add.
  if (cached_packet_length_ > 0 && (packet->primary || packet->sync_packet))
    cached_sample_count_ += cached_packet_length_;
  return result;
}

int PacketBuffer::InsertPacketList(PacketList* packet_list,
                                   const DecoderDatabase& decoder_database,
                                   uint8_t* current_rtp_payload_type,
                                   uint8_t* current_cng_rtp_payload_type) {
  bool flushed = false;
  while (!packet_list->empty()) {
    Packet* packet = packet_list->front();
    const uint8_t pt = packet->header.payloadType;
    if (decoder_database.IsComfortNoise(pt)) {
      // 0xFF means no type has been seen yet, so the first packet never flushes. A change also
      // resets the other kind's type, which lets that kind start afresh without a second flush.
      // The flush removes packets inserted earlier from this same list too.
      if (*current_cng_rtp_payload_type != 0xFF && *current_cng_rtp_payload_type != pt) {
        *current_rtp_payload_type = 0xFF;
        Flush();
        flushed = true;
      }
      *current_cng_rtp_payload_type = pt;
    } else if (!decoder_database.IsDtmf(pt)) {
      if (*current_rtp_payload_type != 0xFF && *current_rtp_payload_type != pt) {
        *current_cng_rtp_payload_type = 0xFF;
        Flush();
        flushed = true;
      }
      *current_rtp_payload_type = pt;
    }
    // Unlinked before the insertion, because InsertPacket may delete the packet and the list must
    // not keep a dangling pointer.
    packet_list->pop_front();
    const int result = InsertPacket(packet);
    if (result == kFlushed) {
      flushed = true;
    } else if (result != kOK) {
      DeleteAllPackets(packet_list);
      return result;
    }
  }
  return flushed ? kFlushed : kOK;
}

int PacketBuffer::NextTimestamp(uint32_t* next_timestamp) const {
  if (Empty()) return kBufferEmpty;
  if (!next_timestamp) return kInvalidPointer;
  *next_timestamp = buffer_.front()->header.timestamp;
  return kOK;
}

int PacketBuffer::GetTimestampRange(uint32_t* newest, uint32_t* oldest) const {
  if (Empty()) return kBufferEmpty;
  if (!newest) return kInvalidPointer;
  *newest = buffer_.back()->header.timestamp;
  if (oldest) *oldest = buffer_.front()->header.timestamp;
  return kOK;
}

int PacketBuffer::NextHigherTimestamp(uint32_t timestamp, uint32_t* next_timestamp) const {
  if (Empty()) return kBufferEmpty;
  if (!next_timestamp) return kInvalidPointer;
  for (const Packet* packet : buffer_) {
    if (packet->header.timestamp >= timestamp) {
      *next_timestamp = packet->header.timestamp;
      return kOK;
    }
  }
  return kNotFound;
}

// The pointer refers into the stored packet, so it is valid only until that packet is removed.
const RTPHeader* PacketBuffer::NextRtpHeader() const {
  return Empty() ? nullptr : &buffer_.front()->header;
}

const RTPHeader* PacketBuffer::LastRtpHeader() const {
  return Empty() ? nullptr : &buffer_.back()->header;
}

void PacketBuffer::ReduceCache(const Packet* packet) {
  if ((packet->primary || packet->sync_packet) && cached_packet_length_ > 0)
    cached_sample_count_ = std::max(0, cached_sample_count_ - cached_packet_length_);
}

Packet* PacketBuffer::GetNextPacket(int* discard_count) {
  if (Empty()) return nullptr;
  // Must run while the packet is still at the front. Its duplicates are accounted for separately,
  // through DiscardNextPacket.
  ReduceCache(buffer_.front());
  Packet* packet = TakeFront(&buffer_, discard_count, [this] { DiscardNextPacket(); });
  packet->waiting_time = WaitingTime(*packet);
  return packet;
}

Packet* PacketBuffer::GetNextPacketWoDelete(int step) {
  for (const Packet* packet : buffer_) {
    if (IsOlder(packet->header.timestamp, copy_cursor_)) continue;  // wrap-aware
    // Only the payload type, timestamp and payload go into the copy, which the caller owns; the
    // stored packet stays in place. At least one byte is allocated even for an empty payload.
    Packet* copy = new Packet;
    copy->header.payloadType = packet->header.payloadType;
    copy->header.timestamp = packet->header.timestamp;
    copy->payload_length = packet->payload_length;
    copy->payload = new uint8_t[std::max(packet->payload_length, 1)];
    if (packet->payload_length > 0)
      std::memcpy(copy->payload, packet->payload, packet->payload_length);
    // With step 960, copying the packet at 48000 moves the cursor to 48960, so stored packets
    // before that are skipped on the next call.
    copy_cursor_ = packet->header.timestamp + static_cast<uint32_t>(step);
    return copy;
  }
  return nullptr;
}

void PacketBuffer::RewindCopyCursor() {
  copy_cursor_ = Empty() ? 0 : buffer_.front()->header.timestamp;
}

int PacketBuffer::DiscardNextPacket() {
  if (Empty()) return kBufferEmpty;
  ReduceCache(buffer_.front());
  DeleteFirstPacket(&buffer_);
  return kOK;
}

int PacketBuffer::DiscardOldPackets(uint32_t timestamp_limit) {
  // The list is sorted, so the first packet that is not older ends the scan. A packet exactly at
  // the limit stays.
  while (!Empty() && IsOlder(buffer_.front()->header.timestamp, timestamp_limit))
    DiscardNextPacket();
  return kOK;
}

int PacketBuffer::NumSamplesInBuffer(DecoderDatabase* /*decoder_database*/,
                                     int last_decoded_length) {
  // The count is rebuilt only when the frame length changes. Three counted packets at 960 samples
  // give 2880; inserting another primary then raises the cache to 3840 without a walk.
  if (last_decoded_length == cached_packet_length_) return cached_sample_count_;
  int frames = 0;
  for (const Packet* packet : buffer_)
    if (packet->primary || packet->sync_packet) ++frames;
  cached_sample_count_ = last_decoded_length * frames;
  cached_packet_length_ = last_decoded_length;
  return cached_sample_count_;
}

void PacketBuffer::IncrementWaitingTimes(int inc) { steps_ += inc; }

void PacketBuffer::BufferStat(int* num_packets, int* max_num_packets) const {
  *num_packets = static_cast<int>(buffer_.size());
  *max_num_packets = max_number_of_packets_;
}

bool PacketBuffer::DeleteFirstPacket(PacketList* packet_list) {
  if (packet_list->empty()) return false;
  delete packet_list->front();
  packet_list->pop_front();
  return true;
}

void PacketBuffer::DeleteAllPackets(PacketList* packet_list) {
  // Ends when DeleteFirstPacket reports an empty list. Deleting a packet also frees its payload.
  while (DeleteFirstPacket(packet_list)) {
  }
}

// ---- LbrStream

LbrStream::LbrStream(int max_number_of_packets) : max_number_of_packets_(max_number_of_packets) {}

LbrStream::~LbrStream() { Flush(); }

void LbrStream::Flush() { PacketBuffer::DeleteAllPackets(&buffer_); }

int LbrStream::InsertPacket(Packet* packet) {
  if (!packet) return PacketBuffer::kInvalidPacket;
  if (!packet->payload) {
    delete packet;
    return PacketBuffer::kInvalidPacket;
  }
  int result = PacketBuffer::kOK;
  if (static_cast<int>(buffer_.size()) >= max_number_of_packets_) {
    Flush();
    result = PacketBuffer::kFlushed;
  }
  // Returning kOK here cannot hide a flush, since a flush leaves nothing stored to match.
  for (const Packet* stored : buffer_) {
    if (stored->header.timestamp == packet->header.timestamp) {
      delete packet;
      return PacketBuffer::kOK;
    }
  }
  // Backdates the arrival: at step 100 a packet that already waited 3 blocks records 97, and taken
  // out at step 105 it reports 8.
  packet->arrival_step = steps_ - packet->waiting_time;
  InsertOrdered(&buffer_, packet);
  return result;
}

int LbrStream::InsertPacketList(PacketList* packet_list) {
  bool flushed = false;
  while (!packet_list->empty()) {
    Packet* packet = packet_list->front();
    packet_list->pop_front();
    const int result = InsertPacket(packet);
    if (result == PacketBuffer::kFlushed) {
      flushed = true;
    } else if (result != PacketBuffer::kOK) {
      // The failing packet was already deleted by InsertPacket; this frees the remainder, so the
      // list is empty on every return.
      PacketBuffer::DeleteAllPackets(packet_list);
      return result;
    }
  }
  return flushed ? PacketBuffer::kFlushed : PacketBuffer::kOK;
}

const RTPHeader* LbrStream::NextRtpHeader() const {
  return buffer_.empty() ? nullptr : &buffer_.front()->header;
}

Packet* LbrStream::GetNextPacket(int* discard_count) {
  Packet* packet = TakeFront(&buffer_, discard_count, [this] { DiscardNextPacket(); });
  if (packet) packet->waiting_time = WaitingTime(*packet);
  return packet;
}

int LbrStream::DiscardNextPacket() {
  if (buffer_.empty()) return PacketBuffer::kBufferEmpty;
  PacketBuffer::DeleteFirstPacket(&buffer_);
  return PacketBuffer::kOK;
}

int LbrStream::DiscardOldPackets(uint32_t timestamp_limit) {
  while (!buffer_.empty() && IsOlder(buffer_.front()->header.timestamp, timestamp_limit))
    DiscardNextPacket();
  return PacketBuffer::kOK;
}

void LbrStream::IncrementWaitingTimes(int inc) { steps_ += inc; }

}  // namespace TavroRTC
