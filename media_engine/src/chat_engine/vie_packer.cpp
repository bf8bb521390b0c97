/*
 * Ties a coding module, an RTP module, a bitrate controller and a pacer together for one video
 * sender. SetModules comes first, since Init and SetEncoder fail without an RTP module; SetEncoder
 * then registers for bandwidth estimates, and SetSsrcs needs a coding module that already has a
 * send codec. Encoded frames enter through SendData, and the pacer later calls back to release
 * packets or padding. Each estimate runs the other way, through OnNetworkChanged, to the encoder,
 * the pacer and the RTP module. Remote intra requests are mapped from SSRC to stream index and
 * rate-limited before they reach the coding module.
 */
#include "chat_engine/vie_packer.h"

#include <algorithm>

#include "modules/rtp_rtcp/interface/rtp_rtcp.h"
#include "modules/rtp_rtcp/source/forward_error_correction.h"
#include "modules/video_coding/codecs/interface/video_codec.h"
#include "modules/video_coding/main/interface/video_coding.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/process_thread.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

// Measured from the last request that was served, per SSRC.
const int64_t kMinIntraRequestSpacingMs = 300;
// Without a frame for this long the pacer gets no padding budget.
const int64_t kPaddingIdleMs = 2000;
// Upper limit handed to the bitrate controller for every codec; the codec's own maximum is not
// consulted there.
const uint32_t kPackerMaxBitrateBps = 3000000;

}  // namespace

// Adapter that lets the pacer call the packer without the packer itself being a pacer callback. It
// holds a plain pointer, so the packer must outlive it; being a member of the packer, it does.
class ViEPacker::PacerCallback : public PacedSender::Callback {
 public:
  explicit PacerCallback(ViEPacker* owner) : owner_(owner) {}
  bool TimeToSendPacket(uint32_t ssrc, uint16_t sequenceNumber, int64_t captureTimeMs) override {
    return owner_->TimeToSendPacket(ssrc, sequenceNumber, captureTimeMs);
  }
  int TimeToSendPadding(int bytes) override { return owner_->TimeToSendPadding(bytes); }

 private:
  ViEPacker* owner_;
};

// The same kind of adapter for the bitrate controller, which keeps a pointer to it from SetEncoder
// until the destructor removes it.
class ViEPacker::BitrateObserverImpl : public BitrateObserver {
 public:
  explicit BitrateObserverImpl(ViEPacker* owner) : owner_(owner) {}
  void OnNetworkChanged(uint32_t bitrate, uint8_t fractionLoss, uint32_t rtt) override {
    owner_->OnNetworkChanged(bitrate, fractionLoss, rtt);
  }

 private:
  ViEPacker* owner_;
};

ViEPacker::ViEPacker(int engineId, int numberOfCores, Config* config, ProcessThread* processThread,
                     VideoCodingModule* sendCodingModule, Clock* clock)
    : engineId_(engineId),
      numberOfCores_(numberOfCores),
      config_(config),
      callbackLock_(CriticalSectionWrapper::Create()),
      dataLock_(CriticalSectionWrapper::Create()),
      bitrateObserver_(new BitrateObserverImpl(this)),
      processThread_(processThread),
      sendCodingModule_(sendCodingModule),
      clock_(clock ? clock : Clock::GetSystemClock()) {
  // Both are built in the body because members are initialised in declaration order: the pacer is
  // declared first and, in the initialiser list, would read the callback pointer before it was
  // set.
  pacerCallback_.reset(new PacerCallback(this));
  pacedSender_.reset(new PacedSender(pacerCallback_.get(), 2000, 1.6f));
  Trace::Add(kTraceMemory, kTraceVideo, engineId_, "%s(engine_id: %d) 0x%p - Constructor",
             "ViEPacker", engineId_, static_cast<void*>(this));
}

