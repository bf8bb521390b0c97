// The video packet road: a sequence of H.264 or VP8 packets as the RTP receiver hands them
// over (payloads taken from the network, aggregation packets included) into a jitter buffer
// with NACK on, frames taken out as a decoding thread would, NACK lists read now and then, and
// now and then copied into a second jitter buffer as the dual receiver does, which hands out
// its frames too.
// Input: byte 0 picks the decode-error mode (low two bits); then records of
//   flags (bit 0 first packet, 1 marker, 2 key frame, 3 empty, 4 VP8, 5 legacy format,
//          6-7 H.264 packetization kind), sequence-number step (signed byte),
//   timestamp step (signed byte, in 1500-tick units), 16-bit big-endian payload length and
//   that many payload bytes (each payload copied to an exactly sized buffer). The frame memory
// limit is lowered to a few frames' worth so that small inputs reach it; it must hold after
// every packet.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "modules/video_coding/main/interface/event_factory.h"
#include "modules/video_coding/main/source/encoded_frame.h"
#include "modules/video_coding/main/source/jitter_buffer.h"
#include "modules/video_coding/main/source/packet.h"
#include "system_wrappers/interface/clock.h"

namespace {

using namespace TavroRTC;

// Eight frame buffers of one growth step each.
const size_t kFuzzFrameMemory = 8 * kBufferIncStepSizeBytes;

uint32_t Checksum(const VCMEncodedFrame* frame) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < frame->Length(); ++i) sum += frame->Buffer()[i];
  return sum;
}

void SetUp(VCMJitterBuffer* jb, VCMDecodeErrorMode mode) {
  jb->Start();
  jb->SetNackMode(kNack, -1, -1);
  jb->SetNackSettings(250, 450, 1000);
  jb->SetDecodeErrorMode(mode);
  jb->SetFrameMemoryLimitForTesting(kFuzzFrameMemory);
}

// Every frame the buffer hands out now, as a decoding thread takes them.
uint32_t Drain(VCMJitterBuffer* jb) {
  uint32_t sum = 0;
  uint32_t next = 0;
  while (jb->NextCompleteTimestamp(0, &next) || jb->NextMaybeIncompleteTimestamp(&next)) {
    VCMEncodedFrame* frame = jb->ExtractAndSetDecode(next);
    if (frame == nullptr) break;
    FUZZ_CHECK(frame->Length() == 0 ||
                   (frame->Length() <= kMaxJBFrameSizeBytes && frame->Length() <= frame->Size()),
               "frame of %u bytes in %u", frame->Length(), frame->Size());
    sum += Checksum(frame);
    jb->ReleaseFrame(frame);
  }
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ManualClock clock(1000000000);
  EventFactoryImpl events;
  VCMJitterBuffer jb(&clock, &events, 0, 1, true);
  VCMJitterBuffer dual(&clock, &events, 0, 2, false);
  SetUp(&jb, static_cast<VCMDecodeErrorMode>(data[0] % 3));
  SetUp(&dual, static_cast<VCMDecodeErrorMode>(data[0] % 3));
  size_t pos = 1;
  uint16_t seq = 65500;
  uint32_t timestamp = 90000;
  volatile uint32_t sink = 0;
  int frame_number = 0;
  while (size - pos >= 5) {
    const uint8_t flags = data[pos];
    seq = static_cast<uint16_t>(seq + static_cast<int8_t>(data[pos + 1]));
    timestamp += static_cast<uint32_t>(static_cast<int8_t>(data[pos + 2]) * 1500);
    const size_t length = std::min<size_t>((data[pos + 3] << 8) | data[pos + 4], size - pos - 5);
    pos += 5;
    std::unique_ptr<uint8_t[]> payload(new uint8_t[length > 0 ? length : 1]);
    if (length > 0) memcpy(payload.get(), data + pos, length);
    pos += length;

    TavroRtcRTPHeader header;
    header.header.sequenceNumber = seq;
    header.header.timestamp = timestamp;
    header.header.markerBit = (flags & 0x02) != 0;
    header.frameType = (flags & 0x08) ? kFrameEmpty : (flags & 0x04) ? kVideoFrameKey : kVideoFrameDelta;
    header.type.Video.isFirstPacket = (flags & 0x01) != 0;
    header.engineFlag = header.type.Video.isFirstPacket ? 1 : 0;
    if (flags & 0x10) {
      header.type.Video.codec = kRtpVideoVp8;
      header.type.Video.codecHeader.VP8.InitRTPVideoHeaderVP8();
      header.type.Video.codecHeader.VP8.pictureId = static_cast<int16_t>(frame_number & 0x7FFF);
    } else {
      header.type.Video.codec = kRtpVideoH264;
      header.formatVersion = (flags & 0x20) ? 9 : 10;
      header.type.Video.codecHeader.H264.packetizationKind = flags >> 6;
      header.type.Video.codecHeader.H264.frameNumber = frame_number;
      header.type.Video.codecHeader.H264.wholeUnit = flags & 0x01;
    }
    if (header.header.markerBit) ++frame_number;
    const VCMPacket packet(header.frameType == kFrameEmpty ? nullptr : payload.get(),
                           header.frameType == kFrameEmpty ? 0 : static_cast<uint32_t>(length),
                           header);
    bool retransmitted = false;
    const int result = jb.InsertPacket(packet, &retransmitted);
    FUZZ_CHECK(result >= -7 && result <= 5 && result != -6 && result != 2, "result %d", result);
    FUZZ_CHECK(jb.AllocatedFrameBytes() <= kFuzzFrameMemory, "%zu bytes of frames held",
               jb.AllocatedFrameBytes());
    clock.AdvanceMs(3);

    sink = sink + Drain(&jb);
    if ((seq & 31) == 16) {
      dual.CopyFrom(jb);
      sink = sink + Drain(&dual);
    }
    if ((seq & 7) == 0) {
      uint16_t nack_size = 0;
      bool key_frame = false;
      const uint16_t* list = jb.GetNackList(&nack_size, &key_frame);
      for (uint16_t i = 0; list != nullptr && i < nack_size; ++i) {
        // Missing packets are older than the newest one seen.
        FUZZ_CHECK(i == 0 || IsNewerSequenceNumber(list[i], list[i - 1]), "NACK list out of order");
        sink = sink + list[i];
      }
    }
  }
  return 0;
}

