#include "chat_engine/output_mixer.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_globals.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "common_audio/soft_limiter.h"
#include "modules/audio_conference_mixer/interface/audio_conference_mixer.h"
#include "modules/audio_device/audio_buffer_ex.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/tick_util.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

using Collection = tavro::media::MediaEngineParameterCollection;

// Time since an arbitrary start that never steps: the players' last-packet times and timeout.
class MonotonicClock : public Clock {
 public:
  int64_t NowMs() override { return NowUs() / 1000; }
  int64_t NowUs() override {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void NowNtp(uint32_t& seconds, uint32_t& fractions) override {
    Clock::GetSystemClock()->NowNtp(seconds, fractions);
  }
  int64_t NowNtpMs() override { return Clock::GetSystemClock()->NowNtpMs(); }
};

// The hand-on time of the packets the running thread hands in; 0 outside a scope.
thread_local int64_t t_handOnUs = 0;

Clock* DefaultMonotonicClock() {
  static MonotonicClock clock;
  return &clock;
}

Collection* MixParameters(tavro::media::MediaEngineContext* context) {
  return context ? context->parameters : nullptr;
}

// Parameters the mix reads on every call.
enum Which { kDesiredRate, kAudioConfig };

bool ReadTrue(tavro::media::MediaEngineContext* context, int which) {
  Collection* p = MixParameters(context);
  if (!p) return false;
  bool value = false;
  tavro::config::IParameter* parameter = nullptr;
  switch (which) {
    case 0: parameter = Collection::parameterOf(p->audio_stereo_codec); break;
    case 1: parameter = Collection::parameterOf(p->audio_live_for_comm); break;
    default: parameter = Collection::parameterOf(p->audienceMode); break;
  }
  return Collection::readBool(parameter, value) && value;
}

bool StereoCodec(tavro::media::MediaEngineContext* c) { return ReadTrue(c, 0); }
bool LiveForComm(tavro::media::MediaEngineContext* c) { return ReadTrue(c, 1); }
bool AudienceMode(tavro::media::MediaEngineContext* c) { return ReadTrue(c, 2); }

int ApplicationMode(tavro::media::MediaEngineContext* context) {
  Collection* p = MixParameters(context);
  return p ? p->applicationMode.load() : 0;
}

// Adds frame into the mix (mono into a stereo mix is widened first); equal rates only.
void SumFrames(AudioFrame* mixedFrame, AudioFrame* frame) {
  TAVRO_CHECK(mixedFrame->num_channels_ >= frame->num_channels_)
      << "mixed_frame->num_channels_ >= frame->num_channels_";
  TAVRO_CHECK(mixedFrame->sample_rate_hz_ == frame->sample_rate_hz_)
      << "mixed_frame->sample_rate_hz_ == frame->sample_rate_hz_";
  if (mixedFrame->num_channels_ != frame->num_channels_) {
    TAVRO_CHECK(mixedFrame->num_channels_ == 2 && frame->num_channels_ == 1)
        << "mixed_frame->num_channels_ == 2 && frame->num_channels_ == 1";
    AudioFrameOperations::MonoToStereo(frame);
  }
  *mixedFrame += *frame;
}

void InterleaveBinauralFrames(AudioFrame* mixedFrame, const AudioFrame* l, const AudioFrame* r) {
  TAVRO_CHECK(mixedFrame->num_channels_ == 2) << "mixed_frame->num_channels_ == 2";
  TAVRO_CHECK(l->sample_rate_hz_ == r->sample_rate_hz_)
      << "l_frame->sample_rate_hz_ == r_frame->sample_rate_hz_";
  TAVRO_CHECK(l->samples_per_channel_ == r->samples_per_channel_)
      << "l_frame->samples_per_channel_ == r_frame->samples_per_channel_";
  for (int i = 0; i < l->samples_per_channel_; ++i) {
    mixedFrame->data_[2 * i] = l->data_[i];
    mixedFrame->data_[2 * i + 1] = r->data_[i];
  }
}

void ResetFrame(AudioFrame& frame, int rate, int samples, int channels) {
  frame.sample_rate_hz_ = rate;
  frame.samples_per_channel_ = samples;
  frame.num_channels_ = channels;
  frame.vad_activity_ = AudioFrame::kVadUnknown;
  frame.speech_type_ = AudioFrame::kUndefined;
  std::memset(frame.data_, 0, sizeof(int16_t) * static_cast<size_t>(samples * channels));
}

}  // namespace

