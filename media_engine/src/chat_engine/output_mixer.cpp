/*
 * Carries remote users' packets to their players and holds the playout settings those players
 * start with. ReceivePacket and UpdatePacketLayout either queue in pending_ or go straight to a
 * player, as Deferring() decides; BeginPlayoutStep and FlushPending empty the queue through
 * PushPending. PushToPlayer makes a player on a user's first packet and gives it the current
 * defaults, so most setters change a stored default as well as the players that exist. PlanPlayout
 * tells the device how far it may batch its steps or sleep, and leaves behind the wake that
 * ReceivePacket later uses. The mixing itself is not done here.
 */
#include "chat_engine/output_mixer.h"

#include <algorithm>
#include <iterator>
#include <new>
#include <utility>

#include "chat_engine/media_engine_globals.h"
#include "chat_engine/output_mixer_internal.h"
#include "modules/audio_conference_mixer/interface/audio_conference_mixer.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

using output_mixer_internal::ApplicationMode;
using output_mixer_internal::Collection;
using output_mixer_internal::MixParameters;

// The hand-on time of the packets the running thread hands in; 0 outside a scope.
thread_local int64_t t_handOnUs = 0;

// Time since an arbitrary start that never steps: the players' last-packet times and timeout.
Clock* DefaultMonotonicClock() { return Clock::GetSteadyClock(); }

}  // namespace

// Overwrites mixer without deleting what it pointed to; when the allocation fails it is left null
// and the answer is -1.
int OutputMixer::Create(OutputMixer*& mixer, uint32_t instanceId,
                        tavro::media::MediaEngineContext* context) {
  Trace::Add(kTraceMemory, kTraceVoice, static_cast<int>(instanceId),
             "OutputMixer::Create(instanceId=%d)", instanceId);
  mixer = new (std::nothrow) OutputMixer(instanceId, context);
  if (mixer == nullptr) {
    Trace::Add(kTraceError, kTraceVoice, static_cast<int>(instanceId),
               "OutputMixer::Create() unable to allocate memory formixer");
    return -1;
  }
  return 0;
}

// Nulls the caller's pointer, so that a second Destroy on the same variable deletes nothing.
void OutputMixer::Destroy(OutputMixer*& mixer) {
  delete mixer;
  mixer = nullptr;
}

OutputMixer::OutputMixer(uint32_t instanceId, tavro::media::MediaEngineContext* context)
    : context_(context),
      lock_(CriticalSectionWrapper::Create()),
      resampleScratch_(960),
      instanceId_(static_cast<int>(instanceId)),
      clock_(DefaultMonotonicClock()) {
  // Players read time through timeline_, which falls back to base whenever no event time is
  // pinned, so base must be set before the first player is made.
  timeline_.base = clock_;
  conferenceMixer_.reset(
      che::GetAudioEngineModuleFactory()->CreateConferenceMixer(context, instanceId_));
  // Level reports stay off until SetVolumeReportEnable asks for them.
  if (conferenceMixer_) conferenceMixer_->SetLevelReportEnabled(false);
  // Taken from the application mode at construction; SetBinauralMode later overwrites it with the
  // same two values, 2 or 0.
  mixMode_ = ApplicationMode(context) == Collection::kApplicationModeThird ? 2 : 0;
  Trace::Add(kTraceMemory, kTraceVoice, instanceId_ * 65536 + 99,
             "OutputMixer::OutputMixer() - ctor");
}

OutputMixer::~OutputMixer() {
  Trace::Add(kTraceMemory, kTraceVoice, instanceId_ * 65536 + 99,
             "OutputMixer::~OutputMixer() - dtor");
  // The scope ends with the body, so the lock is released before the member lock_ is itself
  // destroyed.
  CriticalSectionScoped cs(lock_.get());
  mixerCallback_ = nullptr;
  // What still waits for its step is the last audio of its users: their players' drain writes
  // it. A user with no player yet has nothing a drain would write (no packet was played).
  for (auto it = pending_.begin(); it != pending_.end();) {
    // This must come before the flush: PushToPlayer makes a player for a uid it does not know, and
    // would build one here just to destroy it.
    it = FindPlayer(it->uid) ? std::next(it) : pending_.erase(it);
  }
  FlushPending();
  // Cleared here and not left to member destruction: players hold a pointer to timeline_, which is
  // declared after players_ and so would be destroyed before them.
  players_.clear();
  conferenceMixer_.reset();
}

