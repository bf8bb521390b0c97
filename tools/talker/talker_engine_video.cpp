#include "talker_engine_video.h"

#include <mutex>

#include "IChatEngine.h"
#include "chat_engine_api.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine/video_engine_impl.h"
#include "main/rtc_parameters.h"
#include "modules/interface/module_common_types.h"
#include "modules/rtp_rtcp/interface/rtp_rtcp.h"
#include "system_wrappers/interface/tick_util.h"

namespace tavro {
namespace talker {

namespace {

// The payload types the send coding module hands the packer.
constexpr uint8_t kEngineVp8PayloadType = 100;
constexpr uint8_t kEngineH264PayloadType = 107;

// The RTC layer's side of the engine: each packet record as the bridge turns it into the
// media-server link's record.
class PacketSink final : public media::NullVideoListener {
 public:
  int sendVideoPacket(const PacketInfo& info) override {
    rtc::video_packet_t p;
    p.setPayload(std::string(reinterpret_cast<const char*>(info.payload), info.length));
    p.frameNumber = info.frameNumber & 0xFFFFFFu;
    p.frameType = static_cast<uint8_t>(info.frameType);
    p.streamType = info.streamType != 0 ? rtc::video_packet_t::VIDEO_STREAM_LOW : rtc::video_packet_t::VIDEO_STREAM_HIGH;
    p.desc1 = info.desc1;
    p.desc2 = info.desc2;
    p.desc3 = info.desc3;
    p.codec = static_cast<uint8_t>(info.codec);
    p.desc4 = static_cast<uint8_t>(info.desc4);
    p.desc5 = static_cast<uint8_t>(info.desc5);
    std::lock_guard<std::mutex> lock(mutex_);
    // The bridge numbers the main stream's packets in sending order.
    if (p.streamType == rtc::video_packet_t::VIDEO_STREAM_HIGH) p.seq = highSequence_++;
    packets_.push_back(std::move(p));
    return 0;
  }

  std::vector<rtc::video_packet_t> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<rtc::video_packet_t> out;
    out.swap(packets_);
    return out;
  }

 private:
  std::mutex mutex_;  // the engine may call from its encoder or process thread
  std::vector<rtc::video_packet_t> packets_;
  uint16_t highSequence_ = 0;
};

}  // namespace

class MediaEngineVideoSender : public EngineVideoSender {
 public:
  ~MediaEngineVideoSender() override;
  bool start(const Config& config, std::string* error) override;
  std::vector<rtc::video_packet_t> send(const uint8_t* frame, size_t size, bool key, uint32_t frameNumber,
                                        uint32_t captureTimestamp) override;

 private:
  struct State;
  Config config_;
  std::unique_ptr<State> state_;
};

struct MediaEngineVideoSender::State {
  std::unique_ptr<rtc::RtcParameters> settings;
  media::MediaEngineParameterCollection* collection = nullptr;
  media::MediaEngineContext context;
  std::unique_ptr<media::VideoEngineImpl> engine;
  PacketSink sink;

  ~State() {
    if (engine) {
      engine->registerVideoListener(nullptr);
      engine.reset();
    }
    if (collection) collection->release();
  }
};

MediaEngineVideoSender::~MediaEngineVideoSender() = default;

bool MediaEngineVideoSender::start(const Config& config, std::string* error) {
  config_ = config;
  state_.reset(new State());
  State& s = *state_;
  s.settings.reset(rtc::createConfigEngine());
  s.collection = s.settings ? createParameterCollection(s.settings.get()) : nullptr;
  if (!s.collection) {
    *error = "the video engine's settings could not be made";
    return false;
  }
  s.context.parameters = s.collection;
  // The pictures come from outside the engine, upright: no camera mounting turns them (rotation
  // 0, as in the talker's own packets).
  const std::string settings = std::string(
                                   "{\"che.video.local.send\":true,\"che.video.enable_external_texture_input\":true,"
                                   "\"che.video.standardVP8\":") +
                               (config.customRoad ? "false" : "true") + ",\"che.video.videoCodecIndex\":" +
                               (config.vp8 ? "0" : "1") + "}";
  if (s.settings->setParameters(settings.c_str()) != 0) {
    *error = "the video engine refused its settings";
    return false;
  }
  s.engine.reset(static_cast<media::VideoEngineImpl*>(media::createVideoEngine(&s.context, nullptr, nullptr)));
  if (!s.engine) {
    *error = "the video engine could not be made";
    return false;
  }
  s.engine->registerVideoListener(&s.sink);
  if (s.engine->init() != 0 || !s.engine->sendRtpModule()) {
    *error = "the video engine did not start";
    return false;
  }
  // A camera's pictures go out as they are packed (as the engine's capture start sets it), so
  // that each frame's packets are back before the next frame.
  s.engine->sendRtpModule()->SetPacingStatus(false);
  return true;
}

std::vector<rtc::video_packet_t> MediaEngineVideoSender::send(const uint8_t* frame, size_t size, bool key,
                                                              uint32_t frameNumber, uint32_t captureTimestamp) {
  if (!state_ || !state_->engine || frame == nullptr || size == 0) return {};
  TavroRTC::RTPVideoHeader header;
  header.codec = config_.vp8 ? TavroRTC::kRtpVideoVp8 : TavroRTC::kRtpVideoH264;
  if (config_.vp8) {
    header.codecHeader.VP8.InitRTPVideoHeaderVP8();
    header.codecHeader.VP8.pictureId = static_cast<int16_t>(frameNumber & 0x7FFF);
  }
  // The encoder's hand-over to the packer, as the send coding module makes it.
  if (state_->engine->SendData(key ? TavroRTC::kVideoFrameKey : TavroRTC::kVideoFrameDelta,
                               config_.vp8 ? kEngineVp8PayloadType : kEngineH264PayloadType, captureTimestamp,
                               TavroRTC::TickTime::MillisecondTimestamp(), frame, static_cast<uint32_t>(size),
                               nullptr, &header, frameNumber, 0) != 0) {
    state_->sink.take();
    return {};
  }
  return state_->sink.take();
}

std::unique_ptr<EngineVideoSender> makeMediaEngineVideoSender() {
  return std::unique_ptr<EngineVideoSender>(new MediaEngineVideoSender());
}

}  // namespace talker
}  // namespace tavro
