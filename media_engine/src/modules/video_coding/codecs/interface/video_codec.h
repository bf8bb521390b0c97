// The codec description of the whole media engine: one fixed-size record, copied by value,
// that the video engine, the codec database, the codec wrappers and the RTP video sender
// exchange. Every field is zero unless set; the record is compared byte for byte, so it is
// cleared with memset before fields are written (the padding must be zero too).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace TavroRTC {

// Codec of a record, an encoded frame or a packet.
enum VideoCodecType {
  kVideoCodecVP8 = 0,
  kVideoCodecH264 = 1,
  kVideoCodecUnknown = 6,  // also the value reported when no codec is set
};

const int kPayloadNameSize = 32;
const int kMaxSimulcastStreams = 4;

enum VideoCodecComplexity {
  kComplexityNormal = 0,
  kComplexityHigh = 1,
  kComplexityHigher = 2,
  kComplexityMax = 3,
};

enum VP8ResilienceMode {
  kResilienceOff = 0,
  kResilientStream = 1,
  kResilientFrames = 2,
};

struct VideoCodecVP8 {
  bool pliEnabled;
  bool feedbackModeEnabled;
  int32_t complexity;  // VideoCodecComplexity
  int32_t resilience;  // VP8ResilienceMode
  uint8_t numberOfTemporalLayers;
  bool denoisingEnabled;
  bool errorConcealmentEnabled;
  bool autoResizeEnabled;
  bool frameDroppingEnabled;
  int32_t keyFrameInterval;
};

struct VideoCodecH264 {
  int32_t h264Mode;
  uint8_t h264Flag;
  int32_t h264KeyFrameInterval;
  // Further H.264 settings, zero by default; only copied and compared here.
  uint8_t reserved[36];
};

// 48 bytes; which member is valid follows VideoCodec::codecType.
union alignas(8) VideoCodecUnion {
  VideoCodecVP8 VP8;
  VideoCodecH264 H264;
  uint8_t bytes[48];
};

// Per-stream settings of simulcast sending; only copied and compared byte for byte.
struct SimulcastStream {
  uint16_t width;
  uint16_t height;
  uint8_t numberOfTemporalLayers;
  uint32_t maxBitrate;
  uint32_t targetBitrate;
  uint32_t minBitrate;
  uint32_t qpMax;
};

struct VideoCodec {
  int32_t codecType;  // VideoCodecType
  char payloadName[kPayloadNameSize];  // "VP8" or "H264", NUL-terminated
  uint8_t payloadType;
  uint16_t width;
  uint16_t height;
  uint32_t startBitrate;  // kbit/s
  uint32_t maxBitrate;    // kbit/s; 0: derived from the resolution at send-codec registration
  uint32_t minBitrate;    // kbit/s
  uint8_t maxFramerate;
  VideoCodecUnion codecSpecific;
  int32_t maxQp;
  uint8_t simulcastStreamCount;
  SimulcastStream simulcastStreams[kMaxSimulcastStreams];
  uint32_t reserved216;
  bool hardwareAccelerated;
  uint8_t reserved221;
  uint16_t lowStreamWidth;
  uint16_t lowStreamHeight;
  uint16_t lowStreamFramerate;
  uint32_t lowStreamBitrate;  // kbit/s
  uint8_t reserved232[8];

  VideoCodec() { memset(static_cast<void*>(this), 0, sizeof(*this)); }
  VideoCodec(const VideoCodec& other) { memcpy(static_cast<void*>(this), &other, sizeof(*this)); }
  VideoCodec& operator=(const VideoCodec& other) {
    if (this != &other) memcpy(static_cast<void*>(this), &other, sizeof(*this));
    return *this;
  }
  bool operator==(const VideoCodec& other) const {
    return memcmp(this, &other, sizeof(*this)) == 0;
  }
  bool operator!=(const VideoCodec& other) const { return !(*this == other); }
};

static_assert(sizeof(VideoCodecVP8) == 24, "VP8 settings take 24 bytes of the block");
static_assert(sizeof(VideoCodecUnion) == 48, "codec-specific block");
static_assert(sizeof(SimulcastStream) == 24, "simulcast stream record");
static_assert(offsetof(VideoCodec, reserved216) == 216, "record layout");
static_assert(offsetof(VideoCodec, reserved232) == 232, "record layout");
static_assert(sizeof(VideoCodec) == 240, "record layout");

}  // namespace TavroRTC
