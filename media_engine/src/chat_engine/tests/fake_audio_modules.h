// Doubles of the modules the audio engine owns: a device module whose answers and property
// records the test sets, a coding module with the coding module's codec table (26 rows, three
// "CN" rows, one "red" row, no "PCMU" row) that records registrations, and a silent mixer.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "chat_engine/audio_engine_modules.h"

namespace TavroRTC {
namespace test {

class FakeDevice : public che::DeviceModule {
 public:
  int32_t AddRef() override { return ++refs; }
  int32_t Release() override {
    const int left = --refs;
    if (left == 0) delete this;
    return left;
  }
  // Due every 10 ms.
  int32_t TimeUntilNextProcess() override {
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextProcess) return 0;
    return static_cast<int32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(nextProcess - now).count() + 1);
  }
  int32_t Process() override {
    nextProcess = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
    ++processCalls;
    return 0;
  }
  std::chrono::steady_clock::time_point nextProcess{};

  int32_t RegisterEventObserver(che::DeviceEventCallback* o) override {
    observer = o;
    return 0;
  }
  int32_t RegisterAudioCallback(che::AudioTransport* t) override {
    transport = t;
    return 0;
  }
  int32_t SelectExternalDevice(bool flag) override {
    externalSelected = flag;
    return 0;
  }
  int32_t Init() override {
    ++initCalls;
    return initResult;
  }
  int32_t Terminate() override {
    ++terminateCalls;
    return 0;
  }
  int32_t ActiveAudioLayer(int* out) const override {
    *out = layer;
    return 0;
  }
  // A stop ends the initialisation too, as the device module's does.
  int32_t InitPlayout() override {
    playoutInitialized = true;
    return 0;
  }
  int32_t StartPlayout() override {
    playing = true;
    return 0;
  }
  int32_t StopPlayout() override {
    playing = playoutInitialized = false;
    return 0;
  }
  bool Playing() const override { return playing; }
  bool PlayoutIsInitialized() const override { return playoutInitialized; }
  int32_t InitRecording() override {
    recordingInitialized = true;
    return 0;
  }
  int32_t StartRecording() override {
    recording = true;
    return 0;
  }
  int32_t StopRecording() override {
    recording = recordingInitialized = false;
    return 0;
  }
  bool Recording() const override { return recording; }
  bool RecordingIsInitialized() const override { return recordingInitialized; }
  // The test bench's checks: answered only when the test sets speakerCheckResult to 0.
  int32_t SpeakerIsAvailable(bool* available) override {
    if (speakerCheckResult == 0) *available = speakerAvailable;
    return speakerCheckResult;
  }
  int32_t InitSpeaker() override { return speakerCheckResult; }
  int32_t speakerCheckResult = -1;
  bool speakerAvailable = true;
  int32_t SetSpeakerVolume(uint32_t v) override {
    speakerVolume = v;
    return 0;
  }
  int32_t SpeakerVolume(uint32_t* v) const override {
    *v = speakerVolume;
    return 0;
  }
  int32_t MaxSpeakerVolume(uint32_t* v) const override {
    *v = maxVolume;
    return 0;
  }
  int32_t SetMicrophoneVolume(uint32_t v) override {
    micVolume = v;
    return 0;
  }
  int32_t MicrophoneVolume(uint32_t* v) const override {
    *v = micVolume;
    return 0;
  }
  int32_t MaxMicrophoneVolume(uint32_t* v) const override {
    *v = maxVolume;
    return 0;
  }
  int32_t PlayoutDelay(uint16_t* ms) const override {
    if (playoutDelayResult != 0) return playoutDelayResult;
    *ms = playoutDelayMs;
    return 0;
  }
  int32_t playoutDelayResult = 0;
  int32_t QueryProperty(int key, const void* in, int inLength, void* out,
                        int& outCapacity) override;

  std::atomic<int> refs{0};
  std::atomic<int> processCalls{0};
  int initCalls = 0;
  int terminateCalls = 0;
  int32_t initResult = 0;
  int layer = 0;  // the layer the factory made it for
  bool externalSelected = false;
  bool playing = false;
  bool recording = false;
  bool playoutInitialized = false;
  bool recordingInitialized = false;
  uint32_t speakerVolume = 0;
  uint32_t micVolume = 0;
  uint32_t maxVolume = 100;
  uint16_t playoutDelayMs = 40;
  che::DeviceEventCallback* observer = nullptr;
  che::AudioTransport* transport = nullptr;
  // Property answers: the kind for each query k (answers queued in kindQueue come first, one
  // per query), the 4-byte values of keys 4 and 5, and the change records of keys 2 and 3.
  std::map<int, int32_t> kinds;
  std::map<int, std::deque<int32_t>> kindQueue;
  std::map<int, int32_t> values;
  std::map<int, std::deque<che::DeviceChangeRecord>> records;
};

