// The video coding module's frame road: whole frames as the video FEC hands them over (bytes
// chosen by the remote sender) through the H.264 reference check, the recording sink with its
// header info and VP8 key-frame reading, and the decoders. Input: byte 0 (bit 0 recording
// off, so the frames are decoded too; bit 1 VP8 rather than H.264), then frames, each a
// 2-byte little-endian length and that many bytes, copied to an exactly sized buffer.
// With bit 2 of byte 0 it is the jitter-buffer road instead (bit 3: in live mode): each chunk is
// one H.264 RTP payload behind a byte of its own (bit 0 marker, bit 1 first packet of a unit,
// bits 2-3 single unit, aggregation or fragment, bit 4 the next frame's timestamp), through the
// key-frame detection of the packets, the jitter buffer and the lost-frame requests.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "ICMFile.h"
#include "chat_engine/audio_engine.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "fuzz_support.h"
#include "main/rtc_parameters.h"
#include "modules/interface/module_common_types.h"
#include "modules/video_coding/main/interface/event_factory.h"
#include "modules/video_coding/main/interface/video_coding.h"
#include "system_wrappers/interface/clock.h"
#include "test_support/vp8_clip.h"
#include "test_support/x264_clip.h"

namespace {

using namespace TavroRTC;

const size_t kMaxFrames = 24;
const size_t kMaxPackets = 200;
const uint32_t kUid = 5;

// Every written frame must be one of the input frames, whole.
class Sink : public VCMVideoFileCallback {
 public:
  int32_t writeVideoFrame(uint32_t, uint8_t payloadType, const uint8_t* data, int length,
                          VideoFileFrameInfo info) override {
    if (expected_data != nullptr) {
      FUZZ_CHECK(data == expected_data && length == expected_length, "frame %d bytes", length);
    }
    FUZZ_CHECK(payloadType == 100 || payloadType == 107, "payload type %d", payloadType);
    FUZZ_CHECK(info.frame_type >= 0 && info.frame_type <= 4, "kind %d", info.frame_type);
    FUZZ_CHECK(info.width >= 0 && info.width <= 0x3FFF && info.height >= 0 && info.height <= 0x3FFF,
               "size %d x %d", info.width, info.height);
    ++written;
    return 0;
  }
  int32_t writeSentVideoFrame(uint32_t, uint8_t, const uint8_t*, int, VideoFileFrameInfo) override {
    return 0;
  }
  int32_t flushVideo() override { return 0; }

