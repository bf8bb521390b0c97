// The output mixer's 10 ms playout: every live player's frame to the observer, the mix
// (conference or binaural), the reports, the raw playback tap, the playout volume, the far-end
// analysis and the copy into the device's buffer.
#include <algorithm>
#include <cstring>

#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_globals.h"
#include "chat_engine/output_mixer.h"
#include "chat_engine/output_mixer_internal.h"
#include "common_audio/soft_limiter.h"
#include "modules/audio_conference_mixer/interface/audio_conference_mixer.h"
#include "modules/audio_device/audio_buffer_ex.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/tick_util.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

using output_mixer_internal::ApplicationMode;
using output_mixer_internal::Collection;
using output_mixer_internal::MixParameters;

// Parameters the mix reads on every call.
enum Which { kDesiredRate, kAudioConfig };

// Picks one boolean parameter by number. A null context, a null collection and a failed read all
// come out as false, so callers cannot tell "off" from "not available".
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
  // The value counts only when the read itself succeeded.
  return Collection::readBool(parameter, value) && value;
}

bool StereoCodec(tavro::media::MediaEngineContext* c) { return ReadTrue(c, 0); }
bool LiveForComm(tavro::media::MediaEngineContext* c) { return ReadTrue(c, 1); }
bool AudienceMode(tavro::media::MediaEngineContext* c) { return ReadTrue(c, 2); }

// Adds frame into the mix (mono into a stereo mix is widened first); equal rates only.
void SumFrames(AudioFrame* mixedFrame, AudioFrame* frame) {
  // A mono mix cannot take a stereo frame: only the mix may be the wider of the two.
  TAVRO_CHECK(mixedFrame->num_channels_ >= frame->num_channels_)
      << "mixed_frame->num_channels_ >= frame->num_channels_";
  TAVRO_CHECK(mixedFrame->sample_rate_hz_ == frame->sample_rate_hz_)
      << "mixed_frame->sample_rate_hz_ == frame->sample_rate_hz_";
  if (mixedFrame->num_channels_ != frame->num_channels_) {
    TAVRO_CHECK(mixedFrame->num_channels_ == 2 && frame->num_channels_ == 1)
        << "mixed_frame->num_channels_ == 2 && frame->num_channels_ == 1";
    // Widens the caller's frame in place, so a frame summed into a stereo mix is stereo
    // afterwards.
    AudioFrameOperations::MonoToStereo(frame);
  }
  *mixedFrame += *frame;
}

// Writes samples only, left at even and right at odd places. The caller must already have set the
// mix to two channels and gives it its rate and length itself, as BinauralMix does just before the
// call.
void InterleaveBinaralFrames(AudioFrame* mixedFrame, const AudioFrame* l, const AudioFrame* r) {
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

// Leaves id_ and timestamp_ as they were. The samples are cleared over samples x channels values,
// so that product must not be negative and must fit the frame's buffer. With samples 0 nothing is
// cleared and the frame is merely empty.
void ResetFrame(AudioFrame& frame, int rate, int samples, int channels) {
  frame.sample_rate_hz_ = rate;
  frame.samples_per_channel_ = samples;
  frame.num_channels_ = channels;
  frame.vad_activity_ = AudioFrame::kVadUnknown;
  frame.speech_type_ = AudioFrame::kUndefined;
  std::memset(frame.data_, 0, sizeof(int16_t) * static_cast<size_t>(samples * channels));
}

// One user's 10 ms at desiredRate from its player into frame; the callback hears whether the
// player started or stopped with it.
void PullUserFrame(AudioPlayer* player, uint32_t uid, int desiredRate, AudioFrame& frame,
                   che::MixerCallback* callback) {
  // Rate and id are set before the pull. The rate is 0 when the desired-rate parameter is
  // unavailable, because the callers read it with fallback 0.
  frame.sample_rate_hz_ = desiredRate;
  frame.id_ = static_cast<int>(uid);
  int state = 0;
  player->GetAudioFrame(frame, state);
  if (callback) {
    if (state == 1) callback->OnPlayerStarted();
    if (state == -1) callback->OnPlayerStopped();
  }
}

}  // namespace

// kDesiredRate selects the sample rate, any other value the audio config. The fallback comes back
// unchanged when there is no collection or the read fails, so callers choose one that their later
// tests treat as "not set".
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