ViEPacker::~ViEPacker() {
  Trace::Add(kTraceMemory, kTraceVideo, engineId_, "ViEPacker Destructor 0x%p, engine_id: %d",
             static_cast<void*>(this), engineId_);
  // Removal goes to the controller held now, so it must be the one SetEncoder registered with, and
  // it must still be alive.
  if (bitrateController_ && observerRegistered_)
    bitrateController_->RemoveBitrateObserver(bitrateObserver_.get());
  // The process thread holds a raw pointer to the pacer, so it has to let go before the members
  // are destroyed. The flag covers an Init that was never called or failed to register.
  if (processThread_ && pacerRegistered_) processThread_->DeregisterModule(pacedSender_.get());
}

void ViEPacker::SetModules(RtpRtcp* rtpRtcp, BitrateController* bitrateController) {
  rtpRtcp_ = rtpRtcp;
  bitrateController_ = bitrateController;
}

// A false return can leave the pacer registered, for example when no RTP module was set;
// pacerRegistered_ makes the destructor undo that.
bool ViEPacker::Init() {
  if (processThread_) {
    ProcessThread* thread = processThread_;  // outlives this packer and its pacer
    // Set before registration, so the hook is in place by the time the process thread can run the
    // pacer. The lambda captures the thread pointer rather than the packer.
    pacedSender_->SetWakeUp([thread] { thread->WakeUp(); });
    if (processThread_->RegisterModule(pacedSender_.get()) != 0) {
      Trace::Add(kTraceError, kTraceVideo, engineId_, "%s RegisterModule failure", "Init");
      return false;
    }
    pacerRegistered_ = true;
  }
  if (!rtpRtcp_) return false;
  const VideoCodecType types[] = {kVideoCodecH264, kVideoCodecVP8};
  for (VideoCodecType type : types) {
    VideoCodec codec{};
    if (VideoCodingModule::DefaultCodecSettings(type, &codec, config_) != 0) {
      Trace::Add(kTraceError, kTraceVideo, engineId_, "%s Codec failure", "Init");
      return false;
    }
    // Each pass overwrites the flag, so the last type in the list decides until SetEncoder sets it
    // from the real codec.
    multiStream_ = codec.simulcastStreamCount > 1;
    if (rtpRtcp_->RegisterSendPayload(codec) != 0) {
      Trace::Add(kTraceError, kTraceVideo, engineId_, "%s RegisterSendPayload failure", "Init");
      return false;
    }
  }
  rtpRtcp_->SetRTCPStatus(kRtcpCompound);
  return true;
}

// Codec rates are in kbit/s and are multiplied by 1000 for the RTP module and the controller. The
// payload is registered first, so a refusal returns -1 before sending or bitrates are touched.
int ViEPacker::SetEncoder(const VideoCodec& codec, bool restart) {
  if (!rtpRtcp_ || rtpRtcp_->RegisterSendPayload(codec) != 0) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "Could register RTP module video payload");
    return -1;
  }
  if (restart) rtpRtcp_->SetSendingStatus(false);
  rtpRtcp_->SetTargetSendBitrate(AllocateStreamBitrates(codec.startBitrate * 1000, codec));
  multiStream_ = codec.simulcastStreamCount > 1;
  // An RTP module that is already sending is not started again. Without a bitrate controller this
  // still succeeds, but no estimates will arrive.
  if (rtpRtcp_->Sending() || rtpRtcp_->SetSendingStatus(true) == 0) {
    if (bitrateController_) {
      bitrateController_->SetBitrateObserver(bitrateObserver_.get(), codec.startBitrate * 1000,
                                             codec.minBitrate * 1000, kPackerMaxBitrateBps);
      observerRegistered_ = true;
    }
    return 0;
  }
  Trace::Add(kTraceError, kTraceVideo, engineId_, "Could start RTP module sending");
  return -1;
}

uint16_t ViEPacker::MaxDataPayloadLength() const {
  return rtpRtcp_ ? rtpRtcp_->MaxDataPayloadLength() : 0;
}