// The caller holds lock_. Each entry is popped only after it is pushed, because PushPending works
// on a reference to the front element.
void OutputMixer::FlushPending() {
  while (!pending_.empty()) {
    PushPending(pending_.front());
    pending_.pop_front();
  }
}

// Null brings back the steady clock. Arrival stamps (clock_) and the players' unpinned time
// (timeline_.base) must come from the same clock, so both change together; packets already queued
// keep the stamps they have.
void OutputMixer::SetClock(Clock* clock) {
  CriticalSectionScoped cs(lock_.get());
  clock_ = clock ? clock : DefaultMonotonicClock();
  timeline_.base = clock_;
}

// Callbacks run under lock_, so once this returns to another thread the previous callback is no
// longer running.
void OutputMixer::SetMixerCallback(che::MixerCallback* callback) {
  CriticalSectionScoped cs(lock_.get());
  mixerCallback_ = callback;
}

// Existing players are not told: PushToPlayer hands the callback over when it makes a player.
int OutputMixer::SetJitterStatisticsCallback(tavro::media::IJitterStatistics* callback) {
  CriticalSectionScoped cs(lock_.get());
  jitterCallback_ = callback;
  return 0;
}

// The caller holds lock_, and the pointer is good only while it does, since a timed-out player may
// be erased by a later step.
AudioPlayer* OutputMixer::FindPlayer(unsigned uid) {
  auto it = players_.find(uid);
  return it == players_.end() ? nullptr : it->second.get();
}

// Answers 0 for a packet that was queued, -1 for one that was dropped, and the player's own result
// when the packet goes in at once.
int OutputMixer::ReceivePacket(unsigned uid, const uint8_t* payload, uint16_t length,
                               uint8_t payloadType, uint32_t timestamp, uint16_t sequenceNumber,
                               uint8_t level, uint8_t markerFlag) {
  CriticalSectionScoped cs(lock_.get());
  // Stamped under the lock: a step that already took the packets before its time cannot miss
  // one stamped earlier.
  const int64_t arrivalUs = ArrivalStampUs();
  // Anything still queued goes first, so that this packet cannot overtake an older one of the same
  // user.
  if (!Deferring()) {
    FlushPending();
    return PushToPlayer(uid, payload, length, payloadType, timestamp, sequenceNumber, level,
                        markerFlag, arrivalUs);
  }
  // A null payload is accepted only with length 0, where the copy below is an empty range. Packets
  // refused for either reason count as dropped.
  if (pending_.size() >= kMaxPendingPackets || (length > 0 && payload == nullptr)) {
    ++droppedPending_;
    if (!dropBurstLogged_) {
      dropBurstLogged_ = true;
      Trace::Add(kTraceWarning, kTraceVoice, instanceId_ * 65536 + 99,
                 "OutputMixer: %zu packets wait for playout; dropping (uid %u, %u so far)",
                 pending_.size(), uid, droppedPending_);
    }
    return -1;
  }
  // An accepted packet ends the burst, so the next drop logs again; the drop count itself runs on.
  dropBurstLogged_ = false;
  // The bytes are copied because the player gets them only at a later step, after this call has
  // returned.
  pending_.push_back(PendingPacket{uid, arrivalUs,
                                   std::vector<uint8_t>(payload, payload + length), payloadType,
                                   timestamp, sequenceNumber, level, markerFlag});
  if (wake_) {
    // The device sleeps for want of work: this packet is work. (Its wake only sets the device's
    // own flag.)
    std::shared_ptr<PlayoutWake> wake = std::move(wake_);
    // One wake per sleep: with wake_ empty, later packets only queue until PlanPlayout stores a
    // new one.
    wake_.reset();
    // It steps again from now on: what arrives before its first step waits for it too.
    stepTimed_ = true;
    wake->Wake(arrivalUs);
  }
  return 0;
}

