// The playout side of the audio engine: one AudioPlayer per remote uid, fed with that user's
// packets; on every 10 ms playout request of the device it pulls one frame from every live
// player, hands each user's PCM to the audio frame observer, mixes (conference mixer, or the
// binaural left/right sum), passes the mix through the raw playback tap, applies the playout
// volume and returns the block in the device's format. It also makes the speaker-volume,
// recap and active-speaker reports.
//
// Threads and locks: one recursive lock guards everything. The receive path (ReceivePacket on
// the thread that delivers packets), the device's playout thread (GetMixedPlayoutData) and the
// control operations all take it. The frame observer, the jitter statistics callback and the
// MixerCallback are called with the lock held - per-user frames in uid order, then the mix -
// and must not call back into the engine. Lock order: the device buffer's callback lock (held
// around BeginPlayoutStep, GetMixedPlayoutData and PlanPlayout), then lock_, then the device
// clock's own mutex (a kept PlayoutWake is called under lock_; it takes nothing else). The kept
// wake is shared with the device, so it stays valid whoever goes first.
//
// Step timing: once a timer-driven device names the 10 ms step it is about to pull
// (BeginPlayoutStep), received packets wait in arrival order, stamped on the monotonic clock,
// and each step hands its players exactly the packets that arrived before the step's time.
// What the players decode then depends on the arrival times and the step grid alone, not on
// when the device's thread woke or how many steps it runs per wake-up, nor on how long it was
// held up: a late device is still a stepping one. Only the device's end of its steps
// (AudioTransport::kPlayoutStepsEnd: playout stopped) hands what waits to the players and
// lets later packets through at once. Whatever still waits when the mixer goes is handed to
// the players first, so that their drain writes the users' last audio.
//
// Per-user mode ("che.audio.per_user_only"): the host uses only each user's own audio. Each
// step then pulls every live player (its file and per-user frame, the many-users switch, the
// recap report) and skips the conference mix, the speaker reports, the playback tap, the
// volume, the far-end analysis and the device copy; the device is told it may skip its copy
// and capture side, may run several steps per wake-up when the playout delay allows, and may
// sleep while there is no user, until the next packet wakes it.
//
// Far-end files and effects need a file decoder, which is not part of this engine: their hooks
// produce no audio. Binaural mixing places a user with a position (SetRemoteVoicePosition) by
// head-related filters at 16 kHz, by amplitude at other rates, and puts every other user into
// both sides. Users whose frames
// come at different rates are all heard: binaural mixing resamples each to the highest rate
// of the call, the conference mixer each to its mixing frequency.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>

#include "chat_engine/output_mixer_effect.h"
#include <vector>

#include "chat_engine/audio_engine_modules.h"
#include "chat_engine/audio_player.h"
#include "modules/audio_coding/main/acm2/push_resampler.h"
#include "chat_engine/raw_audio_handler.h"
#include "common_audio/audio_level.h"
#include "modules/interface/module_common_types.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/critical_section_wrapper.h"

namespace tavro {
namespace media {
struct MediaEngineContext;
}
}  // namespace tavro

namespace TavroRTC {

class AudioConferenceMixer;
class Clock;

class OutputMixer : public che::OutputMixer {
 public:
  static constexpr int kMaxSpeakers = 15;
  static constexpr int kRecapBytes = 512;

  static int Create(OutputMixer*& mixer, uint32_t instanceId,
                    tavro::media::MediaEngineContext* context);
  static void Destroy(OutputMixer*& mixer);

  OutputMixer(uint32_t instanceId, tavro::media::MediaEngineContext* context);
  ~OutputMixer() override;

  // The monotonic clock of the players' timeouts (tests inject a manual one); not owned.
  void SetClock(Clock* clock);

  int SetAudioProcessing(che::ProcessingModule* module) override {
    audioProcessing_ = module;
    return 0;
  }
  int SetStatistics(Statistics* statistics) override {
    statistics_ = statistics;
    return 0;
  }
  void SetMixerCallback(che::MixerCallback* callback) override;
  int SetJitterStatisticsCallback(tavro::media::IJitterStatistics* callback) override;