// Fills streams in index order, each up to its maximum, before the next gets anything. With maxima
// of 200, 500 and 1200 kbit/s, a total of 1000000 gives 200000, 500000 and 300000. A total of
// 2500000 fills all three and leaves 600000 unassigned, so the sum can be below the total.
std::vector<uint32_t> ViEPacker::AllocateStreamBitrates(uint32_t totalBps,
                                                        const VideoCodec& codec) {
  if (codec.simulcastStreamCount == 0) return std::vector<uint32_t>(1, totalBps);
  std::vector<uint32_t> out(codec.simulcastStreamCount, 0);
  uint32_t remaining = totalBps;
  for (int i = 0; i < codec.simulcastStreamCount && remaining > 0; ++i) {
    const uint32_t cap = codec.simulcastStreams[i].maxBitrate * 1000;
    out[i] = std::min(remaining, cap);
    remaining -= out[i];
  }
  return out;
}

void ViEPacker::OnNetworkChanged(uint32_t bitrateBps, uint8_t fractionLost, uint32_t rttMs) {
  if (VideoFecFrameMode() || !rtpRtcp_ || !sendCodingModule_) return;
  sendCodingModule_->SetEncoderTargetBitrate(bitrateBps);
  sendCodingModule_->SetChannelParameters(fractionLost, static_cast<int>(rttMs));
  const bool suspended = sendCodingModule_->VideoSuspended();
  VideoCodec codec{};
  // Without a send codec the coding module has the new estimate, but the pacer and the RTP module
  // keep their previous values.
  if (sendCodingModule_->SendCodec(&codec) != 0) return;
  const std::vector<uint32_t> allocation = AllocateStreamBitrates(bitrateBps, codec);
  const int kbps = static_cast<int>(bitrateBps / 1000);
  int maxPadding = 0;
  int padUpTo = 0;
  const int n = codec.simulcastStreamCount;
  // Without simulcast the codec's minimum is the padding limit, and padding up to a level is asked
  // for only while video is suspended, never above the estimate.
  if (n == 0) {
    maxPadding = static_cast<int>(codec.minBitrate);
    padUpTo = suspended ? std::min(static_cast<int>(codec.minBitrate), kbps) : 0;
  } else {
    // Finds the highest stream that got any bitrate; its share, rounded to the nearest kbit/s, and
    // its minimum bound the padding. A share of 300000 with a minimum of 150 gives 150.
    int last = -1;
    for (int i = 0; i < n; ++i)
      if (allocation[i] > 0) last = i;
    if (last >= 0)
      maxPadding = std::min(static_cast<int>((allocation[last] + 500) / 1000),
                            static_cast<int>(codec.simulcastStreams[last].minBitrate));
    // The level to pad up to is the top stream's minimum plus the targets of all streams below it,
    // capped by the estimate. Targets of 150 and 500 with a top minimum of 600 make 1250, which an
    // estimate of 1000 kbit/s cuts to 1000. A single stream that is not suspended keeps 0.
    if (suspended || n > 1) {
      padUpTo = static_cast<int>(codec.simulcastStreams[n - 1].minBitrate);
      for (int i = 0; i < n - 1; ++i)
        padUpTo += static_cast<int>(codec.simulcastStreams[i].targetBitrate);
      padUpTo = std::min(padUpTo, kbps);
    }
  }
  {
    CriticalSectionScoped lock(dataLock_.get());
    // Only maxPadding is cleared; padUpTo stays. A gap of exactly 2000 ms still counts as active.
    if (clock_->NowMs() - lastFrameMs_ > kPaddingIdleMs) maxPadding = 0;
  }
  lastMaxPaddingKbps_ = maxPadding;
  lastPadUpToKbps_ = padUpTo;
  // The pacer takes kbit/s, while the RTP module below takes the per-stream values in bit/s.
  pacedSender_->UpdateBitrate(kbps, maxPadding, padUpTo);
  rtpRtcp_->SetTargetSendBitrate(allocation);
  videoSuspended_ = suspended;
}

