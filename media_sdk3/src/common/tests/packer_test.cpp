/*
 * Checks the binary packet format from both sides: packer writes fields into a growing buffer,
 * unpacker reads them back, and bind_handler decodes a packet and passes it to a callback. A frame
 * is a 16-bit total length, the server type, the uri and then the body, with numbers in
 * little-endian order and a 16-bit count before strings and containers. Much of the code feeds
 * cut, false or random bytes to the unpacker, which must fail without reading past the end. The
 * handler tests rely on log_capture to see the line written for a dropped packet.
 */
#include "common/packer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/ip.h"
#include "log_capture.h"
#include "loop_runner.h"

namespace tavro {
namespace commons {
namespace {

std::vector<unsigned char> frame_bytes(const packer& p) {
  return std::vector<unsigned char>(p.buffer(), p.buffer() + p.length());
}

struct empty_packet : packet {
  empty_packet() : packet(1, 2) {}
};

// A message with a body of every field kind.
struct sample_packet : packet {
  sample_packet() : packet(7, 42) {}
  uint8_t a = 0;
  uint16_t b = 0;
  uint32_t c = 0;
  uint64_t d = 0;
  int32_t e = 0;
  std::string s;
  std::vector<uint16_t> v;
  std::map<unsigned, std::string> m;
  std::vector<address_info_v2> addrs;

