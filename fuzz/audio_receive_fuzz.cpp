// Received audio packets through the engine's receive entry (ReceivedRawPacket: the audio
// header, RED, one or several frames behind length bytes) into per-user players with real audio
// coding modules, jitter buffers and decoders, with a playout pull after every packet. The
// input is a sequence of records: uid (2 bits), payload type, time stamp, length, bytes.
// Must hold: the answer is -1, 0 or 1 (or what a decoder's module answers, never below -1); every
// frame a player receives lies inside its packet; each pull answers 0 or -1 with a whole block.
#include <cstring>
#include <memory>
#include <vector>

#include "chat_engine/audio_engine.h"
#include "chat_engine/audio_engine_impl.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/output_mixer.h"
#include "chat_engine/real_audio_modules.h"
#include "fuzz_support.h"
#include "system_wrappers/interface/trace.h"
#include "chat_engine/processing_module_adapter.h"

namespace {

using namespace TavroRTC;

const uint8_t* g_packet = nullptr;
size_t g_packetSize = 0;

// The real module of a player, with the frame it is given checked against the packet.
class CheckedCoding : public che::CodingModule {
 public:
  explicit CheckedCoding(che::CodingModule* real) : real_(real) {}
  int32_t RegisterFileCallback(ACMAudioFileCallback* c) override {
    return real_->RegisterFileCallback(c);
  }
  int NumberOfCodecs() const override { return real_->NumberOfCodecs(); }
  int32_t Codec(int i, che::CodecInst* c) const override { return real_->Codec(i, c); }
  int32_t RegisterReceiveCodec(const che::CodecInst& c) override {
    return real_->RegisterReceiveCodec(c);
  }
  int32_t ReceiveCodec(che::CodecInst* c) const override { return real_->ReceiveCodec(c); }
  int32_t IncomingPayload(const uint8_t* p, uint16_t n, uint8_t t, uint32_t ts, uint16_t s,
                          uint8_t m) override {
    FUZZ_CHECK(p >= g_packet && p + n <= g_packet + g_packetSize,
               "frame of %u bytes outside its packet", n);
    return real_->IncomingPayload(p, n, t, ts, s, m);
  }
  int32_t PlayoutData10Ms(AudioFrame* f, int* state) override {
    return real_->PlayoutData10Ms(f, state);
  }
  int32_t UpdatePacketLayout(int a, int b, int c) override {
    return real_->UpdatePacketLayout(a, b, c);
  }
  int32_t SetMinimumPlayoutDelay(int ms) override { return real_->SetMinimumPlayoutDelay(ms); }
  int32_t SetMaximumPlayoutDelay(int ms) override { return real_->SetMaximumPlayoutDelay(ms); }
  int32_t SetAudioRouting(int r) override { return real_->SetAudioRouting(r); }
  int32_t SetReceiveDtxMode(int m) override { return real_->SetReceiveDtxMode(m); }
  int32_t EnableRecap(bool e) override { return real_->EnableRecap(e); }
  int32_t BufferDelay(int* d) override { return real_->BufferDelay(d); }
  int32_t SecondDelay(int* d) override { return real_->SecondDelay(d); }
  int32_t PlayoutFrequency() const override { return real_->PlayoutFrequency(); }

 private:
  std::unique_ptr<che::CodingModule> real_;
};

class QuietDevice : public che::DeviceModule {
 public:
  int32_t AddRef() override { return ++refs_; }
  int32_t Release() override {
    const int left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  int32_t TimeUntilNextProcess() override { return 1000; }
  int32_t Process() override { return 0; }
  int32_t RegisterEventObserver(che::DeviceEventCallback*) override { return 0; }
  int32_t RegisterAudioCallback(che::AudioTransport*) override { return 0; }
  int32_t SelectExternalDevice(bool) override { return 0; }
  int32_t Init() override { return 0; }
  int32_t Terminate() override { return 0; }

 private:
  int refs_ = 0;
};

class Factory : public che::AudioEngineModuleFactory {
 public:
  che::DeviceModule* CreateDeviceModule(tavro::media::MediaEngineContext*, int, int) override {
    return new QuietDevice();
  }
  che::CodingModule* CreateCodingModule(tavro::media::MediaEngineContext* c, int id) override {
    return che::CreateRealCodingModule(c, id);
  }
  che::CodingModule* CreatePlayerCodingModule(tavro::media::MediaEngineContext* c, unsigned uid,
                                              TavroRTC::Clock* clock) override {
    return new CheckedCoding(che::CreateRealCodingModule(c, static_cast<int>(uid), clock));
  }
  che::ProcessingModule* CreateProcessing(tavro::media::MediaEngineContext* c, int id) override {
    return che::CreateProcessingModule(c, id);
  }
  che::OutputMixer* CreateOutputMixer(int id, tavro::media::MediaEngineContext* c) override {
    OutputMixer* mixer = nullptr;
    OutputMixer::Create(mixer, static_cast<uint32_t>(id), c);
    return mixer;
  }
};

Factory g_factory;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  che::SetAudioEngineModuleFactory(&g_factory);
  Trace::level_filter = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavro::fuzz::input_reader in(data, size);
  tavro::media::MediaEngineContext context;  // no parameters: the decoders' own rates
  AudioEngine* engine = AudioEngine::Create(&context);
  ChEBase* base = ChEBase::GetInterface(engine);
  ChENetwork* network = ChENetwork::GetInterface(engine);
  FUZZ_CHECK(base->Init() == 0, "engine init failed");
  che::AudioTransport* transport = static_cast<AudioEngineImpl*>(engine);
  uint16_t sequence = 0;
  while (!in.empty()) {
    const unsigned uid = 1 + in.u8() % 4;
    const int payloadType = in.u8();
    const uint32_t timestamp = in.u32();
    const uint16_t length = in.u16() % 1500;
    size_t got = 0;
    const uint8_t* p = in.bytes(length, &got);
    // Exactly the packet's bytes on the heap, so that ASan sees a read past it.
    std::unique_ptr<uint8_t[]> packet(new uint8_t[got ? got : 1]);
    if (got) std::memcpy(packet.get(), p, got);
    g_packet = packet.get();
    g_packetSize = got;
    const int result = network->ReceivedRawPacket(uid, packet.get(), static_cast<uint16_t>(got),
                                                  payloadType, timestamp, sequence++);
    FUZZ_CHECK(result >= -1, "receive answered %d", result);
    int16_t block[960];
    uint32_t out = 0;
    const int pulled = transport->NeedMorePlayData(480, 2, 1, 48000, block, out);
    FUZZ_CHECK(pulled == 0 || pulled == -1, "pull answered %d", pulled);
    FUZZ_CHECK(out == 480, "pull wrote %u samples", out);
  }
  g_packet = nullptr;
  network->Release();
  base->Terminate();
  base->Release();
  AudioEngine::Delete(engine);
  return 0;
}