// The FEC state is read from the RTP module, not passed in, so a change of FEC there takes effect
// here only when this is called again.
int ViEPacker::UpdateProtectionMethod(bool enableNack) {
  if (!rtpRtcp_) return -1;
  bool fec = false;
  uint8_t red = 0, fecType = 0;
  if (rtpRtcp_->GenericFECStatus(fec, red, fecType) != 0) return -1;
  CriticalSectionScoped lock(callbackLock_.get());
  // Nothing is sent to the coding module when both settings are as before.
  if (fec == fecEnabled_ && enableNack == nackEnabled_) return 0;
  fecEnabled_ = fec;
  nackEnabled_ = enableNack;
  VCMVideoProtection method = kProtectionKeyOnLoss;
  if (fec && enableNack)
    method = kProtectionNackFEC;
  else if (fec)
    method = kProtectionFEC;
  else if (enableNack)
    method = kProtectionNackSender;
  lastProtection_ = method;
  if (sendCodingModule_) {
    sendCodingModule_->SetVideoProtection(method, true);
    sendCodingModule_->RegisterProtectionCallback(fec || enableNack ? this : nullptr);
  }
  return 0;
}

// Null parameter sets are refused with -1. Failing to apply the FEC parameters is only traced: the
// rates are still reported and 0 is returned.
int ViEPacker::ProtectionRequest(const FecProtectionParams* deltaParams,
                                 const FecProtectionParams* keyParams, uint32_t* sentVideoRateBps,
                                 uint32_t* sentNackRateBps, uint32_t* sentFecRateBps) {
  if (deltaParams == nullptr || keyParams == nullptr) return -1;
  Trace::Add(
      kTraceStream, kTraceVideo, engineId_,
      "%s, deltaFECRate: %u, key_fecrate: %u, delta_use_uep_protection: %d, "
      "key_use_uep_protection: %d, delta_max_fec_frames: %d, key_max_fec_frames: %d, "
      "delta_mask_type: %d, key_mask_type: %d, ",
      "ProtectionRequest", deltaParams->fec_rate, keyParams->fec_rate,
      deltaParams->use_uep_protection ? 1 : 0, keyParams->use_uep_protection ? 1 : 0,
      deltaParams->max_fec_frames, keyParams->max_fec_frames,
      static_cast<int>(deltaParams->fec_mask_type), static_cast<int>(keyParams->fec_mask_type));
  if (!rtpRtcp_ || rtpRtcp_->SetFecParameters(deltaParams, keyParams) != 0) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: Could not update FEC parameters",
               "ProtectionRequest");
  }
  // BitrateSent fills FEC before NACK, while this method's outputs have NACK before FEC. The zeros
  // are what the caller gets without an RTP module.
  uint32_t total = 0, video = 0, fecRate = 0, nack = 0;
  if (rtpRtcp_) rtpRtcp_->BitrateSent(&total, &video, &fecRate, &nack);
  if (sentVideoRateBps) *sentVideoRateBps = video;
  if (sentNackRateBps) *sentNackRateBps = nack;
  if (sentFecRateBps) *sentFecRateBps = fecRate;
  return 0;
}

int ViEPacker::lastProtection() const {
  CriticalSectionScoped lock(callbackLock_.get());
  return lastProtection_;
}

void ViEPacker::RegisterCodecObserver(ViEPackerCodecObserver* observer) {
  // The forwarders call the observer under this same lock, so once this returns no call to the
  // previous observer is still running on another thread, and its owner may destroy it.
  CriticalSectionScoped lock(dataLock_.get());
  codecObserver_ = observer;
}

void ViEPacker::DeregisterCodecObserver() { RegisterCodecObserver(nullptr); }

void ViEPacker::OutgoingRate(int, uint32_t frameRate, uint32_t bitrateBps) {
  CriticalSectionScoped lock(dataLock_.get());
  // The observer runs with dataLock_ held, and SendData needs that lock for every frame, so a slow
  // observer delays the encoder.
  if (codecObserver_) codecObserver_->OutgoingRate(frameRate, bitrateBps);
}

void ViEPacker::SuspendChange(int, bool suspended) {
  CriticalSectionScoped lock(dataLock_.get());
  if (codecObserver_) codecObserver_->SuspendChange(suspended);
}

