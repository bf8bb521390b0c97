// The channel lookup client as its owners see it: the VOS controller (create-channel mode) and
// the last-mile test (find-VOS mode) each own one, built with a Context of the call's signals.
// The lookup itself is driven by those signals; the operations here are what the VOS controller
// calls directly after a media server's login answer, a join retry or a learnt NAT64 prefix.
// VocsClient (vocs_client.h) implements it. Everything runs on "RtcEngineThread".
#pragma once

#include <string>

#include "call_engine/call_signals.h"

namespace tavro {
namespace rtc {

class IVocsClient {
 public:
  // Who reported a public address of this client.
  enum WAN_IP_TYPE {
    WAN_IP_VOCS = 0,  // a lookup server
    WAN_IP_VOS = 1,   // a media server
  };

  // Signals the client connects to and raises, owned by the caller and outliving the client.
  // Any may be null except vocs_event; a null signal is not connected.
  struct Context {
    call_signal<const protocol::CmdJoinChannel&>* join_channel = nullptr;  // starts a lookup
    call_signal<>* refresh_vos_list = nullptr;  // asks again in create-channel mode
    call_signal<const signal::VocsEventData&>* vocs_event = nullptr;  // every lookup outcome
    call_signal<>* find_vos = nullptr;  // starts a find-VOS lookup
    call_signal<bool, int, int>* network_changed = nullptr;  // changed, previous, new type
  };

  virtual ~IVocsClient() = default;

  // Records a public address reported for this client (an empty text counts too).
  virtual void updateWanIp(const std::string& ip, WAN_IP_TYPE type) = 0;
  // More than one public address is known and the last create-channel answer did not
  // acknowledge the list: the channel should be joined again with all of them.
  virtual bool isRefreshNeeded() const = 0;
  // Restarts the lookup with the full public-address list; 0 or the pass's negative code.
  virtual int rejoinChannelForMultiIp() = 0;
  // A NAT64 prefix became known: reloads the server list and starts a new lookup.
  virtual void onDns6Responsed() = 0;
};

}  // namespace rtc
}  // namespace tavro