  int ReceivePacket(unsigned uid, const uint8_t* payload, uint16_t length, uint8_t payloadType,
                    uint32_t timestamp, uint16_t sequenceNumber, uint8_t level,
                    uint8_t markerFlag) override;
  int UpdatePacketLayout(unsigned uid, int packetSamples, int framesPerPacket,
                         int codecMode) override;

  int SetUserVolume(unsigned uid, int volume) override;
  int SetMinimumPlayoutDelay(unsigned uid, int ms) override;
  int SetMaximumPlayoutDelay(unsigned uid, int ms) override;
  int SetInitialPlayoutDelay(unsigned uid, int ms) override;
  // Every player and the default of players made later; 0 whatever a player answers.
  int SetMinimumPlayoutDelay(int ms);
  int SetMaximumPlayoutDelay(int ms);
  int SetExternalJitterInfo(unsigned uid, int delayMs, bool flag) override;
  int GetPlayoutTimestamp(unsigned uid, uint32_t* timestamp) override;
  int GetDelayEstimate(unsigned uid, int* delay) override;
  int GetLeastRequiredDelay(unsigned uid, int* delay) override;
  int GetLastPacketTime(unsigned uid, int64_t* ms) override;
  int GetNtpTime(unsigned uid, uint32_t* high, uint32_t* low) override;

  int SetAudioRouting(int routing) override;
  int SetDtxMode(int mode) override;
  int SetBweEnable(bool enable) override;
  int SetRecapFunctionEnable(int intervalMs) override;
  int StartRecapPlaying() override;
  int StopRecapPlaying() override;
  int SetVolumeReportEnable(int intervalMs, int smoothing) override;
  int SetPlayoutVolumeScale(int percent) override;
  int SetBinauralMode(bool enable) override;
  int StartPlayingFile(const char* path, int cycle, bool publish, bool replace) override;
  int StopPlayingFile() override;
  int PauseFile(bool pause) override;
  int SetFileReplace(bool replace) override;
  int SetFileVolume(int percent) override;
  int GetFileVolume() override;
  int64_t GetFileDuration() override;
  int GetFilePosition() override;
  int SetFilePosition(int ms) override;
  int GetFileRemaining() override;
  int SaveFileState() override;
  int RestoreFileState() override;
  int PreloadEffect(int soundId, const char* path) override;
  int PlayEffect(int soundId, const char* path, bool loop, float pitch, float pan,
                 float gain) override;
  int StopEffect(int soundId) override;
  int StopAllEffects() override;
  int PauseEffect(int soundId) override;
  int ResumeEffect(int soundId) override;
  int PauseAllEffects() override;
  int ResumeAllEffects() override;
  float GetEffectsVolume() override;
  int SetEffectsVolume(float volume) override;
  int SetVolumeOfEffect(int soundId, float volume) override;
  int SetRemoteVoicePosition(unsigned uid, float pan, float gain) override;
  // The position entry of uid, or null (tests; the pointer lives until the mixer goes).
  const EffectPanningObject* userPan(unsigned uid) const;
  bool fileIsUrl() const { return fileIsUrl_; }
  // Adds the mono n-sample src into the interleaved stereo dst (2n values) at effect's pan.
  static void MixBinauralEffectOnFarend(int16_t* dst, const int16_t* src, int n,
                                        EffectPanningObject& effect);
  int SetRenderRawAudioFormat(int rate, int channels, int mode) override;
  int SetRenderRawAudioInterval(int samplesPerCall) override;

  int GetMixedPlayoutData(uint32_t nSamples, uint8_t nBytesPerSample, uint8_t nChannels,
                          uint32_t samplesPerSec, void* audioSamples,
                          uint32_t& nSamplesOut) override;

  void BeginPlayoutStep(int64_t stepUs) override;
  PlayoutPlan PlanPlayout(const std::shared_ptr<PlayoutWake>& wake) override;

