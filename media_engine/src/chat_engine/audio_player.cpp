#include "chat_engine/audio_player.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ICMFile.h"
#include "chat_engine/che_errors.h"
#include "chat_engine/media_engine_globals.h"
#include "chat_engine/statistics.h"
#include "modules/interface/module_common_types.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {
constexpr int kRecapStatusBytes = 512;
// The longest a jitter buffer is drained at the end (10 ms pulls): its deepest delay and more.
constexpr int kMaxDrainFrames = 500;
// The rest of the last packet taken: at most the longest packet (120 ms) and one pull more.
constexpr int kMaxDrainRestFrames = 13;

// A jitter buffer rate in Q14 (16384 = 1) in whole per cent, truncated (q14 / 163.84, in
// integers so that a whole 1 gives 100).
uint16_t Q14Percent(uint16_t q14) {
  return static_cast<uint16_t>(static_cast<uint32_t>(q14) * 100 / 16384);
}

// Samples at rate as whole ms, in single precision, truncated; held to what the report's 32-bit
// field can carry (a sender's timestamps decide the spans, the module's rate may be unknown).
int32_t SamplesToMs(float samples, float rate) {
  const float ms = samples * 1000.0f / rate;
  if (!(ms < 2147483520.0f)) return INT32_MAX;  // the largest float below 2^31
  return static_cast<int32_t>(ms);
}
}  // namespace

// The coding module hands each decoded block in inside the pull; this passes it on to the
// user's sink with the time of the step being played.
class AudioPlayer::StepTimedSink final : public ACMAudioFileCallback {
 public:
  explicit StepTimedSink(ICMFile* sink) : sink_(sink) {}
  int32_t writeAudioFrame(uint32_t timestamp, int, int channels, const int16_t* data,
                          int bytes) override {
    return sink_->writeAudioFrameAt(stepMs, timestamp, channels, data, bytes);
  }
  int32_t writeSentAudioFrame(uint32_t timestamp, int reserved, int channels,
                              const int16_t* data, int bytes) override {
    return sink_->writeSentAudioFrame(timestamp, reserved, channels, data, bytes);
  }

  int64_t stepMs = 0;
  int64_t lastStepMs = -1;  // the step of the last pull, -1 before the first

 private:
  ICMFile* const sink_;
};

AudioPlayer::AudioPlayer(tavro::media::MediaEngineContext* context, unsigned uid, Clock* clock)
    : uid_(static_cast<int>(uid)), clock_(clock) {
  ICMFileObserver* observer = tavro::media::fileObserver();
  if (observer) fileSink_ = observer->getFile(uid);
  if (fileSink_) timedSink_.reset(new StepTimedSink(fileSink_));
  acm_.reset(che::GetAudioEngineModuleFactory()->CreatePlayerCodingModule(context, uid, clock));
  if (acm_) acm_->RegisterFileCallback(timedSink_.get());
  if (fileSink_) fileSink_->enableAudio();
}

AudioPlayer::~AudioPlayer() {
  DrainToFile();
  acm_.reset();
  if (fileSink_) fileSink_->stopAudio();
}