int OutputMixer::Create(OutputMixer*& mixer, uint32_t instanceId,
                        tavro::media::MediaEngineContext* context) {
  Trace::Add(kTraceMemory, kTraceVoice, static_cast<int>(instanceId),
             "OutputMixer::Create(instanceId=%d)", instanceId);
  mixer = new OutputMixer(instanceId, context);
  return 0;
}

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
  timeline_.base = clock_;
  conferenceMixer_.reset(
      che::GetAudioEngineModuleFactory()->CreateConferenceMixer(context, instanceId_));
  if (conferenceMixer_) conferenceMixer_->SetLevelReportEnabled(false);
  mixMode_ = ApplicationMode(context) == Collection::kApplicationModeThird ? 2 : 0;
  Trace::Add(kTraceMemory, kTraceVoice, instanceId_ * 65536 + 99,
             "OutputMixer::OutputMixer() - ctor");
}

OutputMixer::~OutputMixer() {
  Trace::Add(kTraceMemory, kTraceVoice, instanceId_ * 65536 + 99,
             "OutputMixer::~OutputMixer() - dtor");
  CriticalSectionScoped cs(lock_.get());
  mixerCallback_ = nullptr;
  // What still waits for its step is the last audio of its users: their players' drain writes
  // it. A user with no player yet has nothing a drain would write (no packet was played).
  for (auto it = pending_.begin(); it != pending_.end();) {
    it = FindPlayer(it->uid) ? std::next(it) : pending_.erase(it);
  }
  FlushPending();
  players_.clear();
  conferenceMixer_.reset();
}

void OutputMixer::FlushPending() {
  while (!pending_.empty()) {
    PushPending(pending_.front());
    pending_.pop_front();
  }
}

void OutputMixer::SetClock(Clock* clock) {
  CriticalSectionScoped cs(lock_.get());
  clock_ = clock ? clock : DefaultMonotonicClock();
  timeline_.base = clock_;
}

void OutputMixer::SetMixerCallback(che::MixerCallback* callback) {
  CriticalSectionScoped cs(lock_.get());
  mixerCallback_ = callback;
}

void OutputMixer::SetJitterStatisticsCallback(tavro::media::IJitterStatistics* callback) {
  CriticalSectionScoped cs(lock_.get());
  jitterCallback_ = callback;
}

AudioPlayer* OutputMixer::FindPlayer(unsigned uid) {
  auto it = players_.find(uid);
  return it == players_.end() ? nullptr : it->second.get();
}

int OutputMixer::ReceivePacket(unsigned uid, const uint8_t* payload, uint16_t length,
                               uint8_t payloadType, uint32_t timestamp, uint16_t sequenceNumber,
                               uint8_t level, uint8_t markerFlag) {
  CriticalSectionScoped cs(lock_.get());
  // Stamped under the lock: a step that already took the packets before its time cannot miss
  // one stamped earlier.
  const int64_t arrivalUs = ArrivalStampUs();
  if (!Deferring()) {
    FlushPending();
    return PushToPlayer(uid, payload, length, payloadType, timestamp, sequenceNumber, level,
                        markerFlag, arrivalUs);
  }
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
  dropBurstLogged_ = false;
  pending_.push_back(PendingPacket{uid, arrivalUs,
                                   std::vector<uint8_t>(payload, payload + length), payloadType,
                                   timestamp, sequenceNumber, level, markerFlag});
  if (wake_) {
    // The device sleeps for want of work: this packet is work. (Its wake only sets the device's
    // own flag.)
    std::shared_ptr<PlayoutWake> wake = std::move(wake_);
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
    std::unique_ptr<AudioPlayer> made(new AudioPlayer(context_, uid, &timeline_));
    made->SetMaximumPlayoutDelay(defaultMaxDelay_);
    made->SetMinimumPlayoutDelay(defaultMinDelay_);
    made->SetAudioRouting(defaultRouting_);
    made->SetDtxMode(defaultDtxMode_);
    made->EnableRecap(recapEnabled_);
    if (jitterCallback_) made->SetJitterStatisticsCallback(jitterCallback_);
    player = made.get();
    players_[uid] = std::move(made);
  }
  player->SetLevel(level);
  player->SetFed(true);
  return player->PushPacket(payload, length, payloadType, timestamp, sequenceNumber, markerFlag,
                            arrivalUs / 1000);
}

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
  if (stepUs == AudioTransport::kPlayoutStepsEnd) {
    // The device stopped stepping: what waits goes to the players now, in order, and later
    // packets go in at once until it steps again.
    FlushPending();
    stepTimed_ = false;
    wake_.reset();
    return;
  }
  if (stepUs_ >= 0 && players_.empty() && tavro::media::audioFrameObserver()) {
    // Steps the device slept through without users count as the silent mixes they replace,
    // so that the many-users switch keeps its phase.
    const int64_t skipped = (stepUs - stepUs_) / 10000 - 1;
    if (skipped > 0) mixCount_ += static_cast<int>(skipped);
  }
  stepUs_ = stepUs;
  stepTimed_ = true;
  while (!pending_.empty() && pending_.front().arrivalUs < stepUs) {
    PushPending(pending_.front());
    pending_.pop_front();
  }
}