int OutputMixer::PushToPlayer(unsigned uid, const uint8_t* payload, uint16_t length,
                              uint8_t payloadType, uint32_t timestamp, uint16_t sequenceNumber,
                              uint8_t level, uint8_t markerFlag, int64_t arrivalUs) {
  Pin pin(timeline_, arrivalUs);  // the player, made now or not, takes it at its arrival
  AudioPlayer* player = FindPlayer(uid);
  if (!player) {
    // The player gets the timeline and not the clock itself, so the time it sees is that of the
    // packet or step being served.
    std::unique_ptr<AudioPlayer> made(new AudioPlayer(context_, uid, &timeline_));
    made->SetMaximumPlayoutDelay(defaultMaxDelay_);
    made->SetMinimumPlayoutDelay(defaultMinDelay_);
    made->SetAudioRouting(defaultRouting_);
    made->SetDtxMode(defaultDtxMode_);
    made->EnableRecap(recapEnabled_);
    if (jitterCallback_) made->SetJitterStatisticsCallback(jitterCallback_);
    made->SetStatistics(statistics_);
    player = made.get();
    // Entered in the map only once it is fully set up; from then on the setters reach it directly.
    players_[uid] = std::move(made);
  }
  // Set before the push, so they hold even when the player refuses the packet.
  player->SetLevel(level);
  player->SetFed(true);
  return player->PushPacket(payload, length, payloadType, timestamp, sequenceNumber, markerFlag,
                            arrivalUs / 1000);
}

// The caller holds lock_. A layout update for a user without a player is discarded, as only a
// packet makes a player. The cast of the size loses nothing, since the payload was copied from a
// 16-bit length.
void OutputMixer::PushPending(const PendingPacket& p) {
  if (p.isLayout) {
    AudioPlayer* player = FindPlayer(p.uid);
    if (player) player->UpdatePacketLayout(p.layout[0], p.layout[1], p.layout[2]);
    return;
  }
  // A refused packet was answered 0 when it arrived; the player keeps its own error counts.
  PushToPlayer(p.uid, p.payload.data(), static_cast<uint16_t>(p.payload.size()), p.payloadType,
               p.timestamp, p.sequenceNumber, p.level, p.markerFlag, p.arrivalUs);
}

void OutputMixer::BeginPlayoutStep(int64_t stepUs) {
  CriticalSectionScoped cs(lock_.get());
  // With both stepTimed_ and wake_ cleared, Deferring() is false and the queue is bypassed.
  if (stepUs == AudioTransport::kPlayoutStepsEnd) {
    // The device stopped stepping: what waits goes to the players now, in order, and later
    // packets go in at once until it steps again.
    FlushPending();
    stepTimed_ = false;
    wake_.reset();
    return;
  }
  // A negative stepUs_ means no step has been served yet, so there is no gap to measure.
  if (stepUs_ >= 0 && players_.empty() && tavro::media::audioFrameObserver()) {
    // Steps the device slept through without users count as the silent mixes they replace,
    // so that the many-users switch keeps its phase.
    const int64_t skipped = (stepUs - stepUs_) / 10000 - 1;
    // Steps are 10,000 us apart: from 1,000,000 to 1,050,000 is five steps, of which four were
    // skipped; two neighbouring steps give 0.
    if (skipped > 0) mixCount_ += static_cast<int>(skipped);
  }
  // From here on ForEachLivePlayer and ForEachPlayerDroppingTimedOut judge timeouts by this step's
  // time.
  stepUs_ = stepUs;
  stepTimed_ = true;
  // A packet stamped exactly at the step's time waits for the next one. The loop stops at the
  // first later stamp even if earlier ones follow, which keeps the order: with stamps 990,000,
  // 1,005,000 and 998,000, the step at 1,000,000 takes only the first.
  while (!pending_.empty() && pending_.front().arrivalUs < stepUs) {
    PushPending(pending_.front());
    pending_.pop_front();
  }
}

PlayoutPlan OutputMixer::PlanPlayout(const std::shared_ptr<PlayoutWake>& wake) {
  CriticalSectionScoped cs(lock_.get());
  PlayoutPlan plan;
  // The device is asking, so it is awake; a wake kept from an earlier sleep no longer applies.
  wake_.reset();
  // Outside per-user mode the device gets the default plan and no wake is kept.
  if (!PerUserOnly()) return plan;
  plan.playoutUsed = false;
  plan.captureUsed = false;
  const int lowest = lowestUserMinDelay_ >= 0 ? std::min(lowestUserMinDelay_, defaultMinDelay_)
                                              : defaultMinDelay_;
  // A lowest delay of 60 ms gives 2 steps, 0 ms gives 1, and 3000 ms gives 120, cut to 50. A count
  // from SetStepsPerWake is used as it is, without that cap.
  plan.stepsPerWake = stepsPerWake_ > 0 ? stepsPerWake_
                                        : std::min(kMaxStepsPerWake,
                                                   std::max(1, lowest / kDelayMsPerBatchStep));
  plan.idle = players_.empty() && pending_.empty();
  // The idle check and the storing of the wake share one hold of lock_, so a packet either was
  // queued before and prevents the sleep, or comes after and finds the wake.
  if (plan.idle) wake_ = wake;
  return plan;
}

