// The output mixer's far-end extras: binaural positions of remote users, and the file and
// effect operations, which fail because no file decoder is attached to the mixer.
#include "chat_engine/output_mixer_effect.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <strings.h>
#include <vector>

#include "chat_engine/hrir_table.h"
#include "chat_engine/output_mixer.h"
#include "modules/audio_coding/neteq/time_scale_modification.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

constexpr int kHistory = kHrirFilterTaps - 1;

// The last started file, shared by every mixer of the process; each use is under the lock of
// the mixer that uses it. Only a file source writes it, and none is ever made here.
FarendFileRestartRecord& RestartRecord() {
  static FarendFileRestartRecord* record = new FarendFileRestartRecord();
  return *record;
}

int16_t Saturate(int64_t v) {
  return static_cast<int16_t>(std::min<int64_t>(32767, std::max<int64_t>(-32768, v)));
}

// y[k] = sum h[j] x[k - j] >> 16, x[-1..-24] from the history (x[-1] the newest); doubled.
// The sum is kept in 64 bits: for the loudest rows a full-scale input that follows the taps'
// signs passes 2^31, and a wrapped sum would turn a loud peak into one of the other sign.
void HrirFilter(const int16_t* h, const int16_t* history, const int16_t* src, int n,
                int16_t* out, int stride) {
  for (int k = 0; k < n; ++k) {
    int64_t acc = 0;
    for (int j = 0; j < kHrirFilterTaps; ++j) {
      const int at = k - j;
      const int16_t x = at >= 0 ? src[at] : history[kHistory + at];
      acc += static_cast<int32_t>(h[j]) * x;
    }
    out[k * stride] = Saturate((acc >> 16) * 2);
  }
}

// sample x gain truncated toward zero; the gain is the caller's, so a product beyond 32 bits
// (or no number) is bounded first rather than converted out of range.
int32_t TruncatedProduct(int16_t sample, float gain) {
  const double product = static_cast<double>(sample) * gain;
  if (!(product == product)) return 0;
  if (product >= 2147483647.0) return INT32_MAX;
  if (product <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(product);
}

}  // namespace

EffectPanningObject::EffectPanningObject() = default;

EffectPanningObject::~EffectPanningObject() {
  if (source) source->Close();
}

void OutputMixer::MixBinauralEffectOnFarend(int16_t* dst, const int16_t* src, int n,
                                            EffectPanningObject& effect) {
  TAVRO_CHECK(effect.effectPan <= 1.0f) << "effect.effectPan <= 1.0f";
  TAVRO_CHECK(effect.effectPan >= -1.0f) << "effect.effectPan >= -1.0f";
  const float pan = effect.effectPan;
  if (effect.binaural_mode == 0) {
    const float left = pan < 0 ? 1.0f : 1.0f - pan;
    const float right = pan < 0 ? pan + 1.0f : 1.0f;
    for (int i = 0; i < n; ++i) {
      dst[2 * i] = Saturate(dst[2 * i] + static_cast<int16_t>(src[i] * left));
      dst[2 * i + 1] = Saturate(dst[2 * i + 1] + static_cast<int16_t>(src[i] * right));
    }
    return;
  }
  if (effect.binaural_mode != 1 || n <= 0) return;
  if (!effect.hrir_history) {
    effect.hrir_history.reset(new int16_t[kHistory]);
    std::memset(effect.hrir_history.get(), 0, sizeof(int16_t) * kHistory);
  }
  std::vector<int16_t> stereo(static_cast<size_t>(2 * n));
  if (std::fabs(pan) <= 0.01f) {
    for (int i = 0; i < n; ++i) stereo[2 * i] = stereo[2 * i + 1] = src[i];
  } else {
    const float azimuth = pan <= 0 ? -pan * 90.0f : (1.0f - pan) * 90.0f + 270.0f;
    const int row = (static_cast<int>(azimuth) % 360) * 2;
    HrirFilter(kHrirTable[row], effect.hrir_history.get(), src, n, stereo.data(), 2);
    HrirFilter(kHrirTable[row + 1], effect.hrir_history.get(), src, n, stereo.data() + 1, 2);
  }
  // The newest 24 input samples carry over (older history first when the call was shorter).
  int16_t* history = effect.hrir_history.get();
  if (n >= kHistory) {
    std::memcpy(history, src + n - kHistory, sizeof(int16_t) * kHistory);
  } else {
    std::memmove(history, history + n, sizeof(int16_t) * (kHistory - n));
    std::memcpy(history + kHistory - n, src, sizeof(int16_t) * n);
  }
  for (int i = 0; i < 2 * n; ++i) dst[i] = Saturate(dst[i] + stereo[i]);
}

