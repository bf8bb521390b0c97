// The application's view of the call's media packets between the media engine and the network.
//
// Registered with IRtcEngine::registerPacketObserver; a call takes the observer registered when
// it starts and keeps it until it ends, so the application keeps the observer alive that long.
// The slots run on the media engine's audio and video threads, never on "RtcEngineThread".
#pragma once

namespace tavro {
namespace rtc {

class IPacketObserver {
 public:
  // The payload bytes of one packet. An observer may point buffer and size at bytes of its own,
  // which replace the payload; they must stay valid until the slot has returned.
  struct Packet {
    const unsigned char* buffer;
    unsigned int size;
  };

  // Each slot answers false to drop the packet. Slots 0 and 1: outgoing audio and video; slots 2
  // and 3: incoming audio and video.
  virtual bool onSendAudioPacket(Packet& packet) = 0;
  virtual bool onSendVideoPacket(Packet& packet) = 0;
  virtual bool onReceiveAudioPacket(Packet& packet) = 0;
  virtual bool onReceiveVideoPacket(Packet& packet) = 0;

 protected:
  ~IPacketObserver() = default;
};

}  // namespace rtc
}  // namespace tavro
