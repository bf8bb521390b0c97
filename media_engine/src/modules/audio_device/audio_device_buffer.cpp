/*
 * Moves blocks of 16-bit PCM between a device thread and an AudioTransport. Each direction works
 * in two calls, in this order: a recorded or loopback block is first copied in and then delivered
 * to the transport, and a playout block is first requested from the transport and then copied out
 * to the device. Rate and channel count must be set before, as a delivery or request without a
 * format answers -1. The transport runs under the callback lock alone, so a slow transport call
 * does not hold up a format change.
 */
#include "modules/audio_device/audio_device_buffer.h"

#include <cstring>

#include "system_wrappers/interface/logging.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {
// At most one high-delay line per this many reports.
const int32_t kDelayReportSpacing = 500;
// The sum of both delays must exceed this: 150 + 150 ms is not reported, 200 + 150 ms is.
const int32_t kHighDelayMs = 300;
}  // namespace

AudioDeviceBuffer::AudioDeviceBuffer()
    : format_lock_(CriticalSectionWrapper::Create()),
      callback_lock_(CriticalSectionWrapper::Create()),
      input_file_(FileWrapper::Create()),
      output_file_(FileWrapper::Create()) {
  Trace::Add(kTraceMemory, kTraceAudioDevice, id_, "%s created", "AudioDeviceBuffer");
}

AudioDeviceBuffer::~AudioDeviceBuffer() {
  Trace::Add(kTraceMemory, kTraceAudioDevice, id_, "%s destroyed", "~AudioDeviceBuffer");
  // The scoped lock is released at the end of the body, before the members, the lock itself among
  // them, are destroyed.
  CriticalSectionScoped lock(format_lock_.get());
  input_file_->Flush();
  input_file_->CloseFile();
  output_file_->Flush();
  output_file_->CloseFile();
}

void AudioDeviceBuffer::SetId(int32_t id) {
  // Traces the new id, since id_ still holds the old one at this point.
  Trace::Add(kTraceMemory, kTraceAudioDevice, id, "AudioDeviceBuffer::SetId(id=%d)", id);
  id_ = id;
}

int32_t AudioDeviceBuffer::SetAudioTransport(AudioTransport* transport) {
  // Waits for a transport call in progress, as those run under the same lock. Once this returns,
  // no other thread is still inside the old transport on behalf of this buffer. The pointer is not
  // owned; null detaches.
  CriticalSectionScoped lock(callback_lock_.get());
  transport_ = transport;
  return 0;
}

int32_t AudioDeviceBuffer::SetEventObserver(AudioDeviceEventObserver* observer) {
  CriticalSectionScoped lock(callback_lock_.get());
  observer_ = observer;
  return 0;
}

void AudioDeviceBuffer::ForwardDeviceWarning(int32_t warning) {
  // The observer runs with the callback lock held, so a slow observer also delays deliveries and
  // playout requests on the device thread.
  CriticalSectionScoped lock(callback_lock_.get());
  if (observer_) observer_->OnDeviceWarning(warning);
}

void AudioDeviceBuffer::ForwardDeviceError(int32_t error) {
  CriticalSectionScoped lock(callback_lock_.get());
  if (observer_) observer_->OnDeviceError(error);
}

int32_t AudioDeviceBuffer::InitPlayout() {
  Trace::Add(kTraceMemory, kTraceAudioDevice, id_, "%s", "InitPlayout");
  return 0;
}

int32_t AudioDeviceBuffer::InitRecording() {
  Trace::Add(kTraceMemory, kTraceAudioDevice, id_, "%s", "InitRecording");
  return 0;
}

int32_t AudioDeviceBuffer::SetRecordingSampleRate(uint32_t fsHz) {
  Trace::Add(kTraceMemory, kTraceAudioDevice, id_,
             "AudioDeviceBuffer::SetRecordingSampleRate(fsHz=%u)", fsHz);
  CriticalSectionScoped lock(format_lock_.get());
  // Stored unchecked; 0 counts as not set and makes DeliverRecordedData return -1.
  rec_rate_ = fsHz;
  return 0;
}

