#include "chat_engine/che_base_test_impl.h"

#include <cstring>

#include "system_wrappers/interface/tick_util.h"

namespace TavroRTC {

namespace {

void PutLe32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutLe16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

bool WavFileWriter::Open(const char* path, int sampleRate, int channels, int) {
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
    std::fseek(file_, 0, SEEK_END);
  }
}

void WavFileWriter::UpdateSizes() {
  uint8_t v[4];
  const uint32_t data = static_cast<uint32_t>(writtenSamples_ * 2);
  PutLe32(v, data);
  std::fseek(file_, 40, SEEK_SET);
  std::fwrite(v, 1, 4, file_);
  PutLe32(v, data + static_cast<uint32_t>(headerBytes_) - 8);
  std::fseek(file_, 4, SEEK_SET);
  std::fwrite(v, 1, 4, file_);
}

void WavFileWriter::Close() {
  if (!file_) return;
  UpdateSizes();
  std::fclose(file_);
  file_ = nullptr;
  headerBytes_ = 0;
  writtenSamples_ = 0;
}

}  // namespace TavroRTC