class FakeCoding : public che::CodingModule {
 public:
  FakeCoding();
  int32_t InitializeReceiver() override { return initResult; }
  int32_t InitializeSender() override { return initResult; }
  int32_t RegisterTransportCallback(che::EncodedAudioCallback* c) override {
    transport = c;
    return 0;
  }
  int32_t RegisterVADCallback(che::VADCallback* c) override {
    vad = c;
    return 0;
  }
  int32_t RegisterFileCallback(ACMAudioFileCallback* c) override {
    fileCallback = c;
    ++fileCallbackCalls;
    return 0;
  }
  int NumberOfCodecs() const override { return static_cast<int>(table.size()); }
  int32_t Codec(int index, che::CodecInst* out) const override;
  bool IsCodecValid(const che::CodecInst& c) const override;
  int32_t RegisterSendCodec(const che::CodecInst& c) override;
  int32_t RegisterReceiveCodec(const che::CodecInst& c) override;
  int32_t SendCodec(che::CodecInst* out) const override;
  // The playout clock: the timestamp (or playoutTimestampResult when non-zero), the frequency
  // and the receive codec (none while its name is empty).
  int32_t PlayoutTimestamp(uint32_t* ts) override {
    if (playoutTimestampResult != 0) return playoutTimestampResult;
    *ts = playoutTimestamp;
    return 0;
  }
  int32_t PlayoutFrequency() const override { return playoutFrequency; }
  int32_t ReceiveCodec(che::CodecInst* out) const override {
    if (receiveCodec.plname[0] == '\0') return -1;
    *out = receiveCodec;
    return 0;
  }
  uint32_t playoutTimestamp = 0;
  int32_t playoutTimestampResult = 0;
  int32_t playoutFrequency = -1;
  che::CodecInst receiveCodec;

  // Send side: the blocks handed over to be encoded (samples, rate, channels, timestamp).
  struct Block {
    std::vector<int16_t> samples;
    int rate;
    int channels;
    uint32_t timestamp;
  };
  int32_t Add10MsDataAndEncode(const AudioFrame& frame, int32_t* encodeResult) override;
  std::vector<Block> encodedBlocks;

  // Send-codec control: names whose send registration is refused, the DTX settings (answer 0)
  // and the AAC rates asked for (answered in kbit/s, as the AAC encoders do).
  std::vector<std::string> refusedSendCodecs;
  int32_t SetVAD(bool, bool, int) override { return 0; }
  int32_t SetDtxMode(int mode) override {
    dtxMode = mode;
    return 0;
  }
  int32_t SetSendCodecRate(int bitrate) override {
    sendRates.push_back(bitrate);
    return bitrate / 1000;
  }
  int dtxMode = -1;
  std::vector<int> sendRates;

  std::vector<che::CodecInst> table;
  std::vector<che::CodecInst> sendRegistrations;
  std::vector<che::CodecInst> receiveRegistrations;
  che::EncodedAudioCallback* transport = nullptr;
  che::VADCallback* vad = nullptr;
  ACMAudioFileCallback* fileCallback = nullptr;
  int fileCallbackCalls = 0;
  int32_t initResult = 0;  // of both InitializeReceiver and InitializeSender
};

class FakeMixer : public che::OutputMixer {
 public:
  int GetDelayEstimate(unsigned, int* delay) override {
    *delay = 60;
    return 0;
  }
  che::MixerCallback* callback = nullptr;
  void SetMixerCallback(che::MixerCallback* c) override { callback = c; }
  int SetDtxMode(int) override { return 0; }
  // Received frames, argument for argument.
  struct Packet {
    unsigned uid;
    std::vector<uint8_t> data;
    uint8_t payloadType;
    uint32_t timestamp;
    uint16_t sequence;
  };
  std::vector<Packet> packets;
  int receiveResult = 0;
  int ReceivePacket(unsigned uid, const uint8_t* data, uint16_t length, uint8_t payloadType,
                    uint32_t timestamp, uint16_t sequence, uint8_t, uint8_t) override {
    packets.push_back({uid, std::vector<uint8_t>(data, data + length), payloadType, timestamp,
                       sequence});
    return receiveResult;
  }
  // The render raw format and interval last set.
  int renderRate = 0;
  int renderChannels = 0;
  int renderMode = -1;
  int renderInterval = 0;
  int SetRenderRawAudioFormat(int rate, int channels, int mode) override {
    renderRate = rate;
    renderChannels = channels;
    renderMode = mode;
    return 0;
  }
  int SetRenderRawAudioInterval(int samples) override {
    renderInterval = samples;
    return 0;
  }
  // The effects gain and the per-user volumes last set.
  float effectsVolume = 1.0f;  // as the real mixer starts
  std::map<unsigned, int> userVolumes;
  int SetEffectsVolume(float volume) override {
    effectsVolume = volume;
    return 0;
  }
  float GetEffectsVolume() override { return effectsVolume; }
  int SetUserVolume(unsigned uid, int percent) override {
    userVolumes[uid] = percent;
    return 0;
  }
  // The played-out blocks: 10 ms of playoutSource at playoutRate (mono), from where the last
  // copy ended; no samples while the source is empty.
  std::vector<int16_t> playoutSource;
  int playoutRate = 48000;
  size_t playoutAt = 0;
  void GetPlayoutCopy(AudioFrame& frame) override;
};

// Makes the fakes and remembers the last ones; installed for the life of the object.
class FakeModuleFactory : public che::AudioEngineModuleFactory {
 public:
  FakeModuleFactory();
  ~FakeModuleFactory() override;
  che::DeviceModule* CreateDeviceModule(tavro::media::MediaEngineContext*, int, int layer) override;
  che::CodingModule* CreateCodingModule(tavro::media::MediaEngineContext*, int) override;
  che::ProcessingModule* CreateProcessing(tavro::media::MediaEngineContext*, int) override;
  che::OutputMixer* CreateOutputMixer(int, tavro::media::MediaEngineContext*) override;

  FakeDevice* device = nullptr;
  FakeCoding* coding = nullptr;
  FakeMixer* mixer = nullptr;
  // The processing modules made, two per engine: near end first, then far end.
  std::vector<che::ProcessingModule*> processings;
  che::ProcessingModule* nearEnd() const { return processings[processings.size() - 2]; }
  che::ProcessingModule* farEnd() const { return processings.back(); }
  int devicesMade = 0;
  bool failDevice = false;
};

}  // namespace test
}  // namespace TavroRTC