int32_t AudioDeviceBuffer::SetPlayoutSampleRate(uint32_t fsHz) {
  Trace::Add(kTraceMemory, kTraceAudioDevice, id_,
             "AudioDeviceBuffer::SetPlayoutSampleRate(fsHz=%u)", fsHz);
  CriticalSectionScoped lock(format_lock_.get());
  // Takes effect with the next RequestPlayoutData; a block already requested keeps its size.
  play_rate_ = fsHz;
  return 0;
}

int32_t AudioDeviceBuffer::SetLoopbackSampleRate(uint32_t fsHz) {
  Trace::Add(kTraceMemory, kTraceAudioDevice, id_,
             "AudioDeviceBuffer::SetLoopbackSampleRate(fsHz=%u)", fsHz);
  CriticalSectionScoped lock(format_lock_.get());
  loop_rate_ = fsHz;
  return 0;
}

int32_t AudioDeviceBuffer::RecordingSampleRate() const { return static_cast<int32_t>(rec_rate_); }
int32_t AudioDeviceBuffer::PlayoutSampleRate() const { return static_cast<int32_t>(play_rate_); }

int32_t AudioDeviceBuffer::SetRecordingChannels(uint8_t channels) {
  Trace::Add(kTraceMemory, kTraceAudioDevice, id_,
             "AudioDeviceBuffer::SetRecordingChannels(channels=%u)", channels);
  CriticalSectionScoped lock(format_lock_.get());
  rec_channels_ = channels;
  // Samples are 16 bits wide, so one instant takes 2 bytes in mono and 4 in stereo. Block sizes
  // are computed from this value, and 0 makes SetRecordedBuffer refuse its input.
  rec_bytes_per_sample_ = static_cast<uint8_t>(2 * channels);
  return 0;
}

int32_t AudioDeviceBuffer::SetPlayoutChannels(uint8_t channels) {
  Trace::Add(kTraceMemory, kTraceAudioDevice, id_,
             "AudioDeviceBuffer::SetPlayoutChannels(channels=%u)", channels);
  CriticalSectionScoped lock(format_lock_.get());
  play_channels_ = channels;
  play_bytes_per_sample_ = static_cast<uint8_t>(2 * channels);
  return 0;
}

int32_t AudioDeviceBuffer::SetLoopbackChannels(uint8_t channels) {
  Trace::Add(kTraceMemory, kTraceAudioDevice, id_,
             "AudioDeviceBuffer::SetLoopbackChannels(channels=%u)", channels);
  CriticalSectionScoped lock(format_lock_.get());
  loop_channels_ = channels;
  loop_bytes_per_sample_ = static_cast<uint8_t>(2 * channels);
  return 0;
}

uint8_t AudioDeviceBuffer::RecordingChannels() const { return rec_channels_; }
uint8_t AudioDeviceBuffer::PlayoutChannels() const { return play_channels_; }
uint8_t AudioDeviceBuffer::PlayoutBytesPerSample() const { return play_bytes_per_sample_; }
uint8_t AudioDeviceBuffer::RecordingBytesPerSample() const { return rec_bytes_per_sample_; }

// Keeps one side of a stereo device, or both; a mono device has no choice and gets -1. One side
// halves the bytes per instant from 4 to 2, which makes SetRecordedBuffer build a mono block.
// SetRecordingChannels overwrites that byte count, so the channel count is set first and the
// choice after it.
int32_t AudioDeviceBuffer::SetRecordingChannel(ChannelType channel) {
  CriticalSectionScoped lock(format_lock_.get());
  if (rec_channels_ == 1) return -1;
  rec_channel_ = channel;
  rec_bytes_per_sample_ = channel == kChannelBoth ? 4 : 2;
  return 0;
}

