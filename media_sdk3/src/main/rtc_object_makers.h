// Objects that later parts of the stack build are made through one process-wide table of makers,
// filled before an engine starts (tests put doubles there). An empty entry means the object is
// absent and its users take their "when present" paths.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "call_engine/vocs_client_interface.h"

namespace tavro {
namespace commons {
class port_allocator;
namespace ip {
struct sockaddr_t;
}  // namespace ip
}  // namespace commons
}  // namespace tavro

namespace tavro {
namespace rtc {

class RtcContext;
class CallContext;
class IApiCallReporter;
class IVosController;
class IPeerManager;
class IOfflinePeerStateManager;
class MediaEngine;
class IP2PController;
class ICallObject;
class ICallReporter;
class ICallStat;
class AudioPacketFilter;
class VideoPacketFilter;
class DataStreamPacketFilter;
class IVosSelector;
class IVosLink;
class IVosLinkOwner;
class SeiEncoder;
class IPolicyService;
class IRecordingService;
class ILastMileTest;

// Reliable report delivery (made on first use by the RTC context).
class IReportService {
 public:
  virtual ~IReportService() {}
  virtual int sendReport(const char* data, size_t length, int priority, int retries) = 0;
  // The call's port range and proxy, set by the call context's transport parameters.
  virtual void setPortAllocator(const std::shared_ptr<commons::port_allocator>&) {}
  virtual void setProxyServer(const commons::ip::sockaddr_t&) {}
};

// Gathers the log files for upload (made by the first panic).
class ILogReporter {
 public:
  virtual ~ILogReporter() {}
  virtual void CollectLog() = 0;
};

struct RtcObjectMakers {
  std::function<IReportService*(RtcContext&)> reportService;
  std::function<ILogReporter*(RtcContext&)> logReporter;
  // The engine API's report calls (api_commands.h), made on first use by the RTC context.
  std::function<IApiCallReporter*(RtcContext&)> apiCallReporter;

  // The call's objects (call_engine/call_interfaces.h), made by the call context and the call
  // manager on "RtcEngineThread".
  std::function<IOfflinePeerStateManager*(CallContext&)> offlinePeerStates;
  std::function<IPeerManager*(CallContext&, IOfflinePeerStateManager*)> peerManager;
  std::function<MediaEngine*(CallContext&)> mediaEngine;
  std::function<IVosController*(CallContext&)> vosController;
  std::function<IP2PController*(CallContext&)> p2pController;
  std::function<ICallObject*(CallContext&)> bitrateController;
  std::function<AudioPacketFilter*(CallContext&)> audioPacketCache;
  std::function<VideoPacketFilter*(CallContext&)> videoPacketCache;
  std::function<DataStreamPacketFilter*(CallContext&)> dataStreamPacketCache;
  std::function<ICallReporter*(CallContext&)> callReporter;
  std::function<ICallStat*(CallContext&)> callStat;
  // The compositing layout's SEI encoder, made by the call context on the first layout.
  std::function<SeiEncoder*(CallContext&)> seiEncoder;

  // The VOS controller's lookup client, server selector and media-server links.
  std::function<IVocsClient*(CallContext&, IVocsClient::Context&&)> vocsClient;
  std::function<IVosSelector*(CallContext&)> vosSelector;
  std::function<IVosLink*(CallContext&, IVosLinkOwner&, int linkId)> vosLink;

  // The call context's HTTP services (call_engine/call_services.h), made when its engine's factory
  // can make web-request clients. localConfig: a local configuration file is present, so
  // policies are fetched and cached but never applied (the call context makes the service before
  // it reads its file, with false, and tells it of the file afterwards).
  std::function<IPolicyService*(CallContext&, bool localConfig)> policyService;
  std::function<IRecordingService*(CallContext&)> recordingService;
  // The last-mile test, made by the call context when "rtc.lastmile_test" is switched on.
  std::function<ILastMileTest*(CallContext&)> lastMileTest;
};

// Set before engines start; read on "RtcEngineThread" and the host's thread, never written while
// an engine runs.
RtcObjectMakers& rtcObjectMakers();

}  // namespace rtc
}  // namespace tavro