int ViEPacker::GetEstimatedBandwidth(uint32_t* bandwidthBps) const {
  if (bandwidthBps == nullptr || bitrateController_ == nullptr) return -1;
  return bitrateController_->AvailableBandwidth(bandwidthBps) ? 0 : -1;
}

// A count of zero or less, or a null list, returns 0 and leaves the earlier CSRCs in place.
// Entries beyond kRtpCsrcSize are dropped.
int ViEPacker::SetCSRCs(int count, const uint32_t* csrcs) {
  Trace::Add(kTraceStream, kTraceVideo, engineId_, "%s: ", "SetCSRCs");
  if (count <= 0 || !rtpRtcp_ || !csrcs) return 0;
  uint32_t copy[kRtpCsrcSize] = {};
  const int n = std::min(count, static_cast<int>(kRtpCsrcSize));
  const uint32_t own = rtpRtcp_->SSRC();
  // The value 1 stands for this sender's own SSRC: with an own SSRC of 5000, the list 1, 77 is
  // sent as 5000, 77.
  for (int i = 0; i < n; ++i) copy[i] = csrcs[i] == 1 ? own : csrcs[i];
  lastCsrcs_.assign(copy, copy + n);
  rtpRtcp_->SetCSRCs(copy, static_cast<uint8_t>(n));
  return 0;
}

// The position in the list is the stream index. The size must match the codec's simulcast count,
// unless that is zero, and a mismatch is rejected before the maps change.
bool ViEPacker::SetSsrcs(const std::vector<uint32_t>& ssrcs) {
  VideoCodec codec{};
  if (!sendCodingModule_ || sendCodingModule_->SendCodec(&codec) != 0) return false;
  if (codec.simulcastStreamCount > 0 && ssrcs.size() != codec.simulcastStreamCount) return false;
  CriticalSectionScoped lock(dataLock_.get());
  ssrcStreams_.clear();
  // Forgetting the old times means a new set of SSRCs does not inherit the spacing of the previous
  // one.
  lastIntraRequestMs_.clear();
  for (size_t i = 0; i < ssrcs.size(); ++i) ssrcStreams_[ssrcs[i]] = static_cast<int>(i);
  return true;
}

// This affects the pacer alone; SendData does not look at the flag and goes on handing frames to
// the RTP module.
void ViEPacker::SetSendingEnabled(bool enable) {
  sendingEnabled_ = enable;
  if (enable)
    pacedSender_->Resume();
  else
    pacedSender_->Pause();
}

void ViEPacker::DelayChanged(int, int delayMs) {
  Trace::Add(kTraceStream, kTraceVideo, engineId_, "%s: %u", "DelayChanged", delayMs);
  if (rtpRtcp_) rtpRtcp_->SetCameraDelay(delayMs);
}

void ViEPacker::OnReceivedIntraFrameRequest(uint32_t ssrc) {
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s", "OnReceivedIntraFrameRequest");
  int stream = -1;
  {
    CriticalSectionScoped lock(dataLock_.get());
    auto it = ssrcStreams_.find(ssrc);
    const int64_t now = clock_->NowMs();
    if (it == ssrcStreams_.end()) {
      // The remote side names the SSRC: one line per burst, however many it sends.
      if (unknownSsrcRequests_.Count(now)) {
        Trace::Add(kTraceWarning, kTraceVideo, engineId_,
                   "OnReceivedIntraFrameRequest: ssrc not found: %u, map size %u; %llu dropped "
                   "since the last line, %llu in all",
                   ssrc, static_cast<unsigned>(ssrcStreams_.size()),
                   static_cast<unsigned long long>(unknownSsrcRequests_.SinceLastLine()),
                   static_cast<unsigned long long>(unknownSsrcRequests_.Total()));
      }
      return;
    }
    // A first request for an SSRC creates an entry of 0, which counts as long ago once the clock
    // is past the spacing.
    int64_t& last = lastIntraRequestMs_[ssrc];
    // Served at 10000, a request at 10299 is dropped and one at 10300 is served. Dropped requests
    // do not move the time, so constant requests still get through once per interval.
    if (last + kMinIntraRequestSpacingMs > now) {
      Trace::Add(kTraceStream, kTraceVideo, engineId_, "%s: Not encoding new intra due to timing",
                 "OnReceivedIntraFrameRequest");
      return;
    }
    last = now;
    stream = it->second;
  }
  ++intraRequestsServed_;
  // The stream index was copied out so that this call can be made after dataLock_ is released.
  if (sendCodingModule_) sendCodingModule_->IntraFrameRequest(stream);
}

