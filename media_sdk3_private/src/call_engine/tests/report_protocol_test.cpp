/*
 * Pins the bytes of the report datagram header and of the request and answer that look up report
 * servers, with no engine or socket involved. Messages are packed, compared with hex text written
 * out by hand, then read back from the same bytes to show that both directions agree. Multi-byte
 * fields are little-endian. The other half feeds short, cut or lying input and expects a refusal.
 */
#include "call_engine/report_protocol.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

namespace tavro {
namespace rtc {
namespace protocol {
namespace {

// Reads hex pairs separated by spaces: "0C 00" gives two bytes. A token that does not start as a
// hex number makes stoi throw.
std::string bytes(const std::string& hex) {
  std::string out;
  std::istringstream in(hex);
  std::string byte;
  while (in >> byte) out.push_back(static_cast<char>(std::stoi(byte, nullptr, 16)));
  return out;
}

// The buffer fits exactly a space, two digits and the terminator. The cast to unsigned char
// matters: where char is signed, D0 would otherwise print as FFFFFFD0.
std::string hexOf(const char* data, size_t n) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof(b), i ? " %02X" : "%02X", static_cast<unsigned char>(data[i]));
    out += b;
  }
  return out;
}

// The length is passed because the data holds zero bytes; as a C string "17 00 ..." would end
// after one byte.
std::string packed(const commons::packer& p) { return std::string(p.buffer(), p.length()); }

TEST(ReportHeader, DatagramLayoutAndReadBack) {
  ReportHeader h;
  // The lowest bit asks for an acknowledgement and the level sits above it: 10 * 2 + 1 = 21, the
  // 15 hex in the fourth byte. Level 20 gives 41 in the same way.
  h.flags = ReportHeader::trackedFlags(10);
  h.seq = 7;
  h.ts = 0x01020304;
  h.joinId = 0xA0B0C0D0;
  h.cid = 0x11223344;
  commons::packer p;
  ASSERT_TRUE(packReportDatagram(p, h, "xyz", 3));
  // The length field counts the header too: 20 + 3 = 23, or 17 hex.
  EXPECT_EQ(hexOf(p.buffer(), p.length()),
            "17 00 03 15 07 00 00 00 04 03 02 01 D0 C0 B0 A0 44 33 22 11 78 79 7A");

  ReportHeader back;
  ASSERT_TRUE(readReportHeader(p.buffer(), p.length(), back));
  EXPECT_EQ(back.length, 23);
  EXPECT_EQ(back.format, 3);
  EXPECT_EQ(back.flags, 21);
  EXPECT_TRUE(back.ackWanted());
  EXPECT_EQ(back.level(), 10);
  EXPECT_EQ(back.seq, 7u);
  EXPECT_EQ(back.ts, 0x01020304u);
  EXPECT_EQ(back.joinId, 0xA0B0C0D0u);
  EXPECT_EQ(back.cid, 0x11223344u);

  // An acknowledgement is the header alone; cache re-sends carry level 20.
  commons::packer ack;
  ReportHeader a;
  a.seq = 7;
  ASSERT_TRUE(packReportDatagram(ack, a, nullptr, 0));
  EXPECT_EQ(ack.length(), ReportHeader::kSize);
  EXPECT_EQ(ReportHeader::trackedFlags(20), 41);
}

TEST(ReportHeader, LengthFieldFollowsPayloadUpToTheSixteenBitLimit) {
  std::string payload(3000, 'p');
  commons::packer p;
  ASSERT_TRUE(packReportDatagram(p, ReportHeader(), payload.data(), payload.size()));
  EXPECT_EQ(p.length(), 3020);
  // 3000 + 20 = 3020 is 0BCC hex, low byte first.
  EXPECT_EQ(hexOf(p.buffer(), 2), "CC 0B");

  std::string largest(ReportHeader::kMaxPayload, 'p');
  commons::packer full;
  EXPECT_TRUE(packReportDatagram(full, ReportHeader(), largest.data(), largest.size()));
  EXPECT_EQ(full.length(), 65535);

  // One byte more would make 65536, which a sixteen-bit length cannot hold. The call must fail and
  // leave the packer empty.
  largest.push_back('p');
  commons::packer over;
  EXPECT_FALSE(packReportDatagram(over, ReportHeader(), largest.data(), largest.size()));
  EXPECT_EQ(over.length(), 0);  // nothing to send
}

TEST(ReportHeader, ReadRefusesShortOrInconsistentDatagrams) {
  commons::packer p;
  ASSERT_TRUE(packReportDatagram(p, ReportHeader(), "abcd", 4));
  std::string good = packed(p);
  // The length field must be at least the 20 bytes of the header and at most what was received;
  // extra bytes are ignored. The patched field is built with an explicit size of 2, as its second
  // byte is zero.
  struct Case {
    const char* name;
    std::string data;
    bool ok;
  } cases[] = {
      {"whole", good, true},
      {"trailing bytes beyond the length field", good + "zz", true},
      {"19 bytes", good.substr(0, 19), false},
      {"header only while the length says 24", good.substr(0, 20), false},
      {"length field 19", std::string("\x13\x00", 2) + good.substr(2), false},
      {"empty", std::string(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportHeader h;
    EXPECT_EQ(readReportHeader(c.data.data(), c.data.size(), h), c.ok);
  }
}

TEST(PJoinReq, FourteenBytesWithTheTime) {
  PJoinReq req;
  req.ts = 0x0102030405060708;
  commons::packer p;
  req.pack(p);
  EXPECT_EQ(hexOf(p.buffer(), p.length()), "0E 00 31 01 03 00 08 07 06 05 04 03 02 01");

  // Offset 2 steps over the length prefix, which unmarshall does not read itself.
  commons::unpacker u(p.buffer(), p.length(), 2);
  PJoinReq back;
  back.unmarshall(u);
  EXPECT_FALSE(u.failed());
  EXPECT_EQ(back.server_type, 305);
  EXPECT_EQ(back.uri, 3);
  EXPECT_EQ(back.ts, req.ts);
}

// The 27 bytes are 2 length, 2 server type, 2 uri, 4 code, 2 server count, then 2 + 9 for the
// address text and 2 + 2 for one port; 8000 is 1F40 hex.
TEST(PJoinRes, ServerListBytesAndEveryTruncationFails) {
  PJoinRes res;
  commons::address_info_v2 server;
  server.ip = "127.0.0.1";
  server.ports = {8000};
  res.servers.push_back(server);
  commons::packer p;
  res.pack(p);
  const std::string expected =
      "1B 00 31 01 04 00 00 00 00 00 01 00 09 00 31 32 37 2E 30 2E 30 2E 31 01 00 40 1F";
  ASSERT_EQ(hexOf(p.buffer(), p.length()), expected);

  std::string wire = packed(p);
  {
    commons::unpacker u(wire.data(), static_cast<uint16_t>(wire.size()), 2);
    PJoinRes back;
    back.unmarshall(u);
    EXPECT_FALSE(u.failed());
    EXPECT_EQ(back.uri, 4);
    EXPECT_EQ(back.code, 0);
    ASSERT_EQ(back.servers.size(), 1u);
    EXPECT_EQ(back.servers[0], server);
  }
  // Starts at 2 because reading begins there, and stops one byte short of the whole message.
  for (size_t n = 2; n < wire.size(); ++n) {
    SCOPED_TRACE(n);
    commons::unpacker u(wire.data(), static_cast<uint16_t>(n), 2);
    PJoinRes back;
    back.unmarshall(u);
    EXPECT_TRUE(u.failed());
  }

  // Code and empty list; a count of 65,535 servers in 12 bytes is refused before any is read.
  PJoinRes coded;
  coded.code = 7;
  commons::packer c;
  coded.pack(c);
  EXPECT_EQ(hexOf(c.buffer(), c.length()), "0C 00 31 01 04 00 07 00 00 00 00 00");
  std::string lying = bytes("0C 00 31 01 04 00 00 00 00 00 FF FF");
  commons::unpacker u(lying.data(), static_cast<uint16_t>(lying.size()), 2);
  PJoinRes back;
  back.unmarshall(u);
  EXPECT_TRUE(u.failed());
  EXPECT_TRUE(back.servers.empty());
}

}  // namespace
}  // namespace protocol
}  // namespace rtc
}  // namespace tavro
