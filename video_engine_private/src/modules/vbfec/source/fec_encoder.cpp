#include "modules/vbfec/interface/fec_encoder.h"

#include <cstring>
#include <new>

#include "modules/vbfec/interface/fec_packet.h"
#include "modules/vbfec/interface/reed_solomon.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

// Seeds each encoder on its own: two encoders made in the same second must not share their
// SSRC and sequence numbers.
std::mt19937 SeededGenerator() {
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device()};
  return std::mt19937(seed);
}

}  // namespace

FecEncoder::FecEncoder()
    : manager_(nullptr),
      block_(nullptr),
      random_(SeededGenerator()),
      ssrc_(0),
      next_sequence_number_(0),
      packet_length_(0),
      packet_count_(0),
      refused_level_(0) {}

FecEncoder::~FecEncoder() { Release(); }

int32_t FecEncoder::Init(BcManager* manager) {
  manager_ = manager;
  ssrc_ = static_cast<uint32_t>(random_());
  if (ssrc_ == 0xFFFFFFFFu) ssrc_ -= 1;
  next_sequence_number_ = static_cast<uint16_t>(random_());
  if (block_ == nullptr) {
    block_ = new (std::nothrow) uint8_t[static_cast<size_t>(kFecMaxPackets) * kFecMaxPacketLength];
  }
  packet_length_ = 0;
  packet_count_ = 0;
  rs_generate_gf();
  if (block_ == nullptr) {
    Trace::Add(kTraceError, kTraceVideo, -1, "FecEncoder: could not allocate the packet block");
    return -1;
  }
  return 0;
}

void FecEncoder::Release() {
  delete[] block_;
  block_ = nullptr;
  packet_length_ = 0;
  packet_count_ = 0;
}

uint8_t* FecEncoder::Slot(int index) const {
  return block_ + static_cast<size_t>(index) * kFecMaxPacketLength;
}

int32_t FecEncoder::EncodeFrame(const uint8_t* frame, uint32_t frame_size, uint32_t timestamp,
                                int32_t* media_count, uint32_t frame_number, int32_t level) {
  if (media_count != nullptr) *media_count = 0;
  packet_count_ = 0;
  packet_length_ = 0;
  if (level < 0 || level >= kFecRedundancyLevels) {
    // Reading it as a neighbouring level would send a protection nobody asked for.
    if (level != refused_level_) {
      Trace::Add(kTraceError, kTraceVideo, -1,
                 "FecEncoder: redundancy level %d is outside 0..%d, frame not sent", level,
                 kFecRedundancyLevels - 1);
      refused_level_ = level;
    }
    return -1;
  }
  if (block_ == nullptr || frame == nullptr || frame_size == 0) return 0;

  // Packets needed at full size.
  const uint64_t needed = (static_cast<uint64_t>(frame_size) + kFecFullPayloadLength - 1) /
                          kFecFullPayloadLength;
  if (needed > static_cast<uint64_t>(kFecMaxPackets)) {
    Trace::Add(kTraceError, kTraceVideo, -1,
               "Could not send out video frame whose packet num is > 255");
    return 0;
  }
  const int c = static_cast<int>(needed);

  int k = c;
  int n = 0;
  if (level > 0 && c < kFecMaxPackets) {
    // A higher level (bigger groups) is tried until media and parity fit in 255 packets.
    for (int l = level; l < kFecRedundancyLevels; ++l) {
      const int group = kFecGroupSize[l];
      const int parity = (c + group - 1) / group;
      if (group * parity + parity <= kFecMaxPackets) {
        k = group * parity;
        n = parity;
        break;
      }
    }
  }

  // Equal split; a frame that is an exact multiple of k still gets one padding byte per packet.
  const int payload = static_cast<int>(frame_size / static_cast<uint32_t>(k)) + 1;
  const int length = kFecHeaderLength + payload;
  for (int i = 0; i < k; ++i) {
    uint8_t* p = Slot(i) + kFecHeaderLength;
    const uint64_t start = static_cast<uint64_t>(i) * payload;
    int copy = 0;
    if (start < frame_size) {
      const uint64_t left = frame_size - start;
      copy = left < static_cast<uint64_t>(payload) ? static_cast<int>(left) : payload;
      memcpy(p, frame + start, copy);
    }
    memset(p + copy, 0, payload - copy);
  }

  if (n > 0) {
    // Column by column: codeword position i < k is media packet i, positions k..254-n are the
    // shortened zeros, and the parity lands in positions 255-n.. (parity packets k..k+n-1).
    RsGenerator generator;
    rs_build_generator(n, &generator);
    uint8_t data[kRsCodewordLength];
    uint8_t parity[kRsCodewordLength];
    for (int col = kFecHeaderLength; col < length; ++col) {
      for (int i = 0; i < k; ++i) data[i] = Slot(i)[col];
      rs_encode_shortened(data, k, parity, n, generator);
      for (int j = 0; j < n; ++j) Slot(k + j)[col] = parity[j];
    }
  }

  FecPacketHeader header;
  header.type_byte = kFecCodeVp8;
  header.timestamp = timestamp;
  header.ssrc = ssrc_;
  header.frame_number = frame_number;
  header.media_count = k;
  header.parity_count = n;
  for (int i = 0; i < k + n; ++i) {
    header.marker = i == 0;
    header.packet_index = i;
    header.sequence_number = static_cast<uint16_t>(next_sequence_number_ + i);
    WriteFecPacketHeader(header, Slot(i));
  }
  next_sequence_number_ = static_cast<uint16_t>(next_sequence_number_ + k + n);
  packet_length_ = length;
  packet_count_ = k + n;
  if (media_count != nullptr) *media_count = k;
  return k + n;
}

int32_t FecEncoder::GetPacket(uint8_t* destination, int32_t index) const {
  if (destination == nullptr || index < 0 || index >= packet_count_ || block_ == nullptr) {
    return -1;
  }
  memcpy(destination, Slot(index), packet_length_);
  return packet_length_;
}

}  // namespace TavroRTC
