#include "talker_engine_audio.h"

#include <cstring>

#include "IChatEngine.h"
#include "chat_engine/audio_engine.h"
#include "chat_engine/audio_engine_impl.h"
#include "chat_engine/media_engine_context.h"

namespace tavro {
namespace talker {

namespace {

constexpr int kEngineRate = 48000;
constexpr int kEngineBlock = 480;

class PacketSink : public media::IAudioTransport {
 public:
  int sendAudioPacket(const uint8_t* data, uint16_t length, int payloadFlags, int, uint32_t timestamp,
                      uint16_t) override {
    EngineAudioSender::Packet p;
    p.bytes.assign(data, data + length);
    p.payloadType = static_cast<uint8_t>(payloadFlags & 0x7F);
    p.timestamp = timestamp;
    packets.push_back(std::move(p));
    return 0;
  }
  std::vector<EngineAudioSender::Packet> packets;
};

}  // namespace

class MediaEngineAudioSender : public EngineAudioSender {
 public:
  ~MediaEngineAudioSender() override;
  bool start(std::string* error) override;
  std::vector<Packet> send20ms(const int16_t* pcm) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct MediaEngineAudioSender::State {
  media::MediaEngineContext context;  // no parameters: a sending engine, not in audience mode
  TavroRTC::AudioEngine* engine = nullptr;
  TavroRTC::ChEBase* base = nullptr;
  TavroRTC::ChECodec* codec = nullptr;
  TavroRTC::ChENetwork* network = nullptr;
  PacketSink sink;

  ~State() {
    if (network) {
      network->DeRegisterChETransport();
      network->Release();
    }
    if (codec) codec->Release();
    if (base) {
      base->Terminate();
      base->Release();
    }
    if (engine) TavroRTC::AudioEngine::Delete(engine);
  }
};

MediaEngineAudioSender::~MediaEngineAudioSender() = default;

bool MediaEngineAudioSender::start(std::string* error) {
  state_.reset(new State());
  State& s = *state_;
  s.engine = TavroRTC::AudioEngine::Create(&s.context);
  if (!s.engine) {
    *error = "the audio engine could not be made";
    return false;
  }
  s.base = TavroRTC::ChEBase::GetInterface(s.engine);
  s.codec = TavroRTC::ChECodec::GetInterface(s.engine);
  s.network = TavroRTC::ChENetwork::GetInterface(s.engine);
  if (!s.base || !s.codec || !s.network || s.base->Init() != 0) {
    *error = "the audio engine did not start";
    return false;
  }
  if (s.network->RegisterChETransport(s.sink) != 0) {
    *error = "the audio engine took no transport";
    return false;
  }
  for (int i = 0; i < s.codec->NumOfCodecs(); ++i) {
    TavroRTC::ChECodec::CodecInst c;
    if (s.codec->GetCodec(i, c) == 0 && std::strcmp(c.plname, "OPUSFB") == 0 && c.channels == 1) {
      if (s.codec->SetSendCodec(c) == 0) return true;
    }
  }
  *error = "the audio engine has no 48 kHz Opus send codec";
  return false;
}

std::vector<EngineAudioSender::Packet> MediaEngineAudioSender::send20ms(const int16_t* pcm) {
  std::vector<Packet> out;
  if (!state_ || !state_->engine) return out;
  // The capture entry of the engine, as its audio device calls it every 10 ms.
  TavroRTC::che::AudioTransport* capture = static_cast<TavroRTC::AudioEngineImpl*>(state_->engine);
  for (int b = 0; b < 2; ++b) {
    uint32_t level = 0;
    capture->PushRecordedData(pcm + b * kEngineBlock, kEngineBlock, 2, 1, kEngineRate, 0, 0, 0, false,
                              level);
  }
  out.swap(state_->sink.packets);
  return out;
}

std::unique_ptr<EngineAudioSender> makeMediaEngineAudioSender() {
  return std::unique_ptr<EngineAudioSender>(new MediaEngineAudioSender());
}

}  // namespace talker
}  // namespace tavro