  // The bytes carry no field names or types, so unmarshall must read in exactly this order. The
  // base call comes first because it writes the server type and uri ahead of the body.
  void marshall(packer& p) const override {
    packet::marshall(p);
    p << a << b << c << d << e << s << v << m << addrs;
  }
  void unmarshall(unpacker& u) override {
    packet::unmarshall(u);
    u >> a >> b >> c >> d >> e >> s >> v >> m >> addrs;
  }
};

TEST(Packer, EmptyBodyPacketIsSixBytes) {
  packer p;
  empty_packet().pack(p);
  // The first two bytes are the length, 6, which counts itself; then come server type 1 and uri 2,
  // low byte first.
  EXPECT_EQ(frame_bytes(p), (std::vector<unsigned char>{0x06, 0x00, 0x01, 0x00, 0x02, 0x00}));
  EXPECT_EQ(p.position(), 6);
}

TEST(Packer, FieldEncodings) {
  struct {
    const char* name;
    std::function<void(packer&)> write;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {"vector<u16>", [](packer& p) { p << std::vector<uint16_t>{1, 2, 3}; }, {3, 0, 1, 0, 2, 0, 3, 0}},
      {"empty string", [](packer& p) { p << std::string(); }, {0, 0}},
      {"string", [](packer& p) { p << std::string("ab"); }, {2, 0, 'a', 'b'}},
      {"u32", [](packer& p) { p << uint32_t{0x01020304}; }, {4, 3, 2, 1}},
      {"i16 -2", [](packer& p) { p << int16_t{-2}; }, {0xFE, 0xFF}},
      {"u64", [](packer& p) { p << uint64_t{1}; }, {1, 0, 0, 0, 0, 0, 0, 0}},
      {"map in key order", [](packer& p) { p << std::map<uint16_t, uint8_t>{{2, 9}, {1, 8}}; }, {2, 0, 1, 0, 8, 2, 0, 9}},
  };
  for (const auto& c : cases) {
    packer p;
    c.write(p);
    // The first two bytes are skipped because they are kept for the frame length. No pack() runs
    // here, so the end is taken from position().
    std::vector<unsigned char> body(p.buffer() + 2, p.buffer() + p.position());
    EXPECT_EQ(body, c.bytes) << c.name;
  }
}

TEST(Packer, BufferGrowsByFourAndFrameLengthCounts) {
  struct one_string : packet {
    one_string() : packet(1, 1) {}
    // 6 header bytes, 2 for the string length and 1028 characters make 1036, just over the initial
    // 1024, so the capacity goes up fourfold to 4096.
    std::string s = std::string(1028, 'x');
    void marshall(packer& p) const override {
      packet::marshall(p);
      p << s;
    }
  };
  packer p;
  EXPECT_EQ(p.capacity(), 1024u);
  one_string().pack(p);
  EXPECT_EQ(p.length(), 1036);
  EXPECT_EQ(p.capacity(), 4096u);
  // Reads the length field by hand: 0x0C and 0x04 give 12 + 4 * 256 = 1036. The casts keep a byte
  // of 0x80 or more from being sign-extended.
  EXPECT_EQ(static_cast<unsigned char>(p.buffer()[0]) | (static_cast<unsigned char>(p.buffer()[1]) << 8), 1036);
}

TEST(Packer, OversizedFrameIsRefusedNotWrapped) {
  packer p;
  // Each string fits a 16-bit length, but both together do not: with the frame length and two
  // string lengths they need 80,006 bytes, which would wrap to 14,470.
  p << std::string(40000, 'a');
  p << std::string(40000, 'b');  // would pass 65,535 bytes
  packet().pack(p);
  EXPECT_TRUE(p.overflow());
  EXPECT_EQ(p.length(), 0);
}

TEST(Packer, RoundTripThroughOwnBytes) {
  sample_packet out;
  out.a = 0xAB;
  out.b = 0xBEEF;
  out.c = 0xDEADBEEF;
  out.d = 0x0102030405060708ull;
  out.e = -5;
  out.s = "hello";
  out.v = {7, 8};
  out.m = {{3, "three"}, {1, "one"}};
  out.addrs.push_back(address_info_v2(ip::to_address("10.1.2.3", 8000)));
  packer p;
  out.pack(p);

  // The 2 is the read offset: it skips the frame length, so unmarshall begins at the server type.
  unpacker u(p.buffer(), p.length(), 2);
  sample_packet in;
  in.unmarshall(u);
  EXPECT_FALSE(u.failed());
  // Nothing left over shows that the reader consumed exactly what the writer produced.
  EXPECT_EQ(u.remaining(), 0u);
  EXPECT_EQ(in.server_type, 7);
  EXPECT_EQ(in.uri, 42);
  EXPECT_EQ(in.a, out.a);
  EXPECT_EQ(in.b, out.b);
  EXPECT_EQ(in.c, out.c);
  EXPECT_EQ(in.d, out.d);
  EXPECT_EQ(in.e, out.e);
  EXPECT_EQ(in.s, out.s);
  EXPECT_EQ(in.v, out.v);
  EXPECT_EQ(in.m, out.m);
  EXPECT_EQ(in.addrs, out.addrs);
}

TEST(Unpacker, MapWithRepeatedKeyKeepsFirstValue) {
  packer p;
  // Builds the bytes of a map by hand, since a std::map could not hold key 5 twice. The keys are
  // written as unsigned to match the key type read below.
  p << uint16_t{3} << 5u << std::string("first") << 6u << std::string("x") << 5u << std::string("second");
  unpacker u(p.buffer(), p.position(), 2);
  std::map<unsigned, std::string> m;
  u >> m;
  ASSERT_FALSE(u.failed());
  // The count says 3, but the repeated key adds no entry.
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m[5], "first");
}

TEST(Unpacker, TruncatedFrameStopsAtItsEnd) {
  sample_packet out;
  out.s = "a string that will be cut";
  out.v = {1, 2, 3, 4};
  packer p;
  out.pack(p);
  // Starts at 0, so buffers shorter than the read offset of 2 are covered too, and stops one byte
  // short of the whole frame.
  for (uint16_t cut = 0; cut < p.length(); ++cut) {
    // The copy is exactly cut bytes long, so ASan flags any read past it.
    std::unique_ptr<char[]> copy(new char[cut ? cut : 1]);
    std::memcpy(copy.get(), p.buffer(), cut);
    unpacker u(copy.get(), cut, 2);
    sample_packet in;
    in.unmarshall(u);
    EXPECT_TRUE(u.failed()) << cut;
    // A failed read moves the position to the end of the data, so the reads that follow find
    // nothing and fail as well.
    EXPECT_EQ(u.position(), cut);
  }
}

TEST(Unpacker, HostileCountsReserveNothingBeyondTheBytes) {
  // Counts of 65,535 with only a few bytes behind them.
  const unsigned char frame[] = {0x0C, 0x00, 1, 0, 2, 0, 0xFF, 0xFF, 1, 0, 2, 0};
  const char* data = reinterpret_cast<const char*>(frame);
  {
    // Reading starts at offset 6, on the false count. The four bytes behind it could hold one
    // uint32_t, yet the vector must stay empty and not be filled in part.
    unpacker u(data, sizeof(frame), 6);
    std::vector<uint32_t> v;
    u >> v;
    EXPECT_TRUE(u.failed());
    EXPECT_TRUE(v.empty());
  }
  {
    unpacker u(data, sizeof(frame), 6);
    std::string s = u.pop_string();
    EXPECT_TRUE(u.failed());
    EXPECT_TRUE(s.empty());
  }
  {
    unpacker u(data, sizeof(frame), 6);
    std::map<int, std::string> m;
    u >> m;
    EXPECT_TRUE(u.failed());
    EXPECT_TRUE(m.empty());
    // Further reads keep failing with zeros.
    EXPECT_EQ(u.pop_uint32(), 0u);
  }
}

TEST(Unpacker, RandomBytesNeverReadPastTheBuffer) {
  // The fixed seed gives the same buffers on each run, so a failing round can be repeated.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> len(0, 300);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 3000; ++round) {
    int n = len(rng);
    std::unique_ptr<char[]> buf(new char[n ? n : 1]);
    for (int i = 0; i < n; ++i) buf[i] = static_cast<char>(byte(rng));
    // Small counts are likely in a slice of the buffer: give some rounds a plausible count.
    if (n > 8 && round % 3 == 0) {
      buf[6] = static_cast<char>(byte(rng) % 8);
      buf[7] = 0;
    }
    unpacker u(buf.get(), static_cast<uint16_t>(n), 2);
    sample_packet p;
    p.unmarshall(u);
    // Random bytes may or may not decode, so only the bound is checked, not failed().
    EXPECT_LE(u.position(), u.length());
    std::set<std::string> strings;
    std::vector<address_info_v2> more;
    // Reading goes on even if the packet above has already failed, which must be harmless, and it
    // also covers a set.
    u >> strings >> more;
    EXPECT_LE(u.position(), u.length());
  }
}

TEST(BindHandler, DecodesAndPassesSenderAndFlag) {
  sample_packet out;
  out.c = 77;
  packer p;
  out.pack(p);
  ip::sockaddr_t from = ip::to_address("127.0.0.1", 9);
  int calls = 0;
  bind_handler<sample_packet> h([&](sample_packet& pk, const ip::sockaddr_t* addr, bool flag) {
    ++calls;
    EXPECT_EQ(pk.c, 77u);
    // Compares pointers, not contents: the handler must pass on the sender it was given and not a
    // copy.
    EXPECT_EQ(addr, &from);
    EXPECT_TRUE(flag);
  });
  unpacker u(p.buffer(), p.length(), 2);
  h(u, &from, true);
  EXPECT_EQ(calls, 1);
}

TEST(BindHandler, TruncatedBodyIsDroppedWithALogLine) {
  testing::log_capture capture;
  sample_packet out;
  out.s = "body";
  packer p;
  out.pack(p);
  int calls = 0;
  bind_handler<sample_packet> h([&](sample_packet&, const ip::sockaddr_t*, bool) { ++calls; });
  // Twelve bytes end inside field c: the header takes 6, a takes 1 and b takes 2, so c would need
  // bytes 9 to 12. Server type and uri are complete, which is why the log line can name 7/42.
  unpacker u(p.buffer(), 12, 2);
  h(u, nullptr, false);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(capture.contains("drop truncated packet 7/42 of 12 bytes; 1 dropped since the last line, 1 in all"));
}

TEST(BindHandler, FloodOfTruncatedBodiesGivesOneLine) {
  testing::log_capture capture;
  sample_packet out;
  out.s = "body";
  packer p;
  out.pack(p);
  int calls = 0;
  bind_handler<sample_packet> h([&](sample_packet&, const ip::sockaddr_t*, bool) { ++calls; });
  // Taken before the flood, so the measured time is not shorter than the time the drops took.
  const auto start = std::chrono::steady_clock::now();
  const int flood = 500;
  for (int i = 0; i < flood; ++i) {
    // A failed unpacker stays at its end, so each pass needs a fresh one.
    unpacker u(p.buffer(), 12, 2);
    h(u, nullptr, false);
  }
  // One line, and one more for each full period a loaded machine took over the flood.
  const size_t allowed = 1 + static_cast<size_t>(testing::elapsed_ms(start)) / drop_counter::kLineMs;
  EXPECT_EQ(calls, 0);
  // The counter includes the drops for which no line was written.
  EXPECT_EQ(h.dropped(), static_cast<uint64_t>(flood));
  EXPECT_GE(capture.count("drop truncated packet 7/42"), 1u);
  EXPECT_LE(capture.count("drop truncated packet 7/42"), allowed);
  // The first drop is logged at once, hence 1 and 1; the later ones are only counted until the
  // period has passed.
  EXPECT_TRUE(capture.contains("drop truncated packet 7/42 of 12 bytes; 1 dropped since the last line, 1 in all"));
  // A whole body still goes through.
  unpacker whole(p.buffer(), p.length(), 2);
  // Earlier drops do not block the handler: the same object still decodes a complete packet.
  h(whole, nullptr, false);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace commons
}  // namespace tavro
