// The talker's second video road: its x264/libvpx units go to the media engine's packer (the
// video engine's RTP module in the own framing or on the standard road, and the engine's packet
// records) instead of the talker's own packetiser, so that a recording can be checked against
// what the engine itself sends. The road lives in its own library (tavro_talker_engine_video),
// which a program installs with setEngineVideoFactory: programs that stand in for the media
// engine link the talker without it. Not thread-safe: the talker's thread alone uses a sender.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "call_engine/rtc_packet.h"

namespace tavro {
namespace talker {

class EngineVideoSender {
 public:
  struct Config {
    bool vp8 = false;
    bool customRoad = true;  // the own framing (video FEC packets); else the standard road
  };
  virtual ~EngineVideoSender() {}
  // Makes the engine with the codec and road as its send codec; false with *error set.
  virtual bool start(const Config& config, std::string* error) = 0;
  // One encoded frame (frameNumber: the talker's count of frames sent; captureTimestamp: 90 kHz);
  // the packet records the engine sent for it, in sending order, or none when it refused it.
  virtual std::vector<rtc::video_packet_t> send(const uint8_t* frame, size_t size, bool key, uint32_t frameNumber,
                                                uint32_t captureTimestamp) = 0;
};

using EngineVideoFactory = std::unique_ptr<EngineVideoSender> (*)();
// The process-wide maker of senders (null: the option fails); set before talkers start.
void setEngineVideoFactory(EngineVideoFactory factory);
EngineVideoFactory engineVideoFactory();

// The media engine's sender (tavro_talker_engine_video).
std::unique_ptr<EngineVideoSender> makeMediaEngineVideoSender();

}  // namespace talker
}  // namespace tavro