int32_t AudioDeviceBuffer::RecordingChannel(ChannelType& channel) const {
  channel = rec_channel_;
  return 0;
}

int32_t AudioDeviceBuffer::SetMicrophoneLevel(uint32_t level) {
  current_mic_level_ = level;
  return 0;
}

int32_t AudioDeviceBuffer::SetKeyPressed(bool pressed) {
  typing_status_ = pressed;
  return 0;
}

// The level the transport wrote back in the latest delivery that did not return -1; 0 before the
// first one.
uint32_t AudioDeviceBuffer::GetNewMicrophoneLevel() const { return new_mic_level_; }

int32_t AudioDeviceBuffer::SetDeviceDelays(int32_t playDelayMs, int32_t recDelayMs,
                                           int32_t clockDrift) {
  // The counter starts at 500, so the first high delay is logged at once. That resets it to 0, the
  // next 500 calls only count up, and the 501st is the first that can log again. At 500 it stays
  // put until a high delay comes.
  if (delay_report_counter_ < kDelayReportSpacing) {
    ++delay_report_counter_;
  } else if (playDelayMs + recDelayMs > kHighDelayMs) {
    delay_report_counter_ = 0;
    TAVRO_LOG(LS_WARNING) << "High audio device delay reported (render=" << playDelayMs
                          << " ms, capture=" << recDelayMs << " ms)";
  }
  // Stored on each call, logged or not; DeliverRecordedData passes the sum of the two delays on.
  play_delay_ms_ = playDelayMs;
  rec_delay_ms_ = recDelayMs;
  clock_drift_ = clockDrift;
  return 0;
}

int32_t AudioDeviceBuffer::SetRecordedBuffer(const void* samples, uint32_t nSamples) {
  CriticalSectionScoped lock(format_lock_.get());
  // A refusal leaves the previous block in place, so a caller must not go on to
  // DeliverRecordedData after -1, or the old audio is sent again.
  if (rec_bytes_per_sample_ == 0 || samples == nullptr) return -1;
  // Sized by what is kept, not by what comes in: 480 stereo instants take 480 * 4 = 1920 bytes
  // with both channels and 480 * 2 = 960 with one.
  const uint32_t size = nSamples * rec_bytes_per_sample_;
  rec_block_.samples = nSamples;
  rec_block_.bytes = size;
  rec_block_.Reserve(size);
  // A choice made while the device was stereo is kept when it goes mono; a mono block holds
  // one sample per instant, so it is copied as it is.
  if (rec_channel_ == kChannelBoth || rec_channels_ != 2) {
    memcpy(rec_block_.data.data(), samples, size);
  } else {
    // One channel out of interleaved stereo: a mono block.
    const int16_t* in = static_cast<const int16_t*>(samples);
    int16_t out;
    // For the right channel the loop reads in[1], in[3], in[5] and so on, the second sample of
    // each pair.
    const int offset = rec_channel_ == kChannelRight ? 1 : 0;
    for (uint32_t i = 0; i < nSamples; ++i) {
      out = in[2 * i + offset];
      memcpy(rec_block_.data.data() + 2 * i, &out, sizeof(out));
    }
  }
  // The file gets the block as stored, so with one channel chosen it holds mono samples.
  if (input_file_->Open()) input_file_->Write(rec_block_.data.data(), static_cast<int>(size));
  return 0;
}