  // Steps a device may run per wake-up in per-user mode: a batch spans at most 40 % of the
  // lowest minimum playout delay (4 steps at a communication channel's 100 ms, the most, 50, from
  // 1250 ms on, as at the recorder's 3000 ms in a live channel), one below 50 ms.
  static constexpr int kMaxStepsPerWake = 50;
  static constexpr int kDelayMsPerBatchStep = 25;
  // Packets that may wait for their step; more are dropped (counted, logged once per burst). A
  // packet waits for its hand-on time (the link's read window, up to 200 ms, and its margin) and
  // then for the next batch of steps (up to 500 ms): some 0.7 s of every user's packets, 1,200
  // for 17 users sending 10 ms packets.
  static constexpr size_t kMaxPendingPackets = 4096;

  // Steps per wake-up offered in per-user mode in place of what the delay allows (tests; 0 for
  // the delay's).
  void SetStepsPerWake(int steps);

  // While one lives on a thread, the packets that thread hands in are stamped no earlier than
  // handOnUs (this mixer's clock): the time by which a receiver that reads its socket in
  // batches is sure to have handed on every packet that arrived with them. Steps then take the
  // packet at the same step whenever within that bound the batch was read. 0: the time of the
  // call, as without a scope.
  class HandOnScope {
   public:
    explicit HandOnScope(int64_t handOnUs);
    ~HandOnScope();
    HandOnScope(const HandOnScope&) = delete;
    HandOnScope& operator=(const HandOnScope&) = delete;

   private:
    int64_t previous_;
  };

  // The copy of the last mix for the conversation recorder.
  void GetPlayoutCopy(AudioFrame& frame) override;
  int mixCount() const;
  size_t playerCount() const;
  int activeSpeaker() const;
  size_t pendingPackets() const;
  uint32_t droppedPackets() const;

 private:
  // The players' clock (their jitter buffers' too): the time of the event being served - a
  // packet's arrival while it is pushed, the step's time while a step pulls - else the mixer's
  // clock. The jitter buffers' timing thus follows arrivals and the step grid, not the moments
  // the device's thread happened to run. Used under lock_ only.
  class Timeline : public Clock {
   public:
    int64_t NowMs() override { return NowUs() / 1000; }
    int64_t NowUs() override { return pinnedUs >= 0 ? pinnedUs : base->NowUs(); }
    void NowNtp(uint32_t& seconds, uint32_t& fractions) override { base->NowNtp(seconds, fractions); }
    int64_t NowNtpMs() override { return base->NowNtpMs(); }
    Clock* base = nullptr;
    int64_t pinnedUs = -1;
  };
  // Pins the timeline for one scope.
  struct Pin {
    Pin(Timeline& t, int64_t us) : timeline(t) { timeline.pinnedUs = us; }
    ~Pin() { timeline.pinnedUs = -1; }
    Timeline& timeline;
  };