// The picture notices are kept as they come; nothing acts on them.
void ViEPacker::OnReceivedSLI(uint32_t, uint8_t pictureId) {
  CriticalSectionScoped lock(dataLock_.get());
  sliPictureId_ = pictureId;
  sliReceived_ = true;
}

void ViEPacker::OnReceivedRPSI(uint32_t, uint64_t pictureId) {
  CriticalSectionScoped lock(dataLock_.get());
  rpsiPictureId_ = pictureId;
  rpsiReceived_ = true;
}

// Moves both the stream index and the last intra time to the new SSRC, so a change of SSRC does
// not open an early intra frame. If SSRC 11 was served at 5000 and becomes 33, a request for 33 at
// 5100 is still dropped. An unknown old SSRC changes nothing.
void ViEPacker::OnLocalSsrcChanged(uint32_t oldSsrc, uint32_t newSsrc) {
  CriticalSectionScoped lock(dataLock_.get());
  auto it = ssrcStreams_.find(oldSsrc);
  if (it == ssrcStreams_.end()) return;
  const int stream = it->second;
  // The index was copied first because erasing invalidates the iterator. Erasing before inserting
  // also keeps the entry when old and new SSRC are equal.
  ssrcStreams_.erase(it);
  ssrcStreams_[newSsrc] = stream;
  int64_t last = 0;
  auto t = lastIntraRequestMs_.find(oldSsrc);
  if (t != lastIntraRequestMs_.end()) {
    last = t->second;
    lastIntraRequestMs_.erase(t);
  }
  lastIntraRequestMs_[newSsrc] = last;
}

int32_t ViEPacker::SendData(FrameType frameType, uint8_t payloadType, uint32_t timestamp,
                            int64_t captureTimeMs, const uint8_t* payloadData, uint32_t payloadSize,
                            const RTPFragmentationHeader* fragmentation,
                            const RTPVideoHeader* rtpVideoHeader, uint32_t value,
                            int32_t streamIndex) {
  {
    CriticalSectionScoped lock(dataLock_.get());
    // Noted before the sending check, so frames discarded below still count as activity for the
    // padding limit in OnNetworkChanged.
    lastFrameMs_ = clock_->NowMs();
  }
  // A frame that arrives while media is not being sent is dropped and reported as 0, the same as
  // no error.
  if (!rtpRtcp_ || !rtpRtcp_->SendingMedia()) return 0;
  return rtpRtcp_->SendOutgoingData(frameType, static_cast<int8_t>(payloadType), timestamp,
                                    captureTimeMs, payloadData, payloadSize, fragmentation,
                                    rtpVideoHeader, value, static_cast<uint32_t>(streamIndex));
}

// Without an RTP module the pacer is told the packet was not sent.
bool ViEPacker::TimeToSendPacket(uint32_t ssrc, uint16_t sequenceNumber, int64_t captureTimeMs) {
  return rtpRtcp_ ? rtpRtcp_->TimeToSendPacket(ssrc, sequenceNumber, captureTimeMs) : false;
}

// Padding goes out only for codecs with more than one simulcast stream. For others this returns 0
// bytes, whatever padding budget the pacer was given.
int ViEPacker::TimeToSendPadding(int bytes) {
  if (!multiStream_ || !rtpRtcp_) return 0;
  return rtpRtcp_->TimeToSendPadding(bytes);
}

}  // namespace TavroRTC
