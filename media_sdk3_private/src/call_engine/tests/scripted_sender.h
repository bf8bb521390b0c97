// A sending media engine for tests of the real stack over the recording media engine
// (fake_media_engine.h): the talker's x264 access units and Opus frames, packetised by the
// talker's own packetisers (an oracle independent of the engine's), pushed into the bridge's
// IAudioTransport and IVideoListener sends as a media engine's send threads push them. Every send
// and its result is written down.
//
// ScriptedEngine is the real engine around it: made by the public factory, its configuration file
// naming a lookup server, started and joined as a live broadcaster (or in a communication
// channel) with a chosen uid.
//
// Threads: the sends run on the thread that calls sendAudioFrame()/sendVideoFrame(), or on the
// sender's own thread "ScriptedSender" between start() and stop(); never both at once. The
// records are guarded by lock_ and read as copies from any thread. The transport and the listener
// are read from the fake engine under its lock before each send and called without it; the owner
// stops the sender before the engine that set them ends its call. The owner destroys the sender,
// which stops and joins its thread (no lock held).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IRtcEngine.h"
#include "common/tests/temp_dir.h"
#include "fake_media_engine.h"
#include "recording_host.h"

struct OpusEncoder;

namespace tavro {
namespace media_sources {
class FrameNumberPicture;
class H264Source;
class SineSource;
}
namespace talker {
class VideoPacketizer;
}

namespace rtc {
namespace testing {

struct ScriptedSenderConfig {
  bool audio = true;
  bool video = true;
  // Live channels take the standard road, communication channels the custom one.
  bool standardRoad = true;
  int width = 640;
  int height = 360;
  int fps = 15;
  int bitrateKbps = 600;
  double toneHz = 440.0;
};

// One audio send: the arguments handed to IAudioTransport::sendAudioPacket and its result.
struct ScriptedAudioSend {
  std::string payload;
  int codec = 0;
  int media = 0;
  uint32_t timestamp = 0;
  uint16_t seq = 0;
  int result = 0;
};

// One video send: the PacketInfo handed to IVideoListener::sendVideoPacket, its result, and the
// index of its frame in frames().
struct ScriptedVideoSend {
  std::string payload;
  uint32_t frameNumber = 0;
  uint8_t desc1 = 0, desc2 = 0, desc3 = 0;
  int codec = 0, frameType = 0, streamType = 0, desc4 = 0, desc5 = 0;
  int result = 0;
  size_t frame = 0;
};

class ScriptedSender {
 public:
  explicit ScriptedSender(FakeMediaEngine& engine, ScriptedSenderConfig config = ScriptedSenderConfig());
  ~ScriptedSender();
  ScriptedSender(const ScriptedSender&) = delete;
  ScriptedSender& operator=(const ScriptedSender&) = delete;

  // One 20 ms Opus frame / one encoded picture, sent now. 0 when every send was taken; -1 when
  // the engine has no transport or listener (yet); else the first failing send's result. A
  // picture the encoder holds back sends nothing and gives 0.
  int sendAudioFrame();
  int sendVideoFrame();

  // Sends at real-time pace on its own thread until stop() or until durationMs of media went out.
  void start(int durationMs);
  void stop();
  bool done() const { return done_.load(); }

  std::vector<ScriptedAudioSend> audioSent() const;
  std::vector<ScriptedVideoSend> videoSent() const;
  // The encoded access units sent, in order (Annex-B, as x264 wrote them).
  std::vector<std::string> frames() const;
  // The whole elementary stream sent: every access unit, back to back.
  std::string elementaryStream() const;
  size_t videoPacketCount() const;
  size_t audioPacketCount() const;

 private:
  void run(int durationMs);

  FakeMediaEngine& engine_;
  const ScriptedSenderConfig config_;
  // Used by one sending thread at a time (see the header's note).
  OpusEncoder* opus_ = nullptr;
  std::unique_ptr<media_sources::SineSource> tone_;
  std::unique_ptr<media_sources::FrameNumberPicture> picture_;
  std::unique_ptr<media_sources::H264Source> h264_;
  std::unique_ptr<talker::VideoPacketizer> packetizer_;
  uint32_t audioTimestamp_ = 0;
  uint16_t audioSeq_ = 0;
  uint32_t pictureIndex_ = 0;

  mutable std::mutex lock_;  // guards the records below
  std::vector<ScriptedAudioSend> audio_;
  std::vector<ScriptedVideoSend> video_;
  std::vector<std::string> frames_;

  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A real engine over the recording media engine, for a sender in a loopback channel. The
// constructor installs the stack's makers and binds the fake engine; the destructor releases the
// engine and undoes both. One per process at a time (the fake engine is one).
class ScriptedEngine {
 public:
  static constexpr int kDeadlineMs = 30000;
  ScriptedEngine();
  ~ScriptedEngine();
  ScriptedEngine(const ScriptedEngine&) = delete;
  ScriptedEngine& operator=(const ScriptedEngine&) = delete;

  // Makes and starts the engine, its lookup server at 127.0.0.1:lookupPort, with video on and
  // the sender's own audio and video unmuted; live: as a broadcaster in a live channel, else in a
  // communication channel. False on any failure.
  bool start(uint16_t lookupPort, bool live = true);
  // Joins the channel with the uid and waits for the host to hear the join.
  bool join(const std::string& channel, uint32_t uid);
  // Leaves and waits for the host to hear it.
  bool leave();
  void release();
  IRtcEngineEx* engine() { return engine_; }
  RecordingHost& host() { return host_; }
  bool hasLine(const std::string& prefix) const;

 private:
  RecordingHost host_;
  commons::testing::temp_dir configDir_;
  commons::testing::temp_dir dataDir_;
  IRtcEngineEx* engine_ = nullptr;
};

}  // namespace testing
}  // namespace rtc
}  // namespace tavro
