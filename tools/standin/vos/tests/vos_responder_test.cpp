/*
 * Exercises VosResponder in memory: packets are packed into frames, handed to handle() with a
 * sender address and a time, and the returned datagrams and log line are checked. No socket or
 * clock is involved, so time limits are tested to the millisecond. Each test gets a fresh
 * responder and key from the fixture and logs its senders in first, because frames from an address
 * without a session are neither answered nor relayed. The sender addresses stand for clients, and
 * the channel in a client's login decides who receives its frames.
 */
#include "vos/vos_responder.h"

#include <gtest/gtest.h>

#include "wire_test_util.h"
#include "call_engine/broadcast_protocol.h"
#include "call_engine/vos_protocol.h"
#include "common/packer.h"
#include "vocs/vocs_responder.h"

namespace tavro {
namespace standin {
namespace {

namespace p = rtc::protocol;
using commons::ip::sockaddr_t;
using rtc::testing::decodeAs;
using rtc::testing::frameOf;
using rtc::testing::uriOf;

class Responder : public ::testing::Test {
 protected:
  // The responder is built from the same key that signs the test's tickets; key must stay declared
  // before responder, since members are initialised in declaration order.
  Responder() : key(TicketKey::generate()), responder(key) {}

  // The signing key is a parameter so that a test can also make a well-formed ticket under a
  // foreign key.
  std::string ticket(uint32_t cid, uint32_t uid, const TicketKey& k) {
    TicketClaims c;
    c.joinInfoId = 5;
    c.cid = cid;
    c.uid = uid;
    c.issued = 1;
    c.vosPort = 4001;
    c.channelName = "ch";
    return issueTicket(k, c);
  }
  // Returns only the datagrams and discards the log line; tests that check the line call handle()
  // themselves or use handleLine. The time is in milliseconds.
  std::vector<VosDatagram> send(const sockaddr_t& from, const commons::packet& packet, uint64_t now = 1000) {
    std::vector<VosDatagram> out;
    std::string bytes = frameOf(packet);
    responder.handle(from, bytes.data(), bytes.size(), now, out);
    return out;
  }
  // Expects exactly one answer, sent back to the asking address, whether the login is taken or
  // refused, and returns its result code.
  uint32_t login(const sockaddr_t& from, uint32_t cid, uint32_t uid, const std::string& t, uint64_t now = 1000) {
    p::PLoginVos_v7 l;
    l.cid = cid;
    l.uid = uid;
    l.ticket = t;
    auto out = send(from, l, now);
    EXPECT_EQ(out.size(), 1u);
    // EXPECT_EQ does not end the function, so this return keeps out[0] from being read when there
    // is no answer; the value matches none of the codes the tests expect.
    if (out.size() != 1) return 0xFFFFFFFF;
    EXPECT_EQ(commons::ip::to_string(out[0].to), commons::ip::to_string(from));
    auto res = decodeAs<p::PLoginVosRes_v3>(out[0].bytes);
    // A successful login tells the client the address its request came from, as detail 1.
    if (res.result == 0) EXPECT_EQ(res.detail[1], publicAddressOf(from));
    return res.result;
  }

