// The wrapper's send-codec work: which codec of the audio coding module sends, how many frames
// go into one packet, whether discontinuous transmission runs, and, while an AAC codec sends,
// how its bitrate follows the media server's uplink reports.
//
// Codecs are addressed by their index in the coding module's table, read through ChECodec. The
// choice combines the "che.*" keys, the application mode and its audio number, and an explicit
// choice ("che.audio.specify.codec" and "che.audio.codec.name"); every decision is traced with
// module 257 so that a call's codec can be followed in the log.
//
// HE-AAC has no encoder here (the AAC kit has no SBR). When "HEAAC" or "HEAAC_2ch" cannot be
// registered the control sends "AACLC" or "AACLC_2ch" instead; the AAC encoders read their
// rate from "che.audio.codec.bitrate", so the rate stays the same.
//
// Threads: every operation runs on the thread that sets the keys and delivers the uplink
// reports (the RTC layer's worker); there is no lock. The engine interfaces are attached by the
// wrapper in its init and detached in its terminate, which run while no call runs. The wrapper
// owns the control and destroys it after it has let go of the engine.
#pragma once

#include <cstdint>

#include "chat_engine/audio_engine_wrapper.h"

namespace TavroRTC {
class Clock;
}  // namespace TavroRTC

namespace tavro {
namespace media {

struct MediaEngineContext;

// A clock that never steps (time since an arbitrary start); the wrapper's default.
TavroRTC::Clock* SendCodecSteadyClock();

class SendCodecControl : public AudioCodecControl {
 public:
  // The AAC bitrate starts at "che.audio.codec.bitrate" as it reads now.
  SendCodecControl(MediaEngineContext* context, TavroRTC::Clock* clock);
  SendCodecControl(const SendCodecControl&) = delete;
  SendCodecControl& operator=(const SendCodecControl&) = delete;

  void attachEngine(TavroRTC::ChEBase* base, TavroRTC::ChECodec* codec) override;
  void setClock(TavroRTC::Clock* clock) override;

  int setCodecByName(const char* name) override;
  int setPacketization(int framesPerPacket, int interleave) override;
  int setDtxMode(int mode) override;
  int codecPolicy(int index) override;
  int setCodecByIndex(int index) override;
  int codecIndexByName(const char* name) override;
  int codecCount() override;
  int codecDescription(int index, char* text, int size) override;
  int setRedStatus(bool enable) override;
  int setAacBitrate(int bitrate) override;
  int adaptAacBitrate(const AudioUplinkReport& report) override;
  void setPolicyInForce(bool inForce) override { policyInForce_ = inForce; }
  int lastCodecIndex() const override { return lastCodecIndex_; }
  void setLastCodecIndex(int index) override { lastCodecIndex_ = index; }
  bool redStatus() const override { return red_; }
  void inForce(int& framesPerPacket, int& interleave, int& dtxMode) const override;

  bool aacInUse() const { return aacInUse_; }
  int aacBitrate() const { return aacBitrate_; }

 private:
  MediaEngineParameterCollection* collection() const;
  bool smoothModeOnBadNetwork() const;
  // Sends the default codec of the audio application mode; answers its index, and what setting
  // it answered at setResult.
  int defaultCodec(int& setResult);
  // setCodecByIndex, with AAC-LC of the same channels for an HE-AAC the engine refuses.
  int setPolicyCodec(int index);
  int64_t nowMs() const;

  MediaEngineContext* context_;
  TavroRTC::Clock* clock_;
  TavroRTC::ChEBase* base_ = nullptr;
  TavroRTC::ChECodec* codec_ = nullptr;

  int lastCodecIndex_ = 0;
  bool aacInUse_ = false;
  int framesPerPacket_ = 1;
  int interleave_ = 0;
  int dtxMode_ = 0;
  bool red_ = false;
  int aacBitrate_ = 0;
  int smoothModeMarker_ = 0;
  bool policyInForce_ = false;

  // AAC rate adaptation. adaptationOff_ stops it in a mode whose AAC rate must not follow the
  // uplink; no mode of this engine asks for that yet.
  bool adaptationOff_ = false;
  int64_t lastChangeMs_ = 0;
  int holdSeconds_ = 1;
  unsigned badHistory_ = 0;
  AudioUplinkReport previous_;
};

}  // namespace media
}  // namespace tavro
