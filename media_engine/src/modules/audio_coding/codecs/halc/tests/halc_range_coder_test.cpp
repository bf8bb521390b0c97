// The range coder: round trips over random and real tables, carries, limits, the check after
// decoding, and random payloads against every table.
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "halc_table_catalog.h"
#include "modules/audio_coding/codecs/halc/interface/halc_range_coder.h"
#include "modules/audio_coding/codecs/halc/interface/halc_tables.h"

namespace {

using halc_test::AllCdfs;
using halc_test::CdfEntry;

// A random valid CDF of n symbols: either full-width (random cut points) or very skewed (one
// symbol holds nearly everything, the others a step of 1).
std::vector<uint16_t> RandomCdf(std::mt19937& rng, int n, bool skewed) {
  std::vector<uint16_t> cdf(n + 1);
  cdf[0] = 0;
  cdf[n] = 65535;
  if (skewed) {
    int big = std::uniform_int_distribution<int>(0, n - 1)(rng);
    for (int i = 1; i < n; i++) cdf[i] = (uint16_t)(i <= big ? i : 65535 - (n - i));
  } else {
    std::vector<int> cuts;
    std::uniform_int_distribution<int> d(1, 65534);
    while ((int)cuts.size() < n - 1) {
      int c = d(rng);
      if (std::find(cuts.begin(), cuts.end(), c) == cuts.end()) cuts.push_back(c);
    }
    std::sort(cuts.begin(), cuts.end());
    for (int i = 1; i < n; i++) cdf[i] = (uint16_t)cuts[i - 1];
  }
  return cdf;
}

struct Symbol {
  const uint16_t* cdf;
  int symbols;
  int value;
};

std::vector<uint8_t> Encode(const std::vector<Symbol>& seq) {
  HALC_range_coder_state enc;
  HALC_range_enc_init(&enc);
  for (const Symbol& s : seq) HALC_range_encoder(&enc, s.value, s.cdf);
  EXPECT_EQ(enc.error, 0);
  HALC_range_enc_wrap_up(&enc);
  int n_bytes;
  HALC_range_coder_get_length(&enc, &n_bytes);
  return std::vector<uint8_t>(enc.buffer, enc.buffer + n_bytes);
}

TEST(HALCRangeCoder, RandomSymbolsRoundTripFromAnyStartIndex) {
  std::mt19937 rng(20240607);
  std::vector<std::vector<uint16_t>> random_cdfs;
  for (int i = 0; i < 200; i++) {
    int n = std::uniform_int_distribution<int>(2, 64)(rng);
    random_cdfs.push_back(RandomCdf(rng, n, i % 2 == 1));
  }
  std::vector<CdfEntry> set = AllCdfs();
  int total = 0, packets = 0;
  while (total < 100000) {
    // One packet: symbols until the coded length nears the 1024-byte limit.
    std::vector<Symbol> seq;
    HALC_range_coder_state probe;
    HALC_range_enc_init(&probe);
    while (probe.position < 1000) {
      Symbol s;
      if (rng() % 2) {
        const auto& c = random_cdfs[rng() % random_cdfs.size()];
        s = {c.data(), (int)c.size() - 1, 0};
      } else {
        const CdfEntry& e = set[rng() % set.size()];
        s = {e.cdf, e.symbols, 0};
      }
      // Skewed tables mostly give their likely symbol, sometimes one of the 1-wide ones.
      s.value = std::uniform_int_distribution<int>(0, s.symbols - 1)(rng);
      seq.push_back(s);
      HALC_range_encoder(&probe, s.value, s.cdf);
    }
    std::vector<uint8_t> bytes = Encode(seq);
    ASSERT_LE(bytes.size(), 1024u);

    HALC_range_coder_state dec;
    HALC_range_dec_init(&dec, bytes.data(), (int)bytes.size());
    for (size_t i = 0; i < seq.size(); i++) {
      int start = std::uniform_int_distribution<int>(0, seq[i].symbols - 1)(rng);
      int got = -1;
      HALC_range_decoder(&got, &dec, seq[i].cdf, start);
      ASSERT_EQ(got, seq[i].value) << "packet " << packets << " symbol " << i;
    }
    HALC_range_coder_check_after_decoding(&dec);
    EXPECT_EQ(dec.error, 0);
    int dec_bytes;
    HALC_range_coder_get_length(&dec, &dec_bytes);
    EXPECT_EQ(dec_bytes, (int)bytes.size());
    total += (int)seq.size();
    packets++;
  }
}

TEST(HALCRangeCoder, MultiSymbolFormsMatchSingleSymbols) {
  std::vector<CdfEntry> set = AllCdfs();
  std::vector<const uint16_t*> cdfs;
  std::vector<int> values, starts;
  for (size_t i = 0; i < set.size(); i += 7) {
    cdfs.push_back(set[i].cdf);
    values.push_back((int)(i * 31 % set[i].symbols));
    starts.push_back(set[i].start_index);
  }
  HALC_range_coder_state a, b;
  HALC_range_enc_init(&a);
  HALC_range_enc_init(&b);
  HALC_range_encoder_multi(&a, values.data(), cdfs.data(), (int)cdfs.size());
  for (size_t i = 0; i < cdfs.size(); i++) HALC_range_encoder(&b, values[i], cdfs[i]);
  HALC_range_enc_wrap_up(&a);
  HALC_range_enc_wrap_up(&b);
  int na, nb;
  HALC_range_coder_get_length(&a, &na);
  HALC_range_coder_get_length(&b, &nb);
  ASSERT_EQ(na, nb);
  ASSERT_EQ(0, std::memcmp(a.buffer, b.buffer, (size_t)na));

  HALC_range_coder_state dec;
  HALC_range_dec_init(&dec, a.buffer, na);
  std::vector<int> got(cdfs.size(), -1);
  HALC_range_decoder_multi(got.data(), &dec, cdfs.data(), starts.data(), (int)cdfs.size());
  EXPECT_EQ(got, values);
  HALC_range_coder_check_after_decoding(&dec);
  EXPECT_EQ(dec.error, 0);
}

TEST(HALCRangeCoder, WholeTableSymbolWritesNothing) {
  const uint16_t whole[2] = {0, 65535};
  HALC_range_coder_state enc;
  HALC_range_enc_init(&enc);
  HALC_range_encoder(&enc, 0, whole);
  EXPECT_EQ(enc.position, 0);
  EXPECT_EQ(enc.range, (65535u * 65535u) >> 16);
}

TEST(HALCRangeCoder, CarryRunsThroughThreeFFBytes) {
  HALC_range_coder_state enc;
  HALC_range_enc_init(&enc);
  const uint8_t written[4] = {0x12, 0xFF, 0xFF, 0xFF};
  std::memcpy(enc.buffer, written, 4);
  enc.position = 4;
  enc.base = 0xFFFF0000u;
  const uint16_t cdf[3] = {0, 32768, 65535};
  HALC_range_encoder(&enc, 1, cdf);  // base + 65535 * 32768 wraps past 2^32
  EXPECT_EQ(enc.buffer[0], 0x13);
  EXPECT_EQ(enc.buffer[1], 0x00);
  EXPECT_EQ(enc.buffer[2], 0x00);
  EXPECT_EQ(enc.buffer[3], 0x00);
  EXPECT_EQ(enc.error, 0);
}

TEST(HALCRangeCoder, EncoderStopsAt1024Bytes) {
  // Each 1-wide symbol costs 16 bits: 600 of them need more than 1024 bytes.
  const uint16_t cdf[3] = {0, 1, 65535};
  HALC_range_coder_state enc;
  HALC_range_enc_init(&enc);
  for (int i = 0; i < 600; i++) HALC_range_encoder(&enc, 0, cdf);
  EXPECT_EQ(enc.error, HALC_RANGE_ENC_PAYLOAD_TOO_LONG);
  EXPECT_EQ(enc.position, 1024);
  HALC_range_enc_wrap_up(&enc);  // stays within the buffer (ASan watches)
  EXPECT_EQ(enc.error, HALC_RANGE_ENC_PAYLOAD_TOO_LONG);
}

TEST(HALCRangeCoder, DecoderRefusesPayloadsAbove1024Bytes) {
  std::vector<uint8_t> big(1025, 0x55);
  HALC_range_coder_state dec;
  std::memset(&dec, 0, sizeof dec);
  HALC_range_dec_init(&dec, big.data(), 1025);
  EXPECT_EQ(dec.error, HALC_RANGE_DEC_PAYLOAD_TOO_LONG);
  int v = 7;
  HALC_range_decoder(&v, &dec, HALC_Seed_CDF, 2);
  EXPECT_EQ(v, 0);
  HALC_range_dec_init(&dec, big.data(), -1);
  EXPECT_EQ(dec.error, HALC_RANGE_DEC_PAYLOAD_TOO_LONG);
  HALC_range_dec_init(&dec, big.data(), 1024);
  EXPECT_EQ(dec.error, 0);
}

TEST(HALCRangeCoder, CheckAfterDecodingCatchesBadEnds) {
  // Symbols until the coded length ends inside a byte, so that fill bits exist.
  const uint16_t cdf[4] = {0, 20000, 45000, 65535};
  std::vector<Symbol> seq;
  std::vector<uint8_t> bytes;
  int n_bits = 0;
  for (int i = 0;; i++) {
    seq.push_back({cdf, 3, i % 3});
    HALC_range_coder_state enc;
    HALC_range_enc_init(&enc);
    for (const Symbol& s : seq) HALC_range_encoder(&enc, s.value, s.cdf);
    int unused_bytes;
    n_bits = HALC_range_coder_get_length(&enc, &unused_bytes);
    if (i >= 20 && (n_bits & 7) != 0 && (n_bits & 7) < 7) break;
  }
  bytes = Encode(seq);
  auto decode = [&](const std::vector<uint8_t>& b) {
    HALC_range_coder_state dec;
    HALC_range_dec_init(&dec, b.data(), (int)b.size());
    for (const Symbol& s : seq) {
      int v;
      HALC_range_decoder(&v, &dec, s.cdf, 1);
    }
    HALC_range_coder_check_after_decoding(&dec);
    return dec.error;
  };
  EXPECT_EQ(decode(bytes), 0);
  std::vector<uint8_t> zero_fill = bytes;
  zero_fill.back() &= (uint8_t)~1u;  // the lowest fill bit becomes 0
  EXPECT_EQ(decode(zero_fill), HALC_RANGE_DEC_PAYLOAD_CHECK);
  std::vector<uint8_t> short_payload(bytes.begin(), bytes.end() - 1);
  EXPECT_EQ(decode(short_payload), HALC_RANGE_DEC_PAYLOAD_CHECK);
}

// The coded length counts CLZ32(range - 1) - 14 bits past the written bytes: at a range that is
// a power of two that is one bit more than from CLZ32(range), so a sender's last code bit is not
// taken for a fill bit, nor is a byte that ends exactly at the code asked for.
TEST(HALCRangeCoder, CodedLengthAtPowerOfTwoRanges) {
  struct Case {
    uint32_t range;
    int bits;
  } const cases[] = {{65535, 26}, {32769, 26}, {32768, 27}, {257, 33}, {256, 34}, {2, 41}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    HALC_range_coder_state s;
    HALC_range_enc_init(&s);
    s.position = 3;
    s.range = c.range;
    int n_bytes = 0;
    EXPECT_EQ(c.bits, HALC_range_coder_get_length(&s, &n_bytes));
    EXPECT_EQ((c.bits + 7) / 8, n_bytes);
  }
  // A stream whose code fills its last byte exactly at a power-of-two range: a decoder that
  // counted one bit fewer would demand that byte's lowest code bit be a 1 fill bit.
  std::mt19937 rng(7);
  const uint16_t half[3] = {0, 32768, 65535};
  int checked = 0;
  for (int trial = 0; trial < 20000 && checked < 20; trial++) {
    std::vector<uint16_t> cdf = RandomCdf(rng, 4, trial % 2 == 1);
    std::vector<Symbol> seq;
    for (int i = 0; i < 6; i++) seq.push_back({cdf.data(), 4, (int)(rng() % 4)});
    seq.push_back({half, 2, (int)(rng() % 2)});
    HALC_range_coder_state enc;
    HALC_range_enc_init(&enc);
    for (const Symbol& s : seq) HALC_range_encoder(&enc, s.value, s.cdf);
    if (enc.range == 0 || (enc.range & (enc.range - 1)) != 0) continue;
    std::vector<uint8_t> bytes = Encode(seq);
    HALC_range_coder_state dec;
    HALC_range_dec_init(&dec, bytes.data(), (int)bytes.size());
    for (const Symbol& s : seq) {
      int v = -1;
      HALC_range_decoder(&v, &dec, s.cdf, 0);
      EXPECT_EQ(s.value, v);
    }
    HALC_range_coder_check_after_decoding(&dec);
    EXPECT_EQ(0, dec.error);
    checked++;
  }
  EXPECT_GT(checked, 0);
}

TEST(HALCRangeCoder, RandomPayloadsAgainstEveryTable) {
  // Network bytes: whatever they hold, the decoder stays in its buffers, every symbol is one of
  // the table's, and the first error sticks.
  std::mt19937 rng(7);
  std::vector<CdfEntry> set = AllCdfs();
  for (int trial = 0; trial < 3000; trial++) {
    int len = trial < 100 ? trial % 6 : std::uniform_int_distribution<int>(0, 1024)(rng);
    std::vector<uint8_t> payload(len);
    for (uint8_t& b : payload) b = (uint8_t)rng();
    HALC_range_coder_state dec;
    HALC_range_dec_init(&dec, payload.data(), len);
    int sticky = 0;
    for (int i = 0; i < 400; i++) {
      const CdfEntry& e = set[(trial + i) % set.size()];
      int v = -1;
      HALC_range_decoder(&v, &dec, e.cdf, e.start_index);
      ASSERT_GE(v, 0);
      ASSERT_LT(v, e.symbols) << e.name;
      if (sticky != 0) {
        ASSERT_EQ(dec.error, sticky);
        ASSERT_EQ(v, 0);
      }
      sticky = dec.error;
    }
    HALC_range_coder_check_after_decoding(&dec);
    if (sticky != 0) {
      EXPECT_EQ(dec.error, sticky);
    }
  }
}

}  // namespace
