// One remote user's receive and decode chain: its own coding module (receiver and jitter
// buffer), its recording sink, its gain and its jitter statistics. Made by the output mixer on
// the user's first packet and owned by it; every call runs under the mixer's lock, so the
// player has no lock of its own.
//
// Time: the last-packet time and the 15 s silence timeout are read from a monotonic clock (the
// mixer's), so that a step of the wall clock never ends a user's audio. Each block the coding
// module hands to the recording sink goes with the time of the playout step that pulled it (the
// clock reads the step's time during a pull); the blocks of the drain at the end continue that
// grid 10 ms apart.
#pragma once

#include <cstdint>
#include <memory>

#include "IChatEngine.h"
#include "chat_engine/audio_engine_modules.h"
#include "system_wrappers/interface/drop_counter.h"

namespace tavro {
namespace media {
struct MediaEngineContext;
}
}  // namespace tavro

namespace TavroRTC {

class AudioFrame;
class Clock;
class ICMFile;
class Statistics;

class AudioPlayer {
  class StepTimedSink;

 public:
  // A user silent for longer than this is no longer mixed.
  static constexpr int64_t kTimeoutMs = 15000;
  // Frames of one jitter report window.
  static constexpr int kReportFrames = 200;

  // clock: monotonic, not owned, outlives the player.
  AudioPlayer(tavro::media::MediaEngineContext* context, unsigned uid, Clock* clock);
  ~AudioPlayer();
  AudioPlayer(const AudioPlayer&) = delete;
  AudioPlayer& operator=(const AudioPlayer&) = delete;

  // arrivalMs: when the packet arrived on the player's clock (-1: now).
  int PushPacket(const uint8_t* payload, uint16_t length, uint8_t payloadType, uint32_t timestamp,
                 uint16_t sequenceNumber, uint8_t markerFlag, int64_t arrivalMs = -1);
  int GetAudioFrame(AudioFrame& frame, int& state);
  // nowMs: the time to judge by on the player's clock (-1: now).
  bool IsTimedOut(int64_t nowMs = -1) const;
  float LevelWeight() const;
  void SetLevel(int level) { level_ = level; }
  void SetFed(bool fed) { fed_ = fed; }
  void SetGain(int percent);
  float gain() const { return gain_; }
  void SetJitterStatisticsCallback(tavro::media::IJitterStatistics* callback) {
    jitterCallback_ = callback;
  }
  // With an error record set, a packet the coding module refuses is recorded there (10027).
  void SetStatistics(Statistics* statistics) { statistics_ = statistics; }
  int UpdatePacketLayout(int packetSamples, int framesPerPacket, int codecMode);

  int SetMinimumPlayoutDelay(int ms);
  int SetMaximumPlayoutDelay(int ms);
  int SetAudioRouting(int routing);
  int SetExternalJitterInfo(int delayMs, bool flag);
  int SetInitialPlayoutDelay(int ms);
  int GetPlayoutTimestamp(uint32_t& timestamp);
  int SetDtxMode(int mode);
  int SetBweEnable(bool enable);
  int EnableRecap(bool enable);
  int StartRecapPlaying();
  int StopRecapPlaying();
  int GetRecapStatus(uint8_t* status);  // at most 512 bytes
  int GetReceiveCodec(che::CodecInst& codec);
  int SetNetEqVadCng(bool enableVad, bool enableCng);

  int GetDelayEstimate(int& delay) const;
  int GetLeastRequiredDelay(int& delay) const;
  int GetNtpTime(int& high, int& low) const;
  int GetLastPacketTime(int64_t& ms) const;

  unsigned uid() const { return static_cast<unsigned>(uid_); }
  che::CodingModule* codingModule() { return acm_.get(); }

 private:
  // Plays out at once what the jitter buffer still holds, into the recording sink.
  void DrainToFile();

  bool fed_ = false;
  int uid_;
  int received_ = 0;
  uint64_t statsMaxDelay_ = 0;
  uint64_t statsDelaySum_ = 0;
  int statsNonzeroCount_ = 0;
  // 64 bits: a sender's timestamps decide each sample (up to 2^31 - 1), 200 of them a window.
  int64_t statsNonzeroSum_ = 0;
  int64_t lastPacketTime_ = 0;
  long timing_[2] = {0, 0};
  // Registered with the coding module in place of the sink; made before it and gone after it.
  std::unique_ptr<StepTimedSink> timedSink_;
  std::unique_ptr<che::CodingModule> acm_;
  ICMFile* fileSink_ = nullptr;
  // The last 200-frame window's report, as the jitter statistics callback received it.
  tavro::media::IJitterStatistics::JitterStatistics report_{};
  che::NetworkStatistics networkStatistics_;
  tavro::media::IJitterStatistics* jitterCallback_ = nullptr;
  Statistics* statistics_ = nullptr;  // not owned; the engine's error record
  TavroRTC::DropCounter refused_;     // packets the coding module refused
  int frameCounter_ = 0;
  int packetSamples_ = 0;
  int framesPerPacket_ = 1;
  int codecMode_ = 0;
  int leastRequiredDelay_ = 0;
  int ntpHigh_ = 0;
  int ntpLow_ = 0;
  int playoutRate_ = 0;
  int requestedRate_ = 0;  // the rate the mixer last pulled at
  float gain_ = 1.0f;
  int level_ = 0;
  Clock* clock_;
};

}  // namespace TavroRTC
