/*
 * Checks the media server's packet formats in three ways: round trips over a list of packet types,
 * exact bytes written out by hand, and damaged or random input. The parameterised suite builds its
 * cases from the fill and compare overloads at the top, so a new packet type needs an entry in the
 * list and an overload where the generic ones do not fit. The later tests pin what round trips
 * cannot show, such as widths, byte order, values cut to fewer bits, and the defaults set when
 * packets become call engine records. Expected bytes are little-endian unless a test says
 * otherwise.
 */
#include "call_engine/vos_protocol.h"

#include <gtest/gtest.h>

#include <string>

#include "common/ip.h"
#include "packet_cases.h"
#include "wire_test_util.h"

namespace tavro {
namespace rtc {
namespace protocol {

// These overloads hand a nested record's fields to the filler one at a time. They sit in the
// records' own namespace, so argument-dependent lookup can find them from a template. A field left
// out here would keep its initial value, and the round trip would then prove little about it.
void fillRecord(testing::filler& f, PUserStreamInfo& r) {
  f(r.uid);
  f(r.type);
  f(r.ts);
}

void fillRecord(testing::filler& f, video_stat& r) {
  for (auto& w : r.words) f(w);
  f(r.lost);
  f(r.rate_up);
  f(r.rate_down);
}

void fillRecord(testing::filler& f, PPeerState_v2& r) {
  f(r.uid);
  f(r.state);
  f(r.width);
  f(r.height);
  f(r.frameRate);
}

void fillRecord(testing::filler& f, link_address_item& r) {
  f(r.ip);
  f(r.port);
}

// The list auxValues is filled along with the fixed fields, so the round trip also covers a
// non-empty list, which the 37-byte layout test further down does not.
void fillRecord(testing::filler& f, simple_receive_stat_data& d) {
  f(d.startSeq);
  f(d.expectedCount);
  f(d.durationMs);
  f(d.startTs);
  f(d.bandwidth);
  f(d.baseDelay);
  f(d.jitter100);
  f(d.jitter95);
  f(d.jitter90);
  f(d.jitter80);
  f(d.auxValues);
  f(d.lost400);
  f(d.lost800);
  f(d.lost);
  f(d.delay);
  f(d.packetRate);
}

}  // namespace protocol

namespace testing {
namespace {

using namespace protocol;

// General case. The plain overload below wins for PAudioRexferRes_v3, because a non-template
// function is preferred when both match equally well.
template <typename P>
void fillPacket(filler& f, P& p) {
  f.fillFields(p);
}

// Each item pairs a request time with a complete encoded audio frame, so the frames are made here
// from filled audio packets rather than from arbitrary text. Three items make the count and the
// item boundaries matter.
void fillPacket(filler& f, PAudioRexferRes_v3& p) {
  for (int i = 0; i < 3; ++i) {
    PAudioData_v2 audio;
    f.fillFields(audio);
    uint32_t reqTs = 0;
    f(reqTs);
    p.items.emplace_back(reqTs, frameOf(audio));
  }
}

// Compares the header ids as well as the fields, so a packet that comes back with the right
// contents under another uri or service still counts as different.
template <typename P>
bool samePacket(P& a, P& b) {
  return a.server_type == b.server_type && a.uri == b.uri && tiedFields(a) == tiedFields(b);
}

// Compares the items directly, each as its request time and its frame bytes, in order.
bool samePacket(PAudioRexferRes_v3& a, PAudioRexferRes_v3& b) {
  return a.server_type == b.server_type && a.uri == b.uri && a.items == b.items;
}

// The default null output lets a test ask just whether a frame is accepted, as
// receive<PVideoSpeakerReport>(billing) does; the type must then be named, since nothing is left
// to deduce it from.
template <typename P>
bool receive(const std::string& frame, P* out = nullptr) {
  return receiveFrame(frame, out);
}

// Bridge between the shared case builder and this file: packetCases takes the type as a parameter,
// and its two functions forward to the overload sets above. Those overloads must be declared
// before this point, because ordinary lookup in a template sees just what precedes it.
struct VosTraits {
  template <typename P>
  static void fill(filler& f, P& p) {
    fillPacket(f, p);
  }
  template <typename P>
  static bool same(P& a, P& b) {
    return samePacket(a, b);
  }
};

class VosPacket : public ::testing::TestWithParam<PacketCase> {};

// One test case per packet type named here. The TEST_P bodies below run for each of them, so
// adding a type to the list is enough to give it the round trip, truncation and random input
// checks.
INSTANTIATE_TEST_SUITE_P(
    Packets, VosPacket,
    ::testing::ValuesIn(packetCases<
        VosTraits, PLoginVos_v7, PLoginVosRes_v3, PPing1_v5, PPing2_v2, PPong1_v5, PQuitVos,
        PUsersStreamInfoReq, PUsersStreamInfoRes, PSynchronizeStatus, PClientRoleChangeReq,
        PClientRoleChangeRes, PUserNotificationRes, PTestCommand, PAudioData_v2, PAudioRexferRes_v2,
        PVideoData3, PVideoDataHigh, PVideoDataLow, PVideoDataMedium, PAudioRexferReq_v2,
        PAudioRexferReq_v3, PAudioRexferRes_v3, PVideoRexferReq4, PVideoRexferRes4, PStreamMessage,
        PStreamMessageUnreliable, PStreamMessageRexferred, PStreamMessageSync, PStreamMessageNak,
        PBroadcastPacket3, PBroadcastPacket, PTavroRTCPToClient, PTavroRTCPToVos, PVideoBitrateReq,
        PVideoBitrateRes, PStreamSubscriptionRes, PVideoSwitchStreamReq, PVideoStreamSwitchReq,
        PVideoStreamSwitchRes, PSpeakerReport, PVideoSpeakerReport, PPresenterReport, PUserReport,
        PListenerAudioReport_v2, PListenerVideoReport, PVideoDownlinkStat, PAudioReport_v4,
        PVideoBilling_v3>()),
    packetCaseName);

TEST_P(VosPacket, MarshallPackUnpackGivesAnEqualPacket) {
  const PacketCase& c = GetParam();
  const std::string frame = c.filledFrame();
  // Stops the test here if the frame is too short, since the header reads below need six bytes:
  // length, service and uri, two bytes each.
  ASSERT_GE(frame.size(), 6u);
  EXPECT_EQ(commons::frame_header::read(frame.data()).length, frame.size());
  EXPECT_EQ(commons::frame_header::read(frame.data()).server_type, kVosServiceType);
  EXPECT_EQ(commons::frame_header::read(frame.data()).uri, c.uri);

  PacketCase::Decoded got;
  ASSERT_TRUE(c.decode(frame, &got));
  EXPECT_TRUE(got.same);
  // Encoding the decoded packet again must give the same bytes, which also catches differences
  // that the field comparison would not see.
  EXPECT_EQ(got.again, frame);

  // A fresh packet starts at service 1, its uri and zeros.
  EXPECT_EQ(c.freshIds(), std::make_pair(static_cast<uint16_t>(kVosServiceType), c.uri));
}

TEST_P(VosPacket, EveryTruncationReachesNoHandler) { expectTruncationsReachNoHandler(GetParam()); }

TEST_P(VosPacket, RandomBuffersReadNothingPastTheirEnd) { decodeRandomBuffers(GetParam()); }

// The comparison is written out by field, so a field added to the record must be added here too or
// the direct decoders will not be checked for it.
bool sameRecord(const audio_packet_t& a, const audio_packet_t& b) {
  return a.uid == b.uid && a.seq == b.seq && a.payloadLength == b.payloadLength &&
         a.sentTs == b.sentTs && a.recvTs == b.recvTs && a.linkId == b.linkId &&
         a.payload == b.payload && a.timestamp == b.timestamp && a.media == b.media &&
         a.codec == b.codec && a.engineResult == b.engineResult && a.extra == b.extra;
}

bool sameRecord(const video_packet_t& a, const video_packet_t& b) {
  return a.uid == b.uid && a.seq == b.seq && a.payloadLength == b.payloadLength &&
         a.sentTs == b.sentTs && a.recvTs == b.recvTs && a.linkId == b.linkId &&
         a.payload == b.payload && a.frameNumber == b.frameNumber && a.frameType == b.frameType &&
         a.streamType == b.streamType && a.desc1 == b.desc1 && a.desc2 == b.desc2 &&
         a.desc3 == b.desc3 && a.codec == b.codec && a.desc4 == b.desc4 && a.desc5 == b.desc5 &&
         a.flags == b.flags && a.rexferReqTs == b.rexferReqTs;
}

// The media uris' direct decoders against unmarshall and toRecord: the same verdict on every
// input, the same record and the same bytes taken.
template <typename P, typename R, typename Direct>
void expectDirectDecodeMatches(Direct direct) {
  // Takes one valid frame as the seed for all the inputs: the frame itself, each of its prefixes,
  // and random buffers derived from it.
  P sent;
  filler f;
  f.fillFields(sent);
  std::string frame = frameOf(sent);
  auto check = [&](const std::string& in) {
    decodeExact(in, [&](const char* data, size_t n) {
      // Two readers over the same bytes, one per decoding path, so their verdicts and end
      // positions can be compared. Both start behind the two-byte length word; an input shorter
      // than that has none to skip and starts at 0.
      commons::unpacker a(data, static_cast<uint16_t>(n), n >= 2 ? 2 : 0);
      commons::unpacker b(data, static_cast<uint16_t>(n), n >= 2 ? 2 : 0);
      P p;
      p.unmarshall(a);
      R viaPacket, viaDirect;
      // The marker value shows that a failed direct decode has not written the uid: it must still
      // be 0xDEAD afterwards.
      viaDirect.uid = 0xDEAD;  // left alone on failure
      // The arguments -9 and 4 are the receive time and the link id. They do not come from the
      // wire, so both paths must be given the same ones for the records to match.
      if (!a.failed()) toRecord(std::move(p), -9, 4, viaPacket);
      bool ok = direct(b, -9, 4, viaDirect);
      EXPECT_EQ(ok, !a.failed()) << hexOf(in);
      EXPECT_EQ(b.failed(), a.failed());
      if (ok) {
        EXPECT_TRUE(sameRecord(viaPacket, viaDirect)) << hexOf(in);
        EXPECT_EQ(a.position(), b.position());
      } else {
        EXPECT_EQ(viaDirect.uid, 0xDEADu);
      }
      return ok;
    });
  };
  check(frame);
  for (size_t n = 0; n < frame.size(); ++n) check(frame.substr(0, n));
  random_inputs inputs(frame, P::URI);
  // Ends at the first failure, so that one disagreement does not repeat itself for the rest of the
  // random buffers.
  for (int i = 0; i < kRandomBuffers && !::testing::Test::HasFailure(); ++i) check(inputs.next());
}

TEST(VosDirectDecode, AudioDataDecodesAsItsPacketDoes) {
  expectDirectDecodeMatches<PAudioData_v2, audio_packet_t>(decodeAudioRecord);
  expectDirectDecodeMatches<PAudioRexferRes_v2, audio_packet_t>(decodeAudioRecord);
}

TEST(VosDirectDecode, VideoDataDecodesAsItsPacketDoes) {
  expectDirectDecodeMatches<PVideoData3, video_packet_t>(decodeVideoRecord);
  expectDirectDecodeMatches<PVideoRexferRes4, video_packet_t>(decodeRexferVideoRecord);
}

TEST(VosContainers, EmptyContainersAreTwoZeroBytes) {
  // Read in pairs: length 8, service 1, uri 0x86, then a count of 0. An empty container therefore
  // costs two bytes and is never left out.
  EXPECT_EQ(hexOf(frameOf(PUsersStreamInfoRes())), "08 00 01 00 86 00 00 00");
  EXPECT_EQ(hexOf(frameOf(PAudioRexferRes_v3())), "08 00 01 00 82 00 00 00");

  PLoginVos_v7 login;
  login.cid = 1;
  login.uid = 2;
  login.proto = PLoginVos_v7::kProtocolVersion;
  login.ts = 3;
  login.ticket = "t";
  // The length 0x1F is 31 bytes: 6 of header, 12 for cid, uid and proto, 10 from ts through the
  // fields left at zero, and 3 for the ticket, which is its length 1 and the letter 0x74.
  EXPECT_EQ(hexOf(frameOf(login)),
            "1F 00 01 00 47 00 01 00 00 00 02 00 00 00 09 00 00 00 03 00 00 00 00 00 00 00 00 00 "
            "01 00 74");
}

TEST(VosContainers, SetIsAscendingAndMapKeepsTheFirstOfTwoEqualKeys) {
  PAudioRexferReq_v2 req;
  for (uint16_t s : {5, 1, 3, 5}) req.seqs.insert(s);
  // Each byte takes three characters of the hex text, so 18 * 3 skips the first 18 bytes. The four
  // inserts leave three numbers, sent as the count 3 and then 1, 3, 5: the duplicate is dropped
  // and the order of insertion is lost.
  EXPECT_EQ(hexOf(frameOf(req)).substr(18 * 3), "03 00 01 00 03 00 05 00");

  // code 7, then two entries with key 1: "a" and "b".
  std::string frame = testing::bytes(
      "14 00 01 00 6A 00 07 00 00 00 02 00 01 00 00 00 01 00 61 01 00 00 00 01 00 62");
  // Sets the low byte of the length word to the real size: 6 of header, 4 for the code, 2 for the
  // count and two entries of 7 bytes make 26.
  frame[0] = static_cast<char>(frame.size());
  PUserNotificationRes note;
  ASSERT_TRUE(receive(frame, &note));
  EXPECT_EQ(note.code, 7u);
  ASSERT_EQ(note.detail.size(), 1u);
  // The second entry is read without an error but does not overwrite the first, so key 1 keeps
  // "a".
  EXPECT_EQ(note.detail[1], "a");
}

TEST(SimpleReceiveStatData, IsThirtySevenBytesWithAnEmptyItemList) {
  simple_receive_stat_data d;
  d.startSeq = 0x01020304;
  d.expectedCount = 5;
  d.durationMs = 1000;
  d.startTs = 0x1122334455667788ull;
  d.bandwidth = 64;
  d.jitter100 = 300;
  d.lost400 = 1;
  d.lost800 = 2;
  d.lost = 3;
  d.delay = 40;
  d.packetRate = 50;
  commons::packer p;
  p << d;
  // The packer starts behind two bytes kept for the length word, hence the 2 taken off here and
  // added to the buffer address below.
  ASSERT_EQ(p.position() - 2, 37);
  EXPECT_EQ(hexOf(p.buffer() + 2, 37),
            "04 03 02 01 05 00 E8 03 88 77 66 55 44 33 22 11 40 00 00 00 2C 01 00 00 00 00 00 00 "
            "00 00 01 02 03 28 00 "
            "32 00");
  commons::unpacker u(p.buffer() + 2, 37);
  simple_receive_stat_data back;
  // Starts with an item in the list to show that reading a count of 0 empties it; if the 9 stayed,
  // the comparison at the end would fail.
  back.auxValues = {9};
  u >> back;
  EXPECT_FALSE(u.failed());
  EXPECT_TRUE(back == d);
}

// Each link takes six bytes, four of address and two of port, high byte first: 4001 is 0F A1. An
// IPv6 address does not fit, so ::1 goes out as four zero bytes with its port 4002 kept, and an
// unset address becomes six zeros.
TEST(PListenerAudioReport_v2, LinksAreAddressAndPortBytesInNetworkOrder) {
  PListenerAudioReport_v2 r;
  r.links.push_back(link_address_item::of(commons::ip::to_address("127.0.0.1", 4001)));
  r.links.push_back(link_address_item::of(commons::ip::to_address("::1", 4002)));
  r.links.push_back(link_address_item::of(commons::ip::sockaddr_t()));
  std::string frame = frameOf(r);
  EXPECT_EQ(hexOf(frame.substr(18, 2 + 18)),
            "03 00 7F 00 00 01 0F A1 00 00 00 00 0F A2 00 00 00 00 00 00");
  // The 18 bytes before the list, its count, three links of six bytes, and the 37 bytes of
  // statistics with an empty item list.
  EXPECT_EQ(frame.size(), 18u + 2 + 18 + 37);
}

// A user report carries another packet's complete frame, header included, as its payload. The
// inner frame can therefore be taken out and received like any other, which the second half of the
// round trip does.
TEST(PUserReport, ReportIsTheWrappedFrameWithItsOwnLength) {
  PAudioReport_v4 inner;
  filler f;
  f.fillFields(inner);
  PUserReport outer;
  ASSERT_TRUE(outer.setReport(inner));
  EXPECT_EQ(outer.report, frameOf(inner));
  EXPECT_EQ(commons::frame_header::read(outer.report.data()).length, outer.report.size());
  EXPECT_EQ(outer.report.size(), 6u + 12 + 4 + 2 + 2 + 8 + 8);

  PUserReport got;
  ASSERT_TRUE(receive(frameOf(outer), &got));
  PAudioReport_v4 unwrapped;
  ASSERT_TRUE(receive(got.report, &unwrapped));
  EXPECT_TRUE(samePacket(unwrapped, inner));

  PSynchronizeStatus big;
  // Leaves 20 bytes of the largest frame for everything but the dataset, which is too few. The
  // call must refuse and also clear the report stored by the earlier success, so that no stale
  // frame gets sent.
  big.dataset.assign(commons::packer::kMaxFrame - 20, 'd');
  EXPECT_FALSE(outer.setReport(big));
  EXPECT_TRUE(outer.report.empty());
}

// Uri 125, written out from the two layouts: the client's billing report (cid 1, uid 2, profile
// -1, flags 3, 640 x 360, two peers) and the media server's video speaker report (cid 1, uid 2,
// a receive statistics window).
const char kBilling125[] =
    "38 00 01 00 7D 00 01 00 00 00 02 00 00 00 FF FF FF FF 03 00 00 00 80 02 68 01 02 00 "
    "05 00 00 00 06 00 00 00 07 00 08 00 09 00 "
    "00 00 01 00 0B 00 00 00 0C 00 0D 00 0E 00";
// The length 0x33 is 51: 6 of header, 8 for cid and uid, then the same 37 bytes of statistics as
// in the layout test above.
const char kSpeaker125[] =
    "33 00 01 00 7D 00 01 00 00 00 02 00 00 00 "
    "04 03 02 01 05 00 E8 03 88 77 66 55 44 33 22 11 40 00 00 00 2C 01 00 00 00 00 00 00 "
    "00 00 01 02 03 28 00 32 00";

// Runs decodeUserReport on an exact copy with a handler for every kind; the uri handled.
uint16_t readUserReport(const std::string& report, PVideoBilling_v3* billing = nullptr, int* calls = nullptr) {
  // Counts the handler runs across all kinds, so a caller can tell one call from none or several,
  // which the returned uri alone does not show.
  int ran = 0;
  user_report_handlers h;
  h.listenerAudio = [&](PListenerAudioReport_v2&) { ++ran; };
  h.audioReport = [&](PAudioReport_v4&) { ++ran; };
  h.listenerVideo = [&](PListenerVideoReport&) { ++ran; };
  h.videoBilling = [&](PVideoBilling_v3& b) {
    ++ran;
    if (billing) *billing = b;
  };
  // Stays 0 when no handler takes the report; the tests below rely on 0 meaning refused.
  uint16_t uri = 0;
  decodeExact(report, [&](const char* data, size_t n) {
    uri = decodeUserReport(std::string(data, n), h);
    return uri != 0;
  });
  if (calls) *calls = ran;
  return uri;
}

TEST(Uri125, TheCarrierTellsTheBillingReportFromTheSpeakerReport) {
  const std::string billing = testing::bytes(kBilling125);
  const std::string speaker = testing::bytes(kSpeaker125);
  ASSERT_EQ(billing.size(), 0x38u);
  ASSERT_EQ(speaker.size(), 0x33u);

  // Inside a user report: the billing record.
  PUserReport wrapper;
  wrapper.report = billing;
  PUserReport got;
  ASSERT_TRUE(receive(frameOf(wrapper), &got));
  PVideoBilling_v3 b;
  int calls = 0;
  EXPECT_EQ(readUserReport(got.report, &b, &calls), 125);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(b.cid, 1u);
  EXPECT_EQ(b.uid, 2u);
  EXPECT_EQ(b.profile, -1);
  EXPECT_EQ(b.flags, 3u);
  EXPECT_EQ(b.width, 640);
  EXPECT_EQ(b.height, 360);
  ASSERT_EQ(b.peers.size(), 2u);
  EXPECT_TRUE((b.peers[0] == PPeerState_v2{5, 6, 7, 8, 9}));
  // The first peer starts at byte 28 and takes 14 bytes, so this one starts at 42 with the uid
  // bytes 00 00 01 00, which are 0x10000. Its two low bytes being zero matters for the last check
  // of this test.
  EXPECT_TRUE((b.peers[1] == PPeerState_v2{0x10000, 11, 12, 13, 14}));
  EXPECT_EQ(frameOf(b), billing);

  // As a datagram of its own: the speaker record.
  PVideoSpeakerReport s;
  ASSERT_TRUE(receive(speaker, &s));
  EXPECT_EQ(s.cid, 1u);
  EXPECT_EQ(s.uid, 2u);
  EXPECT_EQ(s.stat.startSeq, 0x01020304u);
  EXPECT_EQ(s.stat.durationMs, 1000);
  EXPECT_EQ(s.stat.jitter100, 300);
  EXPECT_EQ(s.stat.lost, 3);
  EXPECT_EQ(s.stat.packetRate, 50);

  // The billing frame also reads whole as a speaker report (its second peer's uid stands where the
  // statistics' item count does): only the carrier decides.
  EXPECT_TRUE(receive<PVideoSpeakerReport>(billing));
}

TEST(Uri125, MalformedUserReportsReachNoHandler) {
  const std::string billing = testing::bytes(kBilling125);
  for (size_t n = 0; n < billing.size(); ++n) {
    std::string cut = billing.substr(0, n);
    // The length word still says 56 here, so a cut frame already contradicts its own header.
    EXPECT_EQ(readUserReport(cut), 0) << "cut to " << n;
    // The same with the length word telling the truth: the fields are still missing.
    if (n >= 2) {
      cut[0] = static_cast<char>(n);
      cut[1] = 0;
      EXPECT_EQ(readUserReport(cut), 0) << "cut to " << n << ", length word " << n;
    }
  }
  std::string longer = billing + "x";  // the length word no longer matches
  EXPECT_EQ(readUserReport(longer), 0);
  longer[0] = static_cast<char>(longer.size());  // it does, but a byte is left after the fields
  EXPECT_EQ(readUserReport(longer), 0);
  // The speaker report's frame is not a billing report either: its bytes outlast the fields.
  EXPECT_EQ(readUserReport(testing::bytes(kSpeaker125)), 0);
  std::string service2 = billing;
  // Byte 2 is the low byte of the service number: the uri and fields are intact, but service 2 is
  // refused.
  service2[2] = 2;
  EXPECT_EQ(readUserReport(service2), 0);
  // A peer count beyond the bytes left.
  std::string count = billing;
  // Byte 26 is the low byte of the peer count. Three peers would need 42 bytes, and 28 are left.
  count[26] = 3;
  EXPECT_EQ(readUserReport(count), 0);
  // Another uri, and uri 125 without a billing handler.
  EXPECT_EQ(readUserReport(frameOf(PPing1_v5())), 0);
  // With no handlers set, even the well-formed billing report returns 0, the same answer as for a
  // malformed one.
  EXPECT_EQ(decodeUserReport(billing, user_report_handlers()), 0);
  // The other kinds a client wraps reach their own handlers.
  EXPECT_EQ(readUserReport(frameOf(PListenerAudioReport_v2())), PListenerAudioReport_v2::URI);
  EXPECT_EQ(readUserReport(frameOf(PAudioReport_v4())), PAudioReport_v4::URI);
  EXPECT_EQ(readUserReport(frameOf(PListenerVideoReport())), PListenerVideoReport::URI);

  random_inputs inputs(billing, PVideoBilling_v3::URI);
  // No result is checked: the loop is there to drive the decoder over exact-size buffers with
  // arbitrary contents.
  for (int i = 0; i < kRandomBuffers; ++i) readUserReport(inputs.next());
}

TEST(PPresenterReport, StatisticsEntriesAreSeventeenBytes) {
  PPresenterReport r;
  EXPECT_EQ(frameOf(r).size(), 6u + 9 + 2);
  r.stats.resize(2);
  r.stats[1].lost = 7;
  r.stats[1].rate_up = 0x0102;
  r.stats[1].rate_down = 0x0304;
  std::string frame = frameOf(r);
  EXPECT_EQ(frame.size(), 6u + 9 + 2 + 2 * 17);
  // The last five bytes of an entry are lost in one byte and the two rates in two bytes each, low
  // byte first. The words before them take the other 12 of the 17.
  EXPECT_EQ(hexOf(frame.substr(frame.size() - 5)), "07 02 01 04 03");
}

TEST(PAudioData_v2, SizeWordIsThePayloadPlusSeven) {
  audio_packet_t r;
  r.seq = 0x12345;
  r.sentTs = 0xABCDEF;
  r.codec = 9;
  r.timestamp = 960;
  r.setPayload(std::string(100, 'a'));
  PAudioData_v2 p;
  fromRecord(11, 22, r, p);
  // The payload's 100 bytes plus 7 give 107, which is 6B 00 on the wire.
  EXPECT_EQ(p.size, 107);
  // The wire has 16 bits for the sequence and for the send time, so 0x12345 goes out as 0x2345 and
  // 0xABCDEF as 0xCDEF. The record read back holds the short values; the upper bits are not
  // restored here.
  EXPECT_EQ(p.seq, 0x2345);
  EXPECT_EQ(p.send_ts, 0xCDEF);
  std::string frame = frameOf(p);
  EXPECT_EQ(hexOf(frame.substr(18, 2)), "6B 00");

  audio_packet_t back;
  ASSERT_TRUE(receive(frame, &p));
  // The receive time 5000 and link 3 come from the caller, not from the frame. The uid read back
  // is 22, the second argument given to fromRecord.
  toRecord(std::move(p), 5000, 3, back);
  EXPECT_EQ(back.uid, 22u);
  EXPECT_EQ(back.seq, 0x2345u);
  EXPECT_EQ(back.sentTs, 0xCDEFu);
  EXPECT_EQ(back.recvTs, 5000);
  EXPECT_EQ(back.linkId, 3u);
  EXPECT_EQ(back.payloadLength, 100);
  EXPECT_EQ(back.payload, r.payload);
  EXPECT_EQ(back.timestamp, 960u);
  EXPECT_EQ(back.codec, 9);
  EXPECT_EQ(back.media, 1);
  EXPECT_EQ(back.engineResult, 0);
  EXPECT_EQ(back.extra, 0);
}

// In these cases bit 7 gives frame type 0 whatever bit 4 says, bit 4 alone gives 2, and neither
// gives 0. Bit 3 selects codec 1, otherwise it is 3. The stream type goes with the packet type:
// high 0, low 1, medium 2. So 0x18 on a medium packet yields frame type 2, codec 1, stream 2.
TEST(VosVideoRecord, OlderVideoPacketsTakeFrameTypeCodecAndStreamFromTheirFlags) {
  struct Case {
    uint16_t uri;
    uint8_t flags;
    uint8_t frameType, codec, streamType;
  } cases[] = {
      {PVideoDataLow::URI, 0x90, 0, 3, 1},  // bit 7 wins over bit 4
      {PVideoDataMedium::URI, 0x18, 2, 1, 2}, {PVideoDataHigh::URI, 0x10, 2, 3, 0},
      {PVideoDataHigh::URI, 0x88, 0, 1, 0},   {PVideoDataLow::URI, 0x00, 0, 3, 1},
  };
  for (const auto& c : cases) {
    video_packet_t r;
    r.desc3 = 9;  // reset: no wire field
    // A generic lambda, because the three packets are separate types that share these field names;
    // each call makes its own instance of the body.
    auto check = [&](auto&& p) {
      p.uid = 77;
      p.seq = 12;
      p.send_ts = 34;
      p.frame_word = 0x123456;
      p.flags = c.flags;
      p.payload = "xyz";
      toRecord(std::move(p), 100, 2, r);
    };
    if (c.uri == PVideoDataHigh::URI) check(PVideoDataHigh());
    if (c.uri == PVideoDataLow::URI) check(PVideoDataLow());
    if (c.uri == PVideoDataMedium::URI) check(PVideoDataMedium());
    SCOPED_TRACE(::testing::Message() << "uri " << c.uri << " flags " << int(c.flags));
    EXPECT_EQ(r.frameType, c.frameType);
    EXPECT_EQ(r.codec, c.codec);
    EXPECT_EQ(r.streamType, c.streamType);
    EXPECT_EQ(r.flags, 8);
    EXPECT_EQ(r.frameNumber, 0x123456u);
    // The combined value is zero just when all five descriptors are, including the 9 put into
    // desc3 beforehand.
    EXPECT_EQ(r.desc1 | r.desc2 | r.desc3 | r.desc4 | r.desc5, 0);
    EXPECT_EQ(r.payloadLength, 3);
  }
}

TEST(VosVideoRecord, CurrentAndRetransmittedVideoCopyEveryDescriptor) {
  video_packet_t r;
  r.seq = 0x1FFFF;
  r.sentTs = 0x12345678;
  r.frameNumber = 0xABCDEF;
  r.frameType = 3;
  r.streamType = video_packet_t::VIDEO_STREAM_LOW;
  r.desc1 = 11;
  r.desc2 = 12;
  r.desc3 = 13;
  r.codec = 2;
  r.desc4 = 14;
  r.desc5 = 15;
  r.setPayload(std::string(1100, 'v'));

  PVideoData3 data;
  fromRecord(1, 2, r, data);
  // The frame type and the stream share one byte: type 3 in the upper four bits and the low
  // stream, 1, in the lower four make 0x31.
  EXPECT_EQ(data.kind, 0x31);
  std::string frame = frameOf(data);
  PVideoData3 got;
  ASSERT_TRUE(receive(frame, &got));
  video_packet_t back;
  toRecord(std::move(got), 44, 1, back);
  // The sequence and send time are cut to 16 bits, 0x1FFFF to 0xFFFF and 0x12345678 to 0x5678,
  // while the 24-bit frame number comes through whole.
  EXPECT_EQ(back.seq, 0xFFFFu);
  EXPECT_EQ(back.sentTs, 0x5678u);
  EXPECT_EQ(back.frameNumber, 0xABCDEFu);
  EXPECT_EQ(back.frameType, 3);
  EXPECT_EQ(back.streamType, video_packet_t::VIDEO_STREAM_LOW);
  EXPECT_EQ(back.desc1, 11);
  EXPECT_EQ(back.desc2, 12);
  EXPECT_EQ(back.desc3, 0);  // never on the wire
  EXPECT_EQ(back.codec, 2);
  EXPECT_EQ(back.desc4, 14);
  EXPECT_EQ(back.desc5, 15);
  EXPECT_EQ(back.flags, video_packet_t::FLAG_FROM_VOS_VIDEO);
  EXPECT_EQ(back.rexferReqTs, 0u);
  EXPECT_EQ(back.payload, r.payload);

  PVideoRexferRes4 res;
  fromRecord(1, 2, r, 0xCAFE, res);
  PVideoRexferRes4 gotRes;
  ASSERT_TRUE(receive(frameOf(res), &gotRes));
  // Reuses the record from the first half, so the flag check also shows that the earlier flags are
  // replaced and not added to.
  toRecord(std::move(gotRes), 45, 0, back);
  EXPECT_EQ(back.flags, video_packet_t::FLAG_REXFERRED | video_packet_t::FLAG_REXFER_REQ_TS);
  EXPECT_EQ(back.rexferReqTs, 0xCAFEu);
  EXPECT_EQ(back.codec, 2);
  EXPECT_EQ(back.desc5, 15);
}

TEST(PAudioRexferRes_v3, ItemsAreWholeAudioFramesReadFromTheirThirdByte) {
  PAudioData_v2 audio;
  filler f;
  f.fillFields(audio);
  PAudioRexferRes_v3 res;
  res.items.emplace_back(1234u, frameOf(audio));
  PAudioRexferRes_v3 got;
  ASSERT_TRUE(receive(frameOf(res), &got));
  ASSERT_EQ(got.items.size(), 1u);
  EXPECT_EQ(got.items[0].first, 1234u);

  PAudioData_v2 decoded;
  ASSERT_TRUE(decodeAudioFrame(got.items[0].second, decoded));
  EXPECT_TRUE(samePacket(decoded, audio));
  const std::string& frame = got.items[0].second;
  // Cuts the embedded frame at each length short of the whole. The copies are exact in size, and
  // each one must be refused.
  for (size_t n = 0; n < frame.size(); ++n) {
    EXPECT_FALSE(decodeExact(frame.substr(0, n), [](const char* d, size_t k) {
      PAudioData_v2 p;
      return decodeAudioFrame(std::string(d, k), p);
    })) << n;
  }
}

// Bit 15 of the stream id picks the uri: 0x8003 gives 119 and 0x0003 gives 135. The acceptance
// check ignores the top two bits and wants 1 to 5 in the rest, so 0xC001 passes as 1, while 0xC000
// is 0 and 0x8006 is 6, both refused.
TEST(VosStreamMessage, ReliableStreamsTravelAsUri119AndOnlyNumbersOneToFiveAreTaken) {
  EXPECT_EQ(streamMessageUri(0x8003), 119);
  EXPECT_EQ(streamMessageUri(0x0003), 135);
  EXPECT_EQ(streamMessageUri(0xC001), 119);
  for (uint16_t id : {0, 6, 0x8006, 0x4000, 0xC000, 0x3FFF})
    EXPECT_FALSE(data_stream_packet_t::isAcceptedStreamId(id)) << id;
  for (uint16_t id : {1, 5, 0x4005, 0xC001, 0x8003})
    EXPECT_TRUE(data_stream_packet_t::isAcceptedStreamId(id)) << id;

  data_stream_packet_t msg;
  msg.streamId = 0x8002;
  msg.seq = 0x10002;
  msg.sentTs = 0x1'2345'6789ull;
  msg.setPayload("hi");
  PStreamMessage wire;
  fromRecord(5, 6, msg, wire);
  // The send time keeps its low 32 bits, so the leading 1 is lost. The sequence 0x10002 survives
  // below, unlike in audio and video packets, which cut it to 16 bits.
  EXPECT_EQ(wire.send_ts, 0x23456789u);
  data_stream_packet_t back;
  toRecord(std::move(wire), 9, 0, back);
  EXPECT_EQ(back.uid, 6u);
  EXPECT_EQ(back.streamId, 0x8002);
  EXPECT_EQ(back.seq, 0x10002u);
  EXPECT_EQ(back.payload, "hi");

  PStreamMessageRexferred again;
  // The value 777 travels beside the message and returns as rexferValue.
  fromRecord(5, 6, msg, 0x8002, 777, again);
  data_stream_rexferred_packet_t rex;
  toRecord(std::move(again), 10, 1, rex);
  EXPECT_EQ(rex.rexferValue, 777u);
  EXPECT_EQ(rex.seq, 0x10002u);

  // A NAK without numbers carries the count 0 between stream and nak_ts.
  PStreamMessageNak nak;
  nak.stream = 0x8001;
  nak.nak_ts = 0x01020304;
  EXPECT_EQ(hexOf(frameOf(nak)).substr(18 * 3), "01 80 00 00 04 03 02 01");
}

TEST(VosBroadcast, EnvelopesCopyIntoRecords) {
  broadcast_packet_t b;
  b.seq = 0x10009;
  b.sentTs = 0x70001;
  b.sendFlag = 1;
  b.setPayload("sub");
  PBroadcastPacket3 wire;
  fromRecord(1, 2, b, wire);
  broadcast_packet_t back;
  // Set beforehand so that the 0 expected below proves that toRecord clears the flag instead of
  // leaving it alone.
  back.sendFlag = 1;
  toRecord(std::move(wire), 3, 4, back);
  EXPECT_EQ(back.uid, 2u);
  EXPECT_EQ(back.seq, 9u);
  EXPECT_EQ(back.sentTs, 1u);
  EXPECT_EQ(back.sendFlag, 0);  // the call manager decides it
  EXPECT_EQ(back.payload, "sub");

  PBroadcastPacket old;
  old.uid = 8;
  old.payload = "p";
  rtc_packet_t r;
  // The receive time 3 is passed in but not stored for this envelope, as the checks below show;
  // the link id 4 is.
  toRecord(std::move(old), 3, 4, r);
  EXPECT_EQ(r.uid, 8u);
  EXPECT_EQ(r.payload, "p");
  EXPECT_EQ(r.linkId, 4u);
  // The old envelope has no sequence, times or length of its own.
  EXPECT_EQ(r.recvTs, 0);
  EXPECT_EQ(r.payloadLength, 0);
}

}  // namespace
}  // namespace testing
}  // namespace rtc
}  // namespace tavro