int32_t AudioDeviceBuffer::DeliverRecordedData() {
  CriticalSectionScoped lock(callback_lock_.get());
  if (rec_rate_ == 0 || rec_block_.samples == 0 || rec_bytes_per_sample_ == 0 ||
      rec_channels_ == 0) {
    // Reached before the format is set or before a first non-empty block is stored.
    return -1;
  }
  if (!transport_) {
    Trace::Add(kTraceWarning, kTraceAudioDevice, id_,
               "failed to deliver recorded data (AudioTransport does not exist)");
    // A missing transport is no error for the device: the block is dropped and recorded_count_
    // stays as it is.
    return 0;
  }
  uint32_t newLevel = 0;
  // A block picked out of one stereo channel is mono: say so, so that the engine reads no more
  // than the block holds.
  const uint8_t channels = rec_channel_ == kChannelBoth ? rec_channels_ : 1;
  const int32_t res = transport_->PushRecordedData(
      rec_block_.data.data(), rec_block_.samples, rec_bytes_per_sample_, channels, rec_rate_,
      static_cast<uint32_t>(play_delay_ms_ + rec_delay_ms_), clock_drift_, current_mic_level_,
      typing_status_, newLevel);
  // Counts the calls made to the transport, including those it answered with -1.
  ++recorded_count_;
  // On -1 the level from the last successful delivery stays valid for GetNewMicrophoneLevel.
  if (res != -1) new_mic_level_ = newLevel;
  return 0;
}

int32_t AudioDeviceBuffer::SetLoopbackBuffer(const void* samples, uint32_t nSamples) {
  CriticalSectionScoped lock(format_lock_.get());
  // As with recording, a refusal keeps the block of the call before.
  if (loop_bytes_per_sample_ == 0 || samples == nullptr) return -1;
  const uint32_t size = nSamples * loop_bytes_per_sample_;
  loop_block_.samples = nSamples;
  loop_block_.bytes = size;
  loop_block_.Reserve(size);
  if (loop_channel_ == kChannelBoth) {
    memcpy(loop_block_.data.data(), samples, size);
  } else {
    const int16_t* in = static_cast<const int16_t*>(samples);
    const int offset = loop_channel_ == kChannelRight ? 1 : 0;
    for (uint32_t i = 0; i < nSamples; ++i) {
      memcpy(loop_block_.data.data() + 2 * i, &in[2 * i + offset], sizeof(int16_t));
    }
  }
  return 0;
}

int32_t AudioDeviceBuffer::DeliverLoopbackData() {
  CriticalSectionScoped lock(callback_lock_.get());
  if (loop_rate_ == 0 || loop_block_.samples == 0 || loop_bytes_per_sample_ == 0 ||
      loop_channels_ == 0) {
    return -1;
  }
  if (!transport_) {
    Trace::Add(kTraceWarning, kTraceAudioDevice, id_,
               "failed to deliver loopback data (AudioTransport does not exist)");
    return 0;
  }
  // Loopback audio goes out without delays, microphone level or typing state, which belong to the
  // recording direction.
  transport_->PushLoopbackData(loop_block_.data.data(), loop_block_.samples,
                               loop_bytes_per_sample_, loop_channels_, loop_rate_);
  return 0;
}

int32_t AudioDeviceBuffer::RequestPlayoutData(uint32_t nSamples) {
  // The format is copied out under the format lock and used after its release, so the transport is
  // told the same values the block was sized with, even if a setter runs in between.
  uint8_t bytesPerSample;
  uint8_t channels;
  uint32_t rate;
  {
    CriticalSectionScoped lock(format_lock_.get());
    bytesPerSample = play_bytes_per_sample_;
    channels = play_channels_;
    rate = play_rate_;
    // A request before the format is known has nothing to ask for.
    if (bytesPerSample == 0 || channels == 0 || rate == 0) return -1;
    // Sized before the transport is called, because the transport gets a bare pointer to write to:
    // 480 mono samples need 480 * 2 = 960 bytes.
    play_block_.samples = nSamples;
    play_block_.bytes = nSamples * bytesPerSample;
    play_block_.Reserve(play_block_.bytes);
  }
  CriticalSectionScoped lock(callback_lock_.get());
  if (!transport_) {
    Trace::Add(kTraceWarning, kTraceAudioDevice, id_,
               "failed to feed data to playout (AudioTransport does not exist)");
    return 0;
  }
  uint32_t nSamplesOut = 0;
  const int32_t res = transport_->NeedMorePlayData(nSamples, bytesPerSample, channels, rate,
                                                   play_block_.data.data(), nSamplesOut);
  ++playout_count_;
  // A failure is only traced. The caller still gets the count the transport stored, or 0 if it
  // stored none.
  if (res != 0) Trace::Add(kTraceError, kTraceAudioDevice, id_, "NeedMorePlayData() failed");
  return static_cast<int32_t>(nSamplesOut);
}