PlayoutPlan OutputMixer::PlanPlayout(const std::shared_ptr<PlayoutWake>& wake) {
  CriticalSectionScoped cs(lock_.get());
  PlayoutPlan plan;
  wake_.reset();
  if (!PerUserOnly()) return plan;
  plan.playoutUsed = false;
  plan.captureUsed = false;
  const int lowest = lowestUserMinDelay_ >= 0 ? std::min(lowestUserMinDelay_, defaultMinDelay_)
                                              : defaultMinDelay_;
  plan.stepsPerWake = stepsPerWake_ > 0 ? stepsPerWake_
                                        : std::min(kMaxStepsPerWake,
                                                   std::max(1, lowest / kDelayMsPerBatchStep));
  plan.idle = players_.empty() && pending_.empty();
  if (plan.idle) wake_ = wake;
  return plan;
}

OutputMixer::HandOnScope::HandOnScope(int64_t handOnUs) : previous_(t_handOnUs) {
  t_handOnUs = handOnUs;
}

OutputMixer::HandOnScope::~HandOnScope() { t_handOnUs = previous_; }

int64_t OutputMixer::ArrivalStampUs() const {
  const int64_t nowUs = clock_->NowUs();
  // Only a stepping clock has steps to keep the packet from; otherwise it goes in at once, now.
  return Deferring() ? std::max(nowUs, t_handOnUs) : nowUs;
}

void OutputMixer::SetStepsPerWake(int steps) {
  CriticalSectionScoped cs(lock_.get());
  stepsPerWake_ = std::max(0, steps);
}