std::vector<std::string> tavroFuzzSeeds() {
  std::vector<std::string> seeds;
  auto record = [](std::string* out, uint8_t flags, int8_t seq_step, int8_t ts_step,
                   const std::vector<uint8_t>& payload) {
    out->push_back(static_cast<char>(flags));
    out->push_back(static_cast<char>(seq_step));
    out->push_back(static_cast<char>(ts_step));
    out->push_back(static_cast<char>(payload.size() >> 8));
    out->push_back(static_cast<char>(payload.size()));
    out->append(payload.begin(), payload.end());
  };
  // A key frame of STAP-A (SPS, PPS) and a three-fragment IDR, then two delta frames, one
  // reordered.
  std::string h264(1, '\0');
  record(&h264, 0x01 | 0x04 | (1 << 6), 1, 0, {0x78, 0x00, 0x03, 0x67, 0x42, 0x00, 0x00, 0x02, 0x68, 0xCE});
  record(&h264, 0x01 | 0x04 | (2 << 6), 1, 0, {0x65, 0x88, 0x84, 0x00});
  record(&h264, 0x04 | (2 << 6), 1, 0, {0x11, 0x22, 0x33});
  record(&h264, 0x02 | 0x04 | (2 << 6), 1, 0, {0x44, 0x55});
  record(&h264, 0x03, 2, 2, {0x41, 0x9A, 0x01});
  record(&h264, 0x03, -1, -1, {0x41, 0x9A, 0x02});
  seeds.push_back(h264);
  // Aggregation packets whose units overrun, or leave a rest of, their payload.
  std::string bad(1, '\1');
  record(&bad, 0x03 | 0x04 | (1 << 6), 1, 0, {0x78, 0x00, 0x09, 0x67});
  record(&bad, 0x03 | 0x04 | (1 << 6), 1, 2, {0x78, 0x00, 0x01, 0x67, 0x00});
  record(&bad, 0x03 | 0x04 | (1 << 6), 1, 2, {0x78, 0xFF, 0xFF});
  seeds.push_back(bad);
  // VP8 frames in two packets with a loss, and an empty packet.
  std::string vp8(1, '\2');
  record(&vp8, 0x01 | 0x04 | 0x10, 1, 0, {0x10, 0x02, 0x9D, 0x01, 0x2A});
  record(&vp8, 0x02 | 0x04 | 0x10, 1, 0, {0x00, 0x01});
  record(&vp8, 0x01 | 0x10, 2, 2, {0x11, 0x00});
  record(&vp8, 0x08, 2, 2, {});
  record(&vp8, 0x01 | 0x02 | 0x10 | 0x20, 1, 2, {0x31, 0x00});
  seeds.push_back(vp8);
  // Delta frames whose first packet alone arrives, more than the frame memory holds, then a
  // whole key frame.
  std::string pinned(1, '\0');
  for (int f = 0; f < 12; ++f) record(&pinned, 0x01, 1, 2, {0x41, 0x9A, static_cast<uint8_t>(f)});
  record(&pinned, 0x01 | 0x02 | 0x04, 1, 2, {0x65, 0x88, 0x84});
  seeds.push_back(pinned);
  // A key frame, then more single-packet frames than there are frame buffers, each after a
  // gap that flushes the NACK list, then a key frame again.
  std::string flushing(1, '\0');
  record(&flushing, 0x01 | 0x02 | 0x04, 1, 2, {0x65, 0x88, 0x84});
  for (int f = 0; f < 320; ++f) record(&flushing, 0x01 | 0x02, 127, 2, {0x41, 0x9A});
  record(&flushing, 0x01 | 0x02 | 0x04, 1, 2, {0x65, 0x88, 0x84});
  seeds.push_back(flushing);
  // Legacy key frames until every frame buffer of the pool has held one, then a frame whose
  // first packet has no payload bytes, copied into the dual buffer while it waits.
  std::string header_only(1, '\0');
  for (int f = 0; f < 7; ++f) record(&header_only, 0x01 | 0x02 | 0x04 | 0x20, 1, 2, {0x65, 0x88});
  record(&header_only, 0x01 | 0x04 | 0x20, 13, 2, {});
  record(&header_only, 0x02 | 0x04 | 0x20, 1, 0, {0x65, 0x88});
  seeds.push_back(header_only);
  return seeds;
}
