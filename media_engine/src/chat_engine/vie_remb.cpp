/*
 * Turns arriving packets into bandwidth feedback for the remote sender. Packets enter
 * WrappingBitrateEstimator::IncomingPacket, which first settles which of two estimators is in
 * force and then passes the packet on. That estimator is built with an observer, which in a
 * ChannelGroup is the group's VieRemb; VieRemb records each reported estimate and decides whether
 * to send it now and through which module. The group builds these parts, registers the estimator
 * and the bitrate controller with the process thread, and expects channels and modules to be
 * removed before it is destroyed.
 */
#include "chat_engine/vie_remb.h"

#include <algorithm>

#include "audio_engine.h"
#include "modules/bitrate_controller/interface/bitrate_controller.h"
#include "modules/rtp_rtcp/interface/rtp_rtcp.h"
#include "modules/video_render/include/video_render_defines.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/process_thread.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

// Needs the list lock held. A module is listed once however often it is added, so one remove call
// takes it out again.
void AddUnique(std::list<RtpRtcp*>* list, RtpRtcp* module) {
  if (std::find(list->begin(), list->end(), module) == list->end()) list->push_back(module);
}

}  // namespace

// clock_ is declared before last_remb_time_, so it is set by the time it is read here. The
// interval starts at construction: the first REMB goes out 200 ms later at the earliest, since the
// early path needs a rate that was already sent.
VieRemb::VieRemb(Clock* clock)
    : clock_(clock ? clock : RenderClock()),
      list_lock_(CriticalSectionWrapper::Create()),
      last_remb_time_(clock_->NowMs()) {}

VieRemb::~VieRemb() = default;

void VieRemb::AddReceiveChannel(RtpRtcp* module) {
  TAVRO_CHECK(module != nullptr);
  CriticalSectionScoped lock(list_lock_.get());
  AddUnique(&receive_modules_, module);
}

void VieRemb::RemoveReceiveChannel(RtpRtcp* module) {
  TAVRO_CHECK(module != nullptr);
  CriticalSectionScoped lock(list_lock_.get());
  receive_modules_.remove(module);
}

void VieRemb::AddRembSender(RtpRtcp* module) {
  TAVRO_CHECK(module != nullptr);
  CriticalSectionScoped lock(list_lock_.get());
  AddUnique(&rtcp_sender_, module);
}

void VieRemb::RemoveRembSender(RtpRtcp* module) {
  TAVRO_CHECK(module != nullptr);
  CriticalSectionScoped lock(list_lock_.get());
  rtcp_sender_.remove(module);
}

// The lists hold plain pointers that VieRemb does not own, so ChannelGroup checks this on
// destruction to find modules that were not taken out.
bool VieRemb::InUse() {
  CriticalSectionScoped lock(list_lock_.get());
  return !receive_modules_.empty() || !rtcp_sender_.empty();
}

// The decision is made under the list lock; the chosen module and the rate are copied to locals so
// that the send itself needs no lock.
void VieRemb::OnReceiveBitrateChanged(const std::vector<unsigned int>& ssrcs, unsigned int bitrate) {
  RtpRtcp* sender = nullptr;
  uint32_t toSend = 0;
  {
    CriticalSectionScoped lock(list_lock_.get());
    // A drop below the threshold goes out at once. Unsigned arithmetic: a current estimate above
    // last sent + bitrate wraps and never triggers.
    if (last_send_bitrate_ > 0 &&
        last_send_bitrate_ - bitrate_ + bitrate < last_send_bitrate_ * kSendThresholdPercent / 100) {
      // Moving the last send back by a full interval lets the check below pass. With 1000000 both
      // last sent and current, a new 960000 is under the limit of 970000 and goes out now, while
      // 980000 waits for its interval.
      last_remb_time_ = clock_->NowMs() - kRembSendIntervalMs;
    }
    // Stored before the interval check, so the next call works from the newest estimate even when
    // this one is not sent.
    bitrate_ = bitrate;
    const int64_t now = clock_->NowMs();
    if (now - last_remb_time_ < kRembSendIntervalMs) return;
    // The interval restarts here even if the next line returns without sending.
    last_remb_time_ = now;
    // A receive module is required even when a sender is registered; it also guarantees that
    // front() below has an element when the sender list is empty.
    if (ssrcs.empty() || receive_modules_.empty()) return;
    sender = !rtcp_sender_.empty() ? rtcp_sender_.front() : receive_modules_.front();
    last_send_bitrate_ = bitrate_;
    toSend = bitrate_;
  }
  std::vector<uint32_t> list(ssrcs.begin(), ssrcs.end());
  sender->SetREMBData(toSend, list);
}

