// Sits between a device layer and the chat engine's AudioTransport: keeps the sample format of
// the recording, playout and loopback directions, one block per direction, and optional raw
// copies of the recorded and played blocks in files.
//
// Threads: the device thread calls the block operations, API threads the setters. Lock order:
// the format lock (formats, blocks, files) and the callback lock (transport, observer, every
// transport and observer call) are never held together; the transport writes the playout block
// outside the format lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "modules/audio_device/interface/audio_device_defines.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/file_wrapper.h"

namespace TavroRTC {

class AudioDeviceBuffer {
 public:
  // Recording channel choice for a stereo device.
  enum ChannelType { kChannelLeft = 0, kChannelRight = 1, kChannelBoth = 2 };

  AudioDeviceBuffer();
  virtual ~AudioDeviceBuffer();
  AudioDeviceBuffer(const AudioDeviceBuffer&) = delete;
  AudioDeviceBuffer& operator=(const AudioDeviceBuffer&) = delete;

  // Asks the transport for nSamples per channel; returns the samples it reported, or -1 before
  // the playout format is set.
  virtual int32_t RequestPlayoutData(uint32_t nSamples);
  // A timer-driven device's step time and sleep plan, handed to the transport (the defaults of
  // AudioTransport without one).
  void BeginPlayoutStep(int64_t stepUs);
  PlayoutPlan PlanPlayout(const std::shared_ptr<PlayoutWake>& wake);
  // Copies the last playout block to destination; returns its samples per channel.
  virtual int32_t CopyPlayoutData(void* destination);
  // As above, copying at most capacityBytes; -1 and nothing copied when the block is larger.
  int32_t CopyPlayoutData(void* destination, uint32_t capacityBytes);

  void SetId(int32_t id);
  int32_t SetAudioTransport(AudioTransport* transport);
  int32_t SetEventObserver(AudioDeviceEventObserver* observer);
  int32_t InitPlayout();
  int32_t InitRecording();

  int32_t SetRecordingSampleRate(uint32_t fsHz);
  int32_t SetPlayoutSampleRate(uint32_t fsHz);
  int32_t SetLoopbackSampleRate(uint32_t fsHz);
  int32_t RecordingSampleRate() const;
  int32_t PlayoutSampleRate() const;
  int32_t SetRecordingChannels(uint8_t channels);
  int32_t SetPlayoutChannels(uint8_t channels);
  int32_t SetLoopbackChannels(uint8_t channels);
  uint8_t RecordingChannels() const;
  uint8_t PlayoutChannels() const;
  int32_t SetRecordingChannel(ChannelType channel);
  int32_t RecordingChannel(ChannelType& channel) const;
  // Bytes of one sample instant over all channels (0 before the format is set).
  uint8_t PlayoutBytesPerSample() const;
  uint8_t RecordingBytesPerSample() const;

  int32_t SetMicrophoneLevel(uint32_t level);
  int32_t SetKeyPressed(bool pressed);
  uint32_t GetNewMicrophoneLevel() const;
  int32_t SetDeviceDelays(int32_t playDelayMs, int32_t recDelayMs, int32_t clockDrift);

  // samples holds nSamples sample instants in the recording device's own layout.
  int32_t SetRecordedBuffer(const void* samples, uint32_t nSamples);
  int32_t DeliverRecordedData();
  int32_t SetLoopbackBuffer(const void* samples, uint32_t nSamples);
  int32_t DeliverLoopbackData();

  int32_t StartInputFileRecording(const char* fileName);
  int32_t StopInputFileRecording();
  int32_t StartOutputFileRecording(const char* fileName);
  int32_t StopOutputFileRecording();

  int32_t RecordedDataCount() const;
  int32_t PlayoutRequestCount() const;

  // The two observer forwarders: the observer's OnDeviceWarning / OnDeviceError with the same
  // code, under the callback lock; nothing without an observer. The device layers call them, so
  // a device's own reports reach the observer that the module set, whichever layer is active.
  void ForwardDeviceWarning(int32_t warning);
  void ForwardDeviceError(int32_t error);
  // The delay-report counter, for checks of the high-delay warning spacing.
  int32_t DelayReportCounter() const;

 private:
  struct Block {
    std::vector<uint8_t> data = std::vector<uint8_t>(960, 0);
    uint32_t samples = 0;
    uint32_t bytes = 0;
    // Only grows: a larger block replaces the buffer with one of exactly that size.
    void Reserve(uint32_t size) {
      if (size > data.size()) data.assign(size, 0);
    }
  };

  int32_t id_ = -1;
  const std::unique_ptr<CriticalSectionWrapper> format_lock_;
  const std::unique_ptr<CriticalSectionWrapper> callback_lock_;
  AudioTransport* transport_ = nullptr;
  AudioDeviceEventObserver* observer_ = nullptr;

  uint32_t rec_rate_ = 0;
  uint32_t play_rate_ = 0;
  uint8_t rec_channels_ = 0;
  uint8_t play_channels_ = 0;
  ChannelType rec_channel_ = kChannelBoth;
  uint8_t rec_bytes_per_sample_ = 0;
  uint8_t play_bytes_per_sample_ = 0;
  Block rec_block_;

  uint32_t loop_rate_ = 0;
  uint8_t loop_channels_ = 0;
  ChannelType loop_channel_ = kChannelBoth;
  uint8_t loop_bytes_per_sample_ = 0;
  Block loop_block_;

  Block play_block_;

  const std::unique_ptr<FileWrapper> input_file_;
  const std::unique_ptr<FileWrapper> output_file_;

  uint32_t current_mic_level_ = 0;
  uint32_t new_mic_level_ = 0;
  bool typing_status_ = false;
  int32_t play_delay_ms_ = 0;
  int32_t rec_delay_ms_ = 0;
  int32_t clock_drift_ = 0;
  int32_t delay_report_counter_ = 500;
  int32_t recorded_count_ = 0;
  int32_t playout_count_ = 0;
};

}  // namespace TavroRTC
