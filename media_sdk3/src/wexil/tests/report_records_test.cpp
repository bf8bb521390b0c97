// The report records as the report servers see them: compact-protocol bytes and printed forms.
#include <gtest/gtest.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "wexil_types.h"

namespace io {
namespace tavro {
namespace wexil {
namespace {

using apache::thrift::protocol::TCompactProtocolT;
using apache::thrift::transport::TMemoryBuffer;

// "15 DA 0F" -> bytes.
std::string bytes(const std::string& hex) {
  std::string out;
  std::istringstream in(hex);
  std::string byte;
  while (in >> byte) out.push_back(static_cast<char>(std::stoi(byte, nullptr, 16)));
  return out;
}

std::string hexOf(const std::string& data) {
  std::string out;
  char b[4];
  for (unsigned char c : data) {
    std::snprintf(b, sizeof(b), out.empty() ? "%02X" : " %02X", c);
    out += b;
  }
  return out;
}

template <typename T>
std::string encode(const T& record) {
  auto buffer = std::make_shared<TMemoryBuffer>(1024);
  TCompactProtocolT<TMemoryBuffer> protocol(buffer);
  uint32_t written = record.write(&protocol);
  std::string out = buffer->getBufferAsString();
  EXPECT_EQ(written, out.size());
  return out;
}

// Reads into `record` as it stands (a read does not reset the record first).
template <typename T>
void decodeInto(const std::string& data, T& record) {
  auto buffer = std::make_shared<TMemoryBuffer>(reinterpret_cast<uint8_t*>(const_cast<char*>(data.data())),
                                                static_cast<uint32_t>(data.size()));
  TCompactProtocolT<TMemoryBuffer> protocol(buffer);
  uint32_t read = record.read(&protocol);
  EXPECT_EQ(read, data.size());
  EXPECT_EQ(buffer->available_read(), 0u);
}

template <typename T>
std::string print(const T& record) {
  std::ostringstream os;
  os << record;
  return os.str();
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

struct VectorCase {
  const char* name;
  const char* hex;
  // Builds the record and checks its encoding against the bytes; decodes the bytes into a new
  // record and checks that it prints as the original (values and flags) and encodes the same
  // bytes.
  std::function<void(const std::string& expected)> check;
};

template <typename T>
std::function<void(const std::string&)> roundTrip(std::function<void(T&)> fill) {
  return [fill](const std::string& expected) {
    T record;
    fill(record);
    EXPECT_EQ(hexOf(encode(record)), hexOf(expected));
    T back;
    decodeInto(expected, back);
    EXPECT_EQ(hexOf(encode(back)), hexOf(expected));
    EXPECT_EQ(print(back), print(record));
  };
}

TEST(ReportRecords, CompactVectorsEncodeAndDecodeBack) {
  const std::vector<VectorCase> cases = {
      {"new envelope", "15 00 00", roundTrip<ReportItem>([](ReportItem&) {})},
      {"quit flagged, empty", "15 DA 0F 0C DA 0F 00 00", roundTrip<ReportItem>([](ReportItem& r) {
         r.__set_uri(1005);
         r.__isset.trelmQuit = true;
       })},
      {"quit with dnsParsedTime 7", "15 DA 0F 0C DA 0F 25 0E 00 00", roundTrip<ReportItem>([](ReportItem& r) {
         r.__set_uri(1005);
         TrelmQuit quit;
         quit.__set_dnsParsedTime(7);
         r.__set_trelmQuit(quit);
       })},
      {"counter flagged, empty", "15 D0 0F 0C D0 0F 00 00", roundTrip<ReportItem>([](ReportItem& r) {
         r.__set_uri(1000);
         r.__isset.trelmCounter = true;
       })},
      {"periodic state flagged, empty", "15 C0 3E 0C C0 3E 00 00", roundTrip<ReportItem>([](ReportItem& r) {
         r.__set_uri(4000);
         r.__isset.vosClientPeriodicState = true;
       })},
      {"header uid 7", "66 0E 00", roundTrip<TrelmHeader>([](TrelmHeader& h) { h.__set_uid(7); })},
      {"counter with empty items", "29 0C 00",
       roundTrip<TrelmCounter>([](TrelmCounter& c) { c.__set_items({}); })},
      {"session header and vk", "1C 00 48 02 61 62 00", roundTrip<TrelmSession>([](TrelmSession& s) {
         s.__set_header(TrelmHeader());
         s.__set_vk("ab");
       })},
      {"local frame 720x1280", "25 A0 0B 15 80 14 00", roundTrip<TrelmViLocalFrame>([](TrelmViLocalFrame& f) {
         f.__set_height(720);
         f.__set_width(1280);
       })},
      {"network information rssi 5", "85 0A 00",
       roundTrip<TrelmNetworkInformation>([](TrelmNetworkInformation& n) { n.__set_rssi(5); })},
      {"net ob 2 binary AB", "28 02 41 42 00", roundTrip<TrelmNetOb2>([](TrelmNetOb2& n) { n.__set_payload("AB"); })},
      {"net ob 3 byte list AB", "29 23 41 42 00",
       roundTrip<TrelmNetOb3>([](TrelmNetOb3& n) { n.__set_payload({0x41, 0x42}); })},
      {"net ob 3 empty byte list", "29 03 00", roundTrip<TrelmNetOb3>([](TrelmNetOb3& n) { n.__set_payload({}); })},
      {"decoded frame width 640", "45 80 0A 00",
       roundTrip<TrelmViRemoteFrameDecoded>([](TrelmViRemoteFrameDecoded& f) { f.__set_width(640); })},
      {"switch eventType -1", "24 01 00",
       roundTrip<TrelmSwitchVideoStream>([](TrelmSwitchVideoStream& s) { s.__set_eventType(-1); })},
      // Default requiredness: both fields written although never set.
      {"new error code item", "16 00 15 00 00", roundTrip<TrelmErrorCodeItem>([](TrelmErrorCodeItem&) {})},
      // A 16-bit field keeps the two's complement of an unsigned value handed to it.
      {"p2p switch status 65535", "24 01 00", roundTrip<TrelmP2PSwitch>([](TrelmP2PSwitch& s) {
         s.__set_status(static_cast<int16_t>(uint16_t{65535}));
       })},
      {"new push event", "00", roundTrip<BCPushEvent>([](BCPushEvent&) {})},
      // The header first, as a nested record, then every field in id order.
      {"edge join, every field", "1C 00 18 01 61 18 01 62 15 02 15 04 18 01 63 18 01 64 18 01 65 00",
       roundTrip<WhiteBoardJoinEdge>([](WhiteBoardJoinEdge& e) {
         e.__set_header(TrelmHeader());
         e.__set_cname("a");
         e.__set_uid("b");
         e.__set_vid(1);
         e.__set_code(2);
         e.__set_mode("c");
         e.__set_role("d");
         e.__set_uip("e");
       })},
      // The periodic state's uid is a 64-bit number, the whiteboard's a text.
      {"periodic state uid 7", "36 0E 00",
       roundTrip<VOSClientPeriodicState>([](VOSClientPeriodicState& v) { v.__set_uid(7); })},
      // Binary keeps zero bytes and bytes above 127 with its full length.
      {"enciphered payload 00 FF 80", "A8 03 00 FF 80 00", roundTrip<EncryptedItem>([](EncryptedItem& e) {
         e.__set_payload(std::string("\x00\xFF\x80", 3));
       })},
  };
  for (const VectorCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(bytes(c.hex));
  }
}

TEST(ReportItem, ReadingTheQuitVectorSetsOnlyUriAndQuit) {
  ReportItem item;
  decodeInto(bytes("15 DA 0F 0C DA 0F 00 00"), item);
  EXPECT_EQ(item.uri, 1005);
  EXPECT_TRUE(item.__isset.uri);
  EXPECT_TRUE(item.__isset.trelmQuit);
  // The printed form shows every optional member's flag: only trelmQuit may be set.
  ReportItem expected;
  expected.__set_uri(1005);
  expected.__isset.trelmQuit = true;
  EXPECT_EQ(print(item), print(expected));
  EXPECT_FALSE(item.trelmQuit.__isset.header);
  EXPECT_FALSE(item.trelmQuit.__isset.dnsParsedTime);
  // 45 members and the quit record's two fields print as unset.
  EXPECT_EQ(count(print(item), "<null>"), 47u);
}

TEST(ReportItem, NewEnvelopePrintsEveryMemberAsNull) {
  std::string text = print(ReportItem());
  EXPECT_EQ(text.rfind("ReportItem(uri=0, encryptedItem=<null>, trelmCounter=<null>, ", 0), 0u) << text;
  const std::string tail = ", vosClientPeriodicState=<null>)";
  ASSERT_GT(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
  EXPECT_EQ(count(text, "<null>"), 46u);
  EXPECT_EQ(count(text, "=<null>"), 46u);
}

TEST(ReportItem, QuitWithDnsTimePrintsTheNestedRecord) {
  ReportItem item;
  item.__set_uri(1005);
  TrelmQuit quit;
  quit.__set_dnsParsedTime(7);
  item.__set_trelmQuit(quit);
  EXPECT_NE(print(item).find(", trelmQuit=TrelmQuit(header=<null>, dnsParsedTime=7), trelmPeer=<null>"),
            std::string::npos);
}

TEST(ReportRecords, PrintedForms) {
  TrelmP2PJoinIce ice;
  ice.__set_externalAddresses({{"b", "3"}, {"a", "1"}, {"ab", "2"}});
  ice.__set_localAddress({"z", "y"});
  EXPECT_EQ(print(ice),
            "TrelmP2PJoinIce(header=<null>, peerUid=<null>, openTs=<null>, "
            "externalAddresses={a: 1, ab: 2, b: 3}, localAddress=[z, y])");

  TrelmNetOb3 ob3;
  ob3.__set_payload({0x41, 0x42});
  EXPECT_EQ(print(ob3), "TrelmNetOb3(header=<null>, payload=[A, B])");
  ob3.__set_payload({});
  EXPECT_EQ(print(ob3), "TrelmNetOb3(header=<null>, payload=[])");

  TrelmDeviceStatChange device;
  device.__set_StateType(2);
  EXPECT_NE(print(device).find(", StateType=2, "), std::string::npos) << print(device);

  WrtcPubStream pub;
  pub.__set_audio(true);
  pub.__set_video(false);
  EXPECT_EQ(print(pub), "WrtcPubStream(header=<null>, audio=1, video=0)");

  TrelmViRemoteFrameDecoded frame;
  frame.__set_width(640);
  EXPECT_EQ(print(frame), "TrelmViRemoteFrameDecoded(header=<null>, peerUid=<null>, height=<null>, width=640)");

  EXPECT_EQ(print(BCPushEvent()),
            "BCPushEvent(ts=<null>, vid=<null>, cdnId=<null>, channelName=<null>, "
            "dispatcherIp=<null>, streamId=<null>, status=<null>, errorCode=<null>)");

  // Default requiredness prints values, never "<null>".
  EXPECT_EQ(print(TrelmErrorCodeItem()), "TrelmErrorCodeItem(lts=0, error=0)");
}

// Reads of wire data that the writer would not produce: what is kept, skipped or replaced.
TEST(ReportRecords, ReadSkipsUnknownOrMistypedFieldsAndReplacesContainers) {
  struct ReadCase {
    const char* name;
    const char* hex;
    std::function<std::string(const std::string&)> decodeAndPrint;
    const char* printed;
  };
  auto as = [](auto prototype) {
    return [prototype](const std::string& data) {
      auto record = prototype;
      decodeInto(data, record);
      return print(record);
    };
  };
  TrelmErrorCodeItem withLts;
  withLts.__set_lts(9);
  const std::vector<ReadCase> cases = {
      // Field 2 as i32 instead of i16 is skipped; field 4 (i32) is read.
      {"mistyped eventType", "25 0E 25 0A 00", as(TrelmSwitchVideoStream()),
       "TrelmSwitchVideoStream(header=<null>, eventType=<null>, expectedStream=<null>, requestId=5, "
       "beginTs=<null>, endTs=<null>)"},
      // Field 2 as a list instead of binary is skipped.
      {"mistyped binary payload", "29 13 41 00", as(TrelmNetOb2()), "TrelmNetOb2(header=<null>, payload=<null>)"},
      // Unknown id 9 (a string), then field 4 in the long header form.
      {"unknown id", "26 0E 78 01 78 06 08 06 00", as(TrelmP2PStartStun()),
       "TrelmP2PStartStun(header=<null>, peerUid=7, openTs=<null>, joinIceTs=3)"},
      // Ids 6 to 9 of the enciphered item belong to no field.
      {"enciphered ids 6 and 10", "68 01 78 48 01 5A 00", as(EncryptedItem()),
       "EncryptedItem(encType=<null>, key1=<null>, key2=<null>, key3=<null>, key4=<null>, payload=Z)"},
      // The list is emptied before each read: only the second one stays.
      {"list twice", "29 23 41 42 09 04 13 43 00", as(TrelmNetOb3()), "TrelmNetOb3(header=<null>, payload=[C])"},
      // A key that arrives twice keeps the later value.
      {"map key twice", "4B 02 88 01 61 01 31 01 61 01 32 00", as(TrelmP2PJoinIce()),
       "TrelmP2PJoinIce(header=<null>, peerUid=<null>, openTs=<null>, externalAddresses={a: 2}, "
       "localAddress=<null>)"},
      // A whiteboard uid sent as a number is skipped; the vid after it is read.
      {"whiteboard uid as i64", "36 0E 15 02 00", as(WhiteBoardJoinCenter()),
       "WhiteBoardJoinCenter(header=<null>, cname=<null>, uid=<null>, vid=1, code=<null>, "
       "server=<null>, uip=<null>)"},
      // A field absent from the input keeps its value: read does not reset the record.
      {"error item without lts", "25 0E 00", as(withLts), "TrelmErrorCodeItem(lts=9, error=7)"},
      // Inside a list every element starts new, so a missing field reads as 0.
      {"error list item without lts", "29 1C 25 0E 00 00", as(TrelmErrorCode()),
       "TrelmErrorCode(header=<null>, errorList=[TrelmErrorCodeItem(lts=0, error=7)])"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.decodeAndPrint(bytes(c.hex)), c.printed);
  }
}

TEST(TrelmErrorCodeItem, SetterAndReadOfDefaultFields) {
  TrelmErrorCodeItem item;
  item.__set_lts(5);
  EXPECT_FALSE(item.__isset.lts);  // default requiredness: the setter stores the value only
  TrelmErrorCodeItem back;
  decodeInto(encode(item), back);
  EXPECT_TRUE(back.__isset.lts);
  EXPECT_TRUE(back.__isset.error);
  EXPECT_EQ(back.lts, 5);
}

TEST(ReportRecords, FlagsDecideWhatIsWritten) {
  TrelmCameraInfos cameras;
  TrelmCameraInfoItem camera;
  camera.__set_friendName("c");
  cameras.items = {camera};  // stored without the setter: the flag stays clear
  EXPECT_EQ(hexOf(encode(cameras)), "00");
  cameras.__set_items({camera, camera, TrelmCameraInfoItem()});
  TrelmCameraInfos back;
  decodeInto(encode(cameras), back);
  ASSERT_EQ(back.items.size(), 3u);
  EXPECT_FALSE(back.items[2].__isset.bUse);
  EXPECT_EQ(print(back), print(cameras));

  WrtcPubStream pub;
  pub.__set_audio(false);  // set to false: written
  EXPECT_EQ(hexOf(encode(pub)), "22 00");
}

TEST(ReportRecords, SwapAndCopyCarryFlags) {
  TrelmVos a;
  a.__set_ec(1);
  a.__set_vosList({"x"});
  TrelmVos b;
  b.__set_responseTime(3);
  std::string printedA = print(a);
  std::string bytesA = encode(a);
  std::string printedB = print(b);
  swap(a, b);
  EXPECT_EQ(print(b), printedA);
  EXPECT_EQ(encode(b), bytesA);
  EXPECT_EQ(print(a), printedB);
  TrelmVos copy(b);
  EXPECT_EQ(encode(copy), bytesA);
}

TEST(ReportItem, TwoMembersEncodeInIdOrder) {
  ReportItem item;
  item.__set_uri(1005);
  item.__isset.vosClientPeriodicState = true;
  item.__isset.trelmCounter = true;
  EXPECT_EQ(hexOf(encode(item)), "15 DA 0F 0C D0 0F 00 0C C0 3E 00 00");
}

}  // namespace
}  // namespace wexil
}  // namespace tavro
}  // namespace io
