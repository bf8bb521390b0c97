// Datagrams as the media-server link takes them: a VosClient on a thin call whose socket is a
// double, logging in to 127.0.0.1:4001. The first input byte picks the link's state (bit 0:
// joined first by a pong; bits 1-3: the subscribed streams; bit 4: a broadcast-style channel;
// bit 5: the datagram comes from a stranger, not the server); the rest is one datagram from its
// length word on, split at its frame head the way the socket hands it on. The call's sent-packet
// caches hold audio, video (both streams) and reliable data-stream messages numbered 0 to 31, so
// the retransmission requests reach answers; a broadcast-style link then runs its pacer for a few
// ticks on a clock of its own.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "call_engine/sent_packet_caches.h"
#include "call_engine/tests/fake_vos_call_context.h"
#include "call_engine/vos_client.h"
#include "common/log.h"
#include "common/packer.h"
#include "common/udp_server.h"

namespace {

using namespace tavro;
using commons::ip::sockaddr_t;

// Sends go nowhere: the three send overloads return 0 without touching a network, and bound_
// simply follows bind and close, so a run needs no real port.
class FakeUdp : public commons::udp_server_base {
 public:
  void close() override { bound_ = false; }
  void set_port_allocator(std::shared_ptr<commons::port_allocator>&) override {}
  void set_proxy_server(const commons::socks5_client*) override {}
  bool bind(handler_type, int, const std::string&, uint16_t, size_t) override { return bound_ = true; }
  int send_message(const sockaddr_t&, const commons::packet&) override { return 0; }
  // The one send that reports a size: packing into a scratch packer gives the wire length, so the
  // caller sees the whole packet as sent.
  int send_message(const sockaddr_t&, const commons::packet& p, size_t& sent) override {
    commons::packer k;
    p.pack(k);
    sent = k.length();
    return 0;
  }
  int send_buffer(const sockaddr_t&, const char*, size_t) override { return 0; }
  sockaddr_t local_address() const override { return sockaddr_t(); }
  bool binded() const override { return bound_; }
  int set_socket_buffer_size(int) override { return 0; }
  bool bound_ = false;
};

// Keeps the leading length word, because deliver compares it with the datagram's size before
// passing anything on.
template <typename P>
std::string frameOf(const P& p) {
  commons::packer k;
  p.pack(k);
  return std::string(k.buffer(), k.length());
}

// Plays the socket's part. Three 16-bit words (length, service type, uri) make 6 bytes the
// minimum, and 65535 is the most the cast to uint16_t can hold; other sizes are dropped without
// reaching the client.
void deliver(rtc::VosClient& client, const sockaddr_t& from, const char* data, size_t size) {
  if (size < 6 || size > 65535) return;
  commons::unpacker head(data, static_cast<uint16_t>(size));
  uint16_t length = head.pop_uint16();
  uint16_t type = head.pop_uint16();
  uint16_t uri = head.pop_uint16();
  // The length word counts itself, so a 10-byte datagram must start with 10; a mismatch never
  // reaches onPacket.
  if (length != size) return;
  // A second reader starting at offset 2, since head has already moved past the type and uri; the
  // client gets one positioned on the service word.
  commons::unpacker u(data, static_cast<uint16_t>(size), 2);
  client.onPacket(nullptr, from, u, type, uri);
}

}  // namespace

