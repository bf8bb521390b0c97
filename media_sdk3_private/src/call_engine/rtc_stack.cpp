/*
 * Binds the call engine's concrete classes to the process-wide maker table. installRtcObjectMakers
 * stores a function for each kind of object, and nothing is built until such a function is called
 * with a call. Where a class wants a narrow context interface rather than a CallContext, a small
 * adapter defined here joins the two and forwards the requests to the call. The bitrate and
 * last-mile adapters hold the call by reference, so it must outlive them. The makers return plain
 * pointers made with new, and the caller takes ownership, as makeVocsClient does by wrapping its
 * result at once.
 */
#include "call_engine/rtc_stack.h"

#include <memory>
#include <utility>

#include "call_engine/call_context.h"
#include "call_engine/call_p2p_context.h"
#include "call_engine/call_peer_context.h"
#include "call_engine/call_vos_context.h"
#include "call_engine/p2p_controller.h"
#include "call_engine/policy_service.h"
#include "call_engine/recording_service.h"
#include "call_engine/lastmile_test.h"
#include "call_engine/report_service.h"
#include "call_engine/sei_encoder.h"
#include "call_engine/vocs_client.h"
#include "call_engine/vos_client_link.h"
#include "call_engine/vos_controller.h"
#include "call_engine/vos_selector.h"
#include "main/call_parameter_collection.h"
#include "main/network_monitor.h"
#include "main/rtc_context.h"
#include "main/rtc_engine_notification.h"
#include "main/rtc_object_makers.h"
#include "main/video_profile.h"
#include "paced_sender/bitrate_controller.h"

namespace tavro {
namespace rtc {

namespace {

// Holds the link's view of the call so that it is built before the link that uses it.
struct CallVosContextHolder {
  explicit CallVosContextHolder(CallContext& call) : vosContext(call) {}
  CallVosContext vosContext;
};

// One media-server link of the call.
class CallVosLink : private CallVosContextHolder, public VosClientLink {
 public:
  // Bases are built in the order they are declared, so vosContext is complete when it is handed to
  // VosClientLink, and it is destroyed after the link. As an ordinary member it would be built
  // after both bases, and the link would start with an object that does not exist yet.
  CallVosLink(CallContext& call, IVosLinkOwner& owner, int linkId)
      : CallVosContextHolder(call), VosClientLink(vosContext, owner, linkId) {}
};

// The bitrate controller over its call: presenter reports in, video options out to the media
// engine the call has at the time (none: the options go nowhere).
class CallBitrateController : public ICallObject, private pacing::IBitrateControllerContext {
 public:
  // controller_ receives this object as its context while the object is still under construction.
  // call_ must stay declared before controller_: it is then already bound if the controller calls
  // back early, and still there while the controller is destroyed.
  explicit CallBitrateController(CallContext& call) : call_(call), controller_(*this) {}

 private:
  PresenterReportSignal& presenterReportSignal() override { return call_.signals().presenterReportSignal; }
  bool getVideoProfileOptions(VideoNetOptions& options) override { return call_.getVideoProfileOptions(options); }
  int setVideoNetOptions(const VideoNetOptions& options) override {
    // Looked up on every call and not kept, since the call may have no media engine at this
    // moment; the result is then -7.
    MediaEngine* media = call_.mediaEngine();
    return media ? media->setVideoNetOptions(options) : -7;
  }

  CallContext& call_;
  pacing::BitrateController controller_;
};

// The last-mile test over its call context: the engine's sockets and timers, the host's
// notification, and a lookup client of the stack's own in find-VOS mode.
class CallLastMileTest : public ILastMileTest, private ILastMileContext {
 public:
  // The same order rule as in CallBitrateController: call_ comes before test_, because the
  // forwarding methods below use it whenever the test asks for something.
  explicit CallLastMileTest(CallContext& call) : call_(call), test_(*this) {}
  int quality() const override { return test_.networkState().quality; }
  int secondValue() const override { return test_.networkState().second; }

