// The conference mixer. Lock order: the mixing lock alone at the start of Process; then the
// list lock for the selection (the mixing lock taken inside it only to store the frequency and
// the participant count); then the mixing lock for the mixing. The list lock is never taken
// while the mixing lock is held. GetMixedFrame and the level getters read without a lock: they
// run on the playout thread, as Process does. The list lock guards both participant lists; the
// mixing lock guards the output timestamp, the scheduler and _processCalls; the mixing frequency
// and the participant count are written under both (so either lock suffices to read them). The
// owner (the output mixer) deletes the mixer once no call can reach it any more.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <set>

#include "modules/audio_conference_mixer/interface/audio_conference_mixer.h"
#include "modules/audio_conference_mixer/source/memory_pool.h"
#include "modules/audio_conference_mixer/source/mixer_limiter.h"
#include "modules/audio_conference_mixer/source/time_scheduler.h"
#include "system_wrappers/interface/critical_section_wrapper.h"

namespace TavroRTC {

class AudioConferenceMixerImpl : public AudioConferenceMixer {
 public:
  static const int kProcessPeriodicityInMs = 10;
  static const int kPoolSize = 50;

  // The limiter is the mixer's own; null takes the default one.
  AudioConferenceMixerImpl(tavro::media::MediaEngineContext* context, int32_t id,
                           std::unique_ptr<MixerLimiter> limiter = nullptr);
  ~AudioConferenceMixerImpl() override;
  bool Init();

  int32_t ChangeModuleId(int32_t id) override;
  int32_t TimeUntilNextProcess() override;
  int32_t Process() override;
  int32_t SetMixabilityStatus(MixerParticipant& participant, bool mixable) override;
  int32_t IsMixable(const MixerParticipant& participant, bool& mixable) override;
  int32_t SetAnonymousMixabilityStatus(MixerParticipant& participant, bool anonymous) override;
  int32_t IsMixedAnonymously(const MixerParticipant& participant, bool& anonymous) override;
  int32_t SetMinimumMixingFrequency(int32_t freq) override;
  int32_t GetMixedFrame(AudioFrame* frame) override;
  int32_t PushParticipantFrame(int32_t id, const AudioFrame& frame) override;
  int32_t RemoveParticipant(int32_t id) override;
  int32_t GetParticipantLevels(ParticipantLevel* entries, int32_t* count,
                               int32_t* mixedLevel) override;
  int32_t GetLoudestParticipant(int32_t* id, int32_t* level) override;
  int32_t SetLevelReportEnabled(bool enable) override;
  int32_t SetLevelSmoothing(int32_t weight) override;
  int32_t SetCompressionBoost(bool enable) override;

  int32_t MixingFrequency() const { return output_frequency_; }
  const MemoryPoolImpl* pool() const { return _audioFramePool; }

 private:
  typedef std::list<AudioFrame*> AudioFrameList;
  typedef std::list<MixerParticipant*> MixerParticipantList;
  typedef std::map<int32_t, MixerParticipant*> MixedParticipantsMap;

  // Under the list lock.
  // Unlinks the entry with the participant's id; false when the list has none.
  static bool RemoveParticipantFromList(const MixerParticipant& participant,
                                        MixerParticipantList& list);
  size_t CountMixed() const;
  int32_t ChooseFrequency() const;
  void UpdateToMix(AudioFrameList& mixList, AudioFrameList& rampOutList,
                   MixedParticipantsMap& mixedParticipantsMap, size_t& maxAudioFrameCounter);
  void GetAdditionalAudio(AudioFrameList& additionalList);
  void UpdateMixedStatus(const MixedParticipantsMap& mixedParticipantsMap);
  void ClearAudioFrameList(AudioFrameList& list);
  // The participant's frame into `out` at the mixing frequency: users of every rate are summed
  // sample for sample. False (out unusable) when the frame's rate or length cannot be converted.
  bool CopyAtMixingFrequency(MixerParticipant& participant, AudioFrame* out);
  // Under the mixing lock.
  void MixFromList(AudioFrame& mixed, const AudioFrameList& list);
  void MixAllFromList(AudioFrame& mixed, const AudioFrameList& list);
  bool ApplyLimiter(AudioFrame& mixed);
  void UpdateParticipantLevels(const AudioFrameList& mixList);
  bool ReadCpuPower() const;
  bool ReadHardLimiter() const;

  tavro::media::MediaEngineContext* const context_;
  int32_t id_;
  const std::unique_ptr<CriticalSectionWrapper> mix_lock_;
  const std::unique_ptr<CriticalSectionWrapper> list_lock_;
  int32_t minimum_mixing_freq_ = -1;
  int32_t output_frequency_ = 16000;
  uint16_t sample_size_ = 160;
  MemoryPoolImpl* _audioFramePool = nullptr;
  MixerParticipantList participants_;
  MixerParticipantList anonymous_;
  // Participants made by PushParticipantFrame; those handed in through SetMixabilityStatus stay
  // their owner's.
  std::set<MixerParticipant*> owned_;
  size_t num_mixed_participants_ = 0;
  uint32_t time_stamp_ = 0;
  MixPeriodScheduler scheduler_;
  AudioLevel mixed_level_meter_;
  uint16_t _processCalls = 0;
  std::unique_ptr<MixerLimiter> limiter_;
  AudioFrame last_mixed_;
  ParticipantLevel level_report_[kMaximumLevelEntries];
  int32_t level_report_count_ = 0;
  int32_t mixed_level_ = 0;
  bool level_report_enabled_ = false;
  int32_t smoothing_weight_ = 3;
  bool compression_boost_ = false;
  bool pop_failed_ = false;  // under the list lock
};

}  // namespace TavroRTC