// estimator_ is built from observer_, clock_, rate_control_type_ and min_bitrate_bps_, so these
// must stay declared before it in the class. The first estimator is the transmission-time-offset
// one, in step with using_absolute_send_time_ starting as false.
WrappingBitrateEstimator::WrappingBitrateEstimator(int engineId, RemoteBitrateObserver* observer,
                                                   Clock* clock, uint32_t minBitrateBps,
                                                   bool traceSwitches)
    : observer_(observer),
      clock_(clock ? clock : Clock::GetSystemClock()),
      lock_(CriticalSectionWrapper::Create()),
      engine_id_(engineId),
      min_bitrate_bps_(minBitrateBps),
      trace_switches_(traceSwitches),
      estimator_(RemoteBitrateEstimatorFactory::Create(observer_, clock_, rate_control_type_,
                                                       min_bitrate_bps_)) {}

WrappingBitrateEstimator::~WrappingBitrateEstimator() = default;

// The caller must hold lock_. reset() deletes the former estimator together with what it had
// gathered: the new one is told of streams only by the packets that follow, and of the round-trip
// time by the next OnRttUpdate.
void WrappingBitrateEstimator::PickEstimatorLocked() {
  if (using_absolute_send_time_) {
    // The absolute-send-time estimator keeps its own default range; the configured minimum and
    // control type are the transmission-time-offset estimator's.
    estimator_.reset(AbsoluteSendTimeRemoteBitrateEstimatorFactory::Create(observer_, clock_));
  } else {
    estimator_.reset(RemoteBitrateEstimatorFactory::Create(observer_, clock_, rate_control_type_,
                                                           min_bitrate_bps_));
  }
}

// One packet with the absolute-send-time extension is enough to switch to that estimator; going
// back takes 30 packets in a row without it, so a few packets lacking it do not throw the estimate
// away.
void WrappingBitrateEstimator::IncomingPacket(int64_t arrivalTimeMs, int payloadSize,
                                              const RTPHeader& header) {
  CriticalSectionScoped lock(lock_.get());
  if (header.extension.hasAbsoluteSendTime) {
    if (!using_absolute_send_time_) {
      if (trace_switches_) {
        Trace::Add(kTraceInfo, kTraceVideo, engine_id_,
                   "WrappingBitrateEstimator: Switching to absolute send time RBE.");
      }
      // Set before the call, because PickEstimatorLocked chooses by this flag.
      using_absolute_send_time_ = true;
      PickEstimatorLocked();
    }
    // 29 packets without the extension followed by one with it bring the count back to 0, and a
    // full 30 are needed again.
    packets_since_absolute_send_time_ = 0;
  } else if (using_absolute_send_time_) {
    ++packets_since_absolute_send_time_;
    if (packets_since_absolute_send_time_ >= kTimeOffsetSwitchThreshold) {
      if (trace_switches_) {
        Trace::Add(kTraceInfo, kTraceVideo, engine_id_,
                   "WrappingBitrateEstimator: Switching to transmission time offset RBE.");
      }
      using_absolute_send_time_ = false;
      PickEstimatorLocked();
    }
  }
  // Comes after any switch, so the packet that caused it is the first one the new estimator gets.
  estimator_->IncomingPacket(arrivalTimeMs, payloadSize, header);
}

// As in the forwarding methods below, the lock is held across the whole call, so IncomingPacket
// cannot delete the estimator while it is in use.
void WrappingBitrateEstimator::OnRttUpdate(uint32_t rtt) {
  CriticalSectionScoped lock(lock_.get());
  estimator_->OnRttUpdate(rtt);
}

