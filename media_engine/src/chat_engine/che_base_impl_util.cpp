// Conversation recording, the far-end file, effect and binaural position operations, and the
// device test bench.
//
// Conversation recording: the near end (what the local side sends) and the far end (what is
// played out) at 32 kHz mono, each to its own file and their sum to a third, the sum also
// offered to the frame observer through the mixed raw tap.
#include <algorithm>
#include <cstring>
#include <string>
#include <strings.h>

#include "chat_engine/che_base_impl.h"
#include "chat_engine/che_base_test_impl.h"
#include "chat_engine/che_errors.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_globals.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "common_audio/audio_level.h"
#include "common_audio/int16_ring_buffer.h"
#include "modules/audio_coding/main/acm2/push_resampler.h"
#include "modules/interface/module_common_types.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

// All three recordings and both rings use this rate; FeedRecording resamples each side to it, so
// RecordConversation can add the near and far blocks sample by sample.
constexpr int kConversationRate = 32000;
// 10 ms at 32 kHz: 32000 / 100 = 320 samples. WavFileWriter::Write takes no length and derives the
// same 320 from the rate given to Open, so the two must agree.
constexpr int kConversationBlock = 320;
// Twenty blocks of 320, or 200 ms of one side.
constexpr int kRecordingRingSamples = 6400;
// 10 ms of stereo 48 kHz: the capture file source's block.
constexpr int kCaptureFileBufferSamples = 960;
// Bounds how stale the sizes in a WAV header can get, so a recording that is cut off before Close
// still has a header covering all but roughly its last four seconds.
constexpr int kWavUpdateIntervalMs = 4000;

// Stands in for the conversation file while only the mixed tap wants the sum: takes and drops
// everything, and may be replaced by a real recording at any time.
class DiscardingWriter : public AudioFileWriter {
 public:
  bool Open(const char*, int, int, int) override { return true; }
  void Write(const int16_t*) override {}
  void Close() override {}
  void SetChannels(int) override {}
  void SetSampleRate(int) override {}
  void SetSamplesPerWrite(int) override {}
  void Flush() override {}
  int Reserved1() override { return 0; }
  int Reserved2() override { return 0; }
  bool Replaceable() override { return true; }
};