  struct PendingPacket {
    unsigned uid;
    int64_t arrivalUs;
    std::vector<uint8_t> payload;
    uint8_t payloadType;
    uint32_t timestamp;
    uint16_t sequenceNumber;
    uint8_t level;
    uint8_t markerFlag;
    bool isLayout = false;  // a packet layout update (UpdatePacketLayout) in place of a packet
    int layout[3] = {0, 0, 0};
  };
  // Packets and layout updates wait for their step (the caller holds lock_).
  bool Deferring() const;
  // Every waiting packet and layout update to its player, in arrival order; under lock_.
  void FlushPending();
  // A packet's arrival on this mixer's clock: now, or the running thread's hand-on time when
  // that is later and the steps defer packets. Under lock_.
  int64_t ArrivalStampUs() const;
  // The packet into its user's player (made on the first); the caller holds lock_.
  int PushToPlayer(unsigned uid, const uint8_t* payload, uint16_t length, uint8_t payloadType,
                   uint32_t timestamp, uint16_t sequenceNumber, uint8_t level, uint8_t markerFlag,
                   int64_t arrivalUs);
  void PushPending(const PendingPacket& p);
  bool PerUserOnly() const;
  // The time players are judged by for their timeout: the step's, else the clock's (-1).
  int64_t TimeoutNowMs() const { return stepUs_ >= 0 ? stepUs_ / 1000 : -1; }
  int PerUserPlayout(uint32_t nSamples, uint8_t nBytesPerSample, void* audioSamples);
  void RecapReport();
  AudioPlayer* FindPlayer(unsigned uid);
  // uid 0 sets the bound for every player and for those yet to come; otherwise for uid alone.
  int SetPlayoutDelayBound(unsigned uid, int ms, int* userDefault, int (AudioPlayer::*set)(int));
  // Runs fn on every player that has not timed out; the caller holds lock_.
  template <typename Fn>
  void ForEachLivePlayer(Fn fn) {
    for (auto& p : players_) {
      if (!p.second->IsTimedOut(TimeoutNowMs())) fn(p.second.get());
    }
  }
  void DeliverUserFrame(tavro::media::IAudioFrameObserver* observer, unsigned uid,
                        AudioFrame& frame, int64_t renderTime);
  // Destroys a player together with what the mix keeps of its user (its conference-mixer
  // participant, its binaural record), whichever mode is running: the mode may have changed
  // since they were made. Returns the next player.
  std::map<uint32_t, std::unique_ptr<AudioPlayer>>::iterator ErasePlayer(
      std::map<uint32_t, std::unique_ptr<AudioPlayer>>::iterator it);
  // Runs fn(uid, player) on every player in uid order, destroying (ErasePlayer) each one that
  // has timed out instead; fn leaves players_ as it is. The caller holds lock_.
  template <typename Fn>
  void ForEachPlayerDroppingTimedOut(Fn fn) {
    for (auto it = players_.begin(); it != players_.end();) {
      if (it->second->IsTimedOut(TimeoutNowMs())) {
        it = ErasePlayer(it);
        continue;
      }
      fn(it->first, it->second.get());
      ++it;
    }
  }
  void ConferenceMix(int desiredRate, tavro::media::IAudioFrameObserver* observer,
                     int64_t renderTime);
  void BinauralMix(int desiredRate, tavro::media::IAudioFrameObserver* observer,
                   int64_t renderTime);
  void ManyUsersSwitch();
  void Reports();
  // The raw playback tap; false when its format is refused (the call ends).
  bool PlaybackTap(tavro::media::IAudioFrameObserver* observer);
  void ApplyPlayoutVolume();
  // The played mix to the processing module: analysed for echo control when the near end may
  // send and an echo or intelligibility component runs, then always kept and measured.
  void AnalyzeFarend();
  // The silent mix of a call without players, at the device's rate and channels.
  // The mix frame resampled in place to the device's rate (same channels); silence when the
  // resampler refuses. Returns the resampler's result.
  int ResampleMixTo(uint32_t samplesPerSec);
  // The mix frame adapted to the device's channels and copied into its buffer, zero-filled past
  // the frame.
  void CopyMixToDevice(uint8_t nChannels, size_t deviceBytes, void* audioSamples);
  int WriteToDevice(uint8_t nChannels, uint32_t samplesPerSec, size_t deviceBytes,
                    void* audioSamples);
  int ParameterInt(int which, int fallback) const;

