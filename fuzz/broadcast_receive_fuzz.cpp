// Broadcast sub-packets through the call manager's receive path (onRecvBroadcastPacket3: frame
// checks, quit detection, the dispatch by key with every sub-packet decoder) and through the
// older envelope's path. The first input byte picks the path and the sender; the rest is the
// broadcast payload. The call runs single-threaded on the fuzzer's thread over a real RTC
// context in a scratch folder, with a peer table and a media-engine bridge that accept
// everything.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "call_engine/broadcast_protocol.h"
#include "call_engine/call_context.h"
#include "call_engine/call_manager.h"
#include "main/rtc_context.h"
#include "main/rtc_engine_impl.h"
#include "main/rtc_object_makers.h"
#include "main/video_profile.h"

namespace {

using namespace tavro::rtc;
namespace bc = protocol::broadcast;

// Every filter returns 0 and every setter does nothing, so no peer state builds up here from one
// packet to the next. The queries return constants and leave their output arguments as the caller
// passed them: getAllPeerStates returns 1 but adds nothing to the vector.
class AcceptingPeers : public IPeerManager {
 public:
  int onFilterAudioPacket(audio_packet_t&) override { return 0; }
  int onFilterVideoPacket(video_packet_t&) override { return 0; }
  int onFilterBroadcastPacket(broadcast_packet_t&) override { return 0; }
  int onFilterDataStreamPacket(data_stream_packet_t&) override { return 0; }
  int onFilterDataStreamRexferredPacket(data_stream_rexferred_packet_t&) override { return 0; }
  int getPeerCount() const override { return 1; }
  int getPeerExpectedVideoStreamType(unsigned, int&) const override { return 0; }
  void setPeerQuit(unsigned, int) override {}
  int setPeerRemoteMuteAudioState(unsigned, bool) override { return 0; }
  int setPeerRemoteMuteVideoState(unsigned, bool) override { return 0; }
  void updatePeerState(unsigned, unsigned) override {}
  void updatePeerHeartbeat(unsigned) override {}
  int getAllPeerStates(std::vector<protocol::PPeerState_v2>&) const override { return 1; }
  bool getAllPeerStreamSubscriptions(std::unordered_map<unsigned, unsigned>&) const override { return false; }
};

class AcceptingMedia : public MediaEngine {
 public:
  // Looks at the payload's size, so the string that arrives here is at least touched.
  // onRecvVideoRtcpPacket does the same with its rtcp text.
  int onFilterAudioPacket(audio_packet_t& p) override { return p.payload.size() > 65535 ? 1 : 0; }
  int onFilterVideoPacket(video_packet_t&) override { return 0; }
  void onRecvVideoRtcpPacket(unsigned, std::string& rtcp, bool) override { (void)rtcp.size(); }
  int setAudioNetOptions(const AudioNetOptions&) override { return 0; }
  int setVideoNetOptions(const VideoNetOptions&) override { return 0; }
  void onApplicationModeChanged(bool) override {}
  int applyVideoProfile() override { return 0; }
  void notifyPeerNetworkType(unsigned, int) override {}
  bool isVideoCapturing() const override { return false; }
};

struct Call {
  std::unique_ptr<RtcEngine> engine;
  std::unique_ptr<RtcContext> rtc;
  CallContext* call = nullptr;
};

// Built on the first input and then reused, so state left in the call by one input is still there
// for the next. The object is never deleted, so its contexts are not torn down at exit.
Call& theCall() {
  static Call* c = [] {
    auto* made = new Call;
    // The makers are replaced before either context is constructed, so objects requested during
    // construction or startCall already come from these two classes.
    rtcObjectMakers().peerManager = [](CallContext&, IOfflinePeerStateManager*) { return new AcceptingPeers; };
    rtcObjectMakers().mediaEngine = [](CallContext&) { return new AcceptingMedia; };
    // mkdtemp overwrites the X's in place, which is why this is a writable array and not a string
    // literal. If it fails, /tmp itself becomes the data folder.
    char dir[] = "/tmp/broadcast_fuzz_XXXXXX";
    RtcEngineContextEx ctx;
    ctx.appId = "0123456789abcdef0123456789abcdef";
    ctx.dataDir = mkdtemp(dir) ? dir : "/tmp";
    made->engine = std::make_unique<RtcEngine>();
    made->rtc = std::make_unique<RtcContext>(*made->engine, ctx);
    made->call = new CallContext(*made->rtc, std::string());
    made->rtc->resetTaskContext(made->call);
    protocol::CmdJoinChannel cmd;
    cmd.channelKey = "key";
    cmd.channelName = "room";
    // Selector 7 gives a packet this same uid, so inputs can also pose as the local user.
    cmd.uid = 7;
    made->call->startCall(cmd);
    return made;
  }();
  return *c;
}

// Puts the selector byte in front of a packed frame, the layout LLVMFuzzerTestOneInput takes
// apart.
template <typename P>
std::string seed(uint8_t selector, const P& p) {
  return std::string(1, static_cast<char>(selector)) + bc::packFrame(p);
}

}  // namespace

std::vector<std::string> tavroFuzzSeeds() {
  bc::PPeerState state;
  state.flags = 0x111;
  bc::PPeerState audience;
  audience.flags = bc::PPeerState::kAudience;
  bc::PVideoRtcp rtcp;
  rtcp.rtcp = "rtcp";
  bc::PNetOb netob;
  netob.text = "netob";
  bc::PUnsupportedAudioCodec audioCodecs;
  audioCodecs.codecs = {120, 85};
  bc::PUnsupportedVideoCodec videoCodecs;
  videoCodecs.codecs = {100};
  protocol::PAudioData_v2 audio;
  audio.payload = "audio";
  // The selector does not choose the message type, which travels inside the frame. 0 to 9 are
  // therefore just sender uids on the onRecvBroadcastPacket3 path, while 0x81 takes the older path
  // with uid 1 and a false flag.
  return {seed(0, bc::PQuit()),     seed(1, bc::PMuteAudio()), seed(2, bc::PUnmuteVideo()), seed(3, state),
          seed(4, audience),        seed(5, rtcp),             seed(6, netob),              seed(7, audioCodecs),
          seed(8, videoCodecs),     seed(9, audio),            seed(0x81, rtcp)};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One selector byte plus at most 65535 payload bytes.
  if (size < 1 || size > 65536) return 0;
  Call& c = theCall();
  CallManager* manager = c.call->callManager();
  if (!manager) return 0;
  uint8_t selector = data[0];
  // Bit 7 picks the path and the low seven bits are the uid. Bit 6 belongs to the uid and also
  // sets the flag argument, so on this path the flag is true exactly for uids 64 to 127: 0xC1
  // gives uid 65 and true, 0x81 gives uid 1 and false.
  if (selector & 0x80) {
    rtc_packet_t p;
    p.uid = selector & 0x7f;
    p.payload.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    p.payload.shrink_to_fit();
    manager->onRecvBroadcastPacket(p, (selector & 0x40) != 0);
  } else {
    broadcast_packet_t p;
    p.uid = selector;
    p.payload.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    // Asks the string to drop spare capacity, so that a read past the payload is more likely to
    // leave the allocation, where AddressSanitizer can see it.
    p.payload.shrink_to_fit();
    manager->onRecvBroadcastPacket3(p);
  }
  return 0;
}
