/*
 * Checks the lookup answers without sockets: requests are packed into frames and handed to a
 * VocsResponder, and its answers are unpacked and compared field by field. The fixture holds the
 * ticket key, so a test can verify the tickets the responder signs with it. Frames that are not
 * requests must produce a log line and no answer, while readable requests with missing fields are
 * answered with an error code. Two further groups cover FrameSplitter, which cuts a byte stream
 * into frames, and printable(), which escapes text.
 */
#include "vocs/vocs_responder.h"

#include <gtest/gtest.h>

#include <string>

#include "call_engine/vocs_protocol.h"
#include "common/packer.h"

namespace tavro {
namespace standin {
namespace {

using namespace rtc::protocol;
using commons::ip::to_address;

// Packs a message into the bytes a client would send. The length is passed on because the frame
// contains zero bytes.
template <typename P>
std::string frameOf(const P& p) {
  commons::packer k;
  p.pack(k);
  return std::string(k.buffer(), k.length());
}

// Besides a clean decode it demands that no byte is left over, so an answer longer than its type's
// fields fails the test too.
template <typename P>
P decodeAnswer(const std::string& frame) {
  P p;
  commons::unpacker u(frame.data(), static_cast<uint16_t>(frame.size()), 2);
  p.unmarshall(u);
  EXPECT_FALSE(u.failed());
  EXPECT_EQ(u.remaining(), 0u);
  return p;
}

PCreateChannelAndGetAddrs_v5 createRequest(const std::string& channel, uint32_t uid) {
  PCreateChannelAndGetAddrs_v5 req;
  req.ts = 1;
  // Ten characters long, which the log check below relies on.
  req.key = "secret-key";
  req.channel_name = channel;
  req.uid = uid;
  return req;
}

class VocsResponderTest : public ::testing::Test {
 protected:
  VocsResponder::Result ask(const std::string& frame, VocsAnswerBehaviour behaviour = VocsAnswerBehaviour()) {
    return responder.handle(frame.data(), frame.size(), client, 'u', behaviour);
  }
  // Must stay above responder: members are initialised in the order of their declaration, and the
  // responder is built from this key.
  TicketKey key = TicketKey::generate();
  // One IPv4 server, one IPv6 server and one whose address cannot be parsed, so each test also
  // sees how an unusable entry is handled.
  VocsResponder responder{{{"127.0.0.1", 4001}, {"::1", 4002}, {"bad host", 1}}, key, true};
  commons::ip::sockaddr_t client = to_address("127.0.0.1", 50000);
};

TEST_F(VocsResponderTest, CreateChannelAnswersWithStableCidUidAndSignedTickets) {
  // A uid of 0 leaves the choice to the responder, which must answer with one that is not 0.
  auto first = ask(frameOf(createRequest("room", 0)));
  ASSERT_TRUE(first.handled);
  auto res = decodeAnswer<PCreateChannelAndGetAddrs_Res_v5>(first.answer);
  EXPECT_EQ(res.code, 0u);
  EXPECT_EQ(res.cid, cidFor("room"));
  EXPECT_NE(res.uid, 0u);
  EXPECT_NE(res.server_ts, 0u);
  ASSERT_EQ(res.vos.size(), 2u);  // the unusable media server is left out
  // Addresses travel as raw bytes in this answer, 4 for IPv4 and 16 for IPv6, not as text.
  EXPECT_EQ(res.vos[0].ip, std::string("\x7f\x00\x00\x01", 4));
  EXPECT_EQ(res.vos[1].ip.size(), 16u);
  EXPECT_EQ(res.vos[1].port, 4002);
  // Key 1 carries the address the request came from, here the fixture's client, without its port.
  EXPECT_EQ(res.detail, (std::map<uint32_t, std::string>{{1, "127.0.0.1"}}));
  TicketClaims claims;
  // The ticket is tied to one server: the one in the second entry names port 4002 along with the
  // cid, uid and channel of this answer.
  ASSERT_TRUE(verifyTicket(key, res.vos[1].ticket, &claims));
  EXPECT_EQ(claims.cid, res.cid);
  EXPECT_EQ(claims.uid, res.uid);
  EXPECT_EQ(claims.vosPort, 4002);
  EXPECT_EQ(claims.channelName, "room");
  // The key is logged by its length only.
  EXPECT_NE(first.logLine.find("uri 42 create channel 'room' key 10 bytes"), std::string::npos) << first.logLine;
  EXPECT_EQ(first.logLine.find("secret-key"), std::string::npos);
  // The result still hands the full key to the caller; only the log line hides it.
  EXPECT_EQ(first.request.key, "secret-key");

  // Same channel, same cid; a requested uid is kept; a listed address set is acknowledged.
  PCreateChannelAndGetAddrs_v5 again = createRequest("room", 555);
  again.detail[kVocsDetailAddressList] = "{\"vocs_ip\":[],\"vos_ip\":[]}";
  auto second = decodeAnswer<PCreateChannelAndGetAddrs_Res_v5>(ask(frameOf(again)).answer);
  EXPECT_EQ(second.cid, res.cid);
  EXPECT_EQ(second.uid, 555u);
  EXPECT_EQ(second.detail[kVocsDetailAddressList], "1");
  // A different channel name must give a different cid.
  EXPECT_NE(decodeAnswer<PCreateChannelAndGetAddrs_Res_v5>(ask(frameOf(createRequest("hall", 0))).answer).cid,
            res.cid);
}

TEST_F(VocsResponderTest, BehaviourAndBadRequestsShapeTheCreateChannelAnswer) {
  struct Case {
    PCreateChannelAndGetAddrs_v5 request;
    VocsAnswerBehaviour behaviour;
    uint32_t code;
    size_t vos;
  };
  PCreateChannelAndGetAddrs_v5 noKey = createRequest("room", 0);
  noKey.key.clear();
  // The behaviour holds a code and a switch that leaves out the servers. Code 7 empties the list
  // as well, whereas the switch empties it and keeps code 0. An empty channel name or key gives
  // code 5 although the behaviour asks for 0.
  const Case cases[] = {
      {createRequest("room", 0), {7, false}, 7, 0},
      {createRequest("room", 0), {0, true}, 0, 0},
      {createRequest("", 0), {0, false}, 5, 0},
      {noKey, {0, false}, 5, 0},
  };
  for (const Case& c : cases) {
    auto res = decodeAnswer<PCreateChannelAndGetAddrs_Res_v5>(ask(frameOf(c.request), c.behaviour).answer);
    EXPECT_EQ(res.code, c.code);
    EXPECT_EQ(res.vos.size(), c.vos);
  }
}

TEST_F(VocsResponderTest, FindVosAnswersInTheFormOfTheRequest) {
  PGetVos_v1 v1;
  v1.app_id = "app";
  auto r1 = decodeAnswer<PGetVos_Res_v1>(ask(frameOf(v1)).answer);
  ASSERT_EQ(r1.vos.size(), 1u);  // the binary form holds IPv4 only
  EXPECT_EQ(r1.vos[0].ipText(), "127.0.0.1");
  EXPECT_EQ(r1.vos[0].port, 4001);

  // The second form carries addresses as text with a list of ports, so the IPv6 server appears in
  // it.
  PGetVos_v2 v2;
  v2.app_id = "app";
  auto r2 = decodeAnswer<PGetVos_Res_v2>(ask(frameOf(v2)).answer);
  ASSERT_EQ(r2.vos.size(), 2u);
  EXPECT_EQ(r2.vos[1].ip, "::1");
  EXPECT_EQ(r2.vos[1].ports, std::vector<uint16_t>{4002});

  // The same two behaviours apply to this request: a forced code, and an empty list without an
  // error.
  EXPECT_EQ(decodeAnswer<PGetVos_Res_v2>(ask(frameOf(v2), {5, false}).answer).code, 5u);
  EXPECT_TRUE(decodeAnswer<PGetVos_Res_v2>(ask(frameOf(v2), {0, true}).answer).vos.empty());
}

TEST_F(VocsResponderTest, FramesThatAreNotLookupRequestsGetNoAnswer) {
  std::string good = frameOf(createRequest("room", 0));
  std::string longer = good + "x";
  // The length word counts the whole frame, itself included. Only its low byte is set here, so the
  // frame has to stay below 256 bytes for the word to match.
  longer[0] = static_cast<char>(longer.size());  // a consistent length, one byte of body too many
  PCreateChannelAndGetAddrs_Res_v5 answer;
  const std::string cases[] = {
      std::string("\x05\x00\x00", 3),  // shorter than a header
      good.substr(0, good.size() - 1),  // length word says more than the datagram holds
      good + "x",                        // datagram longer than its frame
      longer,                            // body runs past its fields
      frameOf(answer),                   // an answer, not a request
  };
  for (const std::string& frame : cases) {
    auto r = ask(frame);
    EXPECT_FALSE(r.handled);
    EXPECT_TRUE(r.answer.empty());
    // Ignored frames still leave a trace in the log.
    EXPECT_FALSE(r.logLine.empty());
  }
}

TEST(FrameSplitter, CutsFramesBackToBackAndAcrossReads) {
  PGetVos_v1 a;
  a.app_id = "one";
  PGetVos_v1 b;
  b.app_id = "second";
  std::string stream = frameOf(a) + frameOf(b);
  FrameSplitter splitter;
  std::string frame;
  // Five bytes are less than one frame, so next() must hold them back until the rest arrives.
  splitter.append(stream.data(), 5);
  EXPECT_FALSE(splitter.next(frame));
  splitter.append(stream.data() + 5, stream.size() - 5);
  // One append can complete several frames, so a reader has to call next() until it returns false.
  ASSERT_TRUE(splitter.next(frame));
  EXPECT_EQ(frame, frameOf(a));
  ASSERT_TRUE(splitter.next(frame));
  EXPECT_EQ(frame, frameOf(b));
  EXPECT_FALSE(splitter.next(frame));
  EXPECT_EQ(splitter.buffered(), 0u);

  // A length below the header can never be consumed.
  splitter.append("\x03\x00\x00\x00\x00\x00", 6);
  // next() returns false both for an unfinished frame and for a hopeless one; broken() tells them
  // apart. With a length of 3, more data would not help.
  EXPECT_FALSE(splitter.next(frame));
  EXPECT_TRUE(splitter.broken());
}

TEST(VocsResponderText, PrintableEscapesOutsideBytes) {
  EXPECT_EQ(printable("room 1"), "room 1");
  // The explicit length keeps the final zero byte in the input. The quote is escaped too, since
  // log lines put channel names between single quotes.
  EXPECT_EQ(printable(std::string("a\n'\\\0", 5)), "a\\x0A\\x27\\x5C\\x00");
  // Long text is cut after 64 characters and marked with dots, which keeps log lines short
  // whatever a client sends.
  EXPECT_EQ(printable(std::string(100, 'x')), std::string(64, 'x') + "...");
}

}  // namespace
}  // namespace standin
}  // namespace tavro