int OutputMixer::SetRemoteVoicePosition(unsigned uid, float pan, float gain) {
  CriticalSectionScoped cs(lock_.get());
  // Positions come from outside: the filter takes -1 .. 1 only.
  if (std::isnan(pan)) pan = 0.0f;
  pan = std::min(1.0f, std::max(-1.0f, pan));
  EffectPanningObject& entry = userPans_[uid];
  entry.effectPan = pan;
  entry.gain = gain;
  return 0;
}

void OutputMixer::PanBinauralFrames(AudioFrame& leftFrame, AudioFrame& rightFrame,
                                    AudioFrame& sourceFrame, EffectPanningObject& pan) {
  TAVRO_CHECK(sourceFrame.num_channels_ == 1) << "source_frame->num_channels_ == 1";
  TAVRO_CHECK(leftFrame.sample_rate_hz_ == rightFrame.sample_rate_hz_)
      << "left_frame->sample_rate_hz_ == rigth_frame->sample_rate_hz_";
  const int n = static_cast<int>(sourceFrame.samples_per_channel_);
  for (int i = 0; i < n; ++i) {
    sourceFrame.data_[i] = static_cast<int16_t>(TruncatedProduct(sourceFrame.data_[i], pan.gain));
  }
  if (sourceFrame.sample_rate_hz_ != 16000) pan.binaural_mode = 0;
  std::vector<int16_t> stereo(static_cast<size_t>(2 * n), 0);
  MixBinauralEffectOnFarend(stereo.data(), sourceFrame.data_, n, pan);
  if (leftFrame.samples_per_channel_ < n) return;
  for (int i = 0; i < n; ++i) {
    leftFrame.data_[i] = Saturate(leftFrame.data_[i] + stereo[2 * i]);
    rightFrame.data_[i] = Saturate(rightFrame.data_[i] + stereo[2 * i + 1]);
  }
}

const EffectPanningObject* OutputMixer::userPan(unsigned uid) const {
  CriticalSectionScoped cs(lock_.get());
  auto it = userPans_.find(uid);
  return it == userPans_.end() ? nullptr : &it->second;
}

bool OutputMixer::MixAudioFileOnFarend(int) {
  if (!fileSource_ || !filePlaying_ || filePaused_) return false;
  // The file plays from its source, which this engine never makes (StartPlayingFile fails), so
  // there is never a file to add or to replace the silence with.
  return false;
}

bool OutputMixer::MixAudioEffectOnFarend() {
  // Effects play in sound-id order from their preloaded samples, and the answer is the last
  // one's. None can be preloaded here (PreloadEffect fails, and PlayEffect drops an entry that
  // was not), so no effect is ever there to add audio.
  return false;
}

int OutputMixer::StartPlayingFile(const char* path, int cycle, bool publish, bool replace) {
  CriticalSectionScoped cs(lock_.get());
  return StartPlayingFileLocked(path, cycle, publish, replace);
}

int OutputMixer::StartPlayingFileLocked(const char* path, int cycle, bool publish, bool replace) {
  fileIsUrl_ = path && strncasecmp(path, "http", 4) == 0;
  if (!fileSource_) return -1;  // no decoder makes a file source here
  FarendFileRestartRecord& record = RestartRecord();
  record.path = path ? path : "";
  record.cycle = cycle;
  record.publish = publish;
  record.replace = replace;
  record.positionHandle = 0;
  if (!fileSource_->Open(path)) {
    fileSource_.reset();
    return -1;
  }
  filePlaying_ = true;
  const int samples = std::max(960, fileSource_->SamplesPer10Ms());
  fileBuffer_.reset(new int16_t[samples]());
  fileMixBuffer_.reset(new int16_t[fileMixCapacity_]());
  fileResampler_.reset(new PushResampler());
  filePositionMs_ = 0;
  fileNotReplace_ = replace ? 0 : 1;
  fileCyclesLeft_ = cycle;
  fileLoopForever_ = cycle == -1;
  filePublish_ = publish;
  fileDurationMs_ = fileSource_->DurationMs();
  return 0;
}

int OutputMixer::StopPlayingFile() {
  CriticalSectionScoped cs(lock_.get());
  if (fileSource_) fileSource_->Close();
  filePlaying_ = false;
  filePaused_ = false;
  return 0;
}

int OutputMixer::PauseFile(bool pause) {
  CriticalSectionScoped cs(lock_.get());
  filePaused_ = pause;
  return 0;
}

int OutputMixer::SetFileReplace(bool replace) {
  CriticalSectionScoped cs(lock_.get());
  fileNotReplace_ = replace ? 0 : 1;
  return 0;
}

int OutputMixer::SetFileVolume(int percent) {
  CriticalSectionScoped cs(lock_.get());
  fileGain_ = static_cast<float>(percent) / 100.0f;
  return 0;
}

