/*
 * Keeps the latest frame per user and turns these frames into one mix per Process call.
 * PushParticipantFrame stores a frame; Process picks the rate, UpdateToMix copies the chosen
 * frames into pool frames and sorts them into a mix list and a fade-out list, MixFromList weighs
 * and sums them at half level, and ApplyLimiter brings the sum back to full level. The result
 * stays in last_mixed_ for GetMixedFrame and the level report. Code that needs both locks takes
 * list_lock_ before mix_lock_, and new code must keep that order.
 */
#include "modules/audio_conference_mixer/source/audio_conference_mixer_impl.h"

#include <algorithm>
#include <cstring>

#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "modules/audio_conference_mixer/source/audio_frame_manipulator.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

// Limiter settings of the mixer's processing module.
const int kLimiterGainControlMode = 3;
// Doubling the mix after the limiter raises it by about 6 dB, so a target 7 dB under full scale
// leaves roughly 1 dB of room.
const int kLimiterTargetLevelDbfs = 7;
const int kBoostCompressionGainDb = 6;
// Smoothed levels are the meter's 0..9 scaled to 0..252.
const int32_t kLevelScale = 28;
// GetLoudestParticipant names a user only above this smoothed level.
const int32_t kLoudestThreshold = 120;
// Floor for ChooseFrequency, and its answer when there are no participants and no higher minimum
// is set.
const int32_t kMinimumFrequency = 8000;

// Adds frame (halved, converted to the mix's channels, scaled by gain) into mixed.
void MixFrames(AudioFrame& mixed, AudioFrame& frame, float gain) {
  // A frame with more channels than the mix is dropped, not folded down. Process gives the mix the
  // largest channel count found in its lists before it adds frames.
  if (mixed.num_channels_ < frame.num_channels_) return;
  // Halving first leaves headroom for the sum: two samples of 30000 become 15000 each and add up
  // to 30000, which still fits int16_t. The frame is changed in place, which is fine for pool
  // copies but would damage a participant's stored frame.
  frame >>= 1;
  if (mixed.num_channels_ > frame.num_channels_) {
    if (AudioFrameOperations::MonoToStereo(&frame) != 0) return;
  }
  frame *= gain;
  mixed += frame;
}

// Shared by the minimum setter and by ChooseFrequency, so a pushed 24000 Hz frame and a requested
// minimum of 24000 both lead to 32000. Other values pass through, and the callers check them.
int32_t NormaliseFrequency(int32_t freq) {
  if (freq == 12000) return 16000;
  if (freq == 24000) return 32000;
  return freq;
}

}  // namespace

AudioConferenceMixer* AudioConferenceMixer::Create(tavro::media::MediaEngineContext* context,
                                                   int32_t id) {
  AudioConferenceMixerImpl* mixer = new AudioConferenceMixerImpl(context, id);
  // Setup that can fail lives in Init because a constructor has no return value. A half-built
  // mixer can still be deleted, since the destructor checks whether the pool exists.
  if (!mixer->Init()) {
    delete mixer;
    return nullptr;
  }
  return mixer;
}

AudioConferenceMixerImpl::AudioConferenceMixerImpl(tavro::media::MediaEngineContext* context,
                                                   int32_t id,
                                                   std::unique_ptr<MixerLimiter> limiter)
    : context_(context),
      id_(id),
      mix_lock_(CriticalSectionWrapper::Create()),
      list_lock_(CriticalSectionWrapper::Create()),
      scheduler_(kProcessPeriodicityInMs),
      limiter_(std::move(limiter)) {}

bool AudioConferenceMixerImpl::Init() {
  if (!mix_lock_ || !list_lock_) return false;
  // A limiter handed to the constructor is kept; the default one is made just when none was given.
  if (!limiter_) limiter_ = CreateMixerLimiter(context_, id_);
  if (!limiter_) return false;
  if (MemoryPoolImpl::Create(_audioFramePool, kPoolSize) != 0) return false;
  output_frequency_ = 16000;
  // Samples per channel in 10 ms: 16000 / 100 = 160. Process recomputes it together with the
  // frequency, and the two must stay in step.
  sample_size_ = static_cast<uint16_t>(output_frequency_ / 100);
  if (limiter_->SetGainControlMode(kLimiterGainControlMode) != 0) return false;
  if (limiter_->SetTargetLevelDbfs(kLimiterTargetLevelDbfs) != 0) return false;
  if (limiter_->SetCompressionGainDb(0) != 0) return false;
  if (limiter_->EnableLimiter(true) != 0) return false;
  if (limiter_->Enable(true) != 0) return false;
  return true;
}