std::vector<std::string> tavroFuzzSeeds() {
  using namespace rtc::protocol;
  PLoginVosRes_v3 login;
  login.detail[1] = "127.0.0.1";
  PPong1_v5 pong;
  pong.peer_delays[5] = 20;
  PAudioData_v2 audio;
  // The uid matches the single online peer set up in the fuzz entry.
  audio.uid = 5;
  audio.payload = "abc";
  PVideoData3 video;
  video.uid = 5;
  video.payload = std::string(100, 'v');
  PAudioRexferRes_v3 batch;
  // Each batch item is a complete audio frame of its own, length word included.
  batch.items.push_back({1, frameOf(audio)});
  PTestCommand command;
  command.parameters = "{\"rtc.video.bitrate_limit\":1,\"rtc.vos_list\":[]}";
  PStreamMessage message;
  message.stream = 0x8001;
  PUserNotificationRes notification;
  notification.code = 14;
  PVideoRexferReq4 videoRequest;
  // The caches hold 0 to 31, so this asks for five numbers in that range and one, 40, that was
  // never cached.
  videoRequest.seqs = {0, 3, 5, 9, 31, 40};
  videoRequest.req_ts = 7;
  PVideoRexferReq4 lowRequest = videoRequest;
  lowRequest.stream = 1;
  PAudioRexferReq_v2 audioRequest;
  audioRequest.seqs = {1, 2, 30, 500};
  PStreamMessageNak nak;
  nak.stream = 0x8001;
  // A repeated number and one far beyond the cached range, on the same stream id as the cached
  // messages.
  nak.seqs = {1, 1, 2, 70000};
  // The first byte selects the state: 0x0d gives a pong and stream bits 6, 0x11 a pong and channel
  // profile 1. The notification goes in twice, from the stranger (0x21) and from the server
  // (0x01).
  return {
      std::string(1, '\x00') + frameOf(login), std::string(1, '\x0f') + frameOf(pong),
      std::string(1, '\x03') + frameOf(audio), std::string(1, '\x0d') + frameOf(video),
      std::string(1, '\x1f') + frameOf(video), std::string(1, '\x03') + frameOf(batch),
      std::string(1, '\x01') + frameOf(command), std::string(1, '\x01') + frameOf(message),
      std::string(1, '\x21') + frameOf(notification), std::string(1, '\x01') + frameOf(notification),
      std::string(1, '\x11') + frameOf(videoRequest), std::string(1, '\x11') + frameOf(lowRequest),
      std::string(1, '\x11') + frameOf(audioRequest), std::string(1, '\x01') + frameOf(audioRequest),
      std::string(1, '\x11') + frameOf(nak), std::string(1, '\x01') + frameOf(videoRequest),
  };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 70000) return 0;
  commons::log_config::set_log_filters(0);
  rtc::testing::FakeVosCallContext ctx;
  // Installed before the client is built, so a socket made through this factory is the double.
  ctx.factory.make_udp_server = [](commons::io_engine_base*, std::function<void(commons::udp_server_base*, int)>&&) {
    return static_cast<commons::udp_server_base*>(new FakeUdp());
  };
  ctx.state = 1;
  ctx.streams = (data[0] >> 1) & 7u;
  ctx.cfg.channelProfile = (data[0] & 0x10) ? 1 : 0;
  ctx.peerManager.online = {5};
  ctx.peerManager.resendAnswer = {1, 2};
  ctx.peerManager.hasExpectation = true;
  ctx.peerManager.expectedStream = 1;
  ctx.peerManager.subscriptionBits = 6;
  // Declared before the client, as is the clock variable, so they outlive it: ctx.manager keeps
  // plain pointers to the caches and the clock lambda reads now by reference.
  rtc::AudioPacketCache audioCache;
  rtc::VideoPacketCache videoCache;
  rtc::DataStreamPacketCache dataCache;
  // Each round adds one audio packet, one video packet per stream and one data message, giving 32,
  // 64 and 32 in all.
  for (uint16_t seq = 0; seq < 32; ++seq) {
    rtc::audio_packet_t a;
    a.seq = seq;
    a.media = 1;
    a.setPayload(std::string(40, 'a'));
    audioCache.onFilterAudioPacket(a);
    for (int stream = 0; stream < 2; ++stream) {
      rtc::video_packet_t v;
      v.seq = seq;
      v.streamType = static_cast<rtc::video_packet_t::VIDEO_STREAM_TYPE>(stream);
      v.desc1 = 4;
      v.setPayload(std::string(900, 'v'));
      videoCache.onFilterVideoPacket(v);
    }
    rtc::data_stream_packet_t d;
    d.streamId = 0x8001;
    d.seq = seq;
    d.setPayload("m");
    dataCache.onFilterDataStreamPacket(d);
  }
  ctx.manager.audioCache = &audioCache;
  ctx.manager.videoCache = &videoCache;
  ctx.manager.dataStreamCache = &dataCache;
  sockaddr_t server = commons::ip::to_address("127.0.0.1", 4001);
  int64_t now = 1000;
  rtc::VosClient client(ctx, ctx.controller, 0);
  client.setRexferClock([&now] { return now; });
  client.join(server, "ticket", 2);
  // Has to come before the fuzzed datagram, which should meet the link already in its chosen
  // state.
  if (data[0] & 1) {
    std::string pong = frameOf(rtc::protocol::PPong1_v5());
    deliver(client, server, pong.data(), pong.size());
  }
  // The stranger differs from the server in port only.
  sockaddr_t from = (data[0] & 0x20) ? commons::ip::to_address("127.0.0.1", 4002) : server;
  // A copy of exactly the input's size, so that a memory checker can notice a read past its end.
  // It is empty for a one-byte input, which deliver then drops.
  std::vector<char> datagram(data + 1, data + size);
  deliver(client, from, datagram.data(), datagram.size());
  // Time moves only here: the datagram arrives at 1000 and the ticks run at 1020, 1040, 1060 and
  // 1080, whatever the channel profile.
  for (int tick = 0; tick < 4; ++tick) {
    now += 20;
    client.onRexfer();
  }
  // A last tick after a long gap, at 2080.
  now += 1000;
  client.onRexfer();
  return 0;
}