 private:
  commons::io_engine_factory* ioFactory() override { return call_.ioFactory(); }
  commons::io_engine_base* ioEngine() override { return call_.ioEngine(); }
  std::shared_ptr<commons::port_allocator> portAllocator() override { return call_.portAllocator(); }
  const commons::socks5_client* proxyServer() const override { return call_.proxyServer(); }
  std::unique_ptr<commons::timer_base> createTimer(std::function<void()>&& fn, uint64_t ms) override {
    return call_.rtcContext().createTimer(std::move(fn), static_cast<unsigned long>(ms));
  }
  bool ipv6Only() const override { return call_.ipv6Only(); }
  int networkType() const override { return call_.networkType(); }
  int videoBitrateKbps() override {
    VideoNetOptions options;
    // -1 means that there is no bitrate to give: video is off in the call's parameters, or the
    // profile has no options. The profile is not asked when video is off.
    if (!call_.parameters().video.enabled.value || !call_.getVideoProfileOptions(options)) return -1;
    return options.bitrate;
  }
  void onSignalStrength(int quality) override { call_.rtcContext().notification().onSignalStrenth(quality); }
  NetworkSignal* monitorNetworkChanged() override {
    NetworkMonitor* monitor = call_.rtcContext().networkMonitor();
    // Null tells the test that there is no monitor signal to connect to; the call's own network
    // signal below is there in either case.
    return monitor ? &monitor->networkChanged : nullptr;
  }
  call_signal<bool, int, int>* callNetworkChanged() override { return &call_.signals().networkChangeSignal; }
  std::unique_ptr<IVocsClient> makeVocsClient(IVocsClient::Context&& context) override {
    const RtcObjectMakers& makers = rtcObjectMakers();
    // The client is taken from the maker table and not built directly, so a maker put there by
    // someone else is used here too. An empty entry gives null, and context is then left unmoved.
    if (!makers.vocsClient) return nullptr;
    return std::unique_ptr<IVocsClient>(makers.vocsClient(call_, std::move(context)));
  }

  CallContext& call_;
  LastMileTest test_;
};

// The call's peer-to-peer path, with its view of the call built first.
struct CallP2PContextHolder {
  explicit CallP2PContextHolder(CallContext& call) : p2pContext(call) {}
  CallP2PContext p2pContext;
};

class CallP2PController : private CallP2PContextHolder, public P2PController {
 public:
  // Uses the same base order as CallVosLink: p2pContext is ready before P2PController gets it and
  // outlives it.
  explicit CallP2PController(CallContext& call) : CallP2PContextHolder(call), P2PController(p2pContext) {}
};

}  // namespace

// The two helper installers run first, so an entry that is also assigned below ends with the value
// given here. The functions capture nothing and get the call as an argument, so one table serves
// any number of calls.
void installRtcObjectMakers() {
  RtcObjectMakers& makers = rtcObjectMakers();
  installPeerObjectMakers(makers);
  installReportMakers(makers);
  makers.vosController = [](CallContext& call) -> IVosController* { return new VosController(call); };
  makers.vocsClient = [](CallContext& call, IVocsClient::Context&& context) -> IVocsClient* {
    return new VocsClient(call, std::move(context));
  };
  // This selector needs nothing from the call; the unnamed parameter only keeps the signature the
  // table asks for.
  makers.vosSelector = [](CallContext&) -> IVosSelector* { return new VosSelector(); };
  makers.vosLink = [](CallContext& call, IVosLinkOwner& owner, int linkId) -> IVosLink* {
    return new CallVosLink(call, owner, linkId);
  };
  makers.p2pController = [](CallContext& call) -> IP2PController* { return new CallP2PController(call); };
  makers.seiEncoder = [](CallContext&) -> SeiEncoder* { return new SeiEncoder(); };
  makers.policyService = [](CallContext& call, bool localConfig) -> IPolicyService* {
    return new PolicyService(call, localConfig);
  };
  makers.recordingService = [](CallContext& call) -> IRecordingService* { return new RecordingService(call); };
  makers.bitrateController = [](CallContext& call) -> ICallObject* { return new CallBitrateController(call); };
  makers.lastMileTest = [](CallContext& call) -> ILastMileTest* { return new CallLastMileTest(call); };
}

}  // namespace rtc
}  // namespace tavro
