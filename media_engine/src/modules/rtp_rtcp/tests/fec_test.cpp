// ULPFEC and RED: generation, masks, the RED reader and recovery, with malformed input.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "modules/rtp_rtcp/interface/fec_receiver.h"
#include "modules/rtp_rtcp/interface/rtp_header_parser.h"
#include "modules/rtp_rtcp/source/forward_error_correction.h"
#include "modules/rtp_rtcp/source/forward_error_correction_internal.h"
#include "modules/rtp_rtcp/source/producer_fec.h"
#include "modules/rtp_rtcp/source/rtp_utility.h"
#include "system_wrappers/tests/test_helpers.h"

namespace TavroRTC {
namespace {

using Bytes = std::vector<uint8_t>;
using Packet = ForwardErrorCorrection::Packet;

const uint8_t kMediaType = 107;
const uint8_t kRedType = 116;
const uint8_t kFecType = 117;
const uint32_t kSsrc = 0xABCD;

Bytes MediaPacket(uint16_t seq, uint32_t timestamp, size_t payload_length, bool marker) {
  Bytes packet(12 + payload_length);
  packet[0] = 0x80;
  packet[1] = static_cast<uint8_t>(kMediaType | (marker ? 0x80 : 0));
  RtpUtility::AssignUWord16ToBuffer(&packet[2], seq);
  RtpUtility::AssignUWord32ToBuffer(&packet[4], timestamp);
  RtpUtility::AssignUWord32ToBuffer(&packet[8], kSsrc);
  for (size_t i = 0; i < payload_length; ++i) packet[12 + i] = static_cast<uint8_t>(seq * 31 + i);
  return packet;
}

class PacketListOwner {
 public:
  ~PacketListOwner() {
    for (Packet* packet : list) delete packet;
  }
  void Add(const Bytes& bytes) {
    Packet* packet = new Packet;
    packet->length = static_cast<uint16_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), packet->data);
    list.push_back(packet);
  }
  ForwardErrorCorrection::PacketList list;
};

Bytes MaskOf(const Packet* fec) {
  const size_t mask_bytes = (fec->data[0] & 0x40) ? 6 : 2;
  return Bytes(fec->data + 12, fec->data + 12 + mask_bytes);
}

