// The operations of the media engine's audio engine and video engine that the chat engine bridge
// uses. The chat-engine object hands both engines out as opaque objects (IChatEngine.h); their
// classes live inside the media engine, which the RTC stack reaches only through its public
// headers. A binding turns the bridge's calls into calls on those objects: the program that links
// the media engine installs one at start-up, tests install a recording one. Without a binding
// every operation answers -7 (the media engine is not there), as a missing export does.
//
// Threads: the receive and statistics operations run on "RtcEngineThread" or on the bridge's
// workers, everything else on "RtcEngineThread". The binding is set before an engine starts and
// never changes while one runs.
#pragma once

#include <cstdint>
#include <vector>

#include "IChatEngine.h"
#include "call_engine/call_signals.h"

namespace tavro {
namespace rtc {
namespace che {

class ChatEngineBinding {
 public:
  using Audio = media::AudioEngineWrapper;
  using Video = media::VideoEngine;
  static constexpr int kNotBound = -7;

  virtual ~ChatEngineBinding() = default;

  // Audio engine.
  virtual int setAudioTransport(Audio*, media::IAudioTransport*) { return kNotBound; }
  virtual int registerJitterStatistics(Audio*, media::IJitterStatistics*) { return kNotBound; }
  virtual int receiveAudioPacket(Audio*, unsigned /*uid*/, const uint8_t* /*data*/, uint16_t /*length*/,
                                 int /*codec*/, uint32_t /*timestamp*/, uint16_t /*seq*/) {
    return kNotBound;
  }
  // The same for a packet with its link's hand-on time (rtc_packet.h): the audio clock takes
  // the packet no earlier than handOnUs, so its playout does not depend on when the link's
  // batch was read.
  virtual int receiveAudioPacketAt(Audio* audio, unsigned uid, const uint8_t* data, uint16_t length, int codec,
                                   uint32_t timestamp, uint16_t seq, int64_t handOnUs) {
    (void)handOnUs;
    return receiveAudioPacket(audio, uid, data, length, codec, timestamp, seq);
  }
  // The four option setters: DTX, packetisation (frames per packet with interleave), the minimum
  // and the maximum playout delay.
  virtual int setDtxMode(Audio*, int) { return kNotBound; }
  virtual int setPacketization(Audio*, int /*framesPerPacket*/, int /*interleave*/) { return kNotBound; }
  virtual int setMinPlayoutDelay(Audio*, int /*ms*/) { return kNotBound; }
  virtual int setMaxPlayoutDelay(Audio*, int /*ms*/) { return kNotBound; }
  virtual void audioVideoSync(Audio*, unsigned /*uid*/, int, int, bool /*videoRecent*/) {}
  virtual void uplinkStatistics(Audio*, int /*bandwidth*/, int /*jitter95*/, int /*jitter100*/, int /*lost400*/,
                                int /*lost800*/, int /*lost*/, int /*delay*/) {}

  // Video engine.
  virtual int receiveVideoPacket(Video*, unsigned /*uid*/, const media::IVideoListener::PacketInfo&) {
    return kNotBound;
  }
  virtual int receiveVideoRtcp(Video*, unsigned /*uid*/, const uint8_t*, uint16_t, bool) { return kNotBound; }
  virtual int setVideoListener(Video*, media::IVideoListener*) { return kNotBound; }
  // The periodic statistics step; the engine answers it through IVideoListener::onVideoStat.
  virtual int runVideoStatistics(Video*) { return kNotBound; }
  virtual int startCapture(Video*, int /*camera*/) { return kNotBound; }
  virtual int stopCapture(Video*) { return kNotBound; }
  virtual bool isCapturing(Video*) { return false; }
  virtual int startRender(Video*, unsigned /*uid*/) { return kNotBound; }
  virtual int startLocalRender(Video*) { return kNotBound; }
  virtual bool isRemoteRendering(Video*) { return false; }
  virtual int stopLocalRender(Video*) { return kNotBound; }
  // 0 VP8, 1 H.264, 6 and 7 the same in the engine's own mode; above 7 refused.
  virtual int switchCodec(Video*, int /*index*/) { return kNotBound; }
  virtual int setVideoSize(Video*, uint16_t, uint16_t) { return kNotBound; }
  virtual int setMaxBitrate(Video*, int /*bps*/) { return kNotBound; }
  virtual int getTargetSendBitrate(Video*, unsigned& /*out*/) { return kNotBound; }
  virtual int applyCaptureProfile(Video*, int /*width*/, int /*height*/, int /*frameRate*/, int /*bps*/) {
    return kNotBound;
  }
  virtual int setFrameRate(Video*, int) { return kNotBound; }
  virtual int requestKeyFrame(Video*, unsigned /*uid*/) { return kNotBound; }
  virtual int switchStream(Video*, unsigned /*uid*/, int /*type*/) { return kNotBound; }
  virtual int setMinimumPlayout(Video*, unsigned /*uid*/, int /*ms*/) { return kNotBound; }
  virtual int setActualSendBitrate(Video*, int, int) { return kNotBound; }
  virtual int notifyNetworkType(Video*, unsigned /*uid*/, int /*type*/) { return kNotBound; }
  virtual int audioVideoSync(Video*, unsigned /*uid*/, int, int) { return kNotBound; }

  // The video engine's statistics records as the call's record: the local figures and one
  // entry per remote record (uid included), member by member; false leaves out untouched.
  virtual bool readVideoStats(const media::IVideoListener::LocalVideoStat&,
                              const media::IVideoListener::RemoteVideoStat*, int /*count*/,
                              protocol::PVideoStats& /*out*/) {
    return false;
  }
};

// The binding in force (never null: an unbound one answers -7). Null restores the unbound one.
ChatEngineBinding& chatEngineBinding();
void setChatEngineBinding(ChatEngineBinding* binding);

}  // namespace che
}  // namespace rtc
}  // namespace tavro
