#include "call_engine/rtc_stack.h"

#include <memory>
#include <utility>

#include "call_engine/call_context.h"
#include "call_engine/call_peer_context.h"
#include "call_engine/call_vos_context.h"
#include "call_engine/report_service.h"
#include "call_engine/sei_encoder.h"
#include "call_engine/vocs_client.h"
#include "call_engine/vos_client_link.h"
#include "call_engine/vos_controller.h"
#include "call_engine/vos_selector.h"
#include "main/rtc_object_makers.h"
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
  CallVosLink(CallContext& call, IVosLinkOwner& owner, int linkId)
      : CallVosContextHolder(call), VosClientLink(vosContext, owner, linkId) {}
};

// The bitrate controller over its call: presenter reports in, video options out to the media
// engine the call has at the time (none: the options go nowhere).
class CallBitrateController : public ICallObject, private pacing::IBitrateControllerContext {
 public:
  explicit CallBitrateController(CallContext& call) : call_(call), controller_(*this) {}

 private:
  PresenterReportSignal& presenterReportSignal() override { return call_.signals().presenterReportSignal; }
  bool getVideoProfileOptions(VideoNetOptions& options) override { return call_.getVideoProfileOptions(options); }
  int setVideoNetOptions(const VideoNetOptions& options) override {
    MediaEngine* media = call_.mediaEngine();
    return media ? media->setVideoNetOptions(options) : -7;
  }

  CallContext& call_;
  pacing::BitrateController controller_;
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
  makers.seiEncoder = [](CallContext&) -> SeiEncoder* { return new SeiEncoder(); };
  makers.bitrateController = [](CallContext& call) -> ICallObject* { return new CallBitrateController(call); };
}

}  // namespace rtc
}  // namespace tavro