// Returns the iterator after the erased player, so a loop over players_ can go on from it. The two
// lookups by it->first must come before players_.erase, which invalidates it. The user's position
// in userPans_ is not touched here.
std::map<uint32_t, std::unique_ptr<AudioPlayer>>::iterator OutputMixer::ErasePlayer(
    std::map<uint32_t, std::unique_ptr<AudioPlayer>>::iterator it) {
  if (conferenceMixer_) conferenceMixer_->RemoveParticipant(static_cast<int32_t>(it->first));
  userLevels_.erase(static_cast<int>(it->first));
  return players_.erase(it);
}

// A one-time switch, looked at on every hundredth counted call and only with more than three
// players. Once it fires, the pending flag is cleared and the later calls return at the first
// test. The parameters are read only after these cheap tests pass.
void OutputMixer::ManyUsersSwitch() {
  if (mixCount_ % 100 != 0 || !manyUsersResetPending_ || players_.size() <= 3) return;
  const int config = ParameterInt(kAudioConfig, -1);
  // With four players a config of 3 fires and a config of 6 does not; from ten players on, the
  // live-for-comm parameter is enough by itself. The fallback -1 lies outside 2 .. 5, so an
  // unreadable config never fires through the first half.
  const bool fire = (config >= 2 && config <= 5) || (players_.size() >= 10 && LiveForComm(context_));
  if (!fire) return;
  for (auto& p : players_) p.second->SetNetEqVadCng(false, false);
  manyUsersResetPending_ = false;
}

// One userFrame_ serves all users in turn, so each frame has to be delivered and pushed before the
// next pull overwrites it. Process runs once, after the last push, and its result lands in mixed_.
void OutputMixer::ConferenceMix(int desiredRate, tavro::media::IAudioFrameObserver* observer,
                                int64_t renderTime) {
  ForEachPlayerDroppingTimedOut([&](uint32_t uid, AudioPlayer* player) {
    PullUserFrame(player, uid, desiredRate, userFrame_, mixerCallback_);
    // Set after the pull and before the push, so the weight travels with the frame into the
    // conference mixer.
    userFrame_.mix_level_ = player->LevelWeight();
    DeliverUserFrame(observer, uid, userFrame_, renderTime);
    if (conferenceMixer_) {
      conferenceMixer_->PushParticipantFrame(static_cast<int32_t>(uid), userFrame_);
    }
  });
  if (conferenceMixer_) {
    conferenceMixer_->Process();
    conferenceMixer_->GetMixedFrame(&mixed_);
  }
  // Measured before file audio, the observer's tap and the playout volume, so this level does not
  // follow the volume setting.
  level_.ComputeLevel(mixed_);
}