  const uint8_t* expected_data = nullptr;  // null: any bytes (assembled by the jitter buffer)
  int expected_length = 0;
  int written = 0;
};

struct Parameters {
  Parameters()
      : engine(tavro::rtc::createConfigEngine()),
        collection(new tavro::media::MediaEngineParameterCollection(engine.get())) {
    context.parameters = collection;
    config.reset(new Config(&context));
  }
  ~Parameters() {
    config.reset();
    collection->release();
  }
  std::unique_ptr<tavro::rtc::RtcParameters> engine;
  tavro::media::MediaEngineParameterCollection* collection;
  tavro::media::MediaEngineContext context;
  std::unique_ptr<Config> config;
};

std::string Sequence(uint8_t selector, const std::vector<std::vector<uint8_t>>& frames) {
  std::string bytes(1, static_cast<char>(selector));
  for (const std::vector<uint8_t>& frame : frames) {
    if (frame.size() > 0xFFFF) continue;
    bytes += static_cast<char>(frame.size() & 0xFF);
    bytes += static_cast<char>(frame.size() >> 8);
    bytes.append(frame.begin(), frame.end());
  }
  return bytes;
}

// The jitter-buffer road: packets as described above, decoded on the plain or feedback road
// after each one.
void FeedPackets(VideoCodingModule* module, ManualClock* clock, bool live, const uint8_t* data,
                 size_t size) {
  size_t position = 1;
  uint16_t seq = 1000;
  uint32_t timestamp = 0;
  for (size_t n = 0; n < kMaxPackets && position + 3 <= size; ++n) {
    size_t length = data[position] | (static_cast<size_t>(data[position + 1]) << 8);
    position += 2;
    if (length > size - position) length = size - position;
    if (length == 0) continue;
    const uint8_t flags = data[position];
    std::vector<uint8_t> payload(data + position + 1, data + position + length);
    position += length;
    if ((flags & 0x10) != 0) {
      timestamp += 3000;
      clock->AdvanceMs(33);
    }
    TavroRtcRTPHeader header;
    header.header.markerBit = (flags & 1) != 0;
    header.header.payloadType = 107;
    header.header.sequenceNumber = seq++;
    header.header.timestamp = timestamp;
    header.formatVersion = 10;
    header.frameType = kVideoFrameDelta;
    header.type.Video.codec = kRtpVideoH264;
    header.type.Video.isFirstPacket = (flags & 2) != 0;
    RTPVideoHeaderH264& h264 = header.type.Video.codecHeader.H264;
    h264.packetizationKind = (flags >> 2) & 3;
    h264.nalUnitType = payload.empty() ? 0 : payload[0] & 0x1F;
    h264.frameNumber = static_cast<int32_t>(timestamp / 3000);
    if (h264.nalUnitType == 5) header.frameType = kVideoFrameKey;
    module->IncomingPacket(payload.empty() ? nullptr : payload.data(),
                           static_cast<uint32_t>(payload.size()), header, 0);
    if (live) {
      module->DecodeWithFeedback(0);
    } else {
      module->Decode(0);
    }
  }
}

// The units of an Annex-B access unit in one aggregation packet, as the last of its frame.
std::vector<uint8_t> AggregationChunk(const std::vector<uint8_t>& unit) {
  std::vector<uint8_t> chunk = {0x17, 24};  // marker, first, aggregation, next frame
  size_t i = 0;
  while (i + 3 <= unit.size()) {
    size_t start = i;
    while (start + 3 <= unit.size() && !(unit[start] == 0 && unit[start + 1] == 0 && unit[start + 2] == 1)) {
      ++start;
    }
    if (start + 3 > unit.size()) break;
    start += 3;
    size_t end = start;
    while (end + 3 <= unit.size() && !(unit[end] == 0 && unit[end + 1] == 0 && unit[end + 2] == 1)) {
      ++end;
    }
    if (end + 3 > unit.size()) end = unit.size();
    size_t length = end - start;
    while (length > 0 && unit[start + length - 1] == 0) --length;  // the next start code's zero
    chunk.push_back(static_cast<uint8_t>(length >> 8));
    chunk.push_back(static_cast<uint8_t>(length));
    chunk.insert(chunk.end(), unit.begin() + start, unit.begin() + start + length);
    i = end;
  }
  return chunk;
}

}  // namespace

