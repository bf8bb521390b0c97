// Media-server packets: the first input byte picks a decoder (a packet class through
// bind_handler, as the link's uri table runs it, or one of the direct media decoders), the rest
// is the frame from its service word on.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "call_engine/vos_protocol.h"

namespace {

using namespace tavro::rtc;
using namespace tavro::rtc::protocol;
using tavro::commons::unpacker;

struct decoder {
  std::function<void(unpacker&)> decode;
  std::function<std::string()> seed;  // a valid input for it, from the service word on
};

template <typename P>
std::string seedOf(const P& p) {
  tavro::commons::packer k;
  p.pack(k);
  return std::string(k.buffer() + 2, k.length() - 2);
}

template <typename P>
decoder table() {
  return {[](unpacker& u) {
            tavro::commons::bind_handler<P> handler(
                [](P& p, const tavro::commons::ip::sockaddr_t*, bool) {
                  // A decoded packet must marshall again.
                  tavro::commons::packer k;
                  p.pack(k);
                });
            handler(u, nullptr, true);
          },
          [] { return seedOf(P()); }};
}

// A packet whose payload is a small audio frame, for the direct decoders.
template <typename P>
std::string mediaSeed() {
  P p;
  p.uid = 7;
  p.payload = "payload";
  return seedOf(p);
}

const std::vector<decoder>& decoders() {
  static const std::vector<decoder> all = {
      table<PLoginVos_v7>(),
      table<PLoginVosRes_v3>(),
      table<PPing1_v5>(),
      table<PPing2_v2>(),
      table<PPong1_v5>(),
      table<PQuitVos>(),
      table<PUsersStreamInfoReq>(),
      table<PUsersStreamInfoRes>(),
      table<PSynchronizeStatus>(),
      table<PClientRoleChangeReq>(),
      table<PClientRoleChangeRes>(),
      table<PUserNotificationRes>(),
      table<PTestCommand>(),
      table<PAudioData_v2>(),
      table<PAudioRexferRes_v2>(),
      table<PVideoData3>(),
      table<PVideoDataHigh>(),
      table<PVideoDataLow>(),
      table<PVideoDataMedium>(),
      table<PAudioRexferReq_v2>(),
      table<PAudioRexferReq_v3>(),
      table<PVideoRexferReq4>(),
      table<PVideoRexferRes4>(),
      table<PStreamMessage>(),
      table<PStreamMessageUnreliable>(),
      table<PStreamMessageRexferred>(),
      table<PStreamMessageSync>(),
      table<PStreamMessageNak>(),
      table<PBroadcastPacket3>(),
      table<PBroadcastPacket>(),
      table<PTavroRTCPToClient>(),
      table<PTavroRTCPToVos>(),
      table<PVideoBitrateReq>(),
      table<PVideoBitrateRes>(),
      table<PStreamSubscriptionRes>(),
      table<PVideoSwitchStreamReq>(),
      table<PVideoStreamSwitchReq>(),
      table<PVideoStreamSwitchRes>(),
      table<PSpeakerReport>(),
      table<PVideoSpeakerReport>(),
      table<PPresenterReport>(),
      table<PUserReport>(),
      table<PListenerAudioReport_v2>(),
      table<PListenerVideoReport>(),
      table<PVideoDownlinkStat>(),
      table<PAudioReport_v4>(),
      // The batch of retransmitted audio, with each item frame decoded as the link does.
      {[](unpacker& u) {
         PAudioRexferRes_v3 res;
         res.unmarshall(u);
         if (u.failed()) return;
         for (const auto& item : res.items) {
           PAudioData_v2 audio;
           if (decodeAudioFrame(item.second, audio)) {
             audio_packet_t r;
             toRecord(std::move(audio), 0, 0, r);
           }
         }
       },
       [] {
         PAudioRexferRes_v3 res;
         PAudioData_v2 audio;
         audio.payload = "a";
         tavro::commons::packer k;
         audio.pack(k);
         res.items.emplace_back(5, std::string(k.buffer(), k.length()));
         return seedOf(res);
       }},
      {[](unpacker& u) {
         audio_packet_t r;
         decodeAudioRecord(u, 0, 0, r);
       },
       mediaSeed<PAudioData_v2>},
      {[](unpacker& u) {
         video_packet_t r;
         decodeVideoRecord(u, 0, 0, r);
       },
       mediaSeed<PVideoData3>},
      {[](unpacker& u) {
         video_packet_t r;
         decodeRexferVideoRecord(u, 0, 0, r);
       },
       mediaSeed<PVideoRexferRes4>},
      // Uri 125 as the client sends it: the billing report, alone and inside a user report read
      // by its wrapped uri as the media server reads it.
      table<PVideoBilling_v3>(),
      {[](unpacker& u) {
         PUserReport wrapper;
         wrapper.unmarshall(u);
         if (u.failed()) return;
         auto repack = [](auto& p) {
           tavro::commons::packer k;
           p.pack(k);
         };
         user_report_handlers h;
         h.listenerAudio = repack;
         h.audioReport = repack;
         h.listenerVideo = repack;
         h.videoBilling = repack;
         decodeUserReport(wrapper.report, h);
       },
       [] {
         PVideoBilling_v3 billing;
         billing.profile = -1;
         billing.width = 640;
         billing.height = 360;
         billing.peers.resize(2);
         billing.peers[1].uid = 9;
         PUserReport wrapper;
         wrapper.setReport(billing);
         return seedOf(wrapper);
       }},
  };
  return all;
}

}  // namespace

// One seed per decoder: its index byte, then its input.
std::vector<std::string> tavroFuzzSeeds() {
  std::vector<std::string> seeds;
  const auto& all = decoders();
  for (size_t i = 0; i < all.size(); ++i)
    seeds.push_back(std::string(1, static_cast<char>(i)) + all[i].seed());
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const auto& all = decoders();
  const decoder& d = all[data[0] % all.size()];
  // An exact copy: nothing readable lies behind the input.
  std::vector<char> frame(data + 1, data + size);
  unpacker u(frame.data(), static_cast<uint16_t>(frame.size()));
  d.decode(u);
  return 0;
}