AudioConferenceMixerImpl::~AudioConferenceMixerImpl() {
  if (_audioFramePool) {
    // Process returns every frame it takes, so nothing is outstanding here.
    _audioFramePool->Terminate();
    delete _audioFramePool;
  }
  // Deletes the participants this mixer made in PushParticipantFrame. Those registered through
  // SetMixabilityStatus are not in owned_ and stay with their caller.
  for (MixerParticipant* p : owned_) delete p;
}

int32_t AudioConferenceMixerImpl::ChangeModuleId(int32_t id) {
  id_ = id;
  return 0;
}

int32_t AudioConferenceMixerImpl::TimeUntilNextProcess() {
  int32_t ms = 0;
  CriticalSectionScoped lock(mix_lock_.get());
  scheduler_.TimeToNextUpdate(ms);
  return ms;
}

// Matches by id, not by address, and takes no lock itself: its callers already hold list_lock_.
bool AudioConferenceMixerImpl::RemoveParticipantFromList(const MixerParticipant& participant,
                                                         MixerParticipantList& list) {
  MixerParticipantList::iterator it =
      std::find_if(list.begin(), list.end(),
                   [&](MixerParticipant* p) { return p->id() == participant.id(); });
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

// Counts registered users, not those with a fresh frame: five participants and two anonymous ones
// give 3 + 2 = 5. Callers hold list_lock_ and copy the result to num_mixed_participants_, which
// decides between plain copying and halved summing.
size_t AudioConferenceMixerImpl::CountMixed() const {
  return std::min<size_t>(participants_.size(), kMaximumAmountOfMixedParticipants) +
         anonymous_.size();
}

int32_t AudioConferenceMixerImpl::ChooseFrequency() const {
  int32_t highest = kMinimumFrequency;
  for (const MixerParticipant* p : participants_) {
    highest = std::max(highest, p->frame.sample_rate_hz_);
  }
  for (const MixerParticipant* p : anonymous_) {
    highest = std::max(highest, p->frame.sample_rate_hz_);
  }
  // The minimum can raise the rate but not lower it: frames at 8000 with a minimum of 16000 mix at
  // 16000, frames at 32000 stay at 32000.
  if (minimum_mixing_freq_ != -1 && minimum_mixing_freq_ > highest) highest = minimum_mixing_freq_;
  highest = NormaliseFrequency(highest);
  // One stored frame with an unsupported top rate, such as 44100, makes the whole Process call
  // fail, not just that user's part.
  if (highest != 8000 && highest != 16000 && highest != 32000 && highest != 48000) return -1;
  return highest;
}

int32_t AudioConferenceMixerImpl::Process() {
  {
    CriticalSectionScoped lock(mix_lock_.get());
    // A second call that arrives while one is running is turned away. Every later way out of
    // Process must lower the counter again, or all further calls would return -1.
    if (_processCalls != 0) return -1;
    ++_processCalls;
    scheduler_.ClaimPeriod();
  }
  AudioFrameList mixList;
  AudioFrameList rampOutList;
  AudioFrameList additionalList;
  MixedParticipantsMap mixedParticipantsMap;
  {
    // Holding list_lock_ across the frequency choice and the selection keeps a push or removal
    // from changing the frames between the two steps.
    CriticalSectionScoped lock(list_lock_.get());
    const int32_t freq = ChooseFrequency();
    if (freq < 0) {
      Trace::Add(kTraceError, kTraceAudioMixerServer, id_, "unsupported mixing frequency");
      CriticalSectionScoped mix(mix_lock_.get());
      --_processCalls;
      return -1;
    }
    // The new rate has to be in place before UpdateToMix, because CopyAtMixingFrequency converts
    // each frame to output_frequency_.
    if (freq != output_frequency_) {
      CriticalSectionScoped mix(mix_lock_.get());
      output_frequency_ = freq;
      sample_size_ = static_cast<uint16_t>(freq / 100);
    }
    pop_failed_ = false;
    size_t remaining = kMaximumAmountOfMixedParticipants;
    UpdateToMix(mixList, rampOutList, mixedParticipantsMap, remaining);
    GetAdditionalAudio(additionalList);
    // Runs after the selection because UpdateToMix still needs the flags of the previous round to
    // decide who fades in or out.
    UpdateMixedStatus(mixedParticipantsMap);
  }

  // A frame the pool could not give leaves a user out of this mix: the call reports it.
  int32_t result = pop_failed_ ? -1 : 0;
  AudioFrame* mixed = nullptr;
  // If this fails, last_mixed_ keeps the previous mix, while the frames already collected still go
  // back to the pool below.
  if (_audioFramePool->PopMemory(mixed) == -1) {
    Trace::Add(kTraceMemory, kTraceAudioMixerServer, id_, "failed PopMemory() call");
    result = -1;
  } else {
    CriticalSectionScoped lock(mix_lock_.get());
    // The mix is as wide as the widest frame in the three lists, so one stereo user makes it
    // stereo.
    int channels = 1;
    for (const AudioFrameList* list : {&mixList, &additionalList, &rampOutList}) {
      for (const AudioFrame* f : *list) channels = std::max(channels, f->num_channels_);
    }
    mixed->id_ = -1;
    mixed->timestamp_ = time_stamp_;
    // Zero marks an empty mix; after the three mixing calls it tells silence from a mix that needs
    // the limiter.
    mixed->samples_per_channel_ = 0;
    mixed->sample_rate_hz_ = output_frequency_;
    mixed->speech_type_ = AudioFrame::kNormalSpeech;
    mixed->vad_activity_ = AudioFrame::kVadPassive;
    mixed->num_channels_ = channels;
    mixed->energy_ = 0xFFFFFFFF;
    // The frame carries the stamp from before this step. The stamp advances by samples per
    // channel, for example 160 per call at 16000 Hz and 480 at 48000 Hz.
    time_stamp_ += sample_size_;

    MixFromList(*mixed, mixList);
    MixAllFromList(*mixed, additionalList);
    MixAllFromList(*mixed, rampOutList);

    if (mixed->samples_per_channel_ == 0) {
      mixed->samples_per_channel_ = sample_size_;
      memset(mixed->data_, 0, sizeof(int16_t) * sample_size_ * mixed->num_channels_);
    } else {
      limiter_->set_sample_rate_hz(output_frequency_);
      if (!ApplyLimiter(*mixed)) result = -1;
    }
    // The mix is stored even when the limiter reported an error. It must be copied before the
    // level update, which meters last_mixed_.
    last_mixed_.CopyFrom(*mixed);
    if (level_report_enabled_) UpdateParticipantLevels(mixList);
  }
  if (mixed) _audioFramePool->ReturnMemory(mixed);
  ClearAudioFrameList(mixList);
  ClearAudioFrameList(rampOutList);
  ClearAudioFrameList(additionalList);
  CriticalSectionScoped lock(mix_lock_.get());
  --_processCalls;
  return result;
}

// Fills the free slots in order of claim: voice-active frames first, then passive users from the
// previous mix, then passive newcomers. maxAudioFrameCounter comes in as the number of slots and
// leaves as the number still free. Each frame popped here ends up in mixList, in rampOutList or
// back in the pool.
void AudioConferenceMixerImpl::UpdateToMix(AudioFrameList& mixList, AudioFrameList& rampOutList,
                                           MixedParticipantsMap& mixedParticipantsMap,
                                           size_t& maxAudioFrameCounter) {
  const size_t mixListStartSize = mixList.size();
  AudioFrameList activeList;
  typedef std::list<std::pair<MixerParticipant*, AudioFrame*>> PassiveList;
  PassiveList passiveWasMixed;
  PassiveList passiveWasNotMixed;

  for (MixerParticipant* participant : participants_) {
    // A user without a new frame is left out of the map, so UpdateMixedStatus clears the mixed
    // flag and the next voice-active frame fades in.
    if (!participant->new_frame) continue;
    participant->new_frame = false;
    // A passive newcomer is considered just while the frames collected so far leave a slot open;
    // with three slots and three frames gathered, it goes back to the pool.
    const bool mustAddToPassive =
        maxAudioFrameCounter > activeList.size() + passiveWasMixed.size() +
                                   passiveWasNotMixed.size();
    const bool wasMixed = participant->IsMixed();

    AudioFrame* frame = nullptr;
    if (_audioFramePool->PopMemory(frame) == -1) {
      Trace::Add(kTraceMemory, kTraceAudioMixerServer, id_, "failed PopMemory() call");
      pop_failed_ = true;
      continue;
    }
    if (!CopyAtMixingFrequency(*participant, frame)) {
      _audioFramePool->ReturnMemory(frame);
      continue;
    }
    // The selection keys on the frame's id: tie it to the participant it came from.
    frame->id_ = participant->id();

    if (frame->vad_activity_ == AudioFrame::kVadActive) {
      if (!wasMixed) RampIn(*frame);
      if (activeList.size() < maxAudioFrameCounter) {
        activeList.push_front(frame);
        mixedParticipantsMap[frame->id_] = participant;
        continue;
      }
      ComputeFrameEnergy(*frame);
      AudioFrameList::iterator candidate = activeList.end();
      // The search starts from the new frame's own energy, so a frame has to be strictly quieter
      // to lose its slot. With active energies 900, 400 and 700, a new frame of 500 replaces the
      // 400, while a new one of 400 replaces nobody.
      uint32_t lowest = frame->energy_;
      for (AudioFrameList::iterator it = activeList.begin(); it != activeList.end(); ++it) {
        ComputeFrameEnergy(**it);
        if ((*it)->energy_ < lowest) {
          candidate = it;
          lowest = (*it)->energy_;
        }
      }
      if (candidate != activeList.end()) {
        AudioFrame* replaced = *candidate;
        MixedParticipantsMap::iterator found = mixedParticipantsMap.find(replaced->id_);
        MixerParticipant* replacedParticipant =
            found != mixedParticipantsMap.end() ? found->second : nullptr;
        // The replaced user must leave the map, or UpdateMixedStatus would flag it as mixed.
        if (found != mixedParticipantsMap.end()) mixedParticipantsMap.erase(found);
        activeList.erase(candidate);
        activeList.push_front(frame);
        mixedParticipantsMap[frame->id_] = participant;
        // A user heard in the last mix gets a fade-out so it does not stop abruptly. One that was
        // not heard needs none, and its frame goes straight back.
        if (replacedParticipant && replacedParticipant->IsMixed() && RampOut(*replaced) == 0) {
          rampOutList.push_back(replaced);
        } else {
          _audioFramePool->ReturnMemory(replaced);
        }
      } else if (wasMixed && RampOut(*frame) == 0) {
        // The new frame lost to louder ones, but its user was in the last mix, so this frame is
        // played once more as a fade-out. It is not entered in the map, which makes the user count
        // as unmixed from here on.
        rampOutList.push_back(frame);
      } else {
        _audioFramePool->ReturnMemory(frame);
      }
    } else if (wasMixed) {
      passiveWasMixed.push_back({participant, frame});
    } else if (mustAddToPassive) {
      RampIn(*frame);
      passiveWasNotMixed.push_back({participant, frame});
    } else {
      _audioFramePool->ReturnMemory(frame);
    }
  }

  for (AudioFrame* frame : activeList) mixList.push_back(frame);
  // Passive users from the last mix come first, which keeps the mix steady. With two active frames
  // and two such users, the first of them takes the third slot and the other frame returns to the
  // pool.
  for (PassiveList* passive : {&passiveWasMixed, &passiveWasNotMixed}) {
    for (auto& entry : *passive) {
      if (mixList.size() < maxAudioFrameCounter + mixListStartSize) {
        mixList.push_back(entry.second);
        mixedParticipantsMap[entry.second->id_] = entry.first;
      } else {
        _audioFramePool->ReturnMemory(entry.second);
      }
    }
  }
  maxAudioFrameCounter += mixListStartSize;
  // Leaves the free slots: with an empty list at the start and two frames chosen, 3 + 0 - 2 = 1.
  maxAudioFrameCounter -= mixList.size();
}

// Anonymous users skip the contest for the three slots. Their stored frame is taken without a look
// at new_frame, and an empty pool ends the collection with the frames gathered so far kept in the
// list.
void AudioConferenceMixerImpl::GetAdditionalAudio(AudioFrameList& additionalList) {
  const MixerParticipantList snapshot = anonymous_;
  for (MixerParticipant* participant : snapshot) {
    AudioFrame* frame = nullptr;
    if (_audioFramePool->PopMemory(frame) == -1) {
      Trace::Add(kTraceMemory, kTraceAudioMixerServer, id_, "failed PopMemory() call");
      pop_failed_ = true;
      return;
    }
    if (!CopyAtMixingFrequency(*participant, frame) || frame->samples_per_channel_ == 0) {
      _audioFramePool->ReturnMemory(frame);
      continue;
    }
    additionalList.push_back(frame);
  }
}

bool AudioConferenceMixerImpl::CopyAtMixingFrequency(MixerParticipant& participant,
                                                     AudioFrame* out) {
  const AudioFrame& in = participant.frame;
  // Frames already at the mixing rate need no filter, and empty ones have nothing to convert; both
  // are copied as they are and count as success.
  if (in.sample_rate_hz_ == output_frequency_ || in.samples_per_channel_ == 0) {
    out->CopyFrom(in);
    return true;
  }
  const int channels = in.num_channels_;
  // The resampler wants the total over all channels: 320 samples per channel in stereo are 640.
  // The result is a total too, so converting them from 32000 to 16000 Hz writes 320, or 160 per
  // channel.
  const int length = in.samples_per_channel_ * channels;
  int written = -1;
  if (PushResampler::IsValidFrame(in.sample_rate_hz_, channels, length) &&
      participant.resampler.InitializeIfNeeded(in.sample_rate_hz_, output_frequency_, channels) ==
          0) {
    written = participant.resampler.ResampleBlock(in.data_, length, out->data_,
                                                  AudioFrame::kMaxDataSizeSamples);
  }
  if (written < 0) {
    // Traced once per run of refusals, so a user who keeps sending unusable frames does not fill
    // the trace at every mix.
    if (!participant.resample_refused) {
      participant.resample_refused = true;
      Trace::Add(kTraceWarning, kTraceAudioMixerServer, id_,
                 "participant %d: a frame of %d samples at %d Hz cannot join a mix at %d Hz",
                 participant.id(), in.samples_per_channel_, in.sample_rate_hz_,
                 output_frequency_);
    }
    return false;
  }
  participant.resample_refused = false;
  // The resampler fills just the sample data, so the describing fields are set by hand. The rate
  // and length are the new ones; the voice activity must carry over because the selection depends
  // on it.
  out->id_ = in.id_;
  out->timestamp_ = in.timestamp_;
  out->num_channels_ = channels;
  out->samples_per_channel_ = written / channels;
  out->sample_rate_hz_ = output_frequency_;
  out->speech_type_ = in.speech_type_;
  out->vad_activity_ = in.vad_activity_;
  out->energy_ = in.energy_;
  out->mix_level_ = in.mix_level_;
  return true;
}

// Recomputes the flag of each participant from the map, so a user who was not chosen this round is
// reset to false.
void AudioConferenceMixerImpl::UpdateMixedStatus(
    const MixedParticipantsMap& mixedParticipantsMap) {
  for (MixerParticipant* participant : participants_) {
    bool mixed = false;
    for (const auto& entry : mixedParticipantsMap) {
      if (entry.second == participant) {
        mixed = true;
        break;
      }
    }
    participant->SetMixed(mixed);
  }
}

void AudioConferenceMixerImpl::ClearAudioFrameList(AudioFrameList& list) {
  for (AudioFrame*& frame : list) _audioFramePool->ReturnMemory(frame);
  list.clear();
}

void AudioConferenceMixerImpl::MixFromList(AudioFrame& mixed, const AudioFrameList& list) {
  if (list.empty()) return;
  // With a single registered user the frame is copied at full level without halving. ApplyLimiter
  // tests the same count to know that no doubling is due, so the two checks must change together.
  if (num_mixed_participants_ == 1) {
    mixed.CopyFrom(*list.front());
    return;
  }
  if (list.size() > static_cast<size_t>(kMaximumAmountOfMixedParticipants)) {
    Trace::Add(kTraceMemory, kTraceAudioMixerServer, id_,
               "Trying to mix more than max amount of mixed participants:%d!",
               kMaximumAmountOfMixedParticipants);
  }
  // Only the first three are weighed and mixed.
  float weights[kMaximumAmountOfMixedParticipants];
  size_t n = 0;
  for (const AudioFrame* f : list) {
    if (n == static_cast<size_t>(kMaximumAmountOfMixedParticipants)) break;
    weights[n++] = f->mix_level_;
  }
  float sum = 0.0f;
  float highest = -1.0f;
  for (size_t i = 0; i < n; ++i) {
    sum += weights[i];
    highest = std::max(highest, weights[i]);
  }
  // Example with mix levels 2, 3 and 5: the sum is 10, the larger of 8 and 5.5 is 8, so norm is 8.
  // The values 1 - weight / norm are 0.75, 0.625 and 0.375, the largest being 0.75. Divided by d
  // they give gains of about 1.0, 0.83 and 0.5, so a higher mix level means a lower gain.
  const float norm = std::min(sum, std::max(8.0f, 1.1f * highest));
  float r = -1.0f;
  if (norm > 0.0f) {
    for (size_t i = 0; i < n; ++i) r = std::max(r, 1.0f - weights[i] / norm);
  }
  const float d = r + 0.0001f;
  size_t i = 0;
  for (AudioFrame* f : list) {
    if (i == n) break;
    // Without any positive weight the frames are equals: each is mixed at unit gain.
    const float gain = norm > 0.0f ? std::max(0.01f, (1.0f - weights[i] / norm) / d) : 1.0f;
    MixFrames(mixed, *f, gain);
    ++i;
  }
}

void AudioConferenceMixerImpl::MixAllFromList(AudioFrame& mixed, const AudioFrameList& list) {
  if (list.empty()) return;
  if (num_mixed_participants_ == 1) {
    mixed.CopyFrom(*list.front());
    return;
  }
  for (AudioFrame* f : list) MixFrames(mixed, *f, 1.0f);
}

// Without a context or parameters the value stays 0 and the limiter path is used. It is read on
// each call, so it is not cached in the mixer.
bool AudioConferenceMixerImpl::ReadCpuPower() const {
  int value = 0;
  if (context_ && context_->parameters) {
    tavro::media::MediaEngineParameterCollection::readInt(context_->parameters->audio_cpuPower,
                                                          value);
  }
  return value != 0;
}

bool AudioConferenceMixerImpl::ReadHardLimiter() const {
  bool value = true;
  if (context_ && context_->parameters) {
    tavro::media::MediaEngineParameterCollection::readBool(
        context_->parameters->audio_hard_limiter_mixing, value);
  }
  return value;
}

bool AudioConferenceMixerImpl::ApplyLimiter(AudioFrame& mixed) {
  if (ReadCpuPower()) {
    // A lone user's frame was copied at full level, so doubling it here would make it twice as
    // loud.
    if (num_mixed_participants_ <= 1) return true;
    mixed += mixed;
    return true;
  }
  if (compression_boost_) {
    // A lone frame is still at full level; halving it puts it on the same footing as a sum, so the
    // doubling below restores it.
    if (num_mixed_participants_ == 1) mixed >>= 1;
    limiter_->SetCompressionGainDb(kBoostCompressionGainDb);
  } else if (num_mixed_participants_ <= 1) {
    return true;
  }
  int error = 0;
  if (ReadHardLimiter()) {
    // The channel count can change from one mix to the next as stereo users come and go, so it is
    // set before each run.
    limiter_->set_num_channels(mixed.num_channels_, mixed.num_channels_);
    error = limiter_->ProcessStream(&mixed);
  }
  // The halving in MixFrames and this doubling cancel: the limiter sees the half-level sum.
  mixed += mixed;
  if (error != 0) {
    Trace::Add(kTraceError, kTraceAudioMixerServer, id_, "Error from AudioProcessing: %d", error);
    return false;
  }
  return true;
}

void AudioConferenceMixerImpl::UpdateParticipantLevels(const AudioFrameList& mixList) {
  level_report_count_ = 0;
  const int32_t w = smoothing_weight_;
  for (MixerParticipant* p : participants_) {
    p->level_meter.ComputeLevel(p->frame);
    const int32_t level = p->level_meter.Level();
    // Blends in tenths with whole-number division. With w = 3, an old value of 100 and a meter
    // level of 5, this is (7 * 100 + 3 * 5 * 28) / 10 = 112. It runs for each participant, mixed
    // or not, so the value is current when a user enters the mix.
    p->smoothed_level = ((10 - w) * p->smoothed_level + w * level * kLevelScale) / 10;
    for (const AudioFrame* f : mixList) {
      if (f->id_ == p->id() && f->vad_activity_ == AudioFrame::kVadActive &&
          level_report_count_ < kMaximumLevelEntries) {
        level_report_[level_report_count_].id = p->id();
        level_report_[level_report_count_].level = p->smoothed_level;
        ++level_report_count_;
      }
    }
  }
  mixed_level_meter_.ComputeLevel(last_mixed_);
  mixed_level_ = mixed_level_meter_.Level() * kLevelScale;
}

int32_t AudioConferenceMixerImpl::SetMixabilityStatus(MixerParticipant& participant,
                                                      bool mixable) {
  // Comes before the search because it moves an anonymous user back to participants_, where the
  // code below can find and remove it.
  if (!mixable) SetAnonymousMixabilityStatus(participant, false);
  CriticalSectionScoped lock(list_lock_.get());
  MixerParticipantList::iterator it =
      std::find_if(participants_.begin(), participants_.end(),
                   [&](MixerParticipant* p) { return p->id() == participant.id(); });
  const bool present = it != participants_.end();
  // Asking for the state the user is already in is answered with -1 and a warning, and nothing
  // changes.
  if (present == mixable) {
    Trace::Add(kTraceWarning, kTraceAudioMixerServer, id_, "Mixable is aready %s",
               present ? "ON" : "off");
    return -1;
  }
  if (mixable) {
    // The list keeps the caller's address, so the object must outlive its registration.
    participants_.push_back(&participant);
    participant.SetMixed(false);
  } else if (!RemoveParticipantFromList(participant, participants_)) {
    Trace::Add(kTraceError, kTraceAudioMixerServer, id_, "failed to %s participant", "remove");
    return -1;
  }
  const size_t count = CountMixed();
  CriticalSectionScoped mix(mix_lock_.get());
  num_mixed_participants_ = count;
  return 0;
}

int32_t AudioConferenceMixerImpl::IsMixable(const MixerParticipant& participant, bool& mixable) {
  CriticalSectionScoped lock(list_lock_.get());
  mixable = std::any_of(participants_.begin(), participants_.end(),
                        [&](MixerParticipant* p) { return p->id() == participant.id(); });
  return 0;
}

int32_t AudioConferenceMixerImpl::SetAnonymousMixabilityStatus(MixerParticipant& participant,
                                                               bool anonymous) {
  CriticalSectionScoped lock(list_lock_.get());
  auto same = [&](MixerParticipant* p) { return p->id() == participant.id(); };
  MixerParticipantList::iterator it = std::find_if(anonymous_.begin(), anonymous_.end(), same);
  if (it != anonymous_.end()) {
    if (anonymous) return 0;
    // The pointer is saved first because erasing the list entry invalidates the iterator.
    MixerParticipant* p = *it;
    if (!RemoveParticipantFromList(*p, anonymous_)) {
      Trace::Add(kTraceError, kTraceAudioMixerServer, id_,
                 "unable to remove participant from anonymous list");
      return -1;
    }
    participants_.push_back(p);
    p->SetMixed(false);
    return 0;
  }
  if (!anonymous) return 0;
  MixerParticipantList::iterator pit =
      std::find_if(participants_.begin(), participants_.end(), same);
  if (pit == participants_.end()) {
    Trace::Add(kTraceWarning, kTraceAudioMixerServer, id_,
               "participant must be registered before turning it into anonymous");
    return -1;
  }
  MixerParticipant* p = *pit;
  participants_.erase(pit);
  anonymous_.push_back(p);
  // Clearing the flag means that a later return to the normal list starts as a newcomer, with a
  // fade-in.
  p->SetMixed(false);
  return 0;
}

int32_t AudioConferenceMixerImpl::IsMixedAnonymously(const MixerParticipant& participant,
                                                     bool& anonymous) {
  CriticalSectionScoped lock(list_lock_.get());
  anonymous = std::any_of(anonymous_.begin(), anonymous_.end(),
                          [&](MixerParticipant* p) { return p->id() == participant.id(); });
  return 0;
}

int32_t AudioConferenceMixerImpl::SetMinimumMixingFrequency(int32_t freq) {
  // Converted before the check, so 12000 and 24000 are accepted. 48000 is refused as a minimum,
  // although ChooseFrequency can reach it through a user's frame.
  freq = NormaliseFrequency(freq);
  if (freq != 8000 && freq != 16000 && freq != 32000 && freq != -1) {
    Trace::Add(kTraceError, kTraceAudioMixerServer, id_,
               "SetMinimumMixingFrequency incorrect frequency: %i", freq);
    return -1;
  }
  minimum_mixing_freq_ = freq;
  return 0;
}

int32_t AudioConferenceMixerImpl::GetMixedFrame(AudioFrame* frame) {
  if (!frame) return -1;
  frame->CopyFrom(last_mixed_);
  return 0;
}

int32_t AudioConferenceMixerImpl::PushParticipantFrame(int32_t id, const AudioFrame& frame) {
  CriticalSectionScoped lock(list_lock_.get());
  // A known user's frame is overwritten, so of two pushes before a Process call the later one
  // counts.
  MixerParticipantList::iterator it = std::find_if(
      participants_.begin(), participants_.end(), [&](MixerParticipant* p) { return p->id() == id; });
  if (it != participants_.end()) {
    (*it)->frame.CopyFrom(frame);
    (*it)->new_frame = true;
  } else {
    MixerParticipant* p = new MixerParticipant(id);
    p->frame.CopyFrom(frame);
    p->new_frame = true;
    participants_.push_back(p);
    // Membership in owned_ is what makes RemoveParticipant and the destructor delete this object.
    owned_.insert(p);
  }
  const size_t count = CountMixed();
  CriticalSectionScoped mix(mix_lock_.get());
  num_mixed_participants_ = count;
  return 0;
}

int32_t AudioConferenceMixerImpl::RemoveParticipant(int32_t id) {
  CriticalSectionScoped lock(list_lock_.get());
  MixerParticipantList::iterator it = std::find_if(
      participants_.begin(), participants_.end(), [&](MixerParticipant* p) { return p->id() == id; });
  if (it != participants_.end()) {
    MixerParticipant* p = *it;
    participants_.erase(it);
    // The erase succeeds for participants made here, and those are deleted; a caller's object just
    // leaves the list. An unknown id changes no list and still returns 0.
    if (owned_.erase(p)) delete p;
  }
  const size_t count = CountMixed();
  CriticalSectionScoped mix(mix_lock_.get());
  num_mixed_participants_ = count;
  return 0;
}

int32_t AudioConferenceMixerImpl::GetParticipantLevels(ParticipantLevel* entries,
                                                       int32_t* count, int32_t* mixedLevel) {
  if (entries && count) {
    // Up to kMaximumLevelEntries records are written without a size check, so the caller's array
    // must have room for ten.
    for (int32_t i = 0; i < level_report_count_; ++i) entries[i] = level_report_[i];
    *count = level_report_count_;
  }
  if (mixedLevel) *mixedLevel = mixed_level_;
  return 0;
}

int32_t AudioConferenceMixerImpl::GetLoudestParticipant(int32_t* id, int32_t* level) {
  int32_t best = 0;
  int32_t bestId = 0;
  for (int32_t i = 0; i < level_report_count_; ++i) {
    if (level_report_[i].level > best) {
      best = level_report_[i].level;
      bestId = level_report_[i].id;
    }
  }
  // At 120 or below the outputs stay as the caller left them while the result is still 0, so the
  // caller should preset them. Among equal levels the first entry wins.
  if (best > kLoudestThreshold) {
    if (id) *id = bestId;
    if (level) *level = best;
  }
  return 0;
}

int32_t AudioConferenceMixerImpl::SetLevelReportEnabled(bool enable) {
  // Switching the report off does not empty it: the getters go on returning the last values
  // computed.
  level_report_enabled_ = enable;
  return 0;
}

int32_t AudioConferenceMixerImpl::SetLevelSmoothing(int32_t weight) {
  // The weight counts tenths of the new level: 10 follows the meter at once, 0 keeps the old
  // smoothed value.
  smoothing_weight_ = weight;
  return 0;
}

int32_t AudioConferenceMixerImpl::SetCompressionBoost(bool enable) {
  compression_boost_ = enable;
  return 0;
}

}  // namespace TavroRTC
