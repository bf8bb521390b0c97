// Packs the audio coding module's encoded frames into send payloads: several frames per packet,
// taken `step` apart in the queue, with `dropCount` frames removed after each packet (a packet
// repeats frames of the previous one when dropCount is smaller than the frames it carries).
//
// Packet layout, what the receivers read: for each packed frame one length byte, then the
// frame's bytes. A frame must therefore be at most 255 bytes; a longer one is refused at insert.
//
// Threads: every operation takes the assembler's lock (encoder thread and API threads).
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "modules/interface/module_common_types.h"
#include "system_wrappers/interface/critical_section_wrapper.h"

namespace TavroRTC {

class PacketAssembler {
 public:
  static constexpr size_t kMaxQueuedFrames = 64;
  static constexpr uint16_t kMaxFrameBytes = 255;  // one length byte per frame

  PacketAssembler();
  ~PacketAssembler();

  PacketAssembler(const PacketAssembler&) = delete;
  PacketAssembler& operator=(const PacketAssembler&) = delete;

  // -1 (old values kept) when any argument is below 1.
  int SetParameters(int framesPerPacket, int dropCount, int step);
  // Queues a copy of the frame. -1 and nothing queued for a frame over 255 bytes; -1 with the
  // whole queue discarded when it would then hold more than 64 frames; else 0.
  int InsertFrame(FrameType frameType, uint8_t payloadType, uint32_t timestamp,
                  const uint8_t* payloadData, uint16_t payloadSize);
  // The packet length written to buffer; 0 when not enough frames are queued or the codec
  // changed inside the packet (queue discarded); -1 when the packet exceeds bufferSize (the
  // frames stay queued).
  int GetPacketToSend(uint8_t* buffer, uint16_t bufferSize, uint8_t& payloadType,
                      int16_t& frameType, uint32_t& timestamp);
  void Reset();

  size_t QueuedFrames() const;

 private:
  struct Frame {
    std::unique_ptr<uint8_t[]> payload;
    uint32_t length;
    uint32_t timestamp;
    int16_t kind;  // 0 DTX silence, 2 DTX refresh, 1 anything else
    uint8_t payloadType;
  };

  int framesPerPacket_ = 1;
  int lastKind_ = 1;
  int step_ = 1;
  int dropCount_ = 1;
  std::list<Frame> frames_;
  std::unique_ptr<CriticalSectionWrapper> lock_;
};

}  // namespace TavroRTC
