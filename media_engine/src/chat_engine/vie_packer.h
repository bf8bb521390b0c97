// The send side's packer between the send coding module and the engine's RTP module: send
// payloads and start bitrates, encoded frames on to the RTP module, bandwidth estimates into
// pacer budgets and per-stream bitrates, and the remote side's intra requests (at most one per
// SSRC every 300 ms).
//
// Threads: SendData on the encoder thread; the RTCP callbacks on the thread feeding RTCP into the
// RTP module; OnNetworkChanged on the bitrate controller's caller; the pacer callbacks on the
// process thread. dataLock_ guards the two SSRC maps, the last-frame time, the recorded picture
// notices, the count of intra requests for unknown SSRCs and the codec observer (whose calls are
// made under it); calls into the RTP module and the coding module are made with it released.
// callbackLock_ guards the protection state and is held while the coding module is told the
// protection method and callback (the coding module never calls back into it). The engine
// creates and destroys the packer on its API thread, after the process thread stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "modules/bitrate_controller/interface/bitrate_controller.h"
#include "modules/pacing/interface/paced_sender.h"
#include "modules/rtp_rtcp/interface/rtcp_defines.h"
#include "modules/video_coding/main/interface/video_coding_defines.h"
#include "system_wrappers/interface/drop_counter.h"