TEST(ForwardErrorCorrection, NumberOfFecPackets) {
  ForwardErrorCorrection fec(0);
  EXPECT_EQ(1, fec.GetNumberOfFecPackets(10, 1));
  EXPECT_EQ(0, fec.GetNumberOfFecPackets(10, 0));
  EXPECT_EQ(3, fec.GetNumberOfFecPackets(10, 86));
  EXPECT_EQ(18u, ForwardErrorCorrection::PacketOverhead());

  PacketListOwner media;
  for (uint16_t seq = 0; seq < 10; ++seq) media.Add(MediaPacket(seq, 0, 100, seq == 9));
  ForwardErrorCorrection::PacketList out;
  EXPECT_EQ(0, fec.GenerateFEC(media.list, 0, 0, false, kFecMaskRandom, &out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(0, fec.GenerateFEC(media.list, 1, 0, false, kFecMaskRandom, &out));
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ((Bytes{0xFF, 0xC0}), MaskOf(out.front()));
}

TEST(ForwardErrorCorrection, GenerationLimits) {
  ForwardErrorCorrection fec(0);
  ForwardErrorCorrection::PacketList out;
  for (int count : {16, 17}) {
    PacketListOwner media;
    for (int seq = 0; seq < count; ++seq) media.Add(MediaPacket(static_cast<uint16_t>(seq), 0, 50, false));
    out.clear();
    ASSERT_EQ(0, fec.GenerateFEC(media.list, 255, 0, false, kFecMaskRandom, &out)) << count;
    for (const Packet* packet : out) {
      EXPECT_EQ(count > 16, (packet->data[0] & 0x40) != 0) << count;
      EXPECT_EQ(count > 16 ? 6u : 2u, MaskOf(packet).size());
    }
  }
  for (size_t length : {1354u, 1355u}) {
    PacketListOwner media;
    media.Add(MediaPacket(1, 0, length - 12, true));
    out.clear();
    EXPECT_EQ(length == 1354 ? 0 : -1, fec.GenerateFEC(media.list, 255, 0, false, kFecMaskRandom, &out));
  }
  PacketListOwner empty;
  out.clear();
  EXPECT_EQ(-1, fec.GenerateFEC(empty.list, 255, 0, false, kFecMaskRandom, &out));
  PacketListOwner media;
  media.Add(MediaPacket(1, 0, 10, false));
  out.push_back(media.list.front());
  EXPECT_EQ(-1, fec.GenerateFEC(media.list, 255, 0, false, kFecMaskRandom, &out));  // out not empty
  out.clear();
  EXPECT_EQ(-1, fec.GenerateFEC(media.list, 255, 2, true, kFecMaskRandom, &out));  // 2 important of 1
  EXPECT_EQ(-1, fec.GenerateFEC(media.list, 255, -1, true, kFecMaskRandom, &out));
  Bytes tiny(11, 0x80);
  PacketListOwner small;
  small.Add(tiny);
  out.clear();
  EXPECT_EQ(-1, fec.GenerateFEC(small.list, 255, 0, false, kFecMaskRandom, &out));
}

TEST(ForwardErrorCorrection, SequenceGapGetsAZeroColumn) {
  ForwardErrorCorrection fec(0);
  PacketListOwner media;
  media.Add(MediaPacket(100, 0, 20, false));
  media.Add(MediaPacket(102, 0, 20, true));
  ForwardErrorCorrection::PacketList out;
  ASSERT_EQ(0, fec.GenerateFEC(media.list, 128, 0, false, kFecMaskRandom, &out));
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ((Bytes{0xA0, 0x00}), MaskOf(out.front()));
  EXPECT_EQ(100, RtpUtility::BufferToUWord16(out.front()->data + 2));  // SN base
  // A span of more than 48 numbers cannot be described.
  PacketListOwner wide;
  wide.Add(MediaPacket(100, 0, 20, false));
  wide.Add(MediaPacket(160, 0, 20, true));
  out.clear();
  EXPECT_EQ(-1, fec.GenerateFEC(wide.list, 128, 0, false, kFecMaskRandom, &out));
}

TEST(PacketMaskTable, GivenRowsAndCoverage) {
  uint8_t rows[48 * 6];
  const struct {
    FecMaskType type;
    int m;
    int n;
    Bytes rows;
  } given[] = {
      {kFecMaskRandom, 1, 1, {0x80, 0x00}},
      {kFecMaskRandom, 2, 2, {0xc0, 0x00, 0x80, 0x00}},
      {kFecMaskRandom, 3, 2, {0xc0, 0x00, 0xa0, 0x00}},
      {kFecMaskRandom, 4, 4, {0xc0, 0x00, 0xa0, 0x00, 0x30, 0x00, 0x50, 0x00}},
      {kFecMaskRandom, 12, 2, {0xec, 0xc0, 0x93, 0xb0}},
      {kFecMaskRandom, 48, 1, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {kFecMaskBursty, 2, 2, {0x80, 0x00, 0xc0, 0x00}},
      {kFecMaskBursty, 4, 3, {0xc0, 0x00, 0x60, 0x00, 0x90, 0x00}},
  };
  for (const auto& g : given) {
    internal::PacketMaskTable(g.type, g.m).Entry(g.m, g.n, rows);
    EXPECT_EQ(g.rows, Bytes(rows, rows + g.rows.size())) << g.m << "/" << g.n;
  }
  internal::PacketMaskTable(kFecMaskBursty, 12).Entry(12, 12, rows);
  EXPECT_EQ((Bytes{0x80, 0x00, 0xc0, 0x00, 0x60, 0x00, 0x30, 0x00}), Bytes(rows, rows + 8));
  EXPECT_EQ((Bytes{0x00, 0x30}), Bytes(rows + 22, rows + 24));

  // Every row protects a packet and every packet is protected, in both tables.
  for (FecMaskType type : {kFecMaskRandom, kFecMaskBursty}) {
    for (int m = 1; m <= 48; ++m) {
      const internal::PacketMaskTable table(type, m);
      const int mask_bytes = internal::MaskBytes(m);
      for (int n = 1; n <= m; ++n) {
        table.Entry(m, n, rows);
        std::vector<bool> covered(m, false);
        for (int row = 0; row < n; ++row) {
          bool any = false;
          for (int bit = 0; bit < mask_bytes * 8; ++bit) {
            if (rows[row * mask_bytes + bit / 8] & (0x80 >> (bit % 8))) {
              ASSERT_LT(bit, m) << "row protects a packet beyond the group";
              covered[bit] = true;
              any = true;
            }
          }
          ASSERT_TRUE(any) << type << " " << m << "/" << n << " row " << row;
        }
        for (int j = 0; j < m; ++j) ASSERT_TRUE(covered[j]) << type << " " << m << "/" << n << " packet " << j;
      }
    }
  }
}

TEST(PacketMaskTable, UnequalProtection) {
  uint8_t mask[48 * 6] = {};
  // 10 media packets, 4 FEC packets, 3 important: 2 rows over the important ones first.
  internal::GeneratePacketMasks(10, 4, 3, true, internal::PacketMaskTable(kFecMaskRandom, 10), mask);
  for (int row = 0; row < 2; ++row) {
    EXPECT_EQ(0, mask[row * 2] & 0x1F) << row;  // only packets 0..2
    EXPECT_EQ(0, mask[row * 2 + 1]) << row;
  }
  uint16_t all = 0;
  for (int row = 2; row < 4; ++row) all |= static_cast<uint16_t>((mask[row * 2] << 8) | mask[row * 2 + 1]);
  EXPECT_EQ(0xFFC0, all);
}

// Feeds RED packets to a FecReceiver and keeps what comes back.
class FecReceiverTest : public ::testing::Test, public RtpData {
 protected:
  FecReceiverTest() : receiver_(FecReceiver::Create(0, this)), parser_(RtpHeaderParser::Create()), producer_(&fec_) {
    FecProtectionParams params;
    params.fec_rate = 255;
    params.max_fec_frames = 1;
    producer_.SetFecParameters(&params, 0);
  }

  int32_t OnPayloadData(const uint8_t*, uint16_t, const TavroRtcRTPHeader*) override { return 0; }
  bool OnRecovered(const uint8_t* packet, int length) override {
    recovered_.emplace_back(packet, packet + length);
    return accept_;
  }

  // One frame of count media packets from seq; returns the RED-wrapped media packets and
  // appends the RED-wrapped FEC packets to fec.
  std::vector<Bytes> Frame(uint16_t seq, int count, std::vector<Bytes>* fec, std::vector<Bytes>* media_out = nullptr) {
    std::vector<Bytes> red;
    uint16_t next = seq;
    for (int i = 0; i < count; ++i, ++next) {
      const Bytes media = MediaPacket(next, 9000, 30 + 17 * i, i + 1 == count);
      if (media_out != nullptr) media_out->push_back(media);
      std::unique_ptr<RedPacket> packet(producer_.BuildRedPacket(media.data(), media.size() - 12, 12, kRedType));
      red.emplace_back(packet->data(), packet->data() + packet->length());
      EXPECT_EQ(0, producer_.AddRtpPacketAndGenerateFec(media.data(), media.size() - 12, 12));
    }
    EXPECT_TRUE(producer_.FecAvailable());
    for (RedPacket* packet : producer_.GetFecPackets(kRedType, kFecType, next, 12)) {
      fec->emplace_back(packet->data(), packet->data() + packet->length());
      delete packet;
    }
    return red;
  }

  int32_t Feed(const Bytes& packet) {
    RTPHeader header;
    if (!parser_->Parse(packet.data(), static_cast<int>(packet.size()), &header)) return -2;
    const int32_t added = receiver_->AddReceivedRedPacket(header, packet.data(), static_cast<int>(packet.size()), kFecType);
    if (added != 0) return added;
    return receiver_->ProcessReceivedFec();
  }

  std::unique_ptr<FecReceiver> receiver_;
  std::unique_ptr<RtpHeaderParser> parser_;
  ForwardErrorCorrection fec_{0};
  ProducerFec producer_;
  std::vector<Bytes> recovered_;
  bool accept_ = true;
};

TEST_F(FecReceiverTest, RecoversOneLostPacket) {
  std::vector<Bytes> fec;
  std::vector<Bytes> media;
  const std::vector<Bytes> red = Frame(1000, 4, &fec, &media);
  ASSERT_EQ(4u, fec.size());  // rate 255: one FEC packet per media packet
  for (int i : {0, 1, 3}) ASSERT_EQ(0, Feed(red[i]));
  ASSERT_EQ(3u, recovered_.size());
  EXPECT_EQ(media[0], recovered_[0]);  // media packets come back unwrapped, at once
  recovered_.clear();
  // The first FEC packet protects packets 0 and 1, both here: nothing to do.
  ASSERT_EQ(0, Feed(fec[0]));
  EXPECT_TRUE(recovered_.empty());
  // The second protects 0 and 2: packet 2 comes back with its length, marker and timestamp.
  ASSERT_EQ(0, Feed(fec[1]));
  ASSERT_EQ(1u, recovered_.size());
  EXPECT_EQ(media[2], recovered_[0]);
  for (const Bytes& packet : fec) ASSERT_EQ(0, Feed(packet));
  EXPECT_EQ(1u, recovered_.size());
  // A duplicate media packet is handed on as it arrives but rebuilds nothing; a
  // duplicate FEC packet changes nothing.
  ASSERT_EQ(0, Feed(red[1]));
  ASSERT_EQ(0, Feed(fec[1]));
  ASSERT_EQ(2u, recovered_.size());
  EXPECT_EQ(media[1], recovered_[1]);
}

TEST_F(FecReceiverTest, TwoLostWaitForMoreData) {
  FecProtectionParams params;
  params.fec_rate = 64;  // one FEC packet over the whole group
  params.max_fec_frames = 1;
  producer_.SetFecParameters(&params, 0);
  std::vector<Bytes> fec;
  std::vector<Bytes> media;
  const std::vector<Bytes> red = Frame(65533, 4, &fec, &media);  // 65533..0
  ASSERT_EQ(1u, fec.size());
  ASSERT_EQ(0, Feed(red[0]));
  ASSERT_EQ(0, Feed(fec[0]));
  recovered_.clear();
  ASSERT_EQ(0, Feed(red[3]));  // seq 0, beyond the wrap
  ASSERT_EQ(1u, recovered_.size());  // only itself
  ASSERT_EQ(0, Feed(red[1]));
  ASSERT_EQ(3u, recovered_.size());  // itself, then 65535 rebuilt
  EXPECT_EQ(media[2], recovered_[2]);
}

TEST_F(FecReceiverTest, RecoveryAcrossTheWrapWithAFullHistory) {
  // Groups of 4 media packets under one FEC packet. Once the decoder holds a full history,
  // a group runs over the wrap (65534, 65535, 0, 1) and loses its last packet.
  FecProtectionParams params;
  params.fec_rate = 64;
  params.max_fec_frames = 1;
  producer_.SetFecParameters(&params, 0);
  uint16_t seq = 65534 - 5 * 13;
  Bytes lost;
  for (int frame = 0; frame < 16; ++frame) {
    std::vector<Bytes> fec;
    std::vector<Bytes> media;
    const std::vector<Bytes> red = Frame(seq, 4, &fec, &media);
    ASSERT_EQ(1u, fec.size());
    for (size_t i = 0; i < red.size(); ++i) {
      if (static_cast<uint16_t>(seq + i) == 1) {
        lost = media[i];
        continue;
      }
      ASSERT_EQ(0, Feed(red[i]));
    }
    recovered_.clear();
    ASSERT_EQ(0, Feed(fec[0]));
    if (!lost.empty() && frame == 13) {
      ASSERT_EQ(1u, recovered_.size());
      EXPECT_EQ(lost, recovered_[0]);
    }
    seq = static_cast<uint16_t>(seq + 5);
  }
  EXPECT_FALSE(lost.empty());
}

TEST_F(FecReceiverTest, RedLayouts) {
  const Bytes media = MediaPacket(7, 1234, 5, true);
  // F = 1, timestamp offset 0, block length 0: one block behind a 4-byte header.
  Bytes red(media.begin(), media.begin() + 12);
  red[1] = 0x80 | kRedType;
  red.insert(red.end(), {static_cast<uint8_t>(0x80 | kMediaType), 0x00, 0x00, 0x00});
  red.insert(red.end(), media.begin() + 12, media.end());
  ASSERT_EQ(0, Feed(red));
  ASSERT_EQ(1u, recovered_.size());
  EXPECT_EQ(media, recovered_[0]);

  // Two blocks: a media block of 5 bytes and an FEC block behind it.
  std::vector<Bytes> fec;
  std::vector<Bytes> group_media;
  Frame(20, 1, &fec, &group_media);
  Bytes two(group_media[0].begin(), group_media[0].begin() + 12);
  two[1] = kRedType | 0x80;
  const size_t block = group_media[0].size() - 12;
  two.insert(two.end(), {static_cast<uint8_t>(0x80 | kMediaType), 0x00, static_cast<uint8_t>(block >> 8 & 3),
                         static_cast<uint8_t>(block), kFecType});
  two.insert(two.end(), group_media[0].begin() + 12, group_media[0].end());
  two.insert(two.end(), fec[0].begin() + 13, fec[0].end());
  recovered_.clear();
  ASSERT_EQ(0, Feed(two));
  ASSERT_EQ(1u, recovered_.size());
  EXPECT_EQ(group_media[0], recovered_[0]);

  const struct {
    const char* name;
    Bytes red_payload;
  } refused[] = {
      {"timestamp offset", {0x80 | kMediaType, 0x00, 0x04, 0x00, kMediaType, 0x01}},
      {"three blocks", {0x80 | kMediaType, 0x00, 0x00, 0x01, 0x80 | kFecType, 0x01}},
      {"block reaching the end", {0x80 | kMediaType, 0x00, 0x00, 0x02, kFecType, 0x01}},
      {"F set, 3 bytes", {0x80 | kMediaType, 0x00, 0x00}},
      {"RED inside RED", {kRedType, 0x01, 0x02}},
  };
  for (const auto& r : refused) {
    Bytes packet(media.begin(), media.begin() + 12);
    packet[1] = kRedType;
    packet.insert(packet.end(), r.red_payload.begin(), r.red_payload.end());
    EXPECT_EQ(-1, Feed(packet)) << r.name;
  }
  // A RED packet whose media block would not fit a packet buffer.
  Bytes big(media.begin(), media.begin() + 12);
  big[1] = kRedType;
  big.push_back(kMediaType);
  big.resize(12 + 1 + 1389, 0x11);
  EXPECT_EQ(-1, Feed(big));
  big.pop_back();
  EXPECT_EQ(0, Feed(big));
}

TEST_F(FecReceiverTest, MalformedFecPacketsAreDropped) {
  std::vector<Bytes> fec;
  std::vector<Bytes> media;
  const std::vector<Bytes> red = Frame(300, 2, &fec, &media);
  ASSERT_EQ(0, Feed(red[0]));
  recovered_.clear();
  // Protection length beyond the FEC packet; then a length recovery beyond the buffer.
  Bytes long_protection = fec[0];
  RtpUtility::AssignUWord16ToBuffer(&long_protection[13 + 10], 2000);
  ASSERT_EQ(0, Feed(long_protection));
  Bytes long_recovery = fec[1];
  RtpUtility::AssignUWord16ToBuffer(&long_recovery[13 + 8], 0xFFF0);
  ASSERT_EQ(0, Feed(long_recovery));
  Bytes zero_mask = fec[0];
  zero_mask[3] = 0x33;  // another sequence number
  zero_mask[13 + 12] = 0;
  zero_mask[13 + 13] = 0;
  ASSERT_EQ(0, Feed(zero_mask));
  Bytes short_fec(fec[0].begin(), fec[0].begin() + 13 + 9);
  short_fec[3] = 0x44;
  ASSERT_EQ(0, Feed(short_fec));
  EXPECT_TRUE(recovered_.empty());
}

// A sender can make every packet broken RED, or FEC that is maskless or too short: each
// warning is written once per burst, not once per packet.
TEST_F(FecReceiverTest, BrokenRedAndMasklessFecWarnOncePerBurst) {
  std::vector<Bytes> fec;
  std::vector<Bytes> media;
  Frame(500, 2, &fec, &media);
  test::TraceLines traces;
  for (uint8_t i = 0; i < 20; ++i) {
    Bytes corrupt(media[0].begin(), media[0].begin() + 12);
    corrupt[1] = kRedType;
    corrupt.insert(corrupt.end(), {0x80 | kMediaType, 0x00, 0x04, 0x00, kMediaType, 0x01});
    EXPECT_EQ(-1, Feed(corrupt));
    Bytes zero_mask = fec[0];
    zero_mask[3] = static_cast<uint8_t>(0x50 + i);  // another sequence number each time
    zero_mask[13 + 12] = 0;
    zero_mask[13 + 13] = 0;
    EXPECT_EQ(0, Feed(zero_mask));
    Bytes short_fec(fec[0].begin(), fec[0].begin() + 13 + 9);
    short_fec[3] = static_cast<uint8_t>(0x80 + i);
    EXPECT_EQ(0, Feed(short_fec));
  }
  EXPECT_LE(traces.Count("Corrupt payload found in AddReceivedRedPacket"), 1);
  EXPECT_LE(traces.Count("has an all-zero packet mask."), 1);
  EXPECT_LE(traces.Count("is malformed; dropped."), 1);
}

TEST_F(FecReceiverTest, RefusedPacketsAreNotOfferedAgain) {
  std::vector<Bytes> fec;
  std::vector<Bytes> media;
  const std::vector<Bytes> red = Frame(50, 2, &fec, &media);
  accept_ = false;
  EXPECT_EQ(-1, Feed(red[0]));
  ASSERT_EQ(1u, recovered_.size());
  accept_ = true;
  // The refused packet does not hold back the next one, and still counts for FEC.
  EXPECT_EQ(0, receiver_->ProcessReceivedFec());
  EXPECT_EQ(1u, recovered_.size());
  ASSERT_EQ(0, Feed(fec[1]));  // protects packet 0 only
  ASSERT_EQ(0, Feed(fec[0]));  // protects 0 and 1: rebuilds 1
  ASSERT_EQ(2u, recovered_.size());
  EXPECT_EQ(media[1], recovered_[1]);
}

TEST_F(FecReceiverTest, PacketAfterARefusedOneIsStillHandedOn) {
  FecProtectionParams params;
  params.fec_rate = 170;  // two FEC packets over three: rows c0 00 / a0 00
  params.max_fec_frames = 1;
  producer_.SetFecParameters(&params, 0);
  std::vector<Bytes> fec;
  std::vector<Bytes> media;
  const std::vector<Bytes> red = Frame(80, 3, &fec, &media);
  ASSERT_EQ(2u, fec.size());
  accept_ = false;
  EXPECT_EQ(-1, Feed(red[0]));
  accept_ = true;
  // The next RED packet, added and processed as a receiver does, reaches the callback.
  ASSERT_EQ(0, Feed(red[1]));
  ASSERT_EQ(2u, recovered_.size());
  EXPECT_EQ(media[1], recovered_[1]);
  // The refused packet still counts for FEC: packet 2 is rebuilt from 0 and the parity.
  ASSERT_EQ(0, Feed(fec[1]));  // protects packets 0 and 2
  ASSERT_EQ(3u, recovered_.size());
  EXPECT_EQ(media[2], recovered_[2]);
}

TEST(ProducerFec, GroupsAndRedPackets) {
  ForwardErrorCorrection fec(0);
  ProducerFec producer(&fec);
  FecProtectionParams params;
  params.fec_rate = 86;
  params.max_fec_frames = 1;
  producer.SetFecParameters(&params, 0);
  EXPECT_EQ(3, producer.NumFecPacketsForFrame(10));
  // Frames of one packet each: FEC after every frame.
  for (uint16_t seq = 10; seq < 13; ++seq) {
    const Bytes media = MediaPacket(seq, seq * 3000u, 100, true);
    ASSERT_EQ(0, producer.AddRtpPacketAndGenerateFec(media.data(), 100, 12));
    ASSERT_EQ(1, producer.NumAvailableFecPackets());
    std::vector<RedPacket*> packets = producer.GetFecPackets(kRedType, kFecType, 500, 12);
    ASSERT_EQ(1u, packets.size());
    const uint8_t* data = packets[0]->data();
    EXPECT_EQ(kRedType, data[1]);  // marker cleared
    EXPECT_EQ(500, RtpUtility::BufferToUWord16(data + 2));
    EXPECT_EQ(seq * 3000u, RtpUtility::BufferToUWord32(data + 4));
    EXPECT_EQ(kFecType, data[12]);
    EXPECT_EQ(seq, RtpUtility::BufferToUWord16(data + 13 + 2));  // SN base
    delete packets[0];
  }
  // Several frames per group: nothing until the group is full enough.
  params.max_fec_frames = 3;
  producer.SetFecParameters(&params, 0);
  for (uint16_t seq = 20; seq < 22; ++seq) {
    const Bytes media = MediaPacket(seq, 0, 100, true);
    ASSERT_EQ(0, producer.AddRtpPacketAndGenerateFec(media.data(), 100, 12));
    EXPECT_FALSE(producer.FecAvailable()) << seq;
  }
  EXPECT_EQ(128, producer.Overhead());  // 1 FEC packet over 2 media packets
  const Bytes media = MediaPacket(22, 0, 100, true);
  ASSERT_EQ(0, producer.AddRtpPacketAndGenerateFec(media.data(), 100, 12));
  EXPECT_TRUE(producer.FecAvailable());
  for (RedPacket* packet : producer.GetFecPackets(kRedType, kFecType, 600, 12)) delete packet;

  std::unique_ptr<RedPacket> red(producer.BuildRedPacket(media.data(), 100, 12, kRedType));
  EXPECT_EQ(113u, red->length());
  EXPECT_EQ(0x80 | kRedType, red->data()[1]);
  EXPECT_EQ(kMediaType, red->data()[12]);
}

// Parameters that change inside a group: the group codes at the rate it started with, while the
// minimum group size follows the latest parameters; the guess for the next frame does the same.
TEST(ProducerFec, GuessForTheNextFrameMatchesTheGroupAfterARateChange) {
  ForwardErrorCorrection fec(0);
  ProducerFec producer(&fec);
  FecProtectionParams params;
  params.fec_rate = 200;  // groups of at least 4 media packets
  params.max_fec_frames = 5;
  producer.SetFecParameters(&params, 0);
  Bytes media = MediaPacket(30, 0, 100, false);
  ASSERT_EQ(0, producer.AddRtpPacketAndGenerateFec(media.data(), 100, 12));
  params.fec_rate = 60;  // groups of 1 packet are enough
  producer.SetFecParameters(&params, 0);
  // A frame of 2 more packets ends the group: 3 media packets at rate 200 give 2 FEC packets.
  const int guessed = producer.NumFecPacketsForFrame(2);
  media = MediaPacket(31, 0, 100, false);
  ASSERT_EQ(0, producer.AddRtpPacketAndGenerateFec(media.data(), 100, 12));
  media = MediaPacket(32, 0, 100, true);
  ASSERT_EQ(0, producer.AddRtpPacketAndGenerateFec(media.data(), 100, 12));
  EXPECT_EQ(2, producer.NumAvailableFecPackets());
  EXPECT_EQ(producer.NumAvailableFecPackets(), guessed);
  for (RedPacket* packet : producer.GetFecPackets(kRedType, kFecType, 700, 12)) delete packet;
}

}  // namespace
}  // namespace TavroRTC