bool OutputMixer::PerUserOnly() const {
  Collection* p = MixParameters(context_);
  bool value = false;
  return p && Collection::readBool(Collection::parameterOf(p->audio_per_user_only), value) &&
         value;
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
  if (packetSamples < 1) return 0;
  const int64_t arrivalUs = ArrivalStampUs();
  if (Deferring()) {
    // It goes to the player in order with the packets around it.
    if (pending_.size() >= kMaxPendingPackets) return 0;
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
  if (uid != 0 && userDefault == &defaultMinDelay_ &&
      (lowestUserMinDelay_ < 0 || ms < lowestUserMinDelay_)) {
    lowestUserMinDelay_ = ms;
  }
  if (uid == 0) {
    *userDefault = ms;
    int result = 0;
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

int OutputMixer::SetBweEnable(bool enable) {
  CriticalSectionScoped cs(lock_.get());
  ForEachLivePlayer([enable](AudioPlayer* player) { player->SetBweEnable(enable); });
  return 0;
}

int OutputMixer::SetRecapFunctionEnable(int intervalMs) {
  CriticalSectionScoped cs(lock_.get());
  recapEnabled_ = intervalMs > 0;
  recapPeriod_ = intervalMs / 10;
  if (recapPeriod_ == 0) recapPeriod_ = 1;
  if (recapEnabled_) {
    ForEachLivePlayer([](AudioPlayer* player) { player->EnableRecap(true); });
  }
  return 0;
}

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
  if (!outputVolume_) outputVolume_.reset(new float(1.0f));
  float volume = static_cast<float>(percent) / 100.0f;
  *outputVolume_ = std::min(4.0f, std::max(0.0f, volume));
  return 0;
}

int OutputMixer::SetBinauralMode(bool enable) {
  CriticalSectionScoped cs(lock_.get());
  mixMode_ = enable ? 2 : 0;
  return 0;
}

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

void OutputMixer::GetPlayoutCopy(AudioFrame& frame) {
  CriticalSectionScoped cs(lock_.get());
  frame.CopyFrom(playoutCopy_);
}

int OutputMixer::mixCount() const {
  CriticalSectionScoped cs(lock_.get());
  return mixCount_;
}

size_t OutputMixer::playerCount() const {
  CriticalSectionScoped cs(lock_.get());
  return players_.size();
}

int OutputMixer::activeSpeaker() const {
  CriticalSectionScoped cs(lock_.get());
  return activeSpeaker_;
}

int OutputMixer::ParameterInt(int which, int fallback) const {
  Collection* p = MixParameters(context_);
  if (!p) return fallback;
  int value = fallback;
  tavro::config::IParameter* parameter = which == kDesiredRate
                                      ? Collection::parameterOf(p->audio_audioSampleRate)
                                      : Collection::parameterOf(p->audio_config);
  if (!Collection::readInt(parameter, value)) return fallback;
  return value;
}

void OutputMixer::DeliverUserFrame(tavro::media::IAudioFrameObserver* observer, unsigned uid,
                                   AudioFrame& frame, int64_t renderTime) {
  if (!observer) return;
  tavro::media::IAudioFrameObserver::AudioFrame delivered{
      0,
      static_cast<int>(frame.samples_per_channel_),
      2,
      static_cast<int>(frame.num_channels_),
      frame.sample_rate_hz_,
      frame.data_,
      renderTime};
  observer->deliverUserPlaybackFrame(uid, delivered);
}

std::map<uint32_t, std::unique_ptr<AudioPlayer>>::iterator OutputMixer::ErasePlayer(
    std::map<uint32_t, std::unique_ptr<AudioPlayer>>::iterator it) {
  if (conferenceMixer_) conferenceMixer_->RemoveParticipant(static_cast<int32_t>(it->first));
  binauralUsers_.erase(static_cast<int>(it->first));
  return players_.erase(it);
}

void OutputMixer::ManyUsersSwitch() {
  if (mixCount_ % 100 != 0 || !manyUsersResetPending_ || players_.size() <= 3) return;
  const int config = ParameterInt(kAudioConfig, -1);
  const bool fire = (config >= 2 && config <= 5) || (players_.size() >= 10 && LiveForComm(context_));
  if (!fire) return;
  for (auto& p : players_) p.second->SetNetEqVadCng(false, false);
  manyUsersResetPending_ = false;
}

void OutputMixer::ConferenceMix(int desiredRate, tavro::media::IAudioFrameObserver* observer,
                                int64_t renderTime) {
  for (auto it = players_.begin(); it != players_.end();) {
    AudioPlayer* player = it->second.get();
    if (player->IsTimedOut(TimeoutNowMs())) {
      it = ErasePlayer(it);
      continue;
    }
    userFrame_.sample_rate_hz_ = desiredRate;
    userFrame_.id_ = static_cast<int>(it->first);
    int state = 0;
    player->GetAudioFrame(userFrame_, state);
    if (mixerCallback_) {
      if (state == 1) mixerCallback_->OnPlayerStarted();
      if (state == -1) mixerCallback_->OnPlayerStopped();
    }
    userFrame_.mix_level_ = player->LevelWeight();
    DeliverUserFrame(observer, it->first, userFrame_, renderTime);
    if (conferenceMixer_) {
      conferenceMixer_->PushParticipantFrame(static_cast<int32_t>(it->first), userFrame_);
    }
    ++it;
  }
  if (conferenceMixer_) {
    conferenceMixer_->Process();
    conferenceMixer_->GetMixedFrame(&mixed_);
  }
  level_.ComputeLevel(mixed_);
}

void OutputMixer::BinauralMix(int desiredRate, tavro::media::IAudioFrameObserver* observer,
                              int64_t renderTime) {
  speakerCount_ = 0;
  totalVolume_ = 0;
  // Every user's 10 ms first, in uid order: the mix runs at the highest rate among them.
  int mixRate = 0;
  for (auto it = players_.begin(); it != players_.end();) {
    AudioPlayer* player = it->second.get();
    const int uid = static_cast<int>(it->first);
    if (player->IsTimedOut(TimeoutNowMs())) {
      it = ErasePlayer(it);
      continue;
    }
    BinauralUser& user = binauralUsers_[uid];
    AudioFrame& frame = user.frame;
    frame.sample_rate_hz_ = desiredRate;
    frame.samples_per_channel_ = desiredRate / 100;
    int state = 0;
    player->GetAudioFrame(frame, state);
    if (!user.meter) user.meter.reset(new AudioLevel());
    user.meter->ComputeLevel(frame);
    const int level = user.meter->Level();
    const int s = volumeSmoothing_;
    user.smoothed = (s * level * 28 + (10 - s) * user.smoothed) / 10;
    if (frame.vad_activity_ == AudioFrame::kVadActive && user.smoothed > 100 &&
        speakerCount_ < kMaxSpeakers) {
      speakers_[speakerCount_].uid = it->first;
      speakers_[speakerCount_].level = static_cast<unsigned>(user.smoothed);
      ++speakerCount_;
    }
    DeliverUserFrame(observer, it->first, frame, renderTime);
    if (frame.samples_per_channel_ > 0) mixRate = std::max(mixRate, frame.sample_rate_hz_);
    ++it;
  }
  ResetFrame(left_, mixRate, 0, 1);
  ResetFrame(right_, mixRate, 0, 1);
  // A user with a position is placed; the others are heard in the centre on both sides.
  for (auto& p : players_) {
    BinauralUser& user = binauralUsers_[static_cast<int>(p.first)];
    AudioFrame* frame = &user.frame;
    if (frame->samples_per_channel_ <= 0) continue;
    if (frame->num_channels_ == 2) AudioFrameOperations::StereoToMono(frame);
    if (frame->num_channels_ != 1) continue;
    if (frame->sample_rate_hz_ != mixRate) {
      const int length = static_cast<int>(frame->samples_per_channel_);
      int written = -1;
      if (PushResampler::IsValidFrame(frame->sample_rate_hz_, 1, length) &&
          user.resampler.InitializeIfNeeded(frame->sample_rate_hz_, mixRate, 1) == 0) {
        written = user.resampler.ResampleBlock(frame->data_, length, userFrame_.data_,
                                               AudioFrame::kMaxDataSizeSamples);
      }
      if (written <= 0) continue;  // a rate no resampler takes: this user sits this call out
      userFrame_.id_ = frame->id_;
      userFrame_.timestamp_ = frame->timestamp_;
      userFrame_.num_channels_ = 1;
      userFrame_.speech_type_ = frame->speech_type_;
      userFrame_.vad_activity_ = frame->vad_activity_;
      userFrame_.energy_ = frame->energy_;
      userFrame_.sample_rate_hz_ = mixRate;
      userFrame_.samples_per_channel_ = written;
      frame = &userFrame_;
    }
    auto pan = userPans_.find(p.first);
    if (pan != userPans_.end() && frame->samples_per_channel_ <= left_.samples_per_channel_) {
      PanBinauralFrames(left_, right_, *frame, pan->second);
    } else if (pan != userPans_.end() && left_.samples_per_channel_ == 0) {
      // The first user of this call sets the length of both sides.
      ResetFrame(left_, mixRate, frame->samples_per_channel_, 1);
      ResetFrame(right_, mixRate, frame->samples_per_channel_, 1);
      PanBinauralFrames(left_, right_, *frame, pan->second);
    } else {
      SumFrames(&left_, frame);
      SumFrames(&right_, frame);
    }
  }
  mixed_.sample_rate_hz_ = left_.sample_rate_hz_;
  mixed_.num_channels_ = 2;
  mixed_.samples_per_channel_ = left_.samples_per_channel_;
  InterleaveBinauralFrames(&mixed_, &left_, &right_);
}

void OutputMixer::RecapReport() {
  if (recapEnabled_) {
    if (recapCounter_ == recapPeriod_) {
      recapCounter_ = 0;
      std::memset(recapResult_, 1, sizeof(recapResult_));
      for (auto& p : players_) {
        if (p.second->IsTimedOut(TimeoutNowMs())) continue;
        int n = p.second->GetRecapStatus(recapStatus_);
        n = std::min(n, kRecapBytes);
        recapLength_ = n;
        for (int i = 0; i < n; ++i) {
          if (recapStatus_[i] == 0) recapResult_[i] = 0;
        }
      }
      if (jitterCallback_) jitterCallback_->GetRecapStatistics(recapResult_, recapLength_);
    } else {
      ++recapCounter_;
    }
  }
}

void OutputMixer::Reports() {
  RecapReport();
  if (volumeReportEnabled_) {
    if (volumeReportCounter_ == volumeReportPeriod_) {
      volumeReportCounter_ = 0;
      if (mixMode_ == 0 && conferenceMixer_) {
        ParticipantLevel levels[AudioConferenceMixer::kMaximumLevelEntries];
        int32_t count = AudioConferenceMixer::kMaximumLevelEntries;
        int32_t total = 0;
        if (conferenceMixer_->GetParticipantLevels(levels, &count, &total) == 0) {
          speakerCount_ = std::min<int>(count, kMaxSpeakers);
          for (int i = 0; i < speakerCount_; ++i) {
            speakers_[i].uid = static_cast<unsigned>(levels[i].id);
            speakers_[i].level = static_cast<unsigned>(levels[i].level);
          }
          totalVolume_ = total;
        } else {
          speakerCount_ = 0;
        }
      }
      if (speakerCount_ > 0 && jitterCallback_) {
        jitterCallback_->GetSpeakersReport(speakers_, speakerCount_, totalVolume_);
      }
    } else {
      ++volumeReportCounter_;
    }
  }
  // Active speaker: scores age every call; the loudest user gains two per call.
  int32_t loudest = -1;
  int32_t loudestLevel = 0;
  if (conferenceMixer_ && mixMode_ == 0) conferenceMixer_->GetLoudestParticipant(&loudest, &loudestLevel);
  for (auto& entry : speakerScores_) {
    entry.second.score = std::min(std::max(entry.second.score - 1, 0), 200);
    entry.second.age += 1;
  }
  if (loudest != -1) {
    auto found = speakerScores_.find(loudest);
    if (found != speakerScores_.end()) {
      found->second.score += 2;
      found->second.age = 0;
    } else {
      speakerScores_[loudest] = Score{1, 0};
    }
    for (auto it = speakerScores_.begin(); it != speakerScores_.end();) {
      it = it->second.age > 300 ? speakerScores_.erase(it) : std::next(it);
    }
    int best = -1;
    int bestScore = 0;
    for (const auto& entry : speakerScores_) {
      if (best == -1 || entry.second.score > bestScore) {
        best = entry.first;
        bestScore = entry.second.score;
      }
    }
    const int threshold = speakerScores_.size() == 1 ? 60 : 160;
    if (best != -1 && bestScore > threshold && best != activeSpeaker_) {
      activeSpeaker_ = best;
      if (jitterCallback_) jitterCallback_->GetActiveSpeakerUid(static_cast<unsigned>(best));
      Trace::Add(kTraceInfo, kTraceVoice, -1, "The active speaker is changed to (%u)",
                 static_cast<unsigned>(best));
    }
  }
}

bool OutputMixer::PlaybackTap(tavro::media::IAudioFrameObserver* observer) {
  if (!observer) return true;
  if (!rawPlayback_) rawPlayback_.reset(new RawAudioHandler());
  std::shared_ptr<CAudioBufferEx> external = PlayoutAudioBufferEx();
  RawAudioHandler::Result result = rawPlayback_->ProcessPlayback(
      mixed_, [&](tavro::media::IAudioFrameObserver::AudioFrame& frame) {
        if (external) return external->getAudioFrame(frame) == 0;
        return observer->deliverPlaybackFrame(frame);
      });
  if (result == RawAudioHandler::kFormatRefused) {
    Trace::Add(kTraceError, kTraceVoice, -1,
               "The required raw format is not supported, required samples = %d",
               rawPlayback_->samplesPerCall);
    return false;
  }
  return true;
}

void OutputMixer::ApplyPlayoutVolume() {
  if (!outputVolume_) outputVolume_.reset(new float(1.0f));
  if (mixed_.num_channels_ < 1 || mixed_.num_channels_ > 2) return;
  ApplyGainWithSoftLimiter(outputVolume_.get(), &mixed_);
}

void OutputMixer::AnalyzeFarend() {
  che::ProcessingModule* apm = audioProcessing_;
  if (!apm) return;
  Collection* p = MixParameters(context_);
  const bool solo = p && p->soloBroadcaster.load();
  int echo = 0, mobileEcho = 0;
  const bool echoControl =
      (apm->Read(che::kApmEchoEnable, &echo, nullptr) == 0 && echo != 0) ||
      (apm->Read(che::kApmMobileEchoEnable, &mobileEcho, nullptr) == 0 && mobileEcho != 0) ||
      apm->IntelligibilityEnhancerRuns();
  if (!solo && !AudienceMode(context_) && echoControl) {
    int rate = 0;
    if (apm->Read(che::kApmSampleRate, &rate, nullptr) != 0) rate = 0;
    if (rate <= 0 || rate == mixed_.sample_rate_hz_) {
      apm->AnalyzeReverseStream(mixed_);
    } else {
      farendFrame_.id_ = mixed_.id_;
      farendFrame_.timestamp_ = mixed_.timestamp_;
      farendFrame_.num_channels_ = mixed_.num_channels_;
      farendFrame_.speech_type_ = mixed_.speech_type_;
      farendFrame_.vad_activity_ = mixed_.vad_activity_;
      farendFrame_.sample_rate_hz_ = rate;
      farendFrame_.samples_per_channel_ = rate / 100;
      const int values = static_cast<int>(mixed_.samples_per_channel_ * mixed_.num_channels_);
      int r = processingResampler_.InitializeIfNeeded(mixed_.sample_rate_hz_, rate,
                                                      static_cast<int>(mixed_.num_channels_));
      if (r == 0) {
        r = processingResampler_.ResampleBlock(mixed_.data_, values, farendFrame_.data_,
                                               AudioFrame::kMaxDataSizeSamples);
      }
      if (r >= 0) apm->AnalyzeReverseStream(farendFrame_);
    }
  }
  apm->RecordFarendFrame(mixed_);
  apm->MeasureFarendLevel(mixed_);
}

int OutputMixer::GetMixedPlayoutData(uint32_t nSamples, uint8_t nBytesPerSample,
                                     uint8_t nChannels, uint32_t samplesPerSec,
                                     void* audioSamples, uint32_t& nSamplesOut) {
  CriticalSectionScoped cs(lock_.get());
  nSamplesOut = nSamples;
  const size_t deviceBytes = static_cast<size_t>(nSamples) * nBytesPerSample;
  tavro::media::IAudioFrameObserver* observer = tavro::media::audioFrameObserver();
  const int64_t renderTime = observer ? TickTime::MillisecondTimestamp() : 0;
  Pin pin(timeline_, stepUs_);
  if (PerUserOnly()) return PerUserPlayout(nSamples, nBytesPerSample, audioSamples);

  if (players_.empty()) {
    if (audioProcessing_) audioProcessing_->SetFarendFrameCount(0);
    const int appMode = ApplicationMode(context_);
    const int channels = (StereoCodec(context_) || appMode == 2) ? 2 : 1;
    int rate = static_cast<int>(samplesPerSec);
    if (appMode != 2) {
      int processingRate = 0;
      if (audioProcessing_ && audioProcessing_->Read(che::kApmSampleRate, &processingRate,
                                                     nullptr) == 0 &&
          processingRate > 0) {
        rate = processingRate;
      } else {
        rate = 16000;
      }
    }
    ResetFrame(mixed_, rate, rate / 100, channels);
    const bool fileMixed = MixAudioFileOnFarend(kFarendFileReplace);
    const bool effectMixed = MixAudioEffectOnFarend();
    ApplyPlayoutVolume();
    playoutCopy_.CopyFrom(mixed_);
    if (!PlaybackTap(observer)) {
      // The tap's format cannot be served: the device plays silence for this block.
      if (audioSamples) std::memset(audioSamples, 0, deviceBytes);
      return 0;
    }
    if (!fileMixed && !effectMixed && !observer) {
      if (audioSamples) std::memset(audioSamples, 0, deviceBytes);
      return 0;
    }
    const int r = WriteToDevice(nChannels, samplesPerSec, deviceBytes, audioSamples);
    ++mixCount_;
    return r < 0 ? -1 : 0;
  }

  ManyUsersSwitch();
  int largest = 0;
  for (auto& p : players_) {
    che::CodecInst codec;
    if (p.second->GetReceiveCodec(codec) == 0) largest = std::max(largest, codec.plfreq);
  }
  if (conferenceMixer_) conferenceMixer_->SetMinimumMixingFrequency(largest == 8000 ? 8000 : -1);
  const int desiredRate = ParameterInt(kDesiredRate, 0);
  if (mixMode_ == 2) {
    BinauralMix(desiredRate, observer, renderTime);
  } else {
    ConferenceMix(desiredRate, observer, renderTime);
  }
  Reports();

  // Device rate, same channels, back into the mix frame.
  int r = 0;
  const int values = static_cast<int>(mixed_.samples_per_channel_ * mixed_.num_channels_);
  if (mixed_.sample_rate_hz_ > 0 && values > 0 &&
      mixed_.sample_rate_hz_ != static_cast<int>(samplesPerSec)) {
    r = ResampleMixTo(samplesPerSec);
  } else if (values == 0) {
    // No frame came out of the mix: one block of silence at the device's rate.
    ResetFrame(mixed_, static_cast<int>(samplesPerSec), static_cast<int>(samplesPerSec / 100),
               mixed_.num_channels_ == 2 ? 2 : 1);
  }
  MixAudioFileOnFarend(kFarendFileAdd);
  MixAudioEffectOnFarend();
  playoutCopy_.CopyFrom(mixed_);
  if (!PlaybackTap(observer)) {
    if (audioSamples) std::memset(audioSamples, 0, deviceBytes);
    return 0;
  }
  ApplyPlayoutVolume();
  AnalyzeFarend();
  CopyMixToDevice(nChannels, deviceBytes, audioSamples);
  ++mixCount_;
  return r < 0 ? -1 : 0;
}

int OutputMixer::PerUserPlayout(uint32_t nSamples, uint8_t nBytesPerSample,
                                void* audioSamples) {
  // Nobody hears the device: it gets silence.
  if (audioSamples) std::memset(audioSamples, 0, static_cast<size_t>(nSamples) * nBytesPerSample);
  tavro::media::IAudioFrameObserver* observer = tavro::media::audioFrameObserver();
  if (players_.empty()) {
    // Counted as the silent mix would be.
    if (observer) ++mixCount_;
    return 0;
  }
  const int64_t renderTime = observer ? TickTime::MillisecondTimestamp() : 0;
  ManyUsersSwitch();
  const int desiredRate = ParameterInt(kDesiredRate, 0);
  for (auto it = players_.begin(); it != players_.end();) {
    AudioPlayer* player = it->second.get();
    if (player->IsTimedOut(TimeoutNowMs())) {
      it = ErasePlayer(it);
      continue;
    }
    userFrame_.sample_rate_hz_ = desiredRate;
    userFrame_.id_ = static_cast<int>(it->first);
    int state = 0;
    // The user's file gets this 10 ms inside the pull.
    player->GetAudioFrame(userFrame_, state);
    if (mixerCallback_) {
      if (state == 1) mixerCallback_->OnPlayerStarted();
      if (state == -1) mixerCallback_->OnPlayerStopped();
    }
    DeliverUserFrame(observer, it->first, userFrame_, renderTime);
    ++it;
  }
  RecapReport();
  ++mixCount_;
  return 0;
}

int OutputMixer::ResampleMixTo(uint32_t samplesPerSec) {
  const int values = static_cast<int>(mixed_.samples_per_channel_ * mixed_.num_channels_);
  if (static_cast<size_t>(values) > resampleScratch_.size()) resampleScratch_.resize(values);
  std::memcpy(resampleScratch_.data(), mixed_.data_, sizeof(int16_t) * values);
  int r = outputResampler_.InitializeIfNeeded(mixed_.sample_rate_hz_,
                                              static_cast<int>(samplesPerSec),
                                              static_cast<int>(mixed_.num_channels_));
  if (r == 0) {
    r = outputResampler_.ResampleBlock(resampleScratch_.data(), values, mixed_.data_,
                                       AudioFrame::kMaxDataSizeSamples);
  }
  mixed_.sample_rate_hz_ = static_cast<int>(samplesPerSec);
  mixed_.samples_per_channel_ = static_cast<int32_t>(samplesPerSec / 100);
  if (r < 0) {
    std::memset(mixed_.data_, 0,
                sizeof(int16_t) *
                    static_cast<size_t>(mixed_.samples_per_channel_ * mixed_.num_channels_));
  }
  return r;
}

void OutputMixer::CopyMixToDevice(uint8_t nChannels, size_t deviceBytes, void* audioSamples) {
  if (nChannels == 2 && mixed_.num_channels_ == 1) AudioFrameOperations::MonoToStereo(&mixed_);
  if (nChannels == 1 && mixed_.num_channels_ == 2) AudioFrameOperations::StereoToMono(&mixed_);
  if (!audioSamples) return;
  const size_t bytes = std::min(
      deviceBytes,
      sizeof(int16_t) * static_cast<size_t>(mixed_.samples_per_channel_ * mixed_.num_channels_));
  std::memcpy(audioSamples, mixed_.data_, bytes);
  if (bytes < deviceBytes) {
    std::memset(static_cast<uint8_t*>(audioSamples) + bytes, 0, deviceBytes - bytes);
  }
}

int OutputMixer::WriteToDevice(uint8_t nChannels, uint32_t samplesPerSec, size_t deviceBytes,
                               void* audioSamples) {
  // Silence path: the mix frame converted to the device's rate and channels.
  int r = 0;
  if (mixed_.sample_rate_hz_ != static_cast<int>(samplesPerSec)) r = ResampleMixTo(samplesPerSec);
  CopyMixToDevice(nChannels, deviceBytes, audioSamples);
  return r < 0 ? -1 : 0;
}

}  // namespace TavroRTC