// Recording names may come from server-sent policy: only names below the working directory.
bool SafeRecordingName(const char* name) {
  // An absolute path would ignore the working directory altogether.
  if (name[0] == '/') return false;
  const std::string n(name);
  size_t start = 0;
  // Walks the name one path component at a time. Using <= rather than < lets the pass after a
  // trailing slash see an empty component, which is accepted, and start then moves past the end to
  // stop the loop.
  while (start <= n.size()) {
    size_t end = n.find('/', start);
    if (end == std::string::npos) end = n.size();
    // Only a whole component of two dots is refused: "a/../b" splits into "a", ".." and "b" and
    // fails on the second, while "a..b" is one component and passes.
    if (n.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

// False when the context, its parameters or a readable value is missing, so only an explicit true
// counts as set.
bool ExternalCaptureSet(tavro::media::MediaEngineContext* context) {
  using C = tavro::media::MediaEngineParameterCollection;
  C* p = context ? context->parameters : nullptr;
  bool value = false;
  return p && C::readBool(C::parameterOf(p->audio_external_capture), value) && value;
}

}  // namespace

// A capture file source stands in for the captured signal. None is ever made here (no file
// decoder is part of this engine): enabling only prepares the source's block, and the capture
// path keeps the captured signal.
int ChEBaseImpl::EnableCaptureFileSource(bool enable) {
  CriticalSectionScoped cs(recordingLock_.get());
  // Disabling with no source has nothing to close and leaves the block unallocated.
  if (!enable && !captureFileSource_) return 0;
  if (!enable) captureFileSource_->Close();
  if (!captureFileSource_) {
    if (!captureFileBuffer_) captureFileBuffer_.reset(new int16_t[kCaptureFileBufferSamples]());
    return 0;
  }
  if (!captureFileSource_->Open(enable)) {
    // A source that will not open is dropped, so ReadCaptureFile returns -1 from then on instead
    // of reading from it.
    captureFileSource_.reset();
    return 1;
  }
  return 0;
}

// Fills out with 10 ms at the wanted rate and channel count, which means out must hold rate / 100
// * channels values, for example 320 for 16 kHz stereo. On -1 the caller must not use out.
int ChEBaseImpl::ReadCaptureFile(int channels, int rate, int16_t* out) {
  CriticalSectionScoped cs(recordingLock_.get());
  if (!captureFileSource_) return -1;
  CaptureFileSource& source = *captureFileSource_;
  const int sourceChannels = source.Channels();
  // Counted over all channels, as the conversions below show: a stereo source at 48 kHz gives 960,
  // which is 480 per channel.
  const int length = source.SamplesPer10Ms();
  // The block holds 10 ms of 48 kHz stereo at most; a source that claims more is not read.
  if (length <= 0 || length > kCaptureFileBufferSamples || sourceChannels < 1 ||
      sourceChannels > 2 || channels < 1 || channels > 2) {
    return -1;
  }
  if (!captureFileBuffer_) captureFileBuffer_.reset(new int16_t[kCaptureFileBufferSamples]());
  int16_t* block = captureFileBuffer_.get();
  // A failed read rewinds the source so that the next call starts again from its beginning; this
  // call goes on with the block as it stands.
  if (!source.Read10Ms(block)) source.Rewind();
  // Channels first (in place), then the rate.
  int values = length;
  if (sourceChannels == 2 && channels == 1) {
    values = length / 2;
    for (int i = 0; i < values; ++i) {
      // Averaging in place works because index i never gets ahead of 2 * i, so no sample is
      // overwritten before it is read. The sum is formed as int and cannot overflow.
      block[i] = static_cast<int16_t>((block[2 * i] + block[2 * i + 1]) / 2);
    }
  } else if (sourceChannels == 1 && channels == 2) {
    // Doubling happens in the same block, so at most 480 mono samples fit; 10 ms of 48 kHz mono
    // fills it exactly.
    if (2 * length > kCaptureFileBufferSamples) return -1;
    AudioFrameOperations::MonoToStereo(block, length, block);
    values = 2 * length;
  }
  if (!captureFileResampler_) captureFileResampler_.reset(new PushResampler());
  // Set up with the output channel count because the block has already been converted; the
  // source's own count would misread the interleaving.
  if (captureFileResampler_->InitializeIfNeeded(source.SampleRate(), rate, channels) != 0) return -1;
  const int written =
      captureFileResampler_->ResampleBlock(block, values, out, rate / 100 * channels);
  return written < 0 ? -1 : 0;
}

int ChEBaseImpl::StartAudioRecording(const char* fileName, int quality) {
  return StartRecording(kConversation, fileName, quality);
}
int ChEBaseImpl::StopAudioRecording() { return StopRecording(kConversation); }
int ChEBaseImpl::StartNearendAudioRecording(const char* fileName) {
  return StartRecording(kNearend, fileName, 2);
}
int ChEBaseImpl::StopNearendAudioRecording() { return StopRecording(kNearend); }
int ChEBaseImpl::StartFarendAudioRecording(const char* fileName) {
  return StartRecording(kFarend, fileName, 2);
}
int ChEBaseImpl::StopFarendAudioRecording() { return StopRecording(kFarend); }

// Returns -1 only for a null or refused name. A side that is already recording, an aac name and a
// file that would not open all give 0, so 0 does not prove that a file is being written.
int ChEBaseImpl::StartRecording(RecordingSide side, const char* fileName, int quality) {
  if (!fileName) return -1;
  if (!SafeRecordingName(fileName)) {
    Trace::Add(kTraceError, kTraceVoice, instanceId_,
               "StartAudioRecording() refused file name outside the working directory");
    return -1;
  }
  std::string name(fileName);
  // A name shorter than an extension is no AAC name and is opened as it is.
  bool aac = false;
  // The last three characters are compared without regard to case and then lowercased in the name
  // itself, so "Call.WAV" is created as "Call.wav". No dot is looked for: "myaac" counts as an aac
  // name too.
  if (name.size() >= 3) {
    const size_t at = name.size() - 3;
    aac = strcasecmp(name.c_str() + at, "aac") == 0;
    for (size_t i = at; i < name.size(); ++i) {
      // The cast to unsigned char is needed because std::tolower is undefined for negative values,
      // which a plain char can hold for non-ASCII bytes.
      name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    }
  }
  std::unique_ptr<AudioFileWriter>* slot =
      side == kConversation ? &conversationWriter_ : side == kNearend ? &nearendWriter_ : &farendWriter_;
  {
    // This check must come before the file is opened: Open uses mode "wb", which would empty the
    // file of a running recording if it were started again under the same name. A discarding
    // writer in the conversation slot does not count as running.
    CriticalSectionScoped cs(writerLock_.get());
    if (side == kConversation && *slot && !(*slot)->Replaceable()) return 0;
    if (side != kConversation && *slot) return 0;
  }
  // No writer is made for aac names; the slot and its active flag stay as they were.
  if (aac) return 0;
  // Only the conversation's quality comes from the caller, so only it is clamped to 0..2; the side
  // recordings pass 2. WavFileWriter::Open ignores the value.
  if (side == kConversation) quality = std::min(2, std::max(0, quality));
  std::unique_ptr<AudioFileWriter> writer(new WavFileWriter(kWavUpdateIntervalMs));
  // The file opens outside the locks; a writer that fails to open is dropped silently.
  if (!writer->Open(name.c_str(), kConversationRate, 1, quality)) writer.reset();
  std::unique_ptr<AudioFileWriter> old;
  {
    // The writer lock is taken before the recording lock here, in EnsureConversationForTap and in
    // RecordConversation. Taking them the other way round anywhere could deadlock.
    CriticalSectionScoped cs(writerLock_.get());
    {
      CriticalSectionScoped rs(recordingLock_.get());
      // The conversation needs both rings, a side recording only its own. A ring is made once and
      // then reused, since StopRecording leaves it in place.
      if (side != kFarend && !nearendRing_) {
        nearendRing_.reset(new Int16RingBuffer(kRecordingRingSamples, true));
      }
      if (side != kNearend && !farendRing_) {
        farendRing_.reset(new Int16RingBuffer(kRecordingRingSamples, true));
      }
    }
    // The slot was unlocked while the file opened, so whatever it holds by now is moved out and
    // closed below. After a failed open the slot ends up empty, which also removes a discarding
    // writer.
    old = std::move(*slot);
    *slot = std::move(writer);
    std::atomic<bool>& active = side == kConversation ? conversationActive_
                                : side == kNearend    ? nearendActive_
                                                      : farendActive_;
    // The flag follows the slot and changes under the same lock, so it is true exactly when a
    // writer was installed.
    active = *slot != nullptr;
  }
  // Closing rewrites the header and touches the disk, so it is done after the writer lock is
  // released and does not hold up RecordConversation.
  if (old) old->Close();
  return 0;
}

// Takes the writer out under the lock and closes it outside. RecordConversation holds the same
// lock while it writes, so no write can be under way on the writer being closed. Stopping a side
// that is not recording is harmless and returns 0.
int ChEBaseImpl::StopRecording(RecordingSide side) {
  std::unique_ptr<AudioFileWriter> old;
  {
    CriticalSectionScoped cs(writerLock_.get());
    std::unique_ptr<AudioFileWriter>& slot = side == kConversation ? conversationWriter_
                                             : side == kNearend    ? nearendWriter_
                                                                   : farendWriter_;
    old = std::move(slot);
    (side == kConversation ? conversationActive_ : side == kNearend ? nearendActive_ : farendActive_) =
        false;
  }
  if (old) old->Close();
  return 0;
}

// RecordConversation forms the sum only when a conversation writer exists, so the tap needs one
// even when nobody records. This installs the discarding writer and the rings if the slot is
// empty.
void ChEBaseImpl::EnsureConversationForTap() {
  // A cheap check of the atomic flag without the lock; the slot is tested again under the lock
  // because a recording may have started in between.
  if (conversationActive_) return;
  CriticalSectionScoped cs(writerLock_.get());
  if (conversationWriter_) return;
  conversationWriter_.reset(new DiscardingWriter());
  // The flag may be seen before the rings exist; FeedRecording returns 0 for a null ring and
  // RecordConversation tests both pointers.
  conversationActive_ = true;
  CriticalSectionScoped rs(recordingLock_.get());
  if (!nearendRing_) nearendRing_.reset(new Int16RingBuffer(kRecordingRingSamples, true));
  if (!farendRing_) farendRing_.reset(new Int16RingBuffer(kRecordingRingSamples, true));
}

// Turns one block into 32 kHz mono and queues it. The caller must hold the recording lock, which
// guards the ring and the resampler. Returns the number of samples queued, 0 when the side has no
// ring, or a negative value on bad input or a resampler failure.
int ChEBaseImpl::FeedRecording(Int16RingBuffer* ring, PushResampler& resampler,
                               const int16_t* data, int samplesPerChannel, int channels) {
  if (!ring) return 0;
  // The limit of 960 is the size of the mono buffer below, 10 ms at 96 kHz.
  if (!data || samplesPerChannel <= 0 || samplesPerChannel > 960 || channels < 1 ||
      channels > 2) {
    return -1;
  }
  // A full ring means nobody has drained it for 200 ms, for instance a far side waiting for a near
  // side that never comes. The backlog is dropped as a whole and queuing starts afresh.
  if (ring->size() > kRecordingRingSamples - 1) ring->Clear();
  int16_t mono[960];
  for (int i = 0; i < samplesPerChannel; ++i) {
    // Stereo is averaged in 32 bits, as two samples of 32767 add up to 65534. The shift rounds
    // down, so -3 becomes -2.
    mono[i] = channels == 1 ? data[i]
                            : static_cast<int16_t>((static_cast<int32_t>(data[2 * i]) +
                                                    data[2 * i + 1]) >> 1);
  }
  // The input rate is worked out from the block length on the rule that each call brings exactly
  // 10 ms: 441 samples mean 44100 Hz, 480 mean 48000 Hz. Blocks of another duration would be
  // resampled at the wrong ratio.
  if (resampler.InitializeIfNeeded(samplesPerChannel * 100, kConversationRate, 1) != 0) {
    return -1;
  }
  int16_t out[kConversationBlock * 3];
  const int n = resampler.ResampleBlock(mono, samplesPerChannel, out, kConversationBlock * 3);
  if (n < 0) return n;
  ring->Append(out, static_cast<uint32_t>(n));
  return n;
}

// Each side has its own resampler, so near and far blocks may arrive at different rates without
// setting up each other's resampler again on every call.
int ChEBaseImpl::FeedFarendRecording(const int16_t* data, int samplesPerChannel, int channels) {
  CriticalSectionScoped cs(recordingLock_.get());
  return FeedRecording(farendRing_.get(), *farendResampler_, data, samplesPerChannel, channels);
}

int ChEBaseImpl::FeedNearendRecording(const int16_t* data, int samples) {
  CriticalSectionScoped cs(recordingLock_.get());
  return FeedRecording(nearendRing_.get(), *nearendResampler_, data, samples, 1);
}

// Drains the rings block by block until neither side, or with a conversation writer the near side,
// has 320 samples left. The writer lock is held throughout so that no writer can disappear
// mid-write; the recording lock covers only the ring reads, so file writes do not stall the
// feeding calls.
int ChEBaseImpl::RecordConversation() {
  CriticalSectionScoped cs(writerLock_.get());
  if (!nearendBlock_) nearendBlock_.reset(new int16_t[kConversationBlock]());
  if (!farendBlock_) farendBlock_.reset(new int16_t[kConversationBlock]());
  int16_t* const nearBlock = nearendBlock_.get();
  int16_t* const farBlock = farendBlock_.get();
  for (;;) {
    bool nearReady, farReady;
    // Both blocks start as silence; a ready side fills its own.
    std::fill(nearBlock, nearBlock + kConversationBlock, 0);
    std::fill(farBlock, farBlock + kConversationBlock, 0);
    {
      CriticalSectionScoped rs(recordingLock_.get());
      // A partial block is left in its ring for a later call, as the writers take only whole
      // blocks.
      nearReady = nearendRing_ && nearendRing_->HasAtLeast(kConversationBlock);
      farReady = farendRing_ && farendRing_->HasAtLeast(kConversationBlock);
      if (!nearReady && !farReady) return 0;
      // The conversation waits for its near side; the far side stays in its ring until then.
      if (conversationWriter_ && !nearReady) return 0;
      if (nearReady) nearendRing_->Read(nearBlock, kConversationBlock);
      if (farReady) farendRing_->Read(farBlock, kConversationBlock);
    }
    // The side files need only their own block, while the sum below needs both.
    if (nearReady && nearendWriter_) nearendWriter_->Write(nearBlock);
    if (farReady && farendWriter_) farendWriter_->Write(farBlock);
    if (conversationWriter_ && nearReady && farReady) {
      int16_t sum[kConversationBlock];
      for (int i = 0; i < kConversationBlock; ++i) {
        const int32_t v = static_cast<int32_t>(nearBlock[i]) + farBlock[i];
        // Clamped because two loud sides can exceed 16 bits: 30000 + 10000 = 40000 is written as
        // 32767, where a plain cast would wrap to -25536.
        sum[i] = static_cast<int16_t>(std::min(32767, std::max(-32768, v)));
      }
      conversationWriter_->Write(sum);
      // The sum is already written when the tap is offered it. If the tap refuses its format,
      // draining stops for this call and the remaining blocks wait in the rings.
      if ((tavro::media::audioFrameObserver() || ExternalCaptureSet(context_)) &&
          !MixedRawTap(sum)) {
        return 0;
      }
    }
  }
}

// Collects the 10 ms sums into frames of the size the observer asked for. It returns false only
// when that size is refused; a resampling failure loses the block but returns true, so the
// recording carries on.
bool ChEBaseImpl::MixedRawTap(const int16_t* sum) {
  if (!mixedRaw_) mixedRaw_.reset(new RawAudioHandler());
  RawAudioHandler& h = *mixedRaw_;
  // A value of -1 means not chosen: the rate falls back to 32000 and the frame size, derived after
  // it, to 10 ms at that rate, which is 320.
  if (h.sampleRate == -1) h.sampleRate = kConversationRate;
  h.channels = 1;
  const int per10 = h.sampleRate / 100;
  if (h.samplesPerCall == -1) h.samplesPerCall = per10;
  // Each call adds 10 ms and consumes at most one frame, so a frame shorter than 10 ms would let
  // the ring grow without end. With 48000 Hz and 1024 samples per call, each block adds 480; the
  // third brings 1440, one frame goes out and 416 stay.
  if (h.samplesPerCall < per10) {
    Trace::Add(kTraceError, kTraceVoice, -1,
               "The required mixed raw format is not supported, required samples = %d",
               h.samplesPerCall);
    return false;
  }
  if (h.sampleRate == kConversationRate) {
    h.inputRing.Append(sum, kConversationBlock);
  } else {
    int16_t out[RawAudioHandler::kScratchSamples];
    if (mixedResampler_->InitializeIfNeeded(kConversationRate, h.sampleRate, 1) != 0) return true;
    const int n = mixedResampler_->ResampleBlock(sum, kConversationBlock, out,
                                                 RawAudioHandler::kScratchSamples);
    if (n > 0) h.inputRing.Append(out, static_cast<uint32_t>(n));
  }
  if (h.inputRing.HasAtLeast(static_cast<uint32_t>(h.samplesPerCall))) {
    if (tavro::media::IAudioFrameObserver* observer = tavro::media::audioFrameObserver()) {
      // The frame points straight into the ring, so its samples are good only until Consume below;
      // delivery has to come first.
      tavro::media::IAudioFrameObserver::AudioFrame frame{
          0, h.samplesPerCall, 2, 1, h.sampleRate, const_cast<int16_t*>(h.inputRing.Data()), 0};
      observer->deliverMixedFrame(frame);
    }
    // Consumed even with no observer registered, otherwise the ring would keep filling while only
    // external capture is set.
    h.inputRing.Consume(static_cast<uint32_t>(h.samplesPerCall));
  }
  return true;
}

}  // namespace TavroRTC

// ---- Far-end file mixing, effects and binaural positions ----

namespace TavroRTC {

namespace {
// The observer's error for a far-end file or an effect that could not start.
constexpr int kFarendMixingFailed = 701;
}  // namespace

// A missing mixer counts as a failed start and takes the same path: a trace, the 701 report and
// -1.
int ChEBaseImpl::StartRenderFarendAudioFile(const char* path, int cycle, bool publish,
                                            bool replace) {
  const int result = outputMixer_ ? outputMixer_->StartPlayingFile(path, cycle, publish, replace) : -1;
  if (result < 0) {
    Trace::Add(kTraceError, kTraceVoice, instanceId_,
               "StartRenderFarendAudioFile() failed to start the message mixing, err = %d", result);
    ReportEngineError(kFarendMixingFailed);
  }
  return result;
}

int ChEBaseImpl::StopRenderFarendAudioFile() {
  // With no mixer nothing can be playing, so stopping succeeds with 0.
  return outputMixer_ ? outputMixer_->StopPlayingFile() : 0;
}
// This and the file calls below return -1 when there is no mixer, and otherwise hand back the
// mixer's own result.
int ChEBaseImpl::PauseRenderFarendAudioFile(bool pause) {
  return outputMixer_ ? outputMixer_->PauseFile(pause) : -1;
}
int ChEBaseImpl::SetFarendAudioFileReplace(bool replace) {
  return outputMixer_ ? outputMixer_->SetFileReplace(replace) : -1;
}
int ChEBaseImpl::SetFarendAudioFileVolume(int percent) {
  return outputMixer_ ? outputMixer_->SetFileVolume(percent) : -1;
}
int ChEBaseImpl::GetFarendAudioFileVolume() {
  return outputMixer_ ? outputMixer_->GetFileVolume() : -1;
}
int64_t ChEBaseImpl::GetFarendAudioFileDuration() {
  return outputMixer_ ? outputMixer_->GetFileDuration() : -1;
}
int ChEBaseImpl::GetFarendAudioFilePosition() {
  return outputMixer_ ? outputMixer_->GetFilePosition() : -1;
}
int ChEBaseImpl::SetFarendAudioFilePosition(int ms) {
  return outputMixer_ ? outputMixer_->SetFilePosition(ms) : -1;
}
int ChEBaseImpl::GetFarendAudioFileRemaining() {
  return outputMixer_ ? outputMixer_->GetFileRemaining() : -1;
}
int ChEBaseImpl::SaveFarendAudioFileState() {
  return outputMixer_ ? outputMixer_->SaveFileState() : -1;
}
int ChEBaseImpl::RestoreFarendAudioFileState() {
  return outputMixer_ ? outputMixer_->RestoreFileState() : -1;
}

// A failure is both kept as the last error and reported as 701; a missing mixer is treated the
// same way.
int ChEBaseImpl::PlayEffect(int soundId, const char* filePath, bool loop, float pitch, float pan,
                            float gain) {
  const int result =
      outputMixer_ ? outputMixer_->PlayEffect(soundId, filePath, loop, pitch, pan, gain) : -1;
  if (result < 0) {
    statistics_.SetLastError(kChEVolumeReportFailed, kTraceError,
                             "PlayEffect() failed to start the effect mixing");
    ReportEngineError(kFarendMixingFailed);
  }
  return result;
}

int ChEBaseImpl::StopEffect(int soundId) {
  return outputMixer_ ? outputMixer_->StopEffect(soundId) : -1;
}
int ChEBaseImpl::StopAllEffects() { return outputMixer_ ? outputMixer_->StopAllEffects() : -1; }

int ChEBaseImpl::PreloadEffect(int soundId, const char* filePath) {
  const int result = outputMixer_ ? outputMixer_->PreloadEffect(soundId, filePath) : -1;
  if (result < 0) {
    statistics_.SetLastError(kChEVolumeReportFailed, kTraceError,
                             "PlayEffect() failed to preload the effect file");
    ReportEngineError(kFarendMixingFailed);
  }
  return result;
}

// Unloading is the same operation as stopping, so it also ends an effect that is still playing.
int ChEBaseImpl::UnloadEffect(int soundId) { return StopEffect(soundId); }
int ChEBaseImpl::PauseEffect(int soundId) {
  return outputMixer_ ? outputMixer_->PauseEffect(soundId) : -1;
}
int ChEBaseImpl::ResumeEffect(int soundId) {
  return outputMixer_ ? outputMixer_->ResumeEffect(soundId) : -1;
}
int ChEBaseImpl::PauseAllEffects() { return outputMixer_ ? outputMixer_->PauseAllEffects() : -1; }
int ChEBaseImpl::ResumeAllEffects() {
  return outputMixer_ ? outputMixer_->ResumeAllEffects() : -1;
}
// Without a mixer this gives 0, not the -1 of its neighbours, so a caller cannot tell that case
// from a volume of zero.
float ChEBaseImpl::GetEffectsVolume() { return outputMixer_ ? outputMixer_->GetEffectsVolume() : 0; }
int ChEBaseImpl::SetEffectsVolume(float volume) {
  return outputMixer_ ? outputMixer_->SetEffectsVolume(volume) : -1;
}
int ChEBaseImpl::SetVolumeOfEffect(int soundId, float volume) {
  return outputMixer_ ? outputMixer_->SetVolumeOfEffect(soundId, volume) : -1;
}
int ChEBaseImpl::SetRemoteVoicePosition(unsigned int uid, float pan, float gain) {
  return outputMixer_ ? outputMixer_->SetRemoteVoicePosition(uid, pan, gain) : -1;
}

}  // namespace TavroRTC

// ---- Device test bench ----

namespace TavroRTC {

// Prepares the device for either the speaker or the microphone test. Only a missing device module
// or a failed Init ends it with -1; failed registrations and device steps are recorded as the last
// error and the setup continues.
int ChEBaseImpl::InitTestADM(bool playout) {
  CriticalSectionScoped cs(apiLock_.get());
  if (!testTransport_) testTransport_.reset(new ChEBaseTestImpl(nearEnd_.get()));
  if (!deviceModule_) {
    statistics_.SetLastError(kChEDeviceOperationFailed, kTraceError,
                             "ChEBaseImpl::InitTestADM() failed to initialize the ADM");
    return -1;
  }
  // Makes the test transport the receiver of the device's audio, so recorded blocks go to its
  // level meter. It is registered before Init so that it is in place when the device starts.
  if (deviceModule_->RegisterAudioCallback(testTransport_.get()) != 0) {
    statistics_.SetLastError(kChEDeviceOperationFailed, kTraceWarning,
                             "ChEBaseImpl::InitTestADM() failed to register audio callback for the ADM");
  }
  if (deviceModule_->RegisterEventObserver(this) != 0) {
    statistics_.SetLastError(kChEDeviceOperationFailed, kTraceWarning,
                             "ChEBaseImpl::InitTestADM() failed to register event observer for the ADM");
  }
  if (processThread_) {
    processThread_->RegisterModule(deviceModule_);
    processThread_->Start();
  }
  if (deviceModule_->Init() != 0) {
    statistics_.SetLastError(kChEDeviceOperationFailed, kTraceError,
                             "ChEBaseImpl::InitTestADM() failed to initialize the ADM");
    return -1;
  }
  bool available = false;
  if (playout) {
    // An empty name means no test device was picked, so the default one is used.
    const int32_t set = testPlayoutDevice_.empty()
                            ? deviceModule_->SetPlayoutDevice(che::DeviceModule::kDefaultDevice)
                            : deviceModule_->SetPlayoutDeviceByName(testPlayoutDevice_.c_str());
    if (set != 0) {
      statistics_.SetLastError(kChEDeviceOperationFailed, kTraceInfoDebug,
                               "ChEBaseImpl::InitADM() failed to set the testing output device");
    }
    // The answer is only recorded: InitSpeaker is tried even when the check fails or says no. The
    // flag is read only if the query itself succeeded.
    if (deviceModule_->SpeakerIsAvailable(&available) != 0) {
      statistics_.SetLastError(kChESpeakerProblem, kTraceInfoDebug,
                               "ChEBaseImpl::InitADM() failed to check speaker availability, "
                               "trying to initialize speaker anyway");
    } else if (!available) {
      statistics_.SetLastError(kChESpeakerProblem, kTraceInfoDebug,
                               "ChEBaseImpl::InitADM() speaker not available, trying to initialize "
                               "speaker anyway");
    }
    if (deviceModule_->InitSpeaker() != 0) {
      statistics_.SetLastError(kChESpeakerProblem, kTraceInfoDebug,
                               "ChEBaseImpl::InitADM() failed to initialize the speaker");
    }
  } else {
    const int32_t set =
        testRecordingDevice_.empty()
            ? deviceModule_->SetRecordingDevice(che::DeviceModule::kDefaultDevice)
            : deviceModule_->SetRecordingDeviceByName(testRecordingDevice_.c_str());
    if (set != 0) {
      statistics_.SetLastError(kChEDeviceSettingFailed, kTraceInfoDebug,
                               "ChEBaseImpl::InitADM() failed to set the testing input device");
    }
    if (deviceModule_->MicrophoneIsAvailable(&available) != 0) {
      statistics_.SetLastError(kChEMicrophoneProblem, kTraceInfoDebug,
                               "ChEBaseImpl::InitADM() failed to check microphone availability, "
                               "trying to initialize microphone anyway");
    } else if (!available) {
      statistics_.SetLastError(kChEMicrophoneProblem, kTraceInfoDebug,
                               "ChEBaseImpl::InitADM() microphone not available, trying to "
                               "initialize microphone anyway");
    }
    if (deviceModule_->InitMicrophone() != 0) {
      statistics_.SetLastError(kChEMicrophoneProblem, kTraceInfoDebug,
                               "ChEBaseImpl::InitADM() failed to initialize the microphone");
    }
  }
  statistics_.SetInitialized();
  return 0;
}

void ChEBaseImpl::TerminateTest() {
  Trace::Add(kTraceApiCall, kTraceVoice, instanceId_, "TerminateTest()");
  CriticalSectionScoped cs(apiLock_.get());
  TerminateInternal();
}

// Accepts only three rates; -1 is turned down without a trace, any other value with one. The
// transport must accept the file before the device is touched.
int ChEBaseImpl::StartTestPlayout(const char* fileName, int bitrate) {
  CriticalSectionScoped cs(apiLock_.get());
  testPlayoutActive_ = true;
  if (bitrate == -1) return -1;
  // The rate may come from outside: any other value is refused rather than trusted.
  if (bitrate != 24000 && bitrate != 32000 && bitrate != 48000) {
    Trace::Add(kTraceError, kTraceVoice, instanceId_,
               "StartTestPlayout() unsupported bitrate %d", bitrate);
    return -1;
  }
  if (!testTransport_) return -1;
  const int started = testTransport_->StartTestPlayout(fileName, bitrate);
  if (started != 0) return started;
  if (playoutRunning_) return 0;
  if (!deviceModule_) return -1;
  // A device whose playout is already initialized is taken as running, so it is not started a
  // second time.
  if (deviceModule_->PlayoutIsInitialized()) {
    playoutRunning_ = true;
    return 0;
  }
  if (deviceModule_->InitPlayout() != 0) {
    Trace::Add(kTraceError, kTraceVoice, instanceId_, "StartTestPlayout() failed to initialize playout");
    return -1;
  }
  if (deviceModule_->StartPlayout() != 0) {
    Trace::Add(kTraceError, kTraceVoice, instanceId_, "StartTestPlayout() failed to start playout");
    return -1;
  }
  playoutRunning_ = true;
  return 0;
}

// The argument decides only whether the transport is stopped as well; the device is stopped in
// either case if it was running.
int ChEBaseImpl::StopTestPlayout(bool stopFile) {
  CriticalSectionScoped cs(apiLock_.get());
  testPlayoutActive_ = false;
  if (stopFile && testTransport_) testTransport_->StopTestPlayout();
  if (!playoutRunning_) return 0;
  // Cleared before the device is asked to stop, so after a failed stop a second call returns 0
  // without trying again.
  playoutRunning_ = false;
  levelMeter_->Clear();
  if (deviceModule_ && deviceModule_->StopPlayout() != 0) {
    statistics_.SetLastError(kChETestPlayoutStopFailed, kTraceError,
                             "StopPlayout() failed to stop playout");
    return -1;
  }
  if (testTransport_) testTransport_->SetReportCallback(nullptr);
  return 0;
}

// The argument ends up as the report interval in milliseconds. Interval and callback are set
// before recording starts, so the first blocks are already counted and reported correctly.
int ChEBaseImpl::StartTestSend(int mode) {
  Trace::Add(kTraceApiCall, kTraceVoice, instanceId_, "StartTestSend");
  CriticalSectionScoped cs(apiLock_.get());
  testSendActive_ = true;
  if (testTransport_) {
    testTransport_->SetReportInterval(mode);
    tavro::media::IJitterStatistics* callback;
    {
      // The pointer is copied under its own lock and that lock is released before the transport's
      // is taken, so the two are never nested here.
      CriticalSectionScoped cb(callbackLock_.get());
      callback = jitterCallback_;
    }
    testTransport_->SetReportCallback(callback);
  }
  if (!deviceModule_) return -1;
  // If recording is already initialized, the device is left alone and the running flag keeps its
  // value.
  if (!deviceModule_->RecordingIsInitialized()) {
    if (deviceModule_->InitRecording() != 0) {
      Trace::Add(kTraceError, kTraceVoice, instanceId_, "StartSend() failed to initialize recording");
      return -1;
    }
    if (deviceModule_->StartRecording() != 0) {
      Trace::Add(kTraceError, kTraceVoice, instanceId_, "StartSend() failed to start recording");
      return -1;
    }
    recordingRunning_ = true;
  }
  return 0;
}

int ChEBaseImpl::StopTestSend() {
  Trace::Add(kTraceApiCall, kTraceVoice, instanceId_, "StopTestSend");
  CriticalSectionScoped cs(apiLock_.get());
  testSendActive_ = false;
  // The callback goes first, so no level report is made while the device is stopping.
  // SetReportCallback takes the lock that PushRecordedData holds while reporting, so a report in
  // progress on another thread has ended when it returns.
  if (testTransport_) testTransport_->SetReportCallback(nullptr);
  if (deviceModule_ && deviceModule_->StopRecording() != 0) {
    statistics_.SetLastError(kChETestSendStopFailed, kTraceError,
                             "StopTestSend() failed to stop recording");
    return -1;
  }
  recordingRunning_ = false;
  return 0;
}

int ChEBaseImpl::StartTestTransportRecording(const char* fileName, int rate,
                                             int samplesPerBlock) {
  CriticalSectionScoped cs(apiLock_.get());
  return testTransport_ ? testTransport_->StartTestRecording(fileName, rate, samplesPerBlock) : -1;
}

int ChEBaseImpl::StopTestTransportRecording() {
  CriticalSectionScoped cs(apiLock_.get());
  return testTransport_ ? testTransport_->StopTestRecording() : -1;
}

}  // namespace TavroRTC
