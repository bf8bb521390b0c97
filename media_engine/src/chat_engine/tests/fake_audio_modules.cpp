/*
 * Test doubles that stand in for the audio engine's modules, so that a test can script what they
 * answer and read back what they were given. The factory installs itself on construction, hands
 * out a fake device, coding module and mixer, and keeps a pointer to the latest of each. Device
 * answers come from maps and queues the test fills, while codec registrations and audio blocks are
 * copied into vectors it can inspect. Processing modules are the exception, being the engine's
 * real ones.
 */
#include "fake_audio_modules.h"
#include "chat_engine/processing_module_adapter.h"

#include "modules/interface/module_common_types.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace TavroRTC {
namespace test {

namespace {

che::CodecInst Row(int pltype, const char* name, int freq, int pacsize, int channels, int rate) {
  che::CodecInst c;
  c.pltype = pltype;
  std::snprintf(c.plname, sizeof(c.plname), "%s", name);
  c.plfreq = freq;
  c.pacsize = pacsize;
  c.channels = channels;
  c.rate = rate;
  return c;
}

}  // namespace

// outCapacity is the buffer size on entry and the byte count written on success; on -1 it is left
// unchanged. Queued kinds are used up before the fixed value in kinds, so a queue of 1, 2 over a
// fixed 0 answers 1, 2, 0, 0.
int32_t FakeDevice::QueryProperty(int key, const void* in, int inLength, void* out,
                                  int& outCapacity) {
  if (key == che::kPropertyKind) {
    if (!in || inLength != 4 || outCapacity < 4) return -1;
    int32_t k;
    std::memcpy(&k, in, 4);
    std::deque<int32_t>& queued = kindQueue[k];
    if (!queued.empty()) {
      std::memcpy(out, &queued.front(), 4);
      queued.pop_front();
      outCapacity = 4;
      return 0;
    }
    auto it = kinds.find(k);
    if (it == kinds.end()) return -1;
    std::memcpy(out, &it->second, 4);
    outCapacity = 4;
    return 0;
  }
  if (key == che::kPropertyInterruption || key == che::kPropertyError) {
    auto it = values.find(key);
    if (it == values.end() || outCapacity < 4) return -1;
    std::memcpy(out, &it->second, 4);
    outCapacity = 4;
    return 0;
  }
  // Each change record is delivered once, and -1 marks an empty queue. A buffer that is too small
  // also gets -1, but the record stays queued.
  auto& queue = records[key];
  if (queue.empty() || outCapacity < static_cast<int>(sizeof(che::DeviceChangeRecord))) return -1;
  std::memcpy(out, &queue.front(), sizeof(che::DeviceChangeRecord));
  queue.pop_front();
  outCapacity = sizeof(che::DeviceChangeRecord);
  return 0;
}

FakeCoding::FakeCoding() {
  // 26 rows as the coding module's table: speech codecs, the three comfort-noise rows and "red".
  const char* speech[] = {"HALC", "PESK", "G722", "G7221", "PCMA", "L16", "SILK", "SILKWB",
                          "HVXC", "opus", "AAC", "G7221C", "L16", "L16", "ISAC", "iLBC",
                          "SILK", "SILK", "G729", "AMR", "telephone-event", "PCM16"};
  // The 22 speech rows take payload types 100 to 121, clear of the 13, 98, 99 and 127 used below.
  int pt = 100;
  for (const char* name : speech) table.push_back(Row(pt++, name, 16000, 320, 1, 32000));
  table.push_back(Row(13, "CN", 8000, 160, 1, 0));
  table.push_back(Row(98, "CN", 16000, 320, 1, 0));
  table.push_back(Row(99, "CN", 32000, 640, 1, 0));
  table.push_back(Row(127, "red", 8000, 0, 1, 0));
}

int32_t FakeCoding::Codec(int index, che::CodecInst* out) const {
  if (index < 0 || index >= static_cast<int>(table.size())) return -1;
  *out = table[index];
  return 0;
}

// Payload type, channels and rate play no part in the match. SILK at 12000 or 24000 Hz passes with
// any packet size, though no row has those rates.
bool FakeCoding::IsCodecValid(const che::CodecInst& c) const {
  for (const che::CodecInst& row : table) {
    if (strcasecmp(row.plname, c.plname) == 0 && row.plfreq == c.plfreq &&
        row.pacsize == c.pacsize) {
      return true;
    }
  }
  return strcasecmp(c.plname, "SILK") == 0 && (c.plfreq == 12000 || c.plfreq == 24000);
}

// A refused codec is not recorded, so SendCodec keeps answering with the last accepted one.
int32_t FakeCoding::RegisterSendCodec(const che::CodecInst& c) {
  for (const std::string& name : refusedSendCodecs) {
    if (name == c.plname) return -1;
  }
  sendRegistrations.push_back(c);
  return 0;
}

int32_t FakeCoding::RegisterReceiveCodec(const che::CodecInst& c) {
  receiveRegistrations.push_back(c);
  return 0;
}

int32_t FakeCoding::Add10MsDataAndEncode(const AudioFrame& frame, int32_t* encodeResult) {
  const int n = static_cast<int>(frame.samples_per_channel_ * frame.num_channels_);
  encodedBlocks.push_back({std::vector<int16_t>(frame.data_, frame.data_ + n), frame.sample_rate_hz_,
                           static_cast<int>(frame.num_channels_), frame.timestamp_});
  *encodeResult = 0;
  return 0;
}

void FakeMixer::GetPlayoutCopy(AudioFrame& frame) {
  // At 48000 Hz a block is 480 samples. With a 1000-sample source and playoutAt at 960, the copy
  // reads 960 to 999, then 0 to 439, and leaves playoutAt at 440.
  const size_t n = static_cast<size_t>(playoutRate / 100);
  if (playoutSource.size() < n) {
    frame.samples_per_channel_ = 0;
    return;
  }
  for (size_t i = 0; i < n; ++i) frame.data_[i] = playoutSource[(playoutAt + i) % playoutSource.size()];
  playoutAt = (playoutAt + n) % playoutSource.size();
  frame.samples_per_channel_ = static_cast<int>(n);
  frame.num_channels_ = 1;
  frame.sample_rate_hz_ = playoutRate;
}

int32_t FakeCoding::SendCodec(che::CodecInst* out) const {
  if (sendRegistrations.empty()) return -1;
  *out = sendRegistrations.back();
  return 0;
}

FakeModuleFactory::FakeModuleFactory() { che::SetAudioEngineModuleFactory(this); }

FakeModuleFactory::~FakeModuleFactory() { che::SetAudioEngineModuleFactory(nullptr); }

che::DeviceModule* FakeModuleFactory::CreateDeviceModule(tavro::media::MediaEngineContext*, int,
                                                         int layer) {
  if (failDevice) return nullptr;
  device = new FakeDevice();
  device->layer = layer;
  ++devicesMade;
  return device;
}

che::CodingModule* FakeModuleFactory::CreateCodingModule(tavro::media::MediaEngineContext*, int) {
  coding = new FakeCoding();
  return coding;
}

// Creation order matters: nearEnd() and farEnd() pick the last two entries by position.
che::ProcessingModule* FakeModuleFactory::CreateProcessing(tavro::media::MediaEngineContext* c,
                                                           int id) {
  // The engine's own processing: its settings read back through the real components.
  processings.push_back(che::CreateProcessingModule(c, id));
  return processings.back();
}

che::OutputMixer* FakeModuleFactory::CreateOutputMixer(int, tavro::media::MediaEngineContext*) {
  mixer = new FakeMixer();
  return mixer;
}

}  // namespace test
}  // namespace TavroRTC
