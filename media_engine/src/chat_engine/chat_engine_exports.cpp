// The audio-side exports of the media engine (chat_engine_api.h) that need no chat engine:
// versions, the process-wide registrations, the external audio push and the video parameter
// check the recorder applies to its mixing resolution.
#include <cmath>
#include <cstdint>

#include "chat_engine/media_engine_globals.h"
#include "chat_engine/trace_service.h"
#include "chat_engine_api.h"
#include "modules/audio_device/audio_buffer_ex.h"
#include "chat_engine_result.h"
#include "system_wrappers/interface/trace.h"

namespace {

constexpr int kChatEngineBuild = 157;
constexpr char kChatEngineVersion[] = "2.6.1715dd5a59608587f6e44d63130103c7b016cfad6f";
constexpr char kChatEngineSourceVersion[] = "15dd5a59608587f6e44d63130103c7b016cfad6f";

// Limits of validateVideoParameters: the long side, the short side and the smallest side.
constexpr uint32_t kMaxLongSide = 4096;
constexpr uint32_t kMaxShortSide = 2160;
constexpr uint32_t kMinSide = 64;
constexpr uint32_t kMaxFrameRate = 60;
// Correction bits.
constexpr int kWidthLowered = 0x01;
constexpr int kWidthRaised = 0x02;
constexpr int kHeightLowered = 0x04;
constexpr int kHeightRaised = 0x08;
constexpr int kFrameRateLowered = 0x10;
constexpr int kFrameRateRaised = 0x20;
constexpr int kBitrateLowered = 0x40;
constexpr int kBitrateRaised = 0x80;
// Reference of the bitrate range: 200 kbit/s at 640 x 360 and 15 fps.
constexpr double kReferenceBitrate = 200000.0;
constexpr double kReferenceWidth = 640.0;
constexpr double kReferenceHeight = 360.0;
constexpr double kReferenceFrameRate = 15.0;

// Rounds up to a multiple of 4 and clamps; the comparison is unsigned, so a negative side
// counts as very large.
uint32_t clampSide(int value, uint32_t maximum, int loweredBit, int raisedBit, int& bits) {
  const uint32_t side = static_cast<uint32_t>(value);
  if (side > maximum) {
    bits |= loweredBit;
    return maximum;
  }
  const uint32_t rounded = (side + 3u) & ~3u;
  if (rounded < kMinSide) {
    bits |= raisedBit;
    return kMinSide;
  }
  return rounded;
}

}  // namespace

int RegisterICMFileObserver(TavroRTC::ICMFileObserver* observer) {
  tavro::media::setFileObserver(observer);
  return tavro::media::kChatEngineOk;
}

int pushRecordAudioFrame(tavro::media::IAudioFrameObserver::AudioFrame* frame, bool noOverwrite) {
  tavro::media::ExternalAudioFrameBuffer* buffer = tavro::media::recordingAudioBuffer();
  if (!frame || !buffer) return tavro::media::kChatEngineFailed;
  return buffer->pushAudioFrame(*frame, noOverwrite);
}

extern "C" {

tavro::media::ITraceService* createTraceService() { return new tavro::media::TraceService(); }

const char* findChatEngineProfile(const char* device) {
  if (device && *device) {
    TavroRTC::Trace::Add(TavroRTC::kTraceInfo, TavroRTC::kTraceChatEngine, -1,
                         "found 'NULL' device: '%s'", device);
  }
  return nullptr;
}

const char* getChatEngineVersionEx(int* build) {
  if (build) *build = kChatEngineBuild;
  return kChatEngineVersion;
}

const char* getChatEngineVersion() { return getChatEngineVersionEx(nullptr); }

const char* getChatEngineSourceVersion() { return kChatEngineSourceVersion; }

int validateVideoParameters(int& width, int& height, int& frameRate, int& bitrate,
                            bool lowBitrate) {
  int bits = 0;
  const bool landscape = width > height;
  const uint32_t maxWidth = landscape ? kMaxLongSide : kMaxShortSide;
  const uint32_t maxHeight = landscape ? kMaxShortSide : kMaxLongSide;
  const uint32_t newWidth = clampSide(width, maxWidth, kWidthLowered, kWidthRaised, bits);
  const uint32_t newHeight = clampSide(height, maxHeight, kHeightLowered, kHeightRaised, bits);

  double rateFactor;
  uint32_t newFrameRate = static_cast<uint32_t>(frameRate);
  if (newFrameRate > kMaxFrameRate) {
    newFrameRate = kMaxFrameRate;
    bits |= kFrameRateLowered;
    rateFactor = kMaxFrameRate / kReferenceFrameRate;
  } else if (newFrameRate == 0) {
    newFrameRate = 1;
    bits |= kFrameRateRaised;
    rateFactor = 1.0 / kReferenceFrameRate;
  } else {
    rateFactor = newFrameRate / kReferenceFrameRate;
  }

  const int32_t area = static_cast<int32_t>(newWidth * newHeight);
  const uint32_t base = static_cast<uint32_t>(
      std::pow(rateFactor, 0.6) * kReferenceBitrate *
      std::pow(area / kReferenceWidth / kReferenceHeight, 0.75));
  const uint32_t lower = lowBitrate ? base : 2 * base;
  const uint32_t upper = lowBitrate ? 3 * base : 6 * base;
  uint32_t newBitrate = static_cast<uint32_t>(bitrate);
  if (newBitrate > upper) {
    newBitrate = upper;
    bits |= kBitrateLowered;
  } else if (newBitrate < lower) {
    newBitrate = lower;
    bits |= kBitrateRaised;
  }

  width = static_cast<int>(newWidth);
  height = static_cast<int>(newHeight);
  frameRate = static_cast<int>(newFrameRate);
  bitrate = static_cast<int>(newBitrate);
  return bits;
}

int registerAudioFrameObserver(tavro::media::IAudioFrameObserver* observer) {
  tavro::media::setAudioFrameObserver(observer);
  return tavro::media::kChatEngineOk;
}

int pushAudioFrame(tavro::media::MEDIA_SOURCE_TYPE type,
                   tavro::media::IAudioFrameObserver::AudioFrame* frame, bool noOverwrite) {
  switch (type) {
    case tavro::media::AUDIO_PLAYOUT_SOURCE:
      // Creates the playout-side buffer on the first frame; null deletes it.
      return TavroRTC::PushPlayoutAudioFrame(frame, noOverwrite);
    case tavro::media::AUDIO_RECORDING_SOURCE:
      return pushRecordAudioFrame(frame, noOverwrite);
    default:
      return tavro::media::kChatEngineUnknownSource;
  }
}

}  // extern "C"