// The audio a user sent last is still held for its playout time when the player goes (the host
// leaves right after the user): without the drain it would never reach the recording. The
// buffer is played out 10 ms at a time, as the playout clock would have, while it holds packets
// not yet decoded; then the pulls that the rest of the last packet decoded needs. The pulls are bounded
// by the audio the buffer holds when the drain starts: a packet far ahead of the rest (comfort
// noise between them) would otherwise have seconds of noise or concealment written.
void AudioPlayer::DrainToFile() {
  if (!acm_ || !fileSink_ || received_ == 0) return;
  const int rate = requestedRate_ > 0 ? requestedRate_ : acm_->PlayoutFrequency();
  if (rate <= 0) return;
  int budget = kMaxDrainFrames;
  che::NetworkStatistics held;
  if (acm_->GetNetworkStatistics(&held) == 0) {
    budget = std::min(budget, (held.currentBufferSize + 9) / 10);
  }
  AudioFrame frame;
  int state = 0;
  int frames = 0;
  int ahead = 0;
  // The pulls the steps would have made next, on their grid.
  int64_t& stepMs = timedSink_->stepMs;
  stepMs = timedSink_->lastStepMs >= 0 ? timedSink_->lastStepMs : clock_->NowMs() - 10;
  while (frames < budget && acm_->BufferDelay(&ahead) == 0 && ahead > 0) {
    frame.sample_rate_hz_ = rate;
    stepMs += 10;
    if (acm_->PlayoutData10Ms(&frame, &state) != 0) return;
    ++frames;
  }
  if (frames == 0) return;
  // The buffer's newest packet is taken but not all of it played: what the decoder gave and the
  // buffer still holds (a packet's rest, 10 to 120 ms) is played too, at least one pull. The
  // held size is an estimate (a time-stretch changes what is left): the pulls go on while they
  // still give decoded audio, so that the pull which ends in concealment, and holds the last
  // samples before it, is written too.
  int rest = 1;
  if (acm_->GetNetworkStatistics(&held) == 0) {
    rest = std::min(kMaxDrainRestFrames, std::max(1, (held.currentBufferSize + 9) / 10));
  }
  for (int i = 0; i < kMaxDrainRestFrames; ++i) {
    frame.sample_rate_hz_ = rate;
    stepMs += 10;
    if (acm_->PlayoutData10Ms(&frame, &state) != 0) break;
    ++frames;
    if (i + 1 >= rest && frame.speech_type_ != AudioFrame::kNormalSpeech) break;
  }
  Trace::Add(kTraceInfo, kTraceVoice, uid_, "uid (%d): %d ms held audio written at the end", uid_,
             frames * 10);
}

int AudioPlayer::PushPacket(const uint8_t* payload, uint16_t length, uint8_t payloadType,
                            uint32_t timestamp, uint16_t sequenceNumber, uint8_t markerFlag,
                            int64_t arrivalMs) {
  if (!acm_) return -1;
  che::CodecInst current;
  const bool haveCodec = acm_->ReceiveCodec(&current) == 0;
  lastPacketTime_ = arrivalMs >= 0 ? arrivalMs : clock_->NowMs();
  received_ = 1;
  int type = payloadType & 0x7F;
  if (type == 0x7F) {
    // The type travels in the payload.
    if (length < 1 || !payload) return -1;
    type = payload[0] & 0x7F;
  }
  if (!haveCodec || current.pltype != type) {
    const int count = acm_->NumberOfCodecs();
    int row = -1;
    che::CodecInst codec;
    for (int i = 0; i < count; ++i) {
      if (acm_->Codec(i, &codec) == 0 && codec.pltype == type) {
        row = i;
        break;
      }
    }
    if (row < 0 || acm_->RegisterReceiveCodec(codec) != 0) return -1;
  }
  const int32_t result =
      acm_->IncomingPayload(payload, length, payloadType, timestamp, sequenceNumber, markerFlag);
  if (result < 0) {
    // A sender can make every packet a refused one: the error is kept each time, the line is
    // written once per burst.
    if (statistics_) {
      if (refused_.Count(TavroRTC::DropCounter::MonotonicMs())) {
        statistics_->SetLastError(kChEModuleOperationFailed, kTraceWarning,
                                  "AudioPlayer::PushPacket unable to push packet to the ACM");
      } else {
        statistics_->SetLastError(kChEModuleOperationFailed);
      }
    }
    return -1;
  }
  return result;
}