void AudioDeviceBuffer::BeginPlayoutStep(int64_t stepUs) {
  CriticalSectionScoped lock(callback_lock_.get());
  if (transport_) transport_->BeginPlayoutStep(stepUs);
}

PlayoutPlan AudioDeviceBuffer::PlanPlayout(const std::shared_ptr<PlayoutWake>& wake) {
  CriticalSectionScoped lock(callback_lock_.get());
  return transport_ ? transport_->PlanPlayout(wake) : PlayoutPlan();
}

int32_t AudioDeviceBuffer::CopyPlayoutData(void* destination) {
  CriticalSectionScoped lock(format_lock_.get());
  // Before the first request the block has 0 bytes, so nothing is copied and 0 is returned. The
  // destination must have room for the whole block; the overload below takes its size and checks
  // it.
  play_block_.Reserve(play_block_.bytes);
  memcpy(destination, play_block_.data.data(), play_block_.bytes);
  if (output_file_->Open()) {
    output_file_->Write(play_block_.data.data(), static_cast<int>(play_block_.bytes));
  }
  return static_cast<int32_t>(play_block_.samples);
}

int32_t AudioDeviceBuffer::CopyPlayoutData(void* destination, uint32_t capacityBytes) {
  {
    CriticalSectionScoped lock(format_lock_.get());
    if (play_block_.bytes > capacityBytes) return -1;
  }
  // The copy goes through the virtual overload, so a subclass that overrides it is served here
  // too.
  return CopyPlayoutData(destination);
}

int32_t AudioDeviceBuffer::StartInputFileRecording(const char* fileName) {
  Trace::Add(kTraceMemory, kTraceAudioDevice, id_, "%s", "StartInputFileRecording");
  CriticalSectionScoped lock(format_lock_.get());
  // Closing first lets a second start switch to another file without a stop in between. The format
  // lock keeps SetRecordedBuffer from writing during the switch.
  input_file_->Flush();
  input_file_->CloseFile();
  return input_file_->OpenFile(fileName, false);
}

int32_t AudioDeviceBuffer::StopInputFileRecording() {
  Trace::Add(kTraceMemory, kTraceAudioDevice, id_, "%s", "StopInputFileRecording");
  CriticalSectionScoped lock(format_lock_.get());
  input_file_->Flush();
  input_file_->CloseFile();
  return 0;
}

int32_t AudioDeviceBuffer::StartOutputFileRecording(const char* fileName) {
  Trace::Add(kTraceMemory, kTraceAudioDevice, id_, "%s", "StartOutputFileRecording");
  CriticalSectionScoped lock(format_lock_.get());
  // Same switch for playout; CopyPlayoutData writes this file under the same lock, so only blocks
  // the device fetched end up in it.
  output_file_->Flush();
  output_file_->CloseFile();
  return output_file_->OpenFile(fileName, false);
}

int32_t AudioDeviceBuffer::StopOutputFileRecording() {
  Trace::Add(kTraceMemory, kTraceAudioDevice, id_, "%s", "StopOutputFileRecording");
  CriticalSectionScoped lock(format_lock_.get());
  output_file_->Flush();
  output_file_->CloseFile();
  return 0;
}

int32_t AudioDeviceBuffer::RecordedDataCount() const { return recorded_count_; }
int32_t AudioDeviceBuffer::PlayoutRequestCount() const { return playout_count_; }
int32_t AudioDeviceBuffer::DelayReportCounter() const { return delay_report_counter_; }

}  // namespace TavroRTC