// Seeds: five frames of a small x264 clip and of a small libvpx clip, recorded and decoded, and
// the libvpx clip with a forged ten-byte key frame among them, recorded and decoded.
std::vector<std::string> tavroFuzzSeeds() {
  test::X264Config h264;
  h264.width = 64;
  h264.height = 48;
  h264.keyint = 4;
  std::vector<std::vector<uint8_t>> h264_frames;
  for (const auto& unit : test::EncodeClip(h264, 5)) h264_frames.push_back(unit.bytes);
  test::Vp8Config vp8;
  vp8.width = 64;
  vp8.height = 48;
  vp8.bitrate_kbps = 100;
  vp8.keyint = 4;
  std::vector<std::vector<uint8_t>> vp8_frames;
  for (const auto& unit : test::EncodeVp8Clip(vp8, 5)) vp8_frames.push_back(unit.bytes);
  // Ten bytes whose VP8 key-frame header names 16383x16383: the size reaches the recording.
  std::vector<std::vector<uint8_t>> oversized = vp8_frames;
  oversized.insert(oversized.begin() + 2, {0x10, 0x02, 0x00, 0x9D, 0x01, 0x2A, 0xFF, 0x3F, 0xFF, 0x3F});
  // The x264 clip on the jitter-buffer road, one aggregation packet a frame, with the second
  // frame lost: plain and live.
  std::vector<std::vector<uint8_t>> packets;
  for (size_t f = 0; f < h264_frames.size(); ++f) {
    if (f != 1) packets.push_back(AggregationChunk(h264_frames[f]));
  }
  return {Sequence(0, h264_frames), Sequence(1, h264_frames), Sequence(2, vp8_frames),
          Sequence(3, vp8_frames), Sequence(2, oversized), Sequence(3, oversized),
          Sequence(4, packets), Sequence(12, packets)};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  av_log_set_level(AV_LOG_QUIET);
  static Parameters* parameters = new Parameters();  // the configuration engine lives on
  const bool recording = (data[0] & 1) == 0;
  const bool vp8 = (data[0] & 2) != 0;
  tavro::media::MediaEngineParameterCollection::storeBool(parameters->collection->video_recording,
                                                          recording);

  ManualClock clock(1000000000);
  EventFactoryImpl events;
  Sink sink;
  VideoCodingModule* module = VideoCodingModule::Create(*parameters->config, kUid, &clock, &events);
  module->InitializeReceiver();
  module->SetVideoProtection(kProtectionKeyOnLoss, true);
  for (uint8_t i = 0; i < VideoCodingModule::NumberOfCodecs(); ++i) {
    VideoCodec codec;
    VideoCodingModule::DefaultCodecSettings(i, &codec);
    module->RegisterReceiveCodec(&codec, 1, false);
  }
  module->RegisterVideoFileCallback(&sink);

  if ((data[0] & 4) != 0) {
    const bool live = (data[0] & 8) != 0;
    parameters->collection->applicationMode = live ? 1 : 0;
    SetVideoFecFrameMode(false);
    FeedPackets(module, &clock, live, data, size);
    SetVideoFecFrameMode(true);
    parameters->collection->applicationMode = 0;
    VideoCodingModule::Destroy(module);
    return 0;
  }

  size_t position = 1;
  int accepted = 0;
  for (size_t n = 0; n < kMaxFrames && position + 2 <= size; ++n) {
    size_t length = data[position] | (static_cast<size_t>(data[position + 1]) << 8);
    position += 2;
    if (length > size - position) length = size - position;
    std::unique_ptr<uint8_t[]> frame(new uint8_t[length > 0 ? length : 1]);
    if (length > 0) memcpy(frame.get(), data + position, length);
    position += length;

    TavroRtcRTPHeader header;
    header.header.markerBit = true;
    header.header.payloadType = vp8 ? 100 : 107;
    header.header.timestamp = static_cast<uint32_t>(n * 3000);
    header.frameType = kVideoFrameDelta;
    header.type.Video.isFirstPacket = true;
    if (vp8) {
      header.type.Video.codec = kRtpVideoVp8;
      header.type.Video.codecHeader.VP8.InitRTPVideoHeaderVP8();
    } else {
      header.type.Video.codec = kRtpVideoH264;
      header.type.Video.codecHeader.H264.frameNumber = static_cast<int32_t>(n);
    }
    sink.expected_data = length > 0 ? frame.get() : nullptr;
    sink.expected_length = static_cast<int>(length);
    const int before = sink.written;
    const int32_t result =
        module->IncomingPacket(sink.expected_data, static_cast<uint32_t>(length), header, 0);
    FUZZ_CHECK(sink.written - before <= 1, "one frame written at most");
    if (result == -1 && recording && !vp8)
      FUZZ_CHECK(sink.written == before, "a refused frame is not written");
    if (sink.written > before) ++accepted;
    clock.AdvanceMs(33);
  }
  FUZZ_CHECK(accepted == sink.written, "%d written", sink.written);
  VideoCodingModule::Destroy(module);
  return 0;
}