  Statistics* statistics_ = nullptr;
  che::ProcessingModule* audioProcessing_ = nullptr;
  tavro::media::MediaEngineContext* context_;
  tavro::media::IJitterStatistics* jitterCallback_ = nullptr;
  std::unique_ptr<CriticalSectionWrapper> lock_;
  std::unique_ptr<AudioConferenceMixer> conferenceMixer_;
  std::vector<int16_t> resampleScratch_;
  AudioFrame mixed_;
  AudioFrame userFrame_;
  AudioFrame left_;
  AudioFrame right_;
  PushResampler outputResampler_;
  PushResampler processingResampler_;
  AudioFrame farendFrame_;
  std::map<uint32_t, std::unique_ptr<AudioPlayer>> players_;
  AudioLevel level_;
  const int instanceId_;
  AudioFrame playoutCopy_;
  int mixMode_ = 0;
  int mixCount_ = 0;
  bool recapEnabled_ = false;
  int recapCounter_ = 0;
  int recapPeriod_ = 24;
  uint8_t recapStatus_[kRecapBytes] = {};
  uint8_t recapResult_[kRecapBytes] = {};
  int recapLength_ = 0;
  bool volumeReportEnabled_ = false;
  int volumeSmoothing_ = 3;
  int volumeReportPeriod_ = 10;
  int volumeReportCounter_ = 0;
  tavro::media::IJitterStatistics::SpeakerInfo speakers_[kMaxSpeakers] = {};
  int speakerCount_ = 0;
  int totalVolume_ = 0;
  struct Score {
    int score;
    int age;
  };
  std::map<int, Score> speakerScores_;
  int activeSpeaker_ = -1;
  int defaultMaxDelay_ = 0;
  int defaultMinDelay_ = 0;
  int defaultRouting_ = 1;
  int defaultDtxMode_ = 0;
  bool manyUsersResetPending_ = true;
  std::unique_ptr<float> outputVolume_;
  std::unique_ptr<RawAudioHandler> rawPlayback_;
  // The far-end file and effects, mixed into mixed_ under the lock; each answers whether it
  // added audio. The file is added to the users' mix, or replaces the silence of a mix without
  // users.
  static constexpr int kFarendFileAdd = 1;
  static constexpr int kFarendFileReplace = 0;
  bool MixAudioFileOnFarend(int mode);
  int StartPlayingFileLocked(const char* path, int cycle, bool publish, bool replace);
  bool MixAudioEffectOnFarend();
  void SetEffectPaused(int soundId, bool paused);
  void SetAllEffectsPaused(bool paused);
  // Spreads source (mono, scaled by the entry's gain in place) over left and right.
  static void PanBinauralFrames(AudioFrame& leftFrame, AudioFrame& rightFrame,
                                AudioFrame& sourceFrame, EffectPanningObject& pan);
  // The far-end file. Its source is never made here (no decoder), so it never plays.
  bool fileLoopForever_ = false;
  int fileCyclesLeft_ = 0;
  bool filePublish_ = false;  // the file audio also goes to the near-end processing
  int fileNotReplace_ = 1;
  std::unique_ptr<FarendAudioSource> fileSource_;
  bool fileIsUrl_ = false;
  std::unique_ptr<int16_t[]> fileBuffer_;
  std::unique_ptr<int16_t[]> fileMixBuffer_;
  int fileMixCapacity_ = 960;
  bool filePaused_ = false;
  bool filePlaying_ = false;
  float fileGain_ = 1.0f;
  int64_t fileDurationMs_ = 0;
  int filePositionMs_ = 0;
  std::unique_ptr<PushResampler> fileResampler_;
  std::map<int, EffectPanningObject> effects_;
  // Binaural mixing: each user's position, and its level.
  std::map<unsigned, EffectPanningObject> userPans_;
  // What binaural mixing keeps of a user: the level for the speaker list, and this call's
  // frame with the resampler that brings it to the mix's rate (its filter state runs on from
  // call to call).
  struct BinauralUser {
    int smoothed = 0;
    std::unique_ptr<AudioLevel> meter;
    AudioFrame frame;
    PushResampler resampler;
  };
  std::map<int, BinauralUser> userLevels_;
  // Effects read into and are mixed in these, grown on demand.
  std::unique_ptr<int16_t[]> effectBuffer_;
  int effectBufferCapacity_ = 0;
  std::unique_ptr<int16_t[]> effectMixBuffer_;
  int effectMixBufferCapacity_ = 0;
  float effectsVolume_ = 1.0f;
  che::MixerCallback* mixerCallback_ = nullptr;
  Clock* clock_;
  std::deque<PendingPacket> pending_;
  int64_t stepUs_ = -1;         // the step being served (device clock, us); -1: none yet
  bool stepTimed_ = false;       // a device names its steps
  int lowestUserMinDelay_ = -1;  // the lowest minimum delay set for one user, -1: none
  std::shared_ptr<PlayoutWake> wake_;  // kept while the device sleeps without work
  uint32_t droppedPending_ = 0;
  bool dropBurstLogged_ = false;
  int stepsPerWake_ = 0;
  Timeline timeline_;
};

}  // namespace TavroRTC
