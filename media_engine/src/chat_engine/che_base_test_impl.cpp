/*
 * Measures the level of recorded audio for the device test bench and writes 16-bit mono WAV files.
 * ChEBaseTestImpl meters each recorded block, smooths the level and hands it at intervals to a
 * callback that can be changed at any time, with one lock guarding this state. WavFileWriter first
 * writes a header with empty sizes, appends fixed-size blocks and fills in the sizes from time to
 * time and on Close. It takes no lock of its own, so its callers must keep Open, Write and Close
 * from overlapping.
 */
#include "chat_engine/che_base_test_impl.h"

#include <cstring>

#include "IChatEngine.h"
#include "common_audio/audio_level.h"
#include "modules/interface/module_common_types.h"
#include "system_wrappers/interface/tick_util.h"

namespace TavroRTC {

namespace {

// WAV fields are little-endian; shifting out the bytes gives that order on any host. 32000 is
// 0x7D00 and becomes 00 7D 00 00.
void PutLe32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutLe16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

ChEBaseTestImpl::ChEBaseTestImpl(che::ProcessingModule* processing)
    : lock_(CriticalSectionWrapper::Create()), processing_(processing), meter_(new AudioLevel()) {}

ChEBaseTestImpl::~ChEBaseTestImpl() = default;

int32_t ChEBaseTestImpl::PushRecordedData(const void* audioSamples, uint32_t nSamples,
                                          uint8_t nBytesPerSample, uint8_t nChannels, uint32_t,
                                          uint32_t, int32_t, uint32_t, bool, uint32_t&) {
  CriticalSectionScoped cs(lock_.get());
  if (testRecordingActive_ || !audioSamples) return 0;
  if (!levelFrame_) levelFrame_.reset(new AudioFrame());
  const size_t bytes = static_cast<size_t>(nSamples) * nBytesPerSample;
  // A block larger than a frame is measured as far as the frame holds.
  const size_t room = sizeof(levelFrame_->data_);
  std::memcpy(levelFrame_->data_, audioSamples, bytes < room ? bytes : room);
  const int channels = nChannels > 0 ? nChannels : 1;
  // Dividing by 2 assumes 16-bit samples: 1920 bytes of stereo give 480 per channel.
  const int perChannel = static_cast<int>((bytes < room ? bytes : room) / 2 / channels);
  levelFrame_->samples_per_channel_ = perChannel;
  levelFrame_->num_channels_ = channels;
  meter_->ComputeLevel(*levelFrame_);
  // Integer smoothing that also scales up by about 28: a steady level of 9 gives 75, 128, 165 and
  // so on, settling at 249.
  smoothedLevel_ = (meter_->Level() * 84 + smoothedLevel_ * 7) / 10;
  if (reportCounter_ == reportInterval_) {
    if (callback_) {
      tavro::media::IJitterStatistics::SpeakerInfo speaker{0,
                                                           static_cast<unsigned>(smoothedLevel_)};
      callback_->GetSpeakersReport(&speaker, 1, smoothedLevel_);
    }
    reportCounter_ = 0;
  } else {
    ++reportCounter_;
  }
  return 0;
}

int32_t ChEBaseTestImpl::NeedMorePlayData(uint32_t, uint8_t, uint8_t, uint32_t, void*,
                                          uint32_t&) {
  CriticalSectionScoped cs(lock_.get());
  return 0;  // no file player: the device keeps its own buffer
}

int ChEBaseTestImpl::SetReportCallback(tavro::media::IJitterStatistics* callback) {
  CriticalSectionScoped cs(lock_.get());
  callback_ = callback;
  return 0;
}

int ChEBaseTestImpl::SetReportInterval(int milliseconds) {
  CriticalSectionScoped cs(lock_.get());
  // Counted in 10 ms blocks. The counter is compared before it is raised, so 200 ms gives 20 and a
  // report on every 21st block; anything from 0 to 9 reports on each block.
  reportInterval_ = milliseconds / 10;
  return 0;
}

int ChEBaseTestImpl::StartTestPlayout(const char* path, int) {
  CriticalSectionScoped cs(lock_.get());
  if (!path) return kNullFileName;
  char head[5] = {};
  // Only the first five bytes are examined. A file shorter than that is not taken as AMR, and one
  // that cannot be opened leaves the earlier answer in place.
  if (FILE* f = std::fopen(path, "rb")) {
    amrFile_ = std::fread(head, 1, sizeof(head), f) == sizeof(head) &&
               std::memcmp(head, "#!AMR", 5) == 0;
    std::fclose(f);
  }
  return -1;
}

int ChEBaseTestImpl::StopTestPlayout() {
  CriticalSectionScoped cs(lock_.get());
  return 0;  // no file player to release
}

// No file recorder is part of this engine: the processing instance it would record through
// stays unused.
int ChEBaseTestImpl::StartTestRecording(const char*, int, int) {
  CriticalSectionScoped cs(lock_.get());
  (void)processing_;
  return -1;
}

int ChEBaseTestImpl::StopTestRecording() {
  CriticalSectionScoped cs(lock_.get());
  testRecordingActive_ = false;
  return 0;
}

bool WavFileWriter::Open(const char* path, int sampleRate, int channels, int) {
  // Ends a file still open from an earlier call, so its sizes are completed and its handle is not
  // lost.
  Close();
  if (!path) return false;
  file_ = std::fopen(path, "wb");
  if (!file_) return false;
  uint8_t header[kHeaderBytes] = {};
  std::memcpy(header, "RIFF", 4);
  std::memcpy(header + 8, "WAVE", 4);
  std::memcpy(header + 12, "fmt ", 4);
  PutLe32(header + 16, 16);
  PutLe16(header + 20, 1);
  PutLe16(header + 22, 1);  // the files are mono whatever the caller says
  PutLe32(header + 24, static_cast<uint32_t>(sampleRate));
  PutLe32(header + 28, static_cast<uint32_t>(sampleRate) * 2);
  PutLe16(header + 32, 2);
  PutLe16(header + 34, 16);
  std::memcpy(header + 36, "data", 4);
  std::fwrite(header, 1, sizeof(header), file_);
  headerBytes_ = kHeaderBytes;
  sampleRate_ = sampleRate;
  channels_ = channels;
  // Write takes exactly this many samples from the caller's buffer: 32000 * 1 / 100 = 320.
  samplesPerWrite_ = sampleRate * channels / 100;
  writtenSamples_ = 0;
  lastUpdateMs_ = 0;
  return true;
}

void WavFileWriter::Write(const int16_t* samples) {
  if (!file_ || !samples || samplesPerWrite_ <= 0) return;
  std::fwrite(samples, sizeof(int16_t), static_cast<size_t>(samplesPerWrite_), file_);
  writtenSamples_ += samplesPerWrite_;
  const int64_t now = TickTime::MillisecondTimestamp();
  if (now - lastUpdateMs_ > updateIntervalMs_) {
    lastUpdateMs_ = now;
    UpdateSizes();
    // UpdateSizes leaves the position inside the header; without this seek the next block would
    // overwrite it.
    std::fseek(file_, 0, SEEK_END);
  }
}

void WavFileWriter::UpdateSizes() {
  uint8_t v[4];
  // The header's sizes are 32-bit: past 4 GiB they stay at the largest even size that fits
  // (readers then read on to the end of the file) instead of wrapping to a small one.
  const uint64_t riffOverhead = static_cast<uint64_t>(headerBytes_) - 8;
  const uint64_t maxData = (UINT64_C(0xFFFFFFFF) - riffOverhead) & ~UINT64_C(1);
  const uint64_t bytes = static_cast<uint64_t>(writtenSamples_) * 2;
  const uint32_t data = static_cast<uint32_t>(bytes < maxData ? bytes : maxData);
  PutLe32(v, data);
  std::fseek(file_, 40, SEEK_SET);
  std::fwrite(v, 1, 4, file_);
  PutLe32(v, data + static_cast<uint32_t>(riffOverhead));
  std::fseek(file_, 4, SEEK_SET);
  std::fwrite(v, 1, 4, file_);
}

void WavFileWriter::Close() {
  if (!file_) return;
  // The sizes must be written while the file is still open; they cover blocks added since the last
  // periodic update.
  UpdateSizes();
  std::fclose(file_);
  file_ = nullptr;
  headerBytes_ = 0;
  writtenSamples_ = 0;
}

}  // namespace TavroRTC
