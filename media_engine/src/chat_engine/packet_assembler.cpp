/*
 * Turns queued encoded frames into one send payload at a time. Insertion appends copies at the
 * back of the list, and packing reads from the front, merges the chosen frames' payload types and
 * kinds into one value each, then removes frames from the front. The kind last recorded carries
 * over between packets and alters what the next one reports. The queue, the settings and that kind
 * are used under the one lock.
 */
#include "chat_engine/packet_assembler.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

bool IsComfortNoise(uint8_t payloadType) {
  return payloadType == 13 || payloadType == 98 || payloadType == 99;
}

int16_t KindOf(FrameType type) {
  if (type == kAudioFrameDtxSilence) return 0;
  if (type == kAudioFrameDtxRefresh) return 2;
  return 1;
}

}  // namespace

PacketAssembler::PacketAssembler() : lock_(CriticalSectionWrapper::Create()) {}

PacketAssembler::~PacketAssembler() {
  // The frames go before the lock that guarded them.
  frames_.clear();
  lock_.reset();
}

int PacketAssembler::SetParameters(int framesPerPacket, int dropCount, int step) {
  // Packing relies on these minimums: with at least one frame per packet, the count minus one
  // cannot go negative and packed.front() exists.
  if (framesPerPacket < 1 || dropCount < 1 || step < 1) return -1;
  CriticalSectionScoped cs(lock_.get());
  framesPerPacket_ = framesPerPacket;
  dropCount_ = dropCount;
  step_ = step;
  return 0;
}

int PacketAssembler::InsertFrame(FrameType frameType, uint8_t payloadType, uint32_t timestamp,
                                 const uint8_t* payloadData, uint16_t payloadSize) {
  TAVRO_CHECK(payloadData != nullptr) << "payloadData";
  if (payloadSize > kMaxFrameBytes) {
    Trace::Add(kTraceError, kTraceVoice, -1,
               "Frame of %u bytes cannot be packed behind a one-byte length", payloadSize);
    return -1;
  }
  CriticalSectionScoped cs(lock_.get());
  std::unique_ptr<uint8_t[]> copy(new uint8_t[payloadSize]);
  std::copy(payloadData, payloadData + payloadSize, copy.get());
  frames_.push_back(Frame{std::move(copy), payloadSize, timestamp, KindOf(frameType), payloadType});
  // The new frame is already in the list, so the 65th insert discards it along with the 64 before
  // it.
  if (frames_.size() > kMaxQueuedFrames) {
    frames_.clear();
    return -1;
  }
  return 0;
}

int PacketAssembler::GetPacketToSend(uint8_t* buffer, uint16_t bufferSize, uint8_t& payloadType,
                                     int16_t& frameType, uint32_t& timestamp) {
  CriticalSectionScoped cs(lock_.get());
  // Index of the last frame to pack. With 3 frames and step 2 the packet takes indexes 0, 2 and 4,
  // so 5 frames must be queued.
  const size_t needed = static_cast<size_t>(framesPerPacket_ - 1) * static_cast<size_t>(step_);
  if (frames_.size() <= needed) return 0;

  std::vector<const Frame*> packed;
  packed.reserve(framesPerPacket_);
  auto it = frames_.begin();
  for (int i = 0; i < framesPerPacket_; ++i) {
    packed.push_back(&*it);
    // No advance after the last pick, since only that element is sure to exist and a further step
    // could run past the end.
    if (i + 1 < framesPerPacket_) std::advance(it, step_);
  }
  size_t total = 0;
  for (const Frame* frame : packed) total += frame->length + 1;
  if (total > bufferSize || buffer == nullptr) {
    Trace::Add(kTraceError, kTraceVoice, -1, "Packing too many data (%d) in a packet (%d)!",
               static_cast<int>(total), static_cast<int>(bufferSize));
    return -1;
  }

  uint32_t packetTimestamp = packed.front()->timestamp;
  uint8_t packetPayloadType = packed.front()->payloadType;
  int kind = 0;
  size_t pos = 0;
  for (const Frame* frame : packed) {
    buffer[pos++] = static_cast<uint8_t>(frame->length);
    std::copy(frame->payload.get(), frame->payload.get() + frame->length, buffer + pos);
    pos += frame->length;
    if (frame->kind == 1) {
      kind = 1;
    } else if (frame->kind == 2 && kind != 1) {
      kind = 2;
    }
    if (!IsComfortNoise(frame->payloadType)) {
      // Comfort noise gives way to the first other type: 13, 0, 13 is sent as 0. Two different
      // non-noise types count as a codec change.
      if (IsComfortNoise(packetPayloadType)) {
        packetPayloadType = frame->payloadType;
      } else if (frame->payloadType != packetPayloadType) {
        // This leaves the pointers in packed dangling, so the function must return without
        // touching them.
        frames_.clear();
        Trace::Add(kTraceInfo, kTraceVoice, -1, "Codec changed, reset packet assembler");
        return 0;
      }
    }
  }

  int reported;
  // Starting from lastKind_ 1, packet kinds 1, 0, 2, 2 are reported as 1, 2, 0, 0.
  if (lastKind_ == 2 && kind == 2) {
    reported = 0;
  } else if (lastKind_ == 1 && kind == 0) {
    reported = 2;
    lastKind_ = 2;
  } else {
    reported = kind;
    lastKind_ = kind;
  }
  frameType = static_cast<int16_t>(reported);
  payloadType = packetPayloadType;
  timestamp = packetTimestamp;
  for (int i = 0; i < dropCount_ && !frames_.empty(); ++i) frames_.pop_front();
  return static_cast<int>(pos);
}

void PacketAssembler::Reset() {
  // Settings and lastKind_ survive a reset.
  CriticalSectionScoped cs(lock_.get());
  frames_.clear();
}

size_t PacketAssembler::QueuedFrames() const {
  CriticalSectionScoped cs(lock_.get());
  return frames_.size();
}

}  // namespace TavroRTC
