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
#include "call_engine/report_service.h"
#include "call_engine/sei_encoder.h"
#include "call_engine/vocs_client.h"
#include "call_engine/vos_client_link.h"
#include "call_engine/vos_controller.h"
#include "call_engine/vos_selector.h"
#include "main/rtc_object_makers.h"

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
  CallVosLink(CallContext& call, IVosLinkOwner& owner, int linkId)
      : CallVosContextHolder(call), VosClientLink(vosContext, owner, linkId) {}
};

// The call's peer-to-peer path, with its view of the call built first.
struct CallP2PContextHolder {
  explicit CallP2PContextHolder(CallContext& call) : p2pContext(call) {}
  CallP2PContext p2pContext;
};

class CallP2PController : private CallP2PContextHolder, public P2PController {
 public:
  explicit CallP2PController(CallContext& call) : CallP2PContextHolder(call), P2PController(p2pContext) {}
};

}  // namespace

void installRtcObjectMakers() {
  RtcObjectMakers& makers = rtcObjectMakers();
  installPeerObjectMakers(makers);
  installReportMakers(makers);
  makers.vosController = [](CallContext& call) -> IVosController* { return new VosController(call); };
  makers.vocsClient = [](CallContext& call, IVocsClient::Context&& context) -> IVocsClient* {
    return new VocsClient(call, std::move(context));
  };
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
}

}  // namespace rtc
}  // namespace tavro
