// The AAC send codecs' input FIFO: packet frames (960 or 1920 samples per channel) go in,
// whole access units (1024 or 2048) come out. It is the engine's growing ring of samples,
// created with room for kAacFifoCapacity; it never holds more than one unit plus one frame,
// because a unit is taken out as soon as one is queued.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common_audio/int16_ring_buffer.h"
#include "modules/audio_coding/codecs/aac/interface/aac_interface.h"

namespace TavroRTC {
namespace acm2 {

// Room the FIFO is created with, in samples over all channels (ring mode: it grows on demand).
const uint32_t kAacFifoCapacity = 2048;

// Queues one packet frame and, once a whole access unit is queued, encodes that unit into
// bitstream through pcm (room for one unit). The bytes written, 0 while the unit still fills, or
// -1 before initialisation (no FIFO or PCM buffer) or when the encoder fails.
inline int16_t QueueAndEncodeAacUnit(Int16RingBuffer* fifo, int16_t* pcm,
                                     TavroRtcAacEncInst* encoder, const int16_t* frame,
                                     size_t frame_samples, size_t unit_samples, int16_t max_bytes,
                                     uint8_t* bitstream) {
  if (fifo == nullptr || pcm == nullptr) return -1;
  fifo->Append(frame, static_cast<uint32_t>(frame_samples));
  if (!fifo->HasAtLeast(static_cast<uint32_t>(unit_samples))) return 0;
  fifo->Read(pcm, static_cast<int>(unit_samples));
  const int16_t n =
      TavroRtcFDKAAC_Encode(encoder, pcm, static_cast<int16_t>(unit_samples), max_bytes, bitstream);
  return n < 0 ? -1 : n;
}

}  // namespace acm2
}  // namespace TavroRTC