  TicketKey key;
  VosResponder responder;
  sockaddr_t a = commons::ip::to_address("127.0.0.1", 5001);
  sockaddr_t b = commons::ip::to_address("127.0.0.1", 5002);
  sockaddr_t c = commons::ip::to_address("127.0.0.1", 5003);
};

// Each refused login differs from a good one in a single respect, so code 7 can be traced to that
// difference.
TEST_F(Responder, LoginIsCheckedAgainstTheTicket) {
  EXPECT_EQ(login(a, 10, 1, ticket(10, 1, key)), 0u);
  EXPECT_EQ(login(b, 10, 2, ticket(10, 2, TicketKey::generate())), 7u);  // forged
  EXPECT_EQ(login(b, 11, 2, ticket(10, 2, key)), 7u);                     // another channel
  EXPECT_EQ(login(b, 10, 3, ticket(10, 2, key)), 7u);                     // another user
  EXPECT_EQ(login(b, 10, 2, "not base64!"), 7u);
  responder.setRefuseCode(14);
  // This ticket is valid, so 14 can only come from the refuse code set above.
  EXPECT_EQ(login(c, 10, 4, ticket(10, 4, key)), 14u);
  // Only the first login opened a session; the refused ones left none behind.
  EXPECT_EQ(responder.sessions().size(), 1u);
}

// The status frame itself gets no answer; its sync value is remembered and comes back in the next
// pong, next to the time and audio count of the ping.
TEST_F(Responder, PongEchoesPingTimeAndSyncedVersion) {
  ASSERT_EQ(login(a, 10, 1, ticket(10, 1, key)), 0u);
  p::PSynchronizeStatus sync;
  sync.cid = 10;
  sync.uid = 1;
  sync.sync = 42;
  EXPECT_TRUE(send(a, sync).empty());
  p::PPing1_v5 ping;
  ping.cid = 10;
  ping.uid = 1;
  ping.ts = 123456789;
  ping.audio_tx = 9;
  auto out = send(a, ping);
  ASSERT_EQ(out.size(), 1u);
  auto pong = decodeAs<p::PPong1_v5>(out[0].bytes);
  EXPECT_EQ(pong.ping_ts, 123456789u);
  EXPECT_EQ(pong.sync, 42u);
  EXPECT_EQ(pong.audio_client_tx, 9u);
}

TEST_F(Responder, RelaysToOtherMembersOfTheChannelOnly) {
  ASSERT_EQ(login(a, 10, 1, ticket(10, 1, key)), 0u);
  ASSERT_EQ(login(b, 10, 2, ticket(10, 2, key)), 0u);
  // A member of another channel, who must receive nothing: each relay below expects one datagram,
  // addressed to b.
  ASSERT_EQ(login(c, 11, 3, ticket(11, 3, key)), 0u);
  p::PAudioData_v2 audio;
  audio.cid = 10;
  audio.uid = 1;
  // The length is given because the payload holds a zero byte, at which a plain C string would
  // end.
  audio.payload = std::string("\x01\x02\x00\x03", 4);
  p::PVideoData3 video;
  video.cid = 10;
  video.uid = 1;
  video.payload = std::string(1100, 'v');
  p::PBroadcastPacket3 broadcast;
  // No cid is set here or in the stream message, yet both must reach b: the receivers follow from
  // the sender's session, not from the frame.
  broadcast.uid = 1;
  p::PStreamMessage message;
  message.uid = 1;
  for (const commons::packet* packet : std::vector<const commons::packet*>{&audio, &video, &broadcast, &message}) {
    auto out = send(a, *packet);
    ASSERT_EQ(out.size(), 1u) << packet->uri;
    EXPECT_EQ(commons::ip::to_string(out[0].to), commons::ip::to_string(b));
    // The uid in the frames is already the sender's, so the relayed bytes must equal the sent ones
    // exactly.
    EXPECT_EQ(out[0].bytes, frameOf(*packet));
  }
  // The users' stream list names the other member of the channel.
  p::PUsersStreamInfoReq req;
  auto out = send(a, req);
  ASSERT_EQ(out.size(), 1u);
  auto res = decodeAs<p::PUsersStreamInfoRes>(out[0].bytes);
  ASSERT_EQ(res.users.size(), 1u);
  EXPECT_EQ(res.users[0].uid, 2u);
}

// As the service does, the server writes the sender's own uid into every frame it relays, so a
// client cannot speak for another user; the rest of the frame is relayed as it came, and the
// retransmission answers carry the stamped uid too. A frame too short to name a user is dropped.
TEST_F(Responder, RelayedFramesNameTheirSender) {
  ASSERT_EQ(login(a, 10, 1, ticket(10, 1, key)), 0u);
  ASSERT_EQ(login(b, 10, 2, ticket(10, 2, key)), 0u);
  // A uid that nobody logged in with, so finding it in a relayed frame would show that the
  // sender's own claim got through.
  const uint32_t forged = 77;
  p::PAudioData_v2 audio;
  audio.cid = 10;
  audio.uid = forged;
  audio.seq = 3;
  audio.codec = 4;
  audio.payload = "pcm";
  audio.size = static_cast<uint16_t>(audio.payload.size() + 7);
  p::PVideoData3 video;
  video.cid = 10;
  video.uid = forged;
  video.seq = 4;
  video.payload = "frame";
  p::PBroadcastPacket3 broadcast3;
  broadcast3.uid = forged;
  broadcast3.payload = "state";
  p::PBroadcastPacket broadcast;
  broadcast.uid = forged;
  broadcast.payload = "old";
  p::PStreamMessage reliable;
  reliable.uid = forged;
  reliable.stream = 0x8001;
  reliable.seq = 9;
  reliable.payload = "message";
  p::PStreamMessageUnreliable unreliable;
  unreliable.uid = forged;
  unreliable.stream = 0x0002;
  unreliable.payload = "datagram";
  p::PStreamMessageRexferred again;
  again.uid = forged;
  again.stream = 0x8001;
  again.payload = "again";
  again.nak_ts = 5;
  p::PStreamMessageSync sync;
  sync.uid = forged;
  sync.stream = 0x8001;
  sync.last_seq = 9;
  // Takes the same packet twice: by reference for sending, and as a copy of its concrete type,
  // which names the type to decode and can be altered for the comparison.
  auto relayedAs = [&](const commons::packet& packet, auto sent) {
    auto out = send(a, packet);
    EXPECT_EQ(out.size(), 1u) << packet.uri;
    if (out.size() != 1) return;
    EXPECT_EQ(commons::ip::to_string(out[0].to), commons::ip::to_string(b));
    auto got = decodeAs<decltype(sent)>(out[0].bytes);
    EXPECT_EQ(1u, got.uid) << packet.uri;
    sent.uid = 1;
    // Comparing whole frames after changing only the uid proves that no other field was touched.
    EXPECT_EQ(frameOf(sent), out[0].bytes) << packet.uri;
  };
  relayedAs(audio, audio);
  relayedAs(video, video);
  relayedAs(broadcast3, broadcast3);
  relayedAs(broadcast, broadcast);
  relayedAs(reliable, reliable);
  relayedAs(unreliable, unreliable);
  relayedAs(again, again);
  relayedAs(sync, sync);

  p::PAudioRexferReq_v2 req;
  req.cid = 10;
  req.uid = 2;
  // Audio 3 was sent under uid 77 but is found under peer 1, so the history is kept by the
  // session's uid.
  req.peer = 1;
  req.seqs = {3};
  auto answer = send(b, req);
  ASSERT_EQ(1u, answer.size());
  EXPECT_EQ(1u, decodeAs<p::PAudioRexferRes_v2>(answer[0].bytes).uid);

  // Frame head and cid only: no uid to stamp.
  std::string cut = frameOf(reliable).substr(0, 10);
  // The length word is set to the shortened size of 10, low byte first, so that the frame is
  // dropped for its missing uid and not for a wrong length.
  cut[0] = static_cast<char>(cut.size());
  cut[1] = 0;
  std::vector<VosDatagram> out;
  // The drop gives a log line but no datagram.
  EXPECT_FALSE(responder.handle(a, cut.data(), cut.size(), 1000, out).empty());
  EXPECT_TRUE(out.empty());
}

// Covers both ends of a session: a leaves by a quit frame, which gets no answer, while b merely
// falls silent.
TEST_F(Responder, WithoutSessionNothingIsAnsweredAndQuitOrSilenceEndsIt) {
  p::PAudioData_v2 audio;
  p::PPing1_v5 ping;
  EXPECT_TRUE(send(a, audio).empty());
  EXPECT_TRUE(send(a, ping).empty());
  ASSERT_EQ(login(a, 10, 1, ticket(10, 1, key), 1000), 0u);
  ASSERT_EQ(login(b, 10, 2, ticket(10, 2, key), 1000), 0u);
  p::PQuitVos quit;
  EXPECT_TRUE(send(a, quit).empty());
  EXPECT_TRUE(send(a, ping).empty());
  EXPECT_EQ(responder.sessions().size(), 1u);
  // b was last heard at 1000, so at 11000 it has been silent for exactly 10000 ms and stays; one
  // millisecond more ends it. expire() returns how many sessions it ended.
  EXPECT_EQ(responder.expire(11000), 0u);
  EXPECT_EQ(responder.expire(11001), 1u);
  EXPECT_TRUE(responder.sessions().empty());
}

TEST_F(Responder, UserReportsAreReadByTheirWrappedUri) {
  ASSERT_EQ(login(a, 10, 1, ticket(10, 1, key)), 0u);
  // Calls handle() directly because the log line is the only visible result of a report: no
  // datagram leaves for it.
  auto lineOf = [&](const p::PUserReport& r) {
    std::vector<VosDatagram> out;
    std::string bytes = frameOf(r);
    std::string line = responder.handle(a, bytes.data(), bytes.size(), 1000, out);
    EXPECT_TRUE(out.empty());
    return line;
  };
  p::PVideoBilling_v3 billing;
  billing.profile = -1;
  billing.flags = 1;
  billing.width = 640;
  billing.height = 360;
  billing.peers.resize(2);
  p::PUserReport wrapper;
  wrapper.cid = 10;
  wrapper.uid = 1;
  ASSERT_TRUE(wrapper.setReport(billing));
  EXPECT_EQ(lineOf(wrapper), "video billing uid 1 profile -1 640x360 flags 1 peers 2");
  p::PListenerVideoReport listener;
  listener.peer = 7;
  ASSERT_TRUE(wrapper.setReport(listener));
  EXPECT_EQ(lineOf(wrapper), "listener video report uid 1 peer 7");
  // A wrapped frame cut short, or a speaker report's frame (the other direction of uri 125,
  // whose bytes outlast the billing fields), is dropped.
  ASSERT_TRUE(wrapper.setReport(billing));
  // Only the wrapped frame loses its last byte; the wrapper is packed anew around it and stays
  // well formed, so the failure must come from reading the inner report.
  wrapper.report.resize(wrapper.report.size() - 1);
  EXPECT_EQ(lineOf(wrapper), "drop: malformed user report from uid 1");
  ASSERT_TRUE(wrapper.setReport(p::PVideoSpeakerReport()));
  EXPECT_EQ(lineOf(wrapper), "drop: malformed user report from uid 1");
}

// A role change is answered with its own seq and role and result 0; malformed frames get no answer
// even from a sender with a session.
TEST_F(Responder, RoleChangeIsAnsweredAndGarbageIsDropped) {
  ASSERT_EQ(login(a, 10, 1, ticket(10, 1, key)), 0u);
  p::PClientRoleChangeReq req;
  req.seq = 3;
  req.role = 2;
  auto out = send(a, req);
  ASSERT_EQ(out.size(), 1u);
  auto res = decodeAs<p::PClientRoleChangeRes>(out[0].bytes);
  EXPECT_EQ(res.seq, 3u);
  EXPECT_EQ(res.role, 2u);
  EXPECT_EQ(res.result, 0u);
  std::vector<VosDatagram> none;
  // The leading length agrees with the array's 7 bytes, so this frame passes a length check and
  // has to fail on its content.
  const char shortFrame[] = {7, 0, 1, 0, 126, 0, 1};
  responder.handle(a, shortFrame, sizeof(shortFrame), 1000, none);
  // Here the leading length says 9 while only 6 bytes arrive.
  const char wrongLength[] = {9, 0, 1, 0, 126, 0};
  responder.handle(a, wrongLength, sizeof(wrongLength), 1000, none);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(uriOf(frameOf(req)), 123);
}

TEST_F(Responder, DroppedNumbersAreKeptAndAnsweredOnRequest) {
  ASSERT_EQ(login(a, 10, 1, ticket(10, 1, key)), 0u);
  ASSERT_EQ(login(b, 10, 2, ticket(10, 2, key)), 0u);
  // The first set holds audio numbers, the second video numbers.
  responder.setDropSeqs({3}, {5});
  auto video = [](uint16_t seq, uint8_t stream) {
    p::PVideoData3 v;
    v.cid = 10;
    v.uid = 1;
    v.seq = seq;
    v.kind = static_cast<uint8_t>(0x10 | stream);
    // Ties the frame word to the number, so the retransmission of 5 can be recognised by 905.
    v.frame_word = 900 + seq;
    v.payload = "frame" + std::to_string(seq);
    return v;
  };
  for (uint16_t seq = 4; seq <= 6; ++seq) {
    auto out = send(a, video(seq, 0));
    EXPECT_EQ(seq == 5 ? 0u : 1u, out.size()) << seq;
  }
  // Number 5 was dropped in the loop above, so its second sending is relayed.
  EXPECT_EQ(1u, send(a, video(5, 0)).size());  // each chosen number is dropped once
  // The same number on stream 1 is still dropped, although stream 0 has already used up its drop.
  EXPECT_EQ(0u, send(a, video(5, 1)).size());  // the low stream keeps its own history of drops
  for (uint16_t seq = 2; seq <= 4; ++seq) {
    p::PAudioData_v2 au;
    au.cid = 10;
    au.uid = 1;
    au.seq = seq;
    au.codec = 4;
    au.payload = "pcm" + std::to_string(seq);
    au.size = static_cast<uint16_t>(au.payload.size() + 7);
    EXPECT_EQ(seq == 3 ? 0u : 1u, send(a, au).size()) << seq;
  }

  p::PVideoRexferReq4 vreq;
  vreq.cid = 10;
  vreq.uid = 2;
  vreq.peer = 1;
  // 77 was never sent and is passed over without an answer, so two requested numbers give one
  // datagram.
  vreq.seqs = {5, 77};
  vreq.req_ts = 4242;
  vreq.stream = 0;
  auto vout = send(b, vreq);
  ASSERT_EQ(1u, vout.size());
  EXPECT_EQ(commons::ip::to_string(b), commons::ip::to_string(vout[0].to));
  auto vres = decodeAs<p::PVideoRexferRes4>(vout[0].bytes);
  EXPECT_EQ(5, vres.seq);
  // The request's time is echoed, and the payload is that of the dropped frame: dropping happens
  // after the frame is stored.
  EXPECT_EQ(4242u, vres.req_ts);
  EXPECT_EQ(905u, vres.frame_word);
  EXPECT_EQ("frame5", vres.payload);
  EXPECT_EQ(1u, vres.uid);

  p::PAudioRexferReq_v3 a3;
  a3.cid = 10;
  a3.uid = 2;
  a3.peer = 1;
  // 3 was dropped and 4 was relayed; both are in the history, and this request type gets them
  // together in one datagram.
  a3.seqs = {3, 4};
  a3.req_ts = 99;
  auto a3out = send(b, a3);
  ASSERT_EQ(1u, a3out.size());
  auto batch = decodeAs<p::PAudioRexferRes_v3>(a3out[0].bytes);
  ASSERT_EQ(2u, batch.items.size());
  // Each item pairs the echoed request time with a complete audio frame, which is decoded below.
  EXPECT_EQ(99u, batch.items[0].first);
  p::PAudioData_v2 item;
  ASSERT_TRUE(p::decodeAudioFrame(batch.items[0].second, item));
  EXPECT_EQ(3, item.seq);

  p::PAudioRexferReq_v2 a2;
  a2.cid = 10;
  a2.uid = 2;
  a2.peer = 1;
  a2.seqs = {3};
  auto a2out = send(b, a2);
  ASSERT_EQ(1u, a2out.size());
  // The same number asked for with the v2 request comes back in the v2 answer type, not in a
  // batch.
  EXPECT_EQ(p::PAudioRexferRes_v2::URI, uriOf(a2out[0].bytes));
  EXPECT_EQ("pcm3", decodeAs<p::PAudioRexferRes_v2>(a2out[0].bytes).payload);
}

TEST_F(Responder, RelayHistoryKeepsTheLast300PerSenderAndStream) {
  ASSERT_EQ(login(a, 10, 1, ticket(10, 1, key)), 0u);
  ASSERT_EQ(login(b, 10, 2, ticket(10, 2, key)), 0u);
  // Sends 0 to 300, one frame more than the history holds, so only number 0 is pushed out.
  for (uint16_t seq = 0; seq < 301; ++seq) {
    p::PVideoData3 v;
    v.cid = 10;
    v.uid = 1;
    v.seq = seq;
    send(a, v);
  }
  p::PVideoRexferReq4 req;
  req.cid = 10;
  req.uid = 2;
  req.peer = 1;
  req.seqs = {0, 1, 300};
  auto out = send(b, req);
  // Of the three requested numbers 0 is gone, while 1, now the oldest, and 300 are answered in the
  // order asked.
  ASSERT_EQ(2u, out.size());
  EXPECT_EQ(1, decodeAs<p::PVideoRexferRes4>(out[0].bytes).seq);
}

}  // namespace
}  // namespace standin
}  // namespace tavro

