// The talker's second audio road: the tone goes through the media engine's own send path (the
// capture processing, the audio coding module's Opus encoder at 48 kHz and the engine's packet
// header) instead of the talker's encoder and packetiser, so that a recording can be checked
// against what the engine itself sends. The road lives in its own library
// (tavro_talker_engine_audio), which a program installs with setEngineAudioFactory: programs that
// stand in for the media engine link the talker without it. Not thread-safe: the talker's thread
// alone uses a sender.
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
  virtual ~EngineAudioSender() {}
  // Makes the engine with Opus at 48 kHz mono as send codec; false with *error set.
  virtual bool start(std::string* error) = 0;
  // One 20 ms frame of 48 kHz mono (960 samples) as two captured 10 ms blocks; the packets the
  // engine sent for them (none while the encoder fills a frame).
  virtual std::vector<Packet> send20ms(const int16_t* pcm) = 0;
};

using EngineAudioFactory = std::unique_ptr<EngineAudioSender> (*)();
// The process-wide maker of senders (null: the option fails); set before talkers start.
void setEngineAudioFactory(EngineAudioFactory factory);
EngineAudioFactory engineAudioFactory();

// The media engine's sender (tavro_talker_engine_audio).
std::unique_ptr<EngineAudioSender> makeMediaEngineAudioSender();

}  // namespace talker
}  // namespace tavro
