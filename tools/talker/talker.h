// The talker: a second client of a channel for loopback runs. It looks the channel up, logs in to
// the media server the lookup names (through the RTC stack's own lookup client, server selector and
// media-server link), keeps the link alive and its data set in sync, and sends real encoded media at
// real-time pace: a sine tone as Opus (or PESK) and a picture that carries its frame number as H.264 (x264)
// or VP8 (libvpx), framed as a sending engine frames them (talker_packets.h). It leaves with the
// quit broadcast and the media server's quit.
//
// Threads: run() drives everything on the calling thread and returns when the talker has left or
// failed; stop() may be called from any thread and makes run() leave at its next tick. The
// observer is called on run()'s thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "call_engine/rtc_packet.h"
#include "hostile_script.h"

namespace tavro {
namespace talker {

enum class TalkerVideo { kNone, kH264, kVp8 };

// The codec of the tone: Opus (the codec table's full-band row), or PESK at 18000 bit/s from the
// media engine's own HALC/PESK encoder, 20 ms per packet.
enum class TalkerAudioCodec { kOpus, kPesk };

// The kind of the scripted data stream: its id carries bit 15 for a reliable stream, bit 14 for
// an ordered one, neither for an unreliable one.
enum class TalkerDataStream { kNone, kReliable, kOrdered, kUnreliable };

struct TalkerConfig {
  std::string appId;
  std::string channelKey;  // a secret: never logged or shown
  std::string channelName;
  uint32_t uid = 0;  // 0: the lookup server assigns one
  std::string lookupAddress = "127.0.0.1";  // an IP address
  uint16_t lookupPort = 0;
  bool live = false;  // live channel (broadcaster role) instead of a communication channel
  TalkerVideo video = TalkerVideo::kH264;
  bool webInterop = false;  // live channel, H.264: the H.264 RTP format instead of the generic one
  // Communication channel in unified-communication mode: video on the standard road, as a client
  // sends once the media server's video has switched it (and as every receiver through the media
  // server then expects), instead of the custom road.
  bool unifiedCommunication = false;
  int width = 640;
  int height = 360;
  int fps = 15;
  int bitrateKbps = 600;
  int fecLevel = 2;
  // Seconds from one periodic key frame to the next (the first picture is one). A receiver's
  // key-frame request or report of a frame it could not use (the video feedback addressed to the
  // talker) makes the next picture encoded a key frame as well, at most one every 500 ms.
  int keyFrameIntervalS = 2;
  double toneHz = 440.0;
  // Not 0: the audio frames from 100 ms before the end of the duration on carry a tone of this
  // frequency instead, so that a receiver can find the talker's last audio before its leave.
  double endToneHz = 0;
  bool audio = true;
  TalkerAudioCodec audioCodec = TalkerAudioCodec::kOpus;
  int durationMs = 10000;
  int joinTimeoutMs = 15000;
  // Scripted data-stream messages, as an application's sendStreamMessage makes them: numbers 1 to
  // dataCount on stream dataStreamNumber, one every dataIntervalMs from the start of the media,
  // each with the payload "talker message N". The numbers in dataSkip are counted but never sent,
  // a loss the receivers must notice: the talker keeps no copies and answers no request for them.
  // A reliable stream also sends its sync once a second, carrying the last number counted.
  // Messages not due before the talker leaves are not sent.
  TalkerDataStream dataStream = TalkerDataStream::kNone;
  int dataStreamNumber = 1;  // 1 to 5
  int dataCount = 10;
  int dataIntervalMs = 100;  // 0: all at once, back to back
  std::set<uint32_t> dataSkip;
  // Hostile mode (hostile_script.h): instead of the tone, the picture and the data stream, the
  // talker sends the hostile script's hand-made datagrams on its link. With a target address the
  // script's random datagrams also go straight there.
  bool hostile = false;
  std::string hostileTargetAddress;  // an IP address, or empty
  uint16_t hostileTargetPort = 0;
  uint64_t hostileSeed = 1;
  std::string recordVideoPath;  // the encoded video exactly as sent: Annex-B H.264, or VP8 in IVF
  std::string recordAudioPath;  // the Opus packets exactly as sent, in an Ogg Opus file (Opus only)
  // When not 0, the audio RTP timestamps go back by this much once, halfway through the media
  // (the SSRC and the sequence numbers carry on), as an encoder that restarted does. The audio
  // record keeps its own continuous time.
  uint32_t audioTimestampJumpBack = 0;
  // Opus only: the tone goes through the media engine's send path (its capture processing,
  // coding module and packet header) instead of the talker's own encoder and packets.
  bool engineAudio = false;
  // The encoded pictures go to the media engine's packer (the own framing, or the standard road
  // with unifiedCommunication or live) instead of the talker's own packetiser. Not with web interop.
  bool engineVideo = false;
  bool logProgress = false;     // progress lines on standard error
};

// What the talker did, for tests and logs. Every call comes from run()'s thread.
class TalkerObserver {
 public:
  virtual void onJoined(uint32_t cid, uint32_t uid) { (void)cid; (void)uid; }
  virtual void onAudioSent(const rtc::audio_packet_t& packet) { (void)packet; }
  // One encoded video frame and the packets it went out in.
  virtual void onVideoFrameSent(const std::vector<uint8_t>& frame, bool key, uint32_t frameNumber,
                                const std::vector<rtc::video_packet_t>& packets) {
    (void)frame; (void)key; (void)frameNumber; (void)packets;
  }
  // One data-stream message, or a stream sync, as it went to the media server.
  virtual void onDataMessageSent(const rtc::data_stream_packet_t& message) { (void)message; }
  virtual void onDataSyncSent(const rtc::data_stream_sync_packet_t& sync) { (void)sync; }
  // A receiver's key-frame request arrived; the next picture encoded is a key frame.
  virtual void onKeyFrameRequested(uint32_t from) { (void)from; }
  virtual void onLeft() {}

 protected:
  ~TalkerObserver() = default;
};

class Talker {
 public:
  // Results of run().
  enum : int {
    kOk = 0,
    kErrConfig = -2,
    kErrLookup = -3,
    kErrLogin = -4,
    kErrMedia = -5,
    kErrRecord = -6,
  };

  explicit Talker(TalkerConfig config, TalkerObserver* observer = nullptr);
  ~Talker();
  Talker(const Talker&) = delete;
  Talker& operator=(const Talker&) = delete;

  int run();
  void stop() { stopRequested_ = true; }
  // Why run() failed.
  const std::string& error() const { return error_; }
  // What the hostile script sent (hostile mode, after run()); empty otherwise.
  std::string hostileSummary() const { return hostile_ ? hostile_->summary() : std::string(); }
  // What the hostile script queued, by attack (hostile mode, after run()); all 0 otherwise.
  HostileCounts hostileCounts() const { return hostile_ ? hostile_->counts() : HostileCounts(); }

  // Checks a configuration; empty when it can run.
  static std::string validate(const TalkerConfig& config);

 private:
  class Session;
  TalkerConfig config_;
  TalkerObserver* observer_;
  std::atomic<bool> stopRequested_{false};
  std::string error_;
  std::unique_ptr<HostileScript> hostile_;
};

}  // namespace talker
}  // namespace tavro