namespace tavro {
namespace standin {
namespace {

// Returns the log line that the fixture's send() discards. Datagrams are added to out, which must
// not be null, so a caller can count them over several calls.
std::string handleLine(VosResponder& r, const sockaddr_t& from, const commons::packet& packet, uint64_t now,
                       std::vector<VosDatagram>* out) {
  const std::string bytes = frameOf(packet);
  return r.handle(from, bytes.data(), bytes.size(), now, *out);
}

// A receiver's video feedback in a broadcast is relayed and logged by kind: a key-frame request
// and a loss report always, a good/bad report only with a bad frame, anything else as it is.
TEST_F(Responder, VideoFeedbackIsRelayedAndLoggedByKind) {
  ASSERT_EQ(login(a, 10, 1, ticket(10, 1, key)), 0u);
  ASSERT_EQ(login(b, 10, 2, ticket(10, 2, key)), 0u);
  // An empty line means that nothing is logged; the broadcast is relayed all the same.
  struct Case {
    const char* name;
    std::string message;
    std::string line;
  };
  // The lengths are explicit because several messages contain zero bytes. The two good/bad rows
  // differ only in 0x80 against 0xC0, which decides whether the second frame is bad.
  const Case cases[] = {
      {"key-frame request", std::string("\xAA\xAA\x03\x00\x00", 5), "video feedback from uid 1 to uid 2: key-frame request"},
      {"loss report", std::string("\xAA\xAA\x84\x00\x00", 5), "video feedback from uid 1 to uid 2: loss report"},
      // Two frames reported from frame 7: the first good, the second bad.
      {"good/bad with a bad frame", std::string("\xAA\xAA\x08\x07\x00\x02\x00\x00\x00\x07\x80\x00", 12),
       "video feedback from uid 1 to uid 2: good/bad report with 1 bad of 2"},
      {"good/bad all good", std::string("\xAA\xAA\x08\x07\x00\x02\x00\x00\x00\x07\xC0\x00", 12), ""},
      {"no marker", std::string("\x01\x02\x03\x04\x05", 5), "video feedback from uid 1 to uid 2: 5 bytes of another kind"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    rtc::protocol::broadcast::PVideoRtcp rtcp;
    rtcp.targetUid = 2;
    rtcp.rtcp = k.message;
    p::PBroadcastPacket3 broadcast;
    broadcast.cid = 10;
    broadcast.uid = 1;
    // The feedback travels as a frame of its own inside the broadcast's payload, so the responder
    // has to unpack twice to name its kind.
    broadcast.payload = rtc::protocol::broadcast::packFrame(rtcp);
    std::vector<VosDatagram> out;
    EXPECT_EQ(k.line, handleLine(responder, a, broadcast, 1000, &out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(commons::ip::to_string(out[0].to), commons::ip::to_string(b));
  }
}

// Of each sender's stream, the frame that starts at the chosen time is dropped whole, once, and
// kept for no retransmission; the frames around it are relayed.
TEST_F(Responder, ChosenVideoFrameIsDroppedWholeAndNotKept) {
  ASSERT_EQ(login(a, 10, 1, ticket(10, 1, key)), 0u);
  ASSERT_EQ(login(b, 10, 2, ticket(10, 2, key)), 0u);
  // The time counts from the sender's first video frame, not from the login or from zero: with the
  // first frame at 1000, the drop falls due at 6000.
  responder.setDropVideoFrameAtMs(5000);
  auto video = [&](uint16_t seq, uint32_t frame, uint64_t now, std::vector<VosDatagram>* out) {
    p::PVideoData3 v;
    v.cid = 10;
    v.uid = 1;
    v.seq = seq;
    v.frame_word = frame;
    v.payload = "x";
    return handleLine(responder, a, v, now, out);
  };
  std::vector<VosDatagram> out;
  EXPECT_EQ("", video(1, 1, 1000, &out));
  // 4999 ms into the stream, one millisecond too early to be chosen.
  EXPECT_EQ("", video(2, 2, 5999, &out));
  EXPECT_EQ("dropped video frame 3 of uid 1 at 5000 ms of its stream", video(3, 3, 6000, &out));
  // The second packet of frame 3 is dropped without a line, as the drop was logged with the first.
  // An empty line also stands for a normal relay, so only the count below shows the difference.
  EXPECT_EQ("", video(4, 3, 6001, &out));
  EXPECT_EQ("", video(5, 4, 6060, &out));
  EXPECT_EQ(3u, out.size());  // frames 1, 2 and 4
  // A retransmission request finds nothing of the dropped frame.
  p::PVideoRexferReq4 req;
  req.cid = 10;
  req.peer = 1;
  req.seqs = {3, 4};
  std::vector<VosDatagram> answers;
  // Unlike the numbers given to setDropSeqs, this drop leaves nothing in the history. The request
  // sets no uid, so uid 2 in the line is that of b's session.
  EXPECT_EQ("video retransmission for uid 2: 0 of 2", handleLine(responder, b, req, 6100, &answers));
  EXPECT_TRUE(answers.empty());
}

}  // namespace
}  // namespace standin
}  // namespace tavro