// The earlier value is kept and put back at the end, so scopes nest; the variable is per thread,
// so packets from other threads are not affected.
OutputMixer::HandOnScope::HandOnScope(int64_t handOnUs) : previous_(t_handOnUs) {
  t_handOnUs = handOnUs;
}

OutputMixer::HandOnScope::~HandOnScope() { t_handOnUs = previous_; }

// With a hand-on time of 5,200,000 a packet handed in at 5,000,000 is stamped 5,200,000, and one
// handed in at 5,300,000 keeps its own time. Without a scope the hand-on time is 0 and the clock
// wins.
int64_t OutputMixer::ArrivalStampUs() const {
  const int64_t nowUs = clock_->NowUs();
  // Only a stepping clock has steps to keep the packet from; otherwise it goes in at once, now.
  return Deferring() ? std::max(nowUs, t_handOnUs) : nowUs;
}

// Negative counts become 0, which gives the choice back to the playout delay.
void OutputMixer::SetStepsPerWake(int steps) {
  CriticalSectionScoped cs(lock_.get());
  stepsPerWake_ = std::max(0, steps);
}

// Read afresh on each call, so a change of the key shows at the next one; a missing collection or
// unreadable key counts as off.
bool OutputMixer::PerUserOnly() const {
  return Collection::isSet(MixParameters(context_), &Collection::audio_per_user_only);
}

size_t OutputMixer::pendingPackets() const {
  CriticalSectionScoped cs(lock_.get());
  return pending_.size();
}

uint32_t OutputMixer::droppedPackets() const {
  CriticalSectionScoped cs(lock_.get());
  return droppedPending_;
}

int OutputMixer::UpdatePacketLayout(unsigned uid, int packetSamples, int framesPerPacket,
                                    int codecMode) {
  CriticalSectionScoped cs(lock_.get());
  // A layout without samples is ignored and still answered 0.
  if (packetSamples < 1) return 0;
  const int64_t arrivalUs = ArrivalStampUs();
  if (Deferring()) {
    // It goes to the player in order with the packets around it.
    if (pending_.size() >= kMaxPendingPackets) return 0;
    // A layout shares the packets' queue and limit, but does not wake a sleeping device.
    PendingPacket layout{uid, arrivalUs, {}, 0, 0, 0, 0, 0};
    layout.isLayout = true;
    layout.layout[0] = packetSamples;
    layout.layout[1] = framesPerPacket;
    layout.layout[2] = codecMode;
    pending_.push_back(std::move(layout));
    return 0;
  }
  AudioPlayer* player = FindPlayer(uid);
  return player ? player->UpdatePacketLayout(packetSamples, framesPerPacket, codecMode) : 0;
}

bool OutputMixer::Deferring() const {
  // A device that sleeps for want of work steps again from the next packet on. A device that
  // runs late is still stepping, however late: only its own end of the steps stops the wait.
  return wake_ || stepTimed_;
}

// The volume is not remembered for a user who has no player yet; the answer is then -1.
int OutputMixer::SetUserVolume(unsigned uid, int volume) {
  CriticalSectionScoped cs(lock_.get());
  AudioPlayer* player = FindPlayer(uid);
  if (!player) return -1;
  player->SetGain(volume);
  return 0;
}

int OutputMixer::SetPlayoutDelayBound(unsigned uid, int ms, int* userDefault,
                                      int (AudioPlayer::*set)(int)) {
  CriticalSectionScoped cs(lock_.get());
  // The address of the default tells a minimum from a maximum. The lowest value is kept even for a
  // user without a player, and only ever falls: after 200, 100 and 300 ms it is 100, so batches
  // stay short enough for the smallest delay set.
  if (uid != 0 && userDefault == &defaultMinDelay_ &&
      (lowestUserMinDelay_ < 0 || ms < lowestUserMinDelay_)) {
    lowestUserMinDelay_ = ms;
  }
  if (uid == 0) {
    *userDefault = ms;
    int result = 0;
    // A refusal does not stop the loop: the remaining players still get the bound and the default
    // stays changed, but the answer is -1.
    for (auto& p : players_) {
      if ((p.second.get()->*set)(ms) != 0) result = -1;
    }
    return result;
  }
  AudioPlayer* player = FindPlayer(uid);
  return player ? (player->*set)(ms) : -1;
}