// Works in two passes. The first pulls every user into that user's own frame, meters it and finds
// the highest rate; the second converts each frame to that rate and adds it to left_ and right_,
// which are interleaved into mixed_ at the end. The frames must outlive the first pass, which is
// why they are kept in userLevels_ and not in the shared userFrame_.
void OutputMixer::BinauralMix(int desiredRate, tavro::media::IAudioFrameObserver* observer,
                              int64_t renderTime) {
  // The speaker list is rebuilt on every call, and Reports reads it as it stands in this mode.
  // totalVolume_ stays 0 here.
  speakerCount_ = 0;
  totalVolume_ = 0;
  // Every user's 10 ms first, in uid order: the mix runs at the highest rate among them.
  int mixRate = 0;
  ForEachPlayerDroppingTimedOut([&](uint32_t playerUid, AudioPlayer* player) {
    const int uid = static_cast<int>(playerUid);
    BinauralUser& user = userLevels_[uid];
    AudioFrame& frame = user.frame;
    frame.sample_rate_hz_ = desiredRate;
    frame.samples_per_channel_ = desiredRate / 100;
    int state = 0;
    player->GetAudioFrame(frame, state);
    if (!user.meter) user.meter.reset(new AudioLevel());
    user.meter->ComputeLevel(frame);
    const int level = user.meter->Level();
    const int s = volumeSmoothing_;
    // A running average in tenths: volumeSmoothing_ tenths of the new level x 28, the rest from
    // the old value. With smoothing 3, level 5 and an old value of 100 it gives (3 x 5 x 28 + 7 x
    // 100) / 10 = 112, which passes the threshold of 100 below.
    user.smoothed = (s * level * 28 + (10 - s) * user.smoothed) / 10;
    // The list fills in uid order, so once kMaxSpeakers is reached the higher uids are left out,
    // however loud they are.
    if (frame.vad_activity_ == AudioFrame::kVadActive && user.smoothed > 100 &&
        speakerCount_ < kMaxSpeakers) {
      speakers_[speakerCount_].uid = playerUid;
      speakers_[speakerCount_].level = static_cast<unsigned>(user.smoothed);
      ++speakerCount_;
    }
    DeliverUserFrame(observer, playerUid, frame, renderTime);
    // Empty frames have no say in the rate. If every frame is empty, mixRate stays 0, both sides
    // stay empty and GetMixedPlayoutData puts a block of silence in place of the mix.
    if (frame.samples_per_channel_ > 0) mixRate = std::max(mixRate, frame.sample_rate_hz_);
  });
  // Both sides start with no samples; the length is known only when the first usable frame
  // arrives.
  ResetFrame(left_, mixRate, 0, 1);
  ResetFrame(right_, mixRate, 0, 1);
  // A user with a position is placed; the others are heard in the centre on both sides.
  for (auto& p : players_) {
    BinauralUser& user = userLevels_[static_cast<int>(p.first)];
    AudioFrame* frame = &user.frame;
    if (frame->samples_per_channel_ <= 0) continue;
    // Placement and both sides work on mono, so stereo is folded down first and any other channel
    // count is skipped.
    if (frame->num_channels_ == 2) AudioFrameOperations::StereoToMono(frame);
    if (frame->num_channels_ != 1) continue;
    if (frame->sample_rate_hz_ != mixRate) {
      const int length = static_cast<int>(frame->samples_per_channel_);
      int written = -1;
      // Each user has a resampler of their own, so what it carries from block to block is not
      // mixed with another user's signal. The output goes to userFrame_, which is free in this
      // mode because the pulls went into user.frame; from 16000 to 48000, 160 samples become 480.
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
    // Three cases: a placed user whose frame fits the sides, a placed user who comes first, and
    // the rest. The rest are users without a position, and placed users whose frame is longer than
    // the sides already set; these are summed into the centre.
    auto pan = userPans_.find(p.first);
    if (pan != userPans_.end() && frame->samples_per_channel_ <= left_.samples_per_channel_) {
      // Scales the frame by the user's gain in place. The head-related filter applies only at a
      // mixRate of 16000; at other rates the user is placed by amplitude panning.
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
  // Has to come before the interleaving, which checks for two channels and sets no header fields.
  mixed_.sample_rate_hz_ = left_.sample_rate_hz_;
  mixed_.num_channels_ = 2;
  mixed_.samples_per_channel_ = left_.samples_per_channel_;
  InterleaveBinaralFrames(&mixed_, &left_, &right_);
}

// Also called by PerUserPlayout, since it asks the players directly and needs no mix.
void OutputMixer::RecapReport() {
  // Reports are made only for a registered callback: nothing counts or scores without one.
  if (!jitterCallback_) return;
  if (recapEnabled_) {
    // The counter climbs to the period and the call after that reports, so a period of 2 gives a
    // report on every third call.
    if (recapCounter_ == recapPeriod_) {
      recapCounter_ = 0;
      // The result starts as all ones and a zero from any player clears its place: 1,1,0 and 1,0,1
      // combine to 1,0,0. Timed-out players are passed over and so cannot clear anything.
      std::memset(recapResult_, 1, sizeof(recapResult_));
      for (auto& p : players_) {
        if (p.second->IsTimedOut(TimeoutNowMs())) continue;
        int n = p.second->GetRecapStatus(recapStatus_);
        // Keeps the index into recapResult_ within kRecapBytes.
        n = std::min(n, kRecapBytes);
        recapLength_ = n;
        for (int i = 0; i < n; ++i) {
          if (recapStatus_[i] == 0) recapResult_[i] = 0;
        }
      }
      jitterCallback_->GetRecapStatistics(recapResult_, recapLength_);
    } else {
      ++recapCounter_;
    }
  }
}

// Runs after the mix, because the speaker list and the conference mixer's levels come from it.
void OutputMixer::Reports() {
  // The recap, volume and active-speaker reports need the callback. Without one the speaker
  // scores do not run either, so that a callback registered later hears the active speaker.
  if (!jitterCallback_) return;
  RecapReport();
  if (volumeReportEnabled_) {
    if (volumeReportCounter_ == volumeReportPeriod_) {
      volumeReportCounter_ = 0;
      // In conference mode the list is fetched only when a report is due. In binaural mode it is
      // the one BinauralMix built in this same call.
      if (mixMode_ == 0 && conferenceMixer_) {
        ParticipantLevel levels[AudioConferenceMixer::kMaximumLevelEntries];
        // Goes in as the capacity of levels and comes back as the number of entries, which is then
        // cut to what speakers_ can hold.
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
          // A failed query empties the list, so the speakers of an earlier report are not sent
          // again.
          speakerCount_ = 0;
        }
      }
      if (speakerCount_ > 0) {
        jitterCallback_->GetSpeakersReport(speakers_, speakerCount_, totalVolume_);
      }
    } else {
      ++volumeReportCounter_;
    }
  }
  // Active speaker: scores age every call; the loudest user gains two per call.
  int32_t loudest = -1;
  int32_t loudestLevel = 0;
  // Outside conference mode loudest stays -1: the scores below still age, but nobody gains and no
  // new speaker is announced.
  if (conferenceMixer_ && mixMode_ == 0) conferenceMixer_->GetLoudestParticipant(&loudest, &loudestLevel);
  for (auto& entry : speakerScores_) {
    // The clamp comes before the gain of two, so the loudest user nets one point per call and
    // levels off at 202, not 200.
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
      // The loudest user's age was just set to 0 and survives. Others go after 301 calls in a row
      // without being the loudest, about three seconds of 10 ms blocks.
      it = it->second.age > 300 ? speakerScores_.erase(it) : std::next(it);
    }
    int best = -1;
    int bestScore = 0;
    for (const auto& entry : speakerScores_) {
      // A strict comparison: on equal scores the entry met first stays the best.
      if (best == -1 || entry.second.score > bestScore) {
        best = entry.first;
        bestScore = entry.second.score;
      }
    }
    // A lone user, gaining one point per call from 1, is announced on the 61st call. With several
    // entries it takes 161: a newcomer overtakes a speaker at the cap on the 101st call but is
    // announced only 60 calls later, so short interjections do not switch the speaker. Users who
    // fell silent count as entries until they age out.
    const int threshold = speakerScores_.size() == 1 ? 60 : 160;
    if (best != -1 && bestScore > threshold && best != activeSpeaker_) {
      activeSpeaker_ = best;
      jitterCallback_->GetActiveSpeakerUid(static_cast<unsigned>(best));
      Trace::Add(kTraceInfo, kTraceVoice, -1, "The active speaker is changed to (%u)",
                 static_cast<unsigned>(best));
    }
  }
}

// False means only that the raw format was refused, and both callers then give the device silence.
// Without an observer nothing is tapped, even if an external buffer is set.
bool OutputMixer::PlaybackTap(tavro::media::IAudioFrameObserver* observer) {
  if (!observer) return true;
  if (!rawPlayback_) rawPlayback_.reset(new RawAudioHandler());
  std::shared_ptr<CAudioBufferEx> external = PlayoutAudioBufferEx();
  RawAudioHandler::Result result = rawPlayback_->ProcessPlayback(
      mixed_, [&](tavro::media::IAudioFrameObserver::AudioFrame& frame) {
        // An external buffer takes the observer's place. It reports success as 0, which is turned
        // into the true that the handler expects.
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
  // Unity gain until a volume has been set.
  if (!outputVolume_) outputVolume_.reset(new float(1.0f));
  if (mixed_.num_channels_ < 1 || mixed_.num_channels_ > 2) return;
  ApplyGainWithSoftLimiter(outputVolume_.get(), &mixed_);
}

// Must run after the playout volume is applied, so the echo reference matches what the device
// plays, and before CopyMixToDevice, which may change the channels of mixed_.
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
  // The reference is analysed only when some echo or intelligibility processing is on, and not for
  // a solo broadcaster or in audience mode. Recording and level metering at the end do not depend
  // on this.
  if (!solo && !AudienceMode(context_) && echoControl) {
    int rate = 0;
    if (apm->Read(che::kApmSampleRate, &rate, nullptr) != 0) rate = 0;
    // An unknown processing rate, read as 0, passes the mix on at its own rate.
    if (rate <= 0 || rate == mixed_.sample_rate_hz_) {
      apm->AnalyzeReverseStream(mixed_);
    } else {
      // The conversion goes to a frame of its own because mixed_ is still to be copied to the
      // device at the device's rate.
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
      // After a failed conversion this block is left out of the analysis.
      if (r >= 0) apm->AnalyzeReverseStream(farendFrame_);
    }
  }
  apm->RecordFarendFrame(mixed_);
  apm->MeasureFarendLevel(mixed_);
}

// The device's entry point, holding the lock for the whole block. It takes one of three ways:
// per-user delivery with a silent device, the silent mix when there are no players, or the full
// mix. nSamplesOut equals nSamples on every way, failures included.
int OutputMixer::GetMixedPlayoutData(uint32_t nSamples, uint8_t nBytesPerSample,
                                     uint8_t nChannels, uint32_t samplesPerSec,
                                     void* audioSamples, uint32_t& nSamplesOut) {
  CriticalSectionScoped cs(lock_.get());
  nSamplesOut = nSamples;
  // nBytesPerSample has to cover all channels of one sample: 480 stereo samples of 16 bits need 4,
  // giving 1920 bytes. With 2, only half of the stereo block would be copied.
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
    // Application mode 2 keeps the device's rate and is always stereo. The other modes use the
    // processing rate, or 16000 when it cannot be read.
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
    // With nothing added and no observer that could have changed the mix, the conversion is
    // skipped and the block is not counted in mixCount_.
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
  // Only when 8000 is the highest codec rate among the players is the mixer given 8000; one faster
  // codec, or no known codec at all, gives -1.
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
  // Only r remembers a failed conversion: the block is still finished and handed over, and -1 is
  // returned at the end.
  if (mixed_.sample_rate_hz_ > 0 && values > 0 &&
      mixed_.sample_rate_hz_ != static_cast<int>(samplesPerSec)) {
    r = ResampleMixTo(samplesPerSec);
  } else if (values == 0) {
    // No frame came out of the mix: one block of silence at the device's rate.
    ResetFrame(mixed_, static_cast<int>(samplesPerSec), static_cast<int>(samplesPerSec / 100),
               mixed_.num_channels_ == 2 ? 2 : 1);
  }
  // File and effect audio come in after the rate conversion, at the device's rate.
  MixAudioFileOnFarend(kFarendFileAdd);
  MixAudioEffectOnFarend();
  // Taken before the tap and the volume, so the copy holds neither the observer's changes nor the
  // gain.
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

// Called with the mixer's lock already held. Users are pulled and delivered one by one and never
// mixed, so only the recap report, which needs no mix, is made.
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
  ForEachPlayerDroppingTimedOut([&](uint32_t uid, AudioPlayer* player) {
    // The user's file gets this 10 ms inside the pull.
    PullUserFrame(player, uid, desiredRate, userFrame_, mixerCallback_);
    DeliverUserFrame(observer, uid, userFrame_, renderTime);
  });
  RecapReport();
  ++mixCount_;
  return 0;
}

// Converts mixed_ in place by way of a scratch copy, since the resampler's output goes to the
// buffer its input came from. The scratch only grows and is reused between calls.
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
  // Rate and length are set even when the conversion failed, so the callers get a full block in
  // the device's format, zeroed in that case.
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
  // The channels are matched before the null test, so mixed_ ends in the device's layout even
  // without a buffer.
  if (nChannels == 2 && mixed_.num_channels_ == 1) AudioFrameOperations::MonoToStereo(&mixed_);
  if (nChannels == 1 && mixed_.num_channels_ == 2) AudioFrameOperations::StereoToMono(&mixed_);
  if (!audioSamples) return;
  // Copies no more than the device's buffer holds and fills what is missing with silence: 441 mono
  // samples for a 960-byte buffer give 882 bytes of audio and 78 of zeros.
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