int AudioPlayer::GetAudioFrame(AudioFrame& frame, int& state) {
  state = 0;
  requestedRate_ = frame.sample_rate_hz_;
  if (received_ == 0) frameCounter_ = 0;
  if (timedSink_) timedSink_->stepMs = timedSink_->lastStepMs = clock_->NowMs();
  const int32_t result = acm_ ? acm_->PlayoutData10Ms(&frame, &state) : -1;
  if (1.0f - gain_ > 0.01f) {
    TAVRO_CHECK(frame.num_channels_ == 1 || frame.num_channels_ == 2);
    const int count = static_cast<int>(frame.samples_per_channel_ * frame.num_channels_);
    for (int i = 0; i < count; ++i) {
      frame.data_[i] = static_cast<int16_t>(static_cast<int32_t>(frame.data_[i] * gain_));
    }
  }
  timing_[0] = timing_[1] = static_cast<long>(clock_->NowMs());
  if (!acm_) return -1;
  int delay = 0;
  if (acm_->BufferDelay(&delay) == -1) return -1;
  const int32_t frequency = acm_->PlayoutFrequency();
  playoutRate_ = frequency < 1 ? frame.sample_rate_hz_ : frequency;
  statsDelaySum_ += static_cast<uint64_t>(delay < 0 ? 0 : delay);
  if (delay != 0) {
    int second = 0;
    if (acm_->SecondDelay(&second) == -1) return -1;
    if (second > 0 && static_cast<uint64_t>(second) > statsMaxDelay_) {
      statsMaxDelay_ = static_cast<uint64_t>(second);
    }
    if (second != 0) {
      ++statsNonzeroCount_;
      statsNonzeroSum_ += second;
    }
  }
  if (jitterCallback_) {
    unsigned short flag = 0;
    jitterCallback_->GetJitterStatisticsByPkt(uid_, timing_, &flag);
  }
  if (++frameCounter_ >= kReportFrames) {
    int first = -1;
    int secondFigure = -1;
    if (acm_->ReadAndResetFigures(&first, &secondFigure) != 0) {
      first = -1;
      secondFigure = -1;
    }
    if (statsNonzeroCount_ < 20) statsMaxDelay_ = 0;
    acm_->GetNetworkStatistics(&networkStatistics_);
    const float rate = playoutRate_ > 0 ? static_cast<float>(playoutRate_) : 1.0f;
    const int meanDelay =
        statsNonzeroCount_ == 0
            ? 0
            : SamplesToMs(static_cast<float>(statsNonzeroSum_ / statsNonzeroCount_), rate);
    const int maxDelay = SamplesToMs(static_cast<float>(statsMaxDelay_), rate);
    const che::NetworkStatistics& n = networkStatistics_;
    tavro::media::IJitterStatistics::JitterStatistics& report = report_;
    report = tavro::media::IJitterStatistics::JitterStatistics{};
    report.j1 = 130;
    report.j2 = n.extended[0];
    report.j3 = maxDelay;
    report.j4 = n.extended[1];
    report.j5 = secondFigure;
    report.j6 = first;
    report.j7 = n.currentExpandRate;
    report.j8 = 2000;
    report.j9 = n.extended[4];
    report.j10 = n.extended[5];
    report.j11 = n.extended[6];
    report.j12 = n.extended[7];
    report.j13 = n.extended[8];
    report.j14 = n.extended[2];
    report.j15 = n.extended[3];
    report.j16 = meanDelay;
    report.j17 = Q14Percent(n.currentPacketLossRate);
    report.j18 = n.currentExpandRate;
    report.j19 = Q14Percent(n.currentPreemptiveRate);
    report.j20 = Q14Percent(n.currentAccelerateRate);
    report.j21 = n.meanWaitingTimeMs;
    report.j22 = n.medianWaitingTimeMs;
    report.j23 = n.minWaitingTimeMs;
    report.j24 = n.maxWaitingTimeMs;
    report.j25 = 0;
    report.j26 = 0;
    if (jitterCallback_) jitterCallback_->GetJitterStatistics(uid_, &report);
    frameCounter_ = 0;
    statsDelaySum_ = 0;
    statsMaxDelay_ = 0;
    statsNonzeroCount_ = 0;
    statsNonzeroSum_ = 0;
  }
  return result;
}