void WrappingBitrateEstimator::RemoveStream(unsigned int ssrc) {
  CriticalSectionScoped lock(lock_.get());
  estimator_->RemoveStream(ssrc);
}

bool WrappingBitrateEstimator::LatestEstimate(std::vector<unsigned int>* ssrcs,
                                              unsigned int* bitrateBps) const {
  CriticalSectionScoped lock(lock_.get());
  return estimator_->LatestEstimate(ssrcs, bitrateBps);
}

bool WrappingBitrateEstimator::GetStats(ReceiveBandwidthEstimatorStats* output) const {
  CriticalSectionScoped lock(lock_.get());
  return estimator_->GetStats(output);
}

int32_t WrappingBitrateEstimator::TimeUntilNextProcess() {
  CriticalSectionScoped lock(lock_.get());
  return estimator_->TimeUntilNextProcess();
}

int32_t WrappingBitrateEstimator::Process() {
  CriticalSectionScoped lock(lock_.get());
  return estimator_->Process();
}

void WrappingBitrateEstimator::SetRateControlType(RateControlType type) {
  (void)type;
  CriticalSectionScoped lock(lock_.get());
  if (rate_control_type_ == kMimdControl) return;
  rate_control_type_ = kMimdControl;
  PickEstimatorLocked();
}

bool WrappingBitrateEstimator::UsingAbsoluteSendTime() const {
  CriticalSectionScoped lock(lock_.get());
  return using_absolute_send_time_;
}

// The estimator keeps a plain pointer to remb_, which is declared before it and therefore
// destroyed after it.
ChannelGroup::ChannelGroup(int engineId, ProcessThread* processThread, Config* config)
    : remb_(new VieRemb()),
      bitrate_controller_(BitrateController::CreateBitrateController(Clock::GetSystemClock(), true)),
      config_(config),
      process_thread_(processThread) {
  if (!config_) {
    own_config_.reset(new Config(nullptr));
    config_ = own_config_.get();
  }
  TAVRO_CHECK(config_);
  remote_bitrate_estimator_.reset(
      new WrappingBitrateEstimator(engineId, remb_.get(), Clock::GetSystemClock(), kMinBitrateBps));
  if (process_thread_) {
    // Registered only once both modules exist, since the process thread may call them from here
    // on.
    process_thread_->RegisterModule(remote_bitrate_estimator_.get());
    process_thread_->RegisterModule(bitrate_controller_.get());
  }
}

ChannelGroup::~ChannelGroup() {
  // Must happen in the destructor body: the members are destroyed after it, and the process thread
  // must have let go of both modules by then.
  if (process_thread_) {
    process_thread_->DeregisterModule(bitrate_controller_.get());
    process_thread_->DeregisterModule(remote_bitrate_estimator_.get());
  }
  // These checks hold only if RemoveChannel was called for every channel and every module was
  // taken out of remb() beforehand.
  TAVRO_CHECK(channels_.empty());
  TAVRO_CHECK(!remb_->InUse());
}

void ChannelGroup::AddChannel(int channelId) { channels_.insert(channelId); }

// An unknown channel id is ignored, but the SSRC is still removed from the estimator.
void ChannelGroup::RemoveChannel(int channelId, unsigned int ssrc) {
  channels_.erase(channelId);
  remote_bitrate_estimator_->RemoveStream(ssrc);
}

bool ChannelGroup::HasChannel(int channelId) { return channels_.count(channelId) != 0; }
bool ChannelGroup::Empty() { return channels_.empty(); }
BitrateController* ChannelGroup::GetBitrateController() { return bitrate_controller_.get(); }
RemoteBitrateEstimator* ChannelGroup::GetRemoteBitrateEstimator() {
  return remote_bitrate_estimator_.get();
}
void ChannelGroup::SetRateControlType(RateControlType type) {
  remote_bitrate_estimator_->SetRateControlType(type);
}

}  // namespace TavroRTC