namespace TavroRTC {

class Clock;
class Config;
class CriticalSectionWrapper;
class ProcessThread;
class RtpRtcp;
class VideoCodingModule;
struct VideoCodec;

// Receives the send statistics the packer forwards (its registered codec observer).
class ViEPackerCodecObserver {
 public:
  virtual ~ViEPackerCodecObserver() {}
  virtual void OutgoingRate(uint32_t frameRate, uint32_t bitrateBps) = 0;
  virtual void SuspendChange(bool suspended) = 0;
};

class ViEPacker : public RtcpIntraFrameObserver,
                  public VCMPacketizationCallback,
                  public VCMProtectionCallback {
 public:
  // clock null: the system clock.
  ViEPacker(int engineId, int numberOfCores, Config* config, ProcessThread* processThread,
            VideoCodingModule* sendCodingModule, Clock* clock = nullptr);
  ~ViEPacker() override;
  ViEPacker(const ViEPacker&) = delete;
  ViEPacker& operator=(const ViEPacker&) = delete;

  void SetModules(RtpRtcp* rtpRtcp, BitrateController* bitrateController);
  bool Init();
  int SetEncoder(const VideoCodec& codec, bool restart);
  uint16_t MaxDataPayloadLength() const;
  // 5 FEC with NACK, 4 FEC only, 1 NACK only, 6 neither, given to the coding module when FEC
  // or NACK changed (both start off: a first call with both off tells it nothing); the packer
  // is the module's protection callback while FEC or NACK is on.
  int UpdateProtectionMethod(bool enableNack);
  // The observer of the two send-statistics forwarders (not owned; null clears it).
  void RegisterCodecObserver(ViEPackerCodecObserver* observer);
  void DeregisterCodecObserver();
  // The send statistics forwarders: the arguments after the first go to the codec observer.
  void OutgoingRate(int id, uint32_t frameRate, uint32_t bitrateBps);
  void SuspendChange(int id, bool suspended);
  // 0 with the bitrate controller's estimate (bit/s), -1 without one.
  int GetEstimatedBandwidth(uint32_t* bandwidthBps) const;
  int SetCSRCs(int count, const uint32_t* csrcs);
  bool SetSsrcs(const std::vector<uint32_t>& ssrcs);
  void SetSendingEnabled(bool enable);
  bool SendingEnabled() const { return sendingEnabled_; }
  void DelayChanged(int id, int delayMs);
  // Bits per second over the codec's streams: one entry per stream (one for none).
  static std::vector<uint32_t> AllocateStreamBitrates(uint32_t totalBps, const VideoCodec& codec);
  // The bitrate controller's estimate (bit/s, loss fraction, RTT ms).
  void OnNetworkChanged(uint32_t bitrateBps, uint8_t fractionLost, uint32_t rttMs);
  // What the last OnNetworkChanged gave the pacer (tests and statistics).
  int lastMaxPaddingKbps() const { return lastMaxPaddingKbps_; }
  int lastPadUpToKbps() const { return lastPadUpToKbps_; }
  // -1 until the coding module was first told a method.
  int lastProtection() const;
  int intraRequestsServed() const { return intraRequestsServed_; }
  std::vector<uint32_t> lastCsrcs() const { return lastCsrcs_; }
  PacedSender* pacedSender() { return pacedSender_.get(); }

  // RtcpIntraFrameObserver.
  void OnReceivedIntraFrameRequest(uint32_t ssrc) override;
  void OnReceivedSLI(uint32_t ssrc, uint8_t pictureId) override;
  void OnReceivedRPSI(uint32_t ssrc, uint64_t pictureId) override;
  void OnLocalSsrcChanged(uint32_t oldSsrc, uint32_t newSsrc) override;
  // VCMProtectionCallback (encoder thread): both FEC parameter sets to the RTP module, the sent
  // video, NACK and FEC rates back.
  int ProtectionRequest(const FecProtectionParams* deltaParams,
                        const FecProtectionParams* keyParams, uint32_t* sentVideoRateBps,
                        uint32_t* sentNackRateBps, uint32_t* sentFecRateBps) override;
  // VCMPacketizationCallback.
  int32_t SendData(FrameType frameType, uint8_t payloadType, uint32_t timestamp,
                   int64_t captureTimeMs, const uint8_t* payloadData, uint32_t payloadSize,
                   const RTPFragmentationHeader* fragmentation,
                   const RTPVideoHeader* rtpVideoHeader, uint32_t value,
                   int32_t streamIndex) override;

  // The pacer callback toward the RTP module.
  bool TimeToSendPacket(uint32_t ssrc, uint16_t sequenceNumber, int64_t captureTimeMs);
  int TimeToSendPadding(int bytes);

 private:
  class PacerCallback;
  class BitrateObserverImpl;

  const int engineId_;
  const int numberOfCores_;
  Config* config_;
  ViEPackerCodecObserver* codecObserver_ = nullptr;  // dataLock_
  RtpRtcp* rtpRtcp_ = nullptr;
  BitrateController* bitrateController_ = nullptr;
  // Guards the protection state and the coding module's protection-callback registration.
  std::unique_ptr<CriticalSectionWrapper> callbackLock_;
  std::unique_ptr<CriticalSectionWrapper> dataLock_;
  std::unique_ptr<BitrateObserverImpl> bitrateObserver_;
  // Declared before its callback, so that the callback goes first at destruction.
  std::unique_ptr<PacedSender> pacedSender_;
  std::unique_ptr<PacerCallback> pacerCallback_;
  int64_t lastFrameMs_ = 0;           // dataLock_
  // Written on the API and bitrate threads, read by the pacer on the process thread.
  std::atomic<bool> multiStream_{false};
  std::atomic<bool> sendingEnabled_{true};
  // The last picture notices of the remote side (SLI, RPSI), recorded only.
  bool sliReceived_ = false;       // dataLock_
  uint8_t sliPictureId_ = 0;       // dataLock_
  bool rpsiReceived_ = false;      // dataLock_
  uint64_t rpsiPictureId_ = 0;     // dataLock_
  bool fecEnabled_ = false;    // callbackLock_
  bool nackEnabled_ = false;   // callbackLock_
  ProcessThread* processThread_;
  VideoCodingModule* sendCodingModule_;
  std::atomic<bool> videoSuspended_{false};
  std::map<uint32_t, int64_t> lastIntraRequestMs_;  // dataLock_
  std::map<uint32_t, int> ssrcStreams_;             // dataLock_
  DropCounter unknownSsrcRequests_;                 // dataLock_
  Clock* clock_;
  int lastProtection_ = -1;    // callbackLock_
  bool pacerRegistered_ = false;
  bool observerRegistered_ = false;
  std::atomic<int> lastMaxPaddingKbps_{-1};
  std::atomic<int> lastPadUpToKbps_{-1};
  std::atomic<int> intraRequestsServed_{0};
  std::vector<uint32_t> lastCsrcs_;
};

}  // namespace TavroRTC