int OutputMixer::GetFileVolume() {
  CriticalSectionScoped cs(lock_.get());
  return static_cast<int>(std::lround(100.0f * fileGain_));
}

int64_t OutputMixer::GetFileDuration() {
  CriticalSectionScoped cs(lock_.get());
  return fileDurationMs_;
}

int OutputMixer::GetFilePosition() {
  CriticalSectionScoped cs(lock_.get());
  return filePositionMs_;
}

// Seeking, the remaining time and the saved state belong to the file source: without one
// there is nothing to seek, ask or save.
int OutputMixer::SetFilePosition(int ms) {
  CriticalSectionScoped cs(lock_.get());
  if (!fileSource_) return -1;
  const int position = static_cast<int>(std::min<int64_t>(fileDurationMs_, std::max(ms, 0)));
  fileSource_->SetPositionMs(position);
  filePositionMs_ = position;
  return 0;
}

int OutputMixer::GetFileRemaining() {
  CriticalSectionScoped cs(lock_.get());
  return fileSource_ ? fileSource_->Remaining() : -1;
}

int OutputMixer::SaveFileState() {
  CriticalSectionScoped cs(lock_.get());
  if (!fileSource_) return 0;
  FarendFileRestartRecord& record = RestartRecord();
  record.positionHandle = fileSource_->PositionHandle();
  record.positionMs = filePositionMs_;
  record.paused = filePaused_;
  return 0;
}

int OutputMixer::RestoreFileState() {
  CriticalSectionScoped cs(lock_.get());
  const FarendFileRestartRecord record = RestartRecord();
  if (record.positionHandle == 0) return 0;
  filePaused_ = record.paused;
  StartPlayingFileLocked(record.path.c_str(), record.cycle, record.publish, record.replace);
  if (!fileIsUrl_ && fileSource_) fileSource_->RestorePosition(record.positionHandle);
  filePositionMs_ = record.positionMs;
  return 0;
}

int OutputMixer::PreloadEffect(int soundId, const char*) {
  CriticalSectionScoped cs(lock_.get());
  effects_.erase(soundId);
  Trace::Add(kTraceInfo, kTraceVoice, instanceId_ * 65536 + 99,
             "[Effect], fail to preload the file");
  return -1;
}

int OutputMixer::PlayEffect(int soundId, const char*, bool loop, float pitch, float pan,
                            float gain) {
  CriticalSectionScoped cs(lock_.get());
  pitch = pitch < 0.5f ? 0.5f : pitch > 2.0f ? 2.0f : std::round(pitch * 20.0f) / 20.0f;
  auto it = effects_.find(soundId);
  if (it != effects_.end() && it->second.preloaded) {
    it->second.loop = loop;
    it->second.position = 0;
    it->second.paused = false;
    it->second.pitch = pitch;
    it->second.effectPan = std::min(1.0f, std::max(-1.0f, std::isnan(pan) ? 0.0f : pan));
    it->second.gain = gain;
    return 0;
  }
  if (it != effects_.end()) effects_.erase(it);
  return -1;
}

int OutputMixer::StopEffect(int soundId) {
  CriticalSectionScoped cs(lock_.get());
  effects_.erase(soundId);
  return 0;
}

int OutputMixer::StopAllEffects() {
  CriticalSectionScoped cs(lock_.get());
  effects_.clear();
  return 0;
}

// Unknown ids are ignored.
void OutputMixer::SetEffectPaused(int soundId, bool paused) {
  CriticalSectionScoped cs(lock_.get());
  auto it = effects_.find(soundId);
  if (it != effects_.end()) it->second.paused = paused;
}

void OutputMixer::SetAllEffectsPaused(bool paused) {
  CriticalSectionScoped cs(lock_.get());
  for (auto& e : effects_) e.second.paused = paused;
}

int OutputMixer::PauseEffect(int soundId) {
  SetEffectPaused(soundId, true);
  return 0;
}

int OutputMixer::ResumeEffect(int soundId) {
  SetEffectPaused(soundId, false);
  return 0;
}

int OutputMixer::PauseAllEffects() {
  SetAllEffectsPaused(true);
  return 0;
}

int OutputMixer::ResumeAllEffects() {
  SetAllEffectsPaused(false);
  return 0;
}

float OutputMixer::GetEffectsVolume() {
  CriticalSectionScoped cs(lock_.get());
  return effectsVolume_;
}

int OutputMixer::SetEffectsVolume(float volume) {
  CriticalSectionScoped cs(lock_.get());
  effectsVolume_ = volume;
  return 0;
}

int OutputMixer::SetVolumeOfEffect(int soundId, float volume) {
  CriticalSectionScoped cs(lock_.get());
  auto it = effects_.find(soundId);
  if (it != effects_.end()) it->second.gain = volume;
  return 0;
}

}  // namespace TavroRTC
