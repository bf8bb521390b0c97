// The packet-observer filter of a call that has both a host packet observer and a master key.
// The host sees plaintext in both directions while the network carries ciphertext: outgoing
// packets pass the observer first and are then encrypted; incoming packets are decrypted first
// and then shown to the observer. The first filter that stops a packet stops it here too.
//
// Threads: the media threads, as the two filters it joins; it adds no state of its own. It holds
// both filters, so whoever holds the chain (a thread inside it) keeps them too.
#pragma once

#include <memory>

#include "call_engine/rtc_packet.h"

namespace tavro {
namespace rtc {

class PacketObserverChain : public IPacketObserverFilter {
 public:
  PacketObserverChain(std::shared_ptr<IPacketObserverFilter> observer,
                      std::shared_ptr<IPacketObserverFilter> encryption)
      : observer_(std::move(observer)), encryption_(std::move(encryption)) {}

  int onFilterAudioPacket(audio_packet_t& p) override { return run<AudioPacketFilter>(p, &AudioPacketFilter::onFilterAudioPacket); }
  int onFilterVideoPacket(video_packet_t& p) override { return run<VideoPacketFilter>(p, &VideoPacketFilter::onFilterVideoPacket); }
  // The host's observer, whose figures the call statistics publish.
  IPacketObserverFilter* observer() const { return observer_.get(); }

 private:
  template <typename F, typename P>
  int run(P& p, int (F::*fn)(P&)) {
    F& first = p.uid == 0 ? static_cast<F&>(*observer_) : static_cast<F&>(*encryption_);
    F& second = p.uid == 0 ? static_cast<F&>(*encryption_) : static_cast<F&>(*observer_);
    int r = (first.*fn)(p);
    return r != 0 ? r : (second.*fn)(p);
  }

  const std::shared_ptr<IPacketObserverFilter> observer_;
  const std::shared_ptr<IPacketObserverFilter> encryption_;
};

}  // namespace rtc
}  // namespace tavro
