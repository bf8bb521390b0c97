// The talker's second audio road: the tone goes through the media engine's own send path (the
// capture processing, the audio coding module's Opus encoder at 48 kHz and the engine's packet
// header) instead of the talker's encoder and packetiser, so that a recording can be checked
// against what the engine itself sends. Not thread-safe: the talker's thread alone uses it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavro {
namespace talker {

class EngineAudioSender {
 public:
  struct Packet {
    std::vector<uint8_t> bytes;  // the whole packet, its 3-byte audio header first
    uint8_t payloadType;
    uint32_t timestamp;
  };

  EngineAudioSender();
  ~EngineAudioSender();
  EngineAudioSender(const EngineAudioSender&) = delete;
  EngineAudioSender& operator=(const EngineAudioSender&) = delete;

  // Makes the engine with Opus at 48 kHz mono as send codec; false with *error set.
  bool start(std::string* error);
  // One 20 ms frame of 48 kHz mono (960 samples) as two captured 10 ms blocks; the packets the
  // engine sent for them (none while the encoder fills a frame).
  std::vector<Packet> send20ms(const int16_t* pcm);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace talker
}  // namespace tavro
