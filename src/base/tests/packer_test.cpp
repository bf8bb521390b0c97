/*
 * Fixes the byte layout that packer writes and unpacker reads: a 32-bit little-endian total that
 * counts itself, then the values in the order pushed, with a 32-bit count before strings and
 * vectors. The tests push values, call pack() to bring the length word up to date, and then
 * compare bytes or read them back. Others cover growth, the 64 MiB limit, reuse of the buffer,
 * short input and the passing of buffers between unpackers. The last one joins both sides through
 * a packet type.
 */
#include "base/packer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tavro {
namespace base {
namespace {

// Goes through unsigned char so that bytes from 0x80 up compare equal to the hex values in the
// expected lists.
std::vector<unsigned char> bytes(const char* p, size_t n) {
  return std::vector<unsigned char>(reinterpret_cast<const unsigned char*>(p),
                                    reinterpret_cast<const unsigned char*>(p) + n);
}
// pack() must run before the bytes are read, because values pushed since the last call are not yet
// counted in the length word.
std::vector<unsigned char> message(packer& pk) {
  pk.pack();
  return bytes(pk.buffer(), pk.length());
}

// Turns an overflow into its message so that it can be compared as text. Other exception types
// pass through and fail the test.
template <typename F>
std::string overflow_text(F f) {
  try {
    f();
  } catch (const std::overflow_error& e) {
    return e.what();
  }
  return "no exception";
}

TEST(Packer, ByteForms) {
  // A message without values is just the length word, which counts its own 4 bytes.
  packer empty;
  EXPECT_EQ(message(empty), (std::vector<unsigned char>{0x04, 0, 0, 0}));

  packer uri_only;
  // packet::pack() fills in the length itself, so the bytes are read without message(). The total
  // is 4 for the length and 2 for the uri.
  packet(13).pack(uri_only);
  EXPECT_EQ(bytes(uri_only.buffer(), uri_only.length()),
            (std::vector<unsigned char>{0x06, 0, 0, 0, 0x0D, 0}));

  packer str;
  // 4 for the length, 4 for the count and 3 letters make 11, or 0x0B. There is no terminating
  // zero.
  str << std::string("abc");
  EXPECT_EQ(message(str), (std::vector<unsigned char>{0x0B, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'}));

  packer none;
  // An empty string still writes its count, so the total is 8 and not 4.
  none << std::string();
  EXPECT_EQ(message(none), (std::vector<unsigned char>{0x08, 0, 0, 0, 0, 0, 0, 0}));

  packer vec;
  vec << std::vector<uint32_t>{1, 2};
  EXPECT_EQ(message(vec),
            (std::vector<unsigned char>{0x10, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}));
}

TEST(Packer, EveryTypeRoundTripsLittleEndian) {
  packer pk;
  // The sizes add up to the total: 4 for the length word, 6 for the first four values, 8 for the
  // 32-bit pair, 16 for the 64-bit pair, 6 for the string and 5 for the byte vector, 45 in all.
  pk << uint8_t(0x01) << int8_t(-2) << uint16_t(0x0203) << int16_t(-3) << uint32_t(0x04050607)
     << int32_t(-4) << uint64_t(0x08090A0B0C0D0E0FULL) << int64_t(-5) << std::string("xy")
     << std::vector<unsigned char>{9};
  // clang-format off
  std::vector<unsigned char> want = {
      0x2D, 0, 0, 0,                                   // total length 45
      0x01, 0xFE, 0x03, 0x02, 0xFD, 0xFF,              // u8, i8, u16, i16
      0x07, 0x06, 0x05, 0x04, 0xFC, 0xFF, 0xFF, 0xFF,  // u32, i32
      0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 0x09, 0x08,  // u64
      0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // i64
      2, 0, 0, 0, 'x', 'y',                            // string
      1, 0, 0, 0, 9};                                  // byte vector
  // clang-format on
  ASSERT_EQ(message(pk), want);

  // With false the unpacker reads pk's own buffer without a copy, so pk must stay alive and
  // unchanged while up is in use.
  unpacker up(pk.buffer(), pk.length(), false);
  uint32_t len;
  uint8_t u8;
  int8_t i8;
  uint16_t u16;
  int16_t i16;
  uint32_t u32;
  int32_t i32;
  uint64_t u64;
  int64_t i64;
  // Starts with text in it to show that reading replaces the old content and does not append to
  // it.
  std::string s = "replaced";
  std::vector<unsigned char> v;
  // Without a rewind() reading starts at the length word, so that is taken first, as a plain
  // 32-bit value.
  up >> len >> u8 >> i8 >> u16 >> i16 >> u32 >> i32 >> u64 >> i64 >> s >> v;
  EXPECT_EQ(len, 45u);
  EXPECT_EQ(u8, 1);
  EXPECT_EQ(i8, -2);
  EXPECT_EQ(u16, 0x0203);
  EXPECT_EQ(i16, -3);
  EXPECT_EQ(u32, 0x04050607u);
  EXPECT_EQ(i32, -4);
  EXPECT_EQ(u64, 0x08090A0B0C0D0E0FULL);
  EXPECT_EQ(i64, -5);
  EXPECT_EQ(s, "xy");
  EXPECT_EQ(v, std::vector<unsigned char>{9});
  EXPECT_EQ(up.remaining(), 0u);
}

TEST(Packer, GrowsFromCurrentSize) {
  packer pk;
  for (int i = 0; i < 1018; ++i) pk << uint8_t(0xAA);  // position 1022
  // The value needs bytes 1022 to 1025, which passes 1024, so the buffer doubles to 2048 while the
  // length is only 1026.
  pk << uint32_t(0x11223344);
  std::vector<char>& buf = pk.pack();
  EXPECT_EQ(buf.size(), 2048u);
  EXPECT_EQ(pk.length(), 1026u);
  EXPECT_EQ(static_cast<unsigned char>(buf[1022]), 0x44);
  EXPECT_EQ(buf[2047], 0);  // added bytes are zero

  // write() at an offset grows the same way and moves neither position nor length.
  pk.write(uint16_t(0xBEEF), 2047);
  // Two bytes at offset 2047 end at 2049, one past the buffer, so it doubles once more.
  EXPECT_EQ(pk.pack().size(), 4096u);
  EXPECT_EQ(pk.length(), 1026u);
}

TEST(Packer, OverflowPast64MiBKeepsEarlierBytes) {
  packer pk;
  pk.check_size(0x4000000 - 1024, 1024);  // exactly 64 MiB is allowed
  // The two amounts add up to one byte more than 64 MiB.
  EXPECT_EQ(overflow_text([&] { pk.check_size(1, 0x4000000); }), "packer buffer overflow!");

  packer big;
  big << uint32_t(0xCAFEBABE);
  // One string of 33 MiB fits, but a second would bring the total to 66 MiB, so the second push
  // throws.
  std::string huge(33 << 20, 'z');
  big << huge;
  EXPECT_EQ(overflow_text([&] { big << huge; }), "packer buffer overflow!");
  // The length is worked out by hand: 4 for the length word, 4 for the first value, 4 for the
  // string's count, then the string.
  unpacker up(big.pack().data(), 8 + 4 + huge.size(), false);
  up.rewind();
  EXPECT_EQ(up.pop_uint32(), 0xCAFEBABEu);
  EXPECT_EQ(up.pop_string().size(), huge.size());
}

TEST(Packer, TakeBufferAndReuse) {
  packer pk;
  pk << uint16_t(7) << uint32_t(9);
  pk.pack();
  // The size is given because the text contains zero bytes, where a plain literal would end early.
  // body() leaves out the length word, hence 6 bytes and not 10.
  EXPECT_EQ(pk.body(), std::string("\x07\x00\x09\x00\x00\x00", 6));
  std::vector<char> first = pk.take_buffer();
  EXPECT_EQ(first.size(), 10u);
  EXPECT_TRUE(pk.take_buffer().empty());

  // The buffer is reused: the next message starts afresh after the length word.
  pk << uint16_t(1);
  EXPECT_EQ(message(pk), (std::vector<unsigned char>{6, 0, 0, 0, 1, 0}));

  // Values pushed after pack() are covered by the next pack().
  pk << uint8_t(5);
  EXPECT_EQ(message(pk), (std::vector<unsigned char>{7, 0, 0, 0, 1, 0, 5}));
  pk.reset();
  EXPECT_EQ(message(pk), (std::vector<unsigned char>{4, 0, 0, 0}));
}

TEST(Unpacker, ShortReadsThrow) {
  const char data[8] = {};
  // In each case the buffer is one byte too short for what is popped. For the string it is the
  // count itself that does not fit.
  struct Case {
    size_t len;
    std::function<void(unpacker&)> pop;
  } cases[] = {
      // clang-format off
      {0, [](unpacker& u) { u.pop_uint8(); }},
      {1, [](unpacker& u) { u.pop_uint16(); }},
      {3, [](unpacker& u) { u.pop_uint32(); }},
      {7, [](unpacker& u) { u.pop_uint64(); }},
      {3, [](unpacker& u) { u.pop_string(); }},
      // clang-format on
  };
  for (const Case& c : cases) {
    unpacker up(data, c.len, true);  // private copy of exactly len bytes: ASan sees any overread
    EXPECT_EQ(overflow_text([&] { c.pop(up); }), "unpacker buffer overflow!") << c.len;
  }
  // rewind() on a buffer shorter than the length word fails cleanly too.
  unpacker tiny(data, 2, true);
  // rewind() stands outside overflow_text(), so it must not throw itself; the error comes with the
  // next pop.
  tiny.rewind();
  EXPECT_EQ(overflow_text([&] { tiny.pop_uint8(); }), "unpacker buffer overflow!");
}

TEST(Unpacker, StringCountBeyondEndConsumesCount) {
  const char data[] = {10, 0, 0, 0, 'x', 'y', 'z'};
  unpacker up(data, sizeof(data), true);
  EXPECT_EQ(overflow_text([&] { up.pop_string(); }), "unpacker buffer overflow!");
  // The count of 10 was consumed before the check failed, so reading goes on at the first letter
  // after it.
  EXPECT_EQ(up.pop_uint8(), 'x');
}

TEST(Unpacker, VectorCountNeverReservesMoreThanTheRest) {
  // Count 0xFFFFFFFF with room for two elements.
  const char data[] = {'\xFF', '\xFF', '\xFF', '\xFF', 1, 0, 0, 0, 2, 0, 0, 0};
  unpacker up(data, sizeof(data), true);
  std::vector<uint32_t> v;
  // After the count 8 bytes are left, enough for two values. Those two stay in v when the third
  // read throws, and the claimed count must not decide how much memory is reserved.
  EXPECT_EQ(overflow_text([&] { up >> v; }), "unpacker buffer overflow!");
  EXPECT_LE(v.capacity(), 2u);
  EXPECT_EQ(v, (std::vector<uint32_t>{1, 2}));

  unpacker strings(data, sizeof(data), true);
  std::vector<std::string> sv;
  // Read as strings, the same bytes give one of length 1, which takes the byte 2. Three bytes
  // remain, too few for the next count.
  EXPECT_THROW(strings >> sv, std::overflow_error);
  EXPECT_LE(sv.capacity(), 2u);
}

TEST(Unpacker, TransferAndSwapOwnership) {
  const char data[] = {1, 2, 3, 4, 5};
  unpacker* a = new unpacker(data, sizeof(data), true);
  const char* owned = a->buffer();
  // Copying moves the buffer over: b gets the pointer and a is left with null, so a single owner
  // remains to free it.
  unpacker b(*a);
  EXPECT_EQ(a->buffer(), nullptr);
  EXPECT_EQ(b.buffer(), owned);
  delete a;  // frees nothing; b frees the copy once (ASan checks)

  unpacker c(data, 2, false);
  c.pop_uint8();
  // Assignment swaps the two, read positions included. b goes on at the second byte of data, and c
  // now holds the owned copy, still at its start.
  b = c;
  EXPECT_EQ(b.buffer(), data);
  EXPECT_EQ(b.pop_uint8(), 2);
  EXPECT_EQ(c.buffer(), owned);
  EXPECT_EQ(c.pop_uint8(), 1);
  unpacker& same = b;
  b = same;
  EXPECT_EQ(b.buffer(), data);
}

// Both overrides call the base first, so that the uri leads, and then handle the fields in the
// same order. A change to one needs the same change in the other.
struct sample_packet : packet {
  sample_packet() : packet(42) {}
  uint32_t value = 0;
  std::string text;
  void marshall(packer& p) const override {
    packet::marshall(p);
    p << value << text;
  }
  void unmarshall(unpacker& p) override {
    packet::unmarshall(p);
    p >> value >> text;
  }
};

TEST(Packet, PackUsesMostDerivedMarshallAndSkipsServerType) {
  sample_packet out;
  out.server_type = 7;
  out.value = 0x01020304;
  out.text = "hi";
  packer pk;
  // The call goes through a reference to the base, so the fields show up in the bytes only if
  // pack() calls marshall() virtually.
  const packet& base = out;
  base.pack(pk);
  EXPECT_EQ(bytes(pk.buffer(), pk.length()),
            (std::vector<unsigned char>{0x10, 0, 0, 0, 42, 0, 4, 3, 2, 1, 2, 0, 0, 0, 'h', 'i'}));

  unpacker up(pk.buffer(), pk.length(), false);
  EXPECT_EQ(up.pop_uint32(), 16u);
  EXPECT_EQ(up.pop_uint16(), 42);
  // Moves back to just after the length word, which is where unmarshall() expects to find the uri.
  up.rewind();
  sample_packet in;
  // Cleared first, so the 42 checked below must come from the bytes and not from the constructor.
  in.uri = 0;
  in.unmarshall(up);
  EXPECT_EQ(in.uri, 42);
  EXPECT_EQ(in.server_type, 0);
  EXPECT_EQ(in.value, out.value);
  EXPECT_EQ(in.text, "hi");
}

}  // namespace
}  // namespace base
}  // namespace tavro