int OutputMixer::SetMinimumPlayoutDelay(unsigned uid, int ms) {
  return SetPlayoutDelayBound(uid, ms, &defaultMinDelay_, &AudioPlayer::SetMinimumPlayoutDelay);
}

int OutputMixer::SetMaximumPlayoutDelay(unsigned uid, int ms) {
  return SetPlayoutDelayBound(uid, ms, &defaultMaxDelay_, &AudioPlayer::SetMaximumPlayoutDelay);
}

int OutputMixer::SetMinimumPlayoutDelay(int ms) {
  SetMinimumPlayoutDelay(0u, ms);
  return 0;
}

int OutputMixer::SetMaximumPlayoutDelay(int ms) {
  SetMaximumPlayoutDelay(0u, ms);
  return 0;
}

int OutputMixer::SetInitialPlayoutDelay(unsigned uid, int ms) {
  CriticalSectionScoped cs(lock_.get());
  AudioPlayer* player = FindPlayer(uid);
  return player ? player->SetInitialPlayoutDelay(ms) : -1;
}

int OutputMixer::SetExternalJitterInfo(unsigned uid, int delayMs, bool flag) {
  CriticalSectionScoped cs(lock_.get());
  AudioPlayer* player = FindPlayer(uid);
  return player ? player->SetExternalJitterInfo(delayMs, flag) : -1;
}

// A null output pointer is answered -1, just like an unknown uid; the getters below do the same.
int OutputMixer::GetPlayoutTimestamp(unsigned uid, uint32_t* timestamp) {
  CriticalSectionScoped cs(lock_.get());
  AudioPlayer* player = FindPlayer(uid);
  return player && timestamp ? player->GetPlayoutTimestamp(*timestamp) : -1;
}

int OutputMixer::GetDelayEstimate(unsigned uid, int* delay) {
  CriticalSectionScoped cs(lock_.get());
  AudioPlayer* player = FindPlayer(uid);
  return player && delay ? player->GetDelayEstimate(*delay) : -1;
}

int OutputMixer::GetLeastRequiredDelay(unsigned uid, int* delay) {
  CriticalSectionScoped cs(lock_.get());
  AudioPlayer* player = FindPlayer(uid);
  return player && delay ? player->GetLeastRequiredDelay(*delay) : -1;
}

int OutputMixer::GetLastPacketTime(unsigned uid, int64_t* ms) {
  CriticalSectionScoped cs(lock_.get());
  AudioPlayer* player = FindPlayer(uid);
  return player && ms ? player->GetLastPacketTime(*ms) : -1;
}

// The outputs are written only on success. The player gives the two halves as int, and the casts
// keep their 32 bits.
int OutputMixer::GetNtpTime(unsigned uid, uint32_t* high, uint32_t* low) {
  CriticalSectionScoped cs(lock_.get());
  AudioPlayer* player = FindPlayer(uid);
  if (!player || !high || !low) return -1;
  int h = 0;
  int l = 0;
  player->GetNtpTime(h, l);
  *high = static_cast<uint32_t>(h);
  *low = static_cast<uint32_t>(l);
  return 0;
}

int OutputMixer::SetAudioRouting(int routing) {
  CriticalSectionScoped cs(lock_.get());
  defaultRouting_ = routing;
  for (auto& p : players_) p.second->SetAudioRouting(routing);
  return 0;
}

int OutputMixer::SetDtxMode(int mode) {
  CriticalSectionScoped cs(lock_.get());
  defaultDtxMode_ = mode;
  for (auto& p : players_) p.second->SetDtxMode(mode);
  return 0;
}

// Reaches only the players alive now; no default is stored for those made later.
int OutputMixer::SetBweEnable(bool enable) {
  CriticalSectionScoped cs(lock_.get());
  ForEachLivePlayer([enable](AudioPlayer* player) { player->SetBweEnable(enable); });
  return 0;
}

