/*
 * Generated tones and numbered pictures are encoded, packetised and handed to whichever transport
 * and listener the fake engine currently holds, and each packet's result is recorded. A caller can
 * push single frames itself, or let start() run a paced thread that calls the same two send
 * methods. Encoder state belongs to the one sending thread, while the records are shared under
 * lock_. The second half brings up a real engine over that fake: the bindings go in first, then
 * start(), join() and leave() follow, and the engine is released before the bindings are taken
 * away.
 */
#include "scripted_sender.h"

#include <opus.h>

#include <chrono>
#include <stdexcept>

#include "call_engine/chat_engine_bridge.h"
#include "call_engine/rtc_stack.h"
#include "common/tests/eventually.h"
#include "main/rtc_object_makers.h"
#include "media_sources/media_sources.h"
#include "talker_packets.h"

namespace tavro {
namespace rtc {
namespace testing {

namespace {

constexpr int kScriptedOpusBitrate = 64000;
// An Opus frame is at most 1275 bytes, so a buffer of this size holds one encoded frame.
constexpr size_t kScriptedMaxOpusFrame = 1275;
constexpr uint32_t kScriptedVideoClockRate = 90000;
// This must equal the play time of talker::kOpusFrameSamples, or paced sending would drift from
// the audio timestamps.
constexpr int kScriptedAudioFrameMs = 20;

}  // namespace

// Later code tests opus_ and packetizer_ instead of the config: a medium that is switched off
// leaves its pointer null, its send method returns -1 and run() skips it.
ScriptedSender::ScriptedSender(FakeMediaEngine& engine, ScriptedSenderConfig config)
    : engine_(engine), config_(config) {
  if (config_.audio) {
    int err = 0;
    opus_ = opus_encoder_create(talker::kOpusSampleRate, 1, OPUS_APPLICATION_AUDIO, &err);
    if (!opus_ || err != OPUS_OK) throw std::runtime_error("opus_encoder_create failed");
    opus_encoder_ctl(opus_, OPUS_SET_BITRATE(kScriptedOpusBitrate));
    tone_.reset(new media_sources::SineSource(config_.toneHz, 8000.0, talker::kOpusSampleRate));
  }
  if (config_.video) {
    picture_.reset(new media_sources::FrameNumberPicture(config_.width, config_.height));
    media_sources::H264SourceConfig c;
    c.width = config_.width;
    c.height = config_.height;
    c.fps = config_.fps;
    // Counted in frames, so twice the rate is two seconds: 30 frames at the default 15 fps.
    c.keyint = config_.fps * 2;
    c.bitrate_kbps = config_.bitrateKbps;
    h264_.reset(new media_sources::H264Source(c));
    talker::VideoPacketizerConfig pc;
    pc.codec = talker::VideoCodec::kH264;
    pc.customRoad = !config_.standardRoad;
    packetizer_.reset(new talker::VideoPacketizer(pc));
  }
}

ScriptedSender::~ScriptedSender() {
  // The thread has to be joined before the encoder is destroyed, because run() may be inside
  // opus_encode.
  stop();
  if (opus_) opus_encoder_destroy(opus_);
}

int ScriptedSender::sendAudioFrame() {
  if (!opus_) return -1;
  media::IAudioTransport* transport = nullptr;
  {
    // Only the pointer is read under the engine's lock. Holding it across the send could deadlock
    // with a transport that takes the same lock.
    std::lock_guard<std::mutex> g(engine_.lock());
    transport = engine_.transport;
  }
  if (!transport) return -1;
  std::vector<int16_t> pcm = tone_->next(talker::kOpusFrameSamples);
  uint8_t frame[kScriptedMaxOpusFrame];
  const int size = opus_encode(opus_, pcm.data(), talker::kOpusFrameSamples, frame, sizeof(frame));
  if (size < 0) return -1;
  // Sequence number and timestamp move on before the result is known, so a refused send still uses
  // up its place. The 16-bit number wraps from 65535 to 0.
  rtc::audio_packet_t p = talker::MakeAudioPacket(frame, static_cast<size_t>(size), audioTimestamp_, audioSeq_++);
  audioTimestamp_ += talker::kOpusFrameSamples;
  ScriptedAudioSend sent;
  sent.codec = p.codec;
  sent.media = p.media;
  sent.timestamp = p.timestamp;
  sent.seq = p.seq;
  sent.result = transport->sendAudioPacket(reinterpret_cast<const uint8_t*>(p.payload.data()),
                                           static_cast<uint16_t>(p.payload.size()), p.codec, p.media, p.timestamp,
                                           p.seq);
  // The payload is moved only after the send, which reads it through a raw pointer.
  sent.payload = std::move(p.payload);
  const int result = sent.result;
  std::lock_guard<std::mutex> g(lock_);
  audio_.push_back(std::move(sent));
  return result;
}

int ScriptedSender::sendVideoFrame() {
  if (!packetizer_) return -1;
  media::IVideoListener* listener = nullptr;
  {
    std::lock_guard<std::mutex> g(engine_.lock());
    listener = engine_.listener;
  }
  if (!listener) return -1;
  // The index is taken once a listener exists, so calls made too early shift neither picture
  // numbers nor timestamps.
  const uint32_t index = pictureIndex_++;
  picture_->Draw(index);
  media_sources::AccessUnit unit =
      h264_->encode(picture_->y(), picture_->y_stride(), picture_->u(), picture_->uv_stride(), picture_->v(),
                    picture_->uv_stride());
  if (unit.bytes.empty()) return 0;
  std::vector<rtc::video_packet_t> packets;
  // The product needs 64 bits: index * 90000 passes 2^32 at index 47722, under an hour at 15 fps.
  // At that rate picture 1 gets 6000 and picture 2 gets 12000.
  const uint32_t timestamp = static_cast<uint32_t>(static_cast<uint64_t>(index) * kScriptedVideoClockRate /
                                                   static_cast<uint64_t>(config_.fps));
  if (packetizer_->Packetize(unit.bytes.data(), unit.bytes.size(), unit.frame_type == 2, timestamp, &packets) != 0) {
    return -1;
  }
  size_t frameIndex = 0;
  {
    // The access unit is stored before its packets go out, so the frame index in a packet record
    // already has its entry. Units whose packets are refused are therefore kept too.
    std::lock_guard<std::mutex> g(lock_);
    frameIndex = frames_.size();
    frames_.emplace_back(unit.bytes.begin(), unit.bytes.end());
  }
  int first = 0;
  for (rtc::video_packet_t& p : packets) {
    media::IVideoListener::PacketInfo info{};
    info.payload = reinterpret_cast<const uint8_t*>(p.payload.data());
    info.length = static_cast<uint16_t>(p.payload.size());
    info.frameNumber = p.frameNumber;
    info.desc1 = p.desc1;
    info.desc2 = p.desc2;
    info.desc3 = p.desc3;
    info.codec = p.codec;
    info.frameType = p.frameType;
    info.streamType = p.streamType;
    info.desc4 = p.desc4;
    info.desc5 = p.desc5;
    ScriptedVideoSend sent;
    sent.result = listener->sendVideoPacket(info);
    sent.frameNumber = info.frameNumber;
    sent.desc1 = info.desc1;
    sent.desc2 = info.desc2;
    sent.desc3 = info.desc3;
    sent.codec = info.codec;
    sent.frameType = info.frameType;
    sent.streamType = info.streamType;
    sent.desc4 = info.desc4;
    sent.desc5 = info.desc5;
    sent.frame = frameIndex;
    sent.payload = std::move(p.payload);
    // A failure does not end the loop: the remaining packets are still sent and recorded, and the
    // first nonzero result is returned.
    if (first == 0 && sent.result != 0) first = sent.result;
    std::lock_guard<std::mutex> g(lock_);
    video_.push_back(std::move(sent));
  }
  return first;
}

void ScriptedSender::start(int durationMs) {
  // Assigning to a joinable std::thread terminates the process, so an earlier run is joined first.
  // The flags are reset only after that join.
  stop();
  stop_ = false;
  done_ = false;
  thread_ = std::thread([this, durationMs] { run(durationMs); });
}

void ScriptedSender::stop() {
  stop_ = true;
  // Repeated calls do nothing, since a joined thread is no longer joinable. The wait can last
  // until the thread's current sleep ends.
  if (thread_.joinable()) thread_.join();
}

void ScriptedSender::run(int durationMs) {
  // Linux allows 15 characters in a thread name; this one has 14.
  pthread_setname_np(pthread_self(), "ScriptedSender");
  using clock = std::chrono::steady_clock;
  const clock::time_point begin = clock::now();
  uint64_t audioFrames = 0;
  uint64_t videoFrames = 0;
  const uint64_t frameMs = static_cast<uint64_t>(1000 / (config_.fps > 0 ? config_.fps : 15));
  while (!stop_) {
    const uint64_t elapsed =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - begin).count());
    if (elapsed >= static_cast<uint64_t>(durationMs)) break;
    // Media is due by its own clock: a late pass catches up, as an engine's send threads do.
    while (opus_ && audioFrames * kScriptedAudioFrameMs <= elapsed) {
      // The result is dropped and the frame counted anyway, so a frame due before the transport
      // exists is not retried. With 45 ms elapsed, frames 0, 20 and 40 are due and the count ends
      // at 3.
      sendAudioFrame();
      ++audioFrames;
    }
    while (packetizer_ && videoFrames * 1000 / static_cast<uint64_t>(config_.fps) <= elapsed) {
      sendVideoFrame();
      ++videoFrames;
    }
    uint64_t next = UINT64_MAX;
    if (opus_) next = audioFrames * kScriptedAudioFrameMs;
    if (packetizer_) next = std::min<uint64_t>(next, videoFrames * frameMs);
    // With neither medium configured nothing will ever fall due, so the run ends at once.
    if (next == UINT64_MAX) break;
    // Wake times are measured from begin, so a slow pass does not push back the ones after it.
    std::this_thread::sleep_until(begin + std::chrono::milliseconds(next));
  }
  // Set however the loop ended, whether by duration, by stop() or for want of media.
  done_ = true;
}

std::vector<ScriptedAudioSend> ScriptedSender::audioSent() const {
  std::lock_guard<std::mutex> g(lock_);
  return audio_;
}

std::vector<ScriptedVideoSend> ScriptedSender::videoSent() const {
  std::lock_guard<std::mutex> g(lock_);
  return video_;
}

std::vector<std::string> ScriptedSender::frames() const {
  std::lock_guard<std::mutex> g(lock_);
  return frames_;
}

std::string ScriptedSender::elementaryStream() const {
  std::lock_guard<std::mutex> g(lock_);
  std::string all;
  for (const std::string& f : frames_) all += f;
  return all;
}

size_t ScriptedSender::videoPacketCount() const {
  std::lock_guard<std::mutex> g(lock_);
  return video_.size();
}

size_t ScriptedSender::audioPacketCount() const {
  std::lock_guard<std::mutex> g(lock_);
  return audio_.size();
}

// ---- ScriptedEngine ---------------------------------------------------------------------------

ScriptedEngine::ScriptedEngine() {
  // The fake is shared by the whole process, so what an earlier test left in it is cleared before
  // the bridge is bound to it.
  FakeMediaEngine::instance().reset();
  che::setChatEngineBinding(&FakeMediaEngine::instance());
  installRtcObjectMakers();
  che::installChatEngineMaker();
}

ScriptedEngine::~ScriptedEngine() {
  // The engine goes first, while the binding and makers it was built on are still in place.
  release();
  che::setChatEngineBinding(nullptr);
  rtcObjectMakers() = RtcObjectMakers();
}

bool ScriptedEngine::start(uint16_t lookupPort, bool live) {
  std::string config = "{\"rtc.vocs_list\":[\"127.0.0.1\"],\"rtc.vocs_port\":" + std::to_string(lookupPort) + "}";
  if (configDir_.write("tavrosdk.json", config).empty()) return false;
  IRtcEngine* created = createTavroRtcEngine();
  engine_ = created ? dynamic_cast<IRtcEngineEx*>(created) : nullptr;
  if (!engine_) {
    // An object that is not an IRtcEngineEx still has to be released here, as engine_ will not
    // hold it.
    if (created) created->release();
    return false;
  }
  RtcEngineContextEx ctx;
  ctx.eventHandler = &host_;
  ctx.isExHandler = true;
  ctx.appId = kAppId;
  ctx.configDir = configDir_.path();
  ctx.dataDir = dataDir_.path();
  ctx.pluginDir = configDir_.path();
  // From here a failed step leaves engine_ set, and release() or the destructor cleans up.
  if (engine_->initializeEx(ctx) != 0) return false;
  if (!host_.waitForLine(kStartLine, kDeadlineMs)) return false;
  if (live) {
    if (engine_->setChannelProfile(CHANNEL_PROFILE_LIVE_BROADCASTING) != 0) return false;
    if (engine_->setClientRole(CLIENT_ROLE_BROADCASTER, nullptr) != 0) return false;
  } else if (engine_->setChannelProfile(CHANNEL_PROFILE_COMMUNICATION) != 0) {
    return false;
  }
  if (engine_->setParameters("{\"rtc.audio.mute_me\":false,\"rtc.video.mute_me\":false}") != 0) return false;
  return engine_->enableVideo() == 0;
}

bool ScriptedEngine::hasLine(const std::string& prefix) const {
  for (const std::string& l : host_.lines()) {
    if (l.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

bool ScriptedEngine::join(const std::string& channel, uint32_t uid) {
  if (!engine_ || engine_->joinChannel("sender-key", channel.c_str(), nullptr, uid) != 0) return false;
  // The prefix stops after the channel name, so the arguments behind it are not compared.
  return commons::testing::eventually([&] { return hasLine("onJoinChannelSuccess(" + channel); }, kDeadlineMs);
}

bool ScriptedEngine::leave() {
  if (!engine_ || engine_->leaveChannel() != 0) return false;
  return commons::testing::eventually([&] { return hasLine("onLeaveChannel("); }, kDeadlineMs);
}

void ScriptedEngine::release() {
  if (engine_) engine_->release(true);
  // Clearing the pointer makes a second release, such as the destructor's, do nothing.
  engine_ = nullptr;
}

}  // namespace testing
}  // namespace rtc
}  // namespace tavro