bool AudioPlayer::IsTimedOut(int64_t nowMs) const {
  return (nowMs >= 0 ? nowMs : clock_->NowMs()) - lastPacketTime_ > kTimeoutMs;
}

float AudioPlayer::LevelWeight() const {
  return static_cast<float>(std::exp((level_ - 1) / 93.8));
}

void AudioPlayer::SetGain(int percent) {
  float gain = static_cast<float>(percent) * 0.01f;
  if (gain < 0.0f) gain = 0.0f;
  if (gain > 1.0f) gain = 1.0f;
  gain_ = gain;
}

int AudioPlayer::UpdatePacketLayout(int packetSamples, int framesPerPacket, int codecMode) {
  if (packetSamples < 1) return 0;
  if (packetSamples == packetSamples_ && framesPerPacket == framesPerPacket_ &&
      codecMode == codecMode_) {
    return 0;
  }
  packetSamples_ = packetSamples;
  framesPerPacket_ = framesPerPacket;
  codecMode_ = codecMode;
  return acm_ ? acm_->UpdatePacketLayout(packetSamples, framesPerPacket, codecMode) : -1;
}

int AudioPlayer::SetMinimumPlayoutDelay(int ms) {
  return acm_ ? acm_->SetMinimumPlayoutDelay(ms) : -1;
}
int AudioPlayer::SetMaximumPlayoutDelay(int ms) {
  return acm_ ? acm_->SetMaximumPlayoutDelay(ms) : -1;
}
int AudioPlayer::SetAudioRouting(int routing) { return acm_ ? acm_->SetAudioRouting(routing) : -1; }
int AudioPlayer::SetExternalJitterInfo(int delayMs, bool flag) {
  return acm_ ? acm_->SetExternalJitterInfo(delayMs, flag) : -1;
}
int AudioPlayer::SetInitialPlayoutDelay(int ms) {
  return acm_ ? acm_->SetInitialPlayoutDelay(ms) : -1;
}
int AudioPlayer::GetPlayoutTimestamp(uint32_t& timestamp) {
  return acm_ && acm_->PlayoutTimestamp(&timestamp) == 0 ? 0 : -1;
}
int AudioPlayer::SetDtxMode(int mode) { return acm_ ? acm_->SetReceiveDtxMode(mode) : -1; }
int AudioPlayer::SetBweEnable(bool enable) { return acm_ ? acm_->SetBweEnable(enable) : -1; }
int AudioPlayer::EnableRecap(bool enable) { return acm_ ? acm_->EnableRecap(enable) : -1; }
int AudioPlayer::StartRecapPlaying() {
  if (acm_) acm_->SetRecapPlaying(true);
  return 0;
}
int AudioPlayer::StopRecapPlaying() {
  if (acm_) acm_->SetRecapPlaying(false);
  return 0;
}
int AudioPlayer::GetRecapStatus(uint8_t* status) {
  return acm_ ? acm_->GetRecapStatus(status, kRecapStatusBytes) : 0;
}
int AudioPlayer::GetReceiveCodec(che::CodecInst& codec) {
  return acm_ ? acm_->ReceiveCodec(&codec) : -1;
}
int AudioPlayer::SetNetEqVadCng(bool enableVad, bool enableCng) {
  return acm_ ? acm_->SetNetEqVadCng(enableVad, enableCng) : 0;
}

int AudioPlayer::GetDelayEstimate(int& delay) const {
  delay = report_.j16;
  return 0;
}
int AudioPlayer::GetLeastRequiredDelay(int& delay) const {
  delay = leastRequiredDelay_;
  return 0;
}
int AudioPlayer::GetNtpTime(int& high, int& low) const {
  high = ntpHigh_;
  low = ntpLow_;
  return 0;
}
int AudioPlayer::GetLastPacketTime(int64_t& ms) const {
  ms = lastPacketTime_;
  return 0;
}

}  // namespace TavroRTC