int OutputMixer::SetRecapFunctionEnable(int intervalMs) {
  CriticalSectionScoped cs(lock_.get());
  recapEnabled_ = intervalMs > 0;
  // The period counts 10 ms steps: 240 ms gives 24. Intervals of 0 to 9 ms would give 0 and are
  // raised to 1.
  recapPeriod_ = intervalMs / 10;
  if (recapPeriod_ == 0) recapPeriod_ = 1;
  if (recapEnabled_) {
    ForEachLivePlayer([](AudioPlayer* player) { player->EnableRecap(true); });
  }
  return 0;
}

// While recap is off this does nothing and still answers 0.
int OutputMixer::StartRecapPlaying() {
  CriticalSectionScoped cs(lock_.get());
  if (recapEnabled_) {
    ForEachLivePlayer([](AudioPlayer* player) { player->StartRecapPlaying(); });
  }
  return 0;
}

int OutputMixer::StopRecapPlaying() {
  CriticalSectionScoped cs(lock_.get());
  if (recapEnabled_) {
    ForEachLivePlayer([](AudioPlayer* player) { player->StopRecapPlaying(); });
  }
  return 0;
}

// Takes effect in the conference mixer at once when there is one; the settings are kept here
// either way. The period counts 10 ms steps and, as for recap, is never 0.
int OutputMixer::SetVolumeReportEnable(int intervalMs, int smoothing) {
  CriticalSectionScoped cs(lock_.get());
  volumeReportEnabled_ = intervalMs > 0;
  volumeSmoothing_ = smoothing;
  if (conferenceMixer_) {
    conferenceMixer_->SetLevelReportEnabled(volumeReportEnabled_);
    conferenceMixer_->SetLevelSmoothing(smoothing);
  }
  volumeReportPeriod_ = intervalMs / 10;
  if (volumeReportPeriod_ == 0) volumeReportPeriod_ = 1;
  return 0;
}

int OutputMixer::SetPlayoutVolumeScale(int percent) {
  CriticalSectionScoped cs(lock_.get());
  // Made on the first call, so a null pointer means that no playout volume was ever set.
  if (!outputVolume_) outputVolume_.reset(new float(1.0f));
  // 150 gives 1.5; the result is held between 0 and 4, so 500 gives 4 and -10 gives 0.
  float volume = static_cast<float>(percent) / 100.0f;
  *outputVolume_ = std::min(4.0f, std::max(0.0f, volume));
  return 0;
}

int OutputMixer::SetBinauralMode(bool enable) {
  CriticalSectionScoped cs(lock_.get());
  mixMode_ = enable ? 2 : 0;
  return 0;
}

// Format and interval may be set in either order: whichever comes first makes the handler.
int OutputMixer::SetRenderRawAudioFormat(int rate, int channels, int mode) {
  CriticalSectionScoped cs(lock_.get());
  if (!rawPlayback_) rawPlayback_.reset(new RawAudioHandler());
  rawPlayback_->sampleRate = rate;
  rawPlayback_->channels = channels;
  rawPlayback_->useMode = mode;
  return 0;
}

int OutputMixer::SetRenderRawAudioInterval(int samplesPerCall) {
  // The host writes a call's samples straight into the mix frame in write-only mode: no call
  // may carry more than that frame holds.
  if (samplesPerCall > RawAudioHandler::kMaxSamplesPerCall) return -1;
  CriticalSectionScoped cs(lock_.get());
  if (!rawPlayback_) rawPlayback_.reset(new RawAudioHandler());
  rawPlayback_->samplesPerCall = samplesPerCall;
  return 0;
}

// Copied under the lock, so the recorder cannot get a block that a step is half-way through
// writing.
void OutputMixer::GetPlayoutCopy(AudioFrame& frame) {
  CriticalSectionScoped cs(lock_.get());
  frame.CopyFrom(playoutCopy_);
}

// Includes the steps that BeginPlayoutStep counted as slept through, so it can exceed the number
// of mixes made.
int OutputMixer::mixCount() const {
  CriticalSectionScoped cs(lock_.get());
  return mixCount_;
}

size_t OutputMixer::playerCount() const {
  CriticalSectionScoped cs(lock_.get());
  return players_.size();
}

// -1 until a speaker has been chosen.
int OutputMixer::activeSpeaker() const {
  CriticalSectionScoped cs(lock_.get());
  return activeSpeaker_;
}

}  // namespace TavroRTC
