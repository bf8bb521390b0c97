// The send side: access units rewritten for the system's receivers, judged by FFmpeg and
// by a receiving parser.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "h264_builder.h"
#include "modules/video_coding/codecs/avcodec/src/parser_h264.h"
#include "test_support/ffmpeg_md5.h"
#include "test_support/x264_clip.h"

namespace TavroRTC {
namespace {

using test::Bytes;

// The encoder's output before any rewriting, one access unit per picture. The tests feed it to a
// sender and also keep it as the reference to compare the rewritten units with.
std::vector<Bytes> RawClip(const test::X264Config& config, int count) {
  std::vector<Bytes> units;
  for (const test::EncodedUnit& unit : test::EncodeClip(config, count)) units.push_back(unit.bytes);
  return units;
}

// Comparing two of these lists checks the number and the order of the pictures as well as their
// content.
std::vector<std::string> Md5s(const std::vector<test::DecodedPicture>& pictures) {
  std::vector<std::string> md5s;
  for (const test::DecodedPicture& picture : pictures) md5s.push_back(picture.md5);
  return md5s;
}

// NAL unit types of a unit, failing the test on a start code other than 00 00 00 01.
std::vector<int> NalTypesWithLongStartCodes(const Bytes& unit) {
  ParserH264 splitter;
  EXPECT_EQ(splitter.SplitNalUnits(unit.data(), static_cast<int>(unit.size())), 0);
  std::vector<int> types;
  for (size_t i = 0; i < splitter.nal_count(); ++i) {
    // The offset points at the NAL header byte, just behind the start code, so the four bytes
    // before it must be the long start code.
    const uint32_t at = splitter.nal_offset(i);
    EXPECT_GE(at, 4u);
    // EXPECT_GE lets the test run on after a failure. This guard keeps the iterator from moving in
    // front of the buffer when fewer than four bytes precede the NAL unit.
    if (at >= 4) {
      EXPECT_EQ(Bytes(unit.begin() + at - 4, unit.begin() + at), (Bytes{0, 0, 0, 1}));
    }
    types.push_back(splitter.nal_type(i));
  }
  return types;
}

TEST(RewriteFrame, FFmpegDecodesTheRewrittenStreamLikeTheEncoderOutput) {
  struct Case {
    int width;
    int height;
    int count;
  };
  // 1080 is not a multiple of 16: the pictures are coded with 68 macroblock rows, 1088 lines, and
  // cropped by 8. The second size therefore also checks that the encoder's own cropping survives
  // the rewrite.
  for (const Case& c : {Case{640, 480, 40}, Case{1920, 1080, 32}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    test::X264Config config;
    config.width = c.width;
    config.height = c.height;
    const std::vector<Bytes> raw = RawClip(config, c.count);
    // Identifiers start at 1, so frame i is sent as i + 1 and the frame it references as i.
    const std::vector<Bytes> sent = test::RewriteUnits(raw, 1, c.width, c.height);
    const std::vector<test::DecodedPicture> expected = test::DecodeAll(raw);
    const std::vector<test::DecodedPicture> decoded = test::DecodeAll(sent);
    // Without this count, two streams that both decoded to too few pictures would still compare
    // equal.
    ASSERT_EQ(expected.size(), static_cast<size_t>(c.count));
    EXPECT_EQ(Md5s(decoded), Md5s(expected));
    EXPECT_EQ(decoded[0].width, c.width);
    EXPECT_EQ(decoded[0].height, c.height);

    ParserH264 receiver;
    for (size_t i = 0; i < sent.size(); ++i) {
      const std::vector<int> types = NalTypesWithLongStartCodes(sent[i]);
      ASSERT_FALSE(types.empty());
      // One receiver parses the whole stream in order, because the slice header of a P frame can
      // be read only with the parameter sets that came in an earlier intra unit.
      ASSERT_EQ(receiver.ParseFrame(sent[i].data(), static_cast<int>(sent[i].size())), 0);
      if (receiver.SliceType() == kSliceP) {
        // The SEI comes first and names the frame before.
        EXPECT_EQ(types[0], 6) << "frame " << i;
        ASSERT_TRUE(receiver.sei().has_first_reference_id) << "frame " << i;
        EXPECT_EQ(receiver.FirstReferenceId(), static_cast<int32_t>(i)) << "frame " << i;
      } else {
        // An intra unit starts with its SPS and PPS instead of a reference SEI, since it has no
        // earlier frame to name.
        EXPECT_EQ(types[0], 7);
        EXPECT_EQ(types[1], 8);
      }
    }
  }
}

TEST(RewriteFrame, ReferenceIdentifierSeiBytes) {
  const std::vector<Bytes> raw = RawClip(test::X264Config(), 9);
  // Identifiers start at 0 here, so frame 8 names identifier 7, stored low byte first as 07 00 00
  // 00. In the expected bytes 0x06 is the SEI NAL header, 0x63 the payload type 99, 0x04 the
  // payload size and 0x80 the stop bit. The size leaves out the inserted 03.
  const std::vector<Bytes> sent = test::RewriteUnits(raw, 0, 640, 480);
  // Frame 8 references frame 7: 00 00 03 keeps the identifier's zero bytes from forming
  // a start code.
  const Bytes expected = {0, 0, 0, 1, 0x06, 0x63, 0x04, 0x07, 0x00, 0x00, 0x03, 0x00, 0x80};
  // Stops the test before the iterators below could run past the end of a short unit.
  ASSERT_GT(sent[8].size(), expected.size());
  EXPECT_EQ(Bytes(sent[8].begin(), sent[8].begin() + expected.size()), expected)
      << test::HexBytes(sent[8].data(), 16);
  // Behind it the encoder's slice, with a 4-byte start code.
  EXPECT_EQ(Bytes(sent[8].begin() + expected.size(), sent[8].end()),
            test::Concat({{0, 0, 0, 1}, Bytes(raw[8].begin() + (raw[8][2] == 1 ? 3 : 4), raw[8].end())}));
}

TEST(RewriteFrame, UserDataGoesIntoTheNextIntraFrame) {
  test::X264Config config;
  // With 31 pictures the last one, index 30, is the second IDR, which is needed to show that the
  // user data is not repeated.
  const std::vector<Bytes> raw = RawClip(config, 31);
  ParserH264 sender;
  sender.SetTargetSize(640, 480);
  Bytes user(20);
  // The largest value is 19 * 13 = 247, which still fits a byte, so the twenty values all differ
  // and a shifted or cut copy would be noticed.
  for (size_t i = 0; i < user.size(); ++i) user[i] = static_cast<uint8_t>(i * 13);
  // Set before the first frame is parsed. The sender holds the data until it rewrites an intra
  // frame, here frame 0.
  sender.SetUserData(user.data(), static_cast<int>(user.size()));

  std::vector<Bytes> sent;
  for (size_t i = 0; i < raw.size(); ++i) {
    // Parsing comes before rewriting for each unit, on the same sender: a unit whose slice header
    // failed to parse is passed through without additions, as
    // ABrokenSliceHeaderPassesThroughUnchanged shows.
    ASSERT_EQ(sender.ParseFrame(raw[i].data(), static_cast<int>(raw[i].size())), 0);
    // The spare 256 bytes leave room for the user data SEI. RewriteFrame adds nothing when the
    // addition does not fit the capacity.
    Bytes out(raw[i].size() + 256);
    const int length = sender.RewriteFrame(out.data(), static_cast<int>(out.size()), raw[i].data(),
                                           static_cast<int>(raw[i].size()), 1 + i);
    ASSERT_GT(length, 0);
    out.resize(length);
    sent.push_back(out);
  }
  // A single NAL unit of type 6 stands between the parameter sets and the slice, although two SEI
  // messages are found below: the user data joins the encoder's message in one SEI NAL unit.
  EXPECT_EQ(NalTypesWithLongStartCodes(sent[0]), (std::vector<int>{7, 8, 6, 5}));

  ParserH264 receiver;
  ASSERT_TRUE(receiver.CheckFrame(sent[0].data(), static_cast<int>(sent[0].size()), 1));
  // The encoder's own SEI (type 5) comes first, then ours.
  ASSERT_EQ(receiver.sei().message_count(), 2u);
  EXPECT_EQ(receiver.sei().message(0).type, 5);
  EXPECT_EQ(receiver.sei().message(1).type, 100);
  // Payload type 100 followed by payload size 20, as they stand in the bitstream.
  const Bytes header = {0x64, 0x14};
  EXPECT_NE(std::search(sent[0].begin(), sent[0].end(), header.begin(), header.end()),
            sent[0].end());
  uint8_t taken[64];
  ASSERT_EQ(receiver.TakeUserData(taken, sizeof(taken)), 20);
  EXPECT_EQ(Bytes(taken, taken + 20), user);

  // Sent once: the next IDR carries no user data.
  ASSERT_TRUE(receiver.CheckFrame(sent[30].data(), static_cast<int>(sent[30].size()), 31));
  // The receiver can go from frame 0 straight to frame 30 because an IDR picture needs no earlier
  // reference. Its SEI has no type 100 message, and the data of frame 0 was already taken, so
  // there is nothing left to return.
  EXPECT_EQ(receiver.sei().Find(100), nullptr);
  EXPECT_EQ(receiver.TakeUserData(taken, sizeof(taken)), 0);
}

TEST(RewriteFrame, CropsTheSpsToTheTargetSize) {
  test::X264Config config;
  config.width = 1280;
  config.height = 720;
  const std::vector<Bytes> raw = RawClip(config, 4);

  // 704 is 16 lines less than the coded height. The slices are not encoded again, so the SPS must
  // keep its 80 x 45 macroblocks and hide the surplus lines by cropping.
  const std::vector<Bytes> cropped = test::RewriteUnits(raw, 1, 1280, 704);
  ParserH264 receiver;
  ASSERT_EQ(receiver.ParseFrame(cropped[0].data(), static_cast<int>(cropped[0].size())), 0);
  const SpsH264* sps = receiver.sps(0);
  ASSERT_NE(sps, nullptr);
  EXPECT_EQ(sps->pic_width_in_mbs_minus1 + 1, 80);
  EXPECT_EQ(sps->pic_height_in_map_units_minus1 + 1, 45);
  EXPECT_TRUE(sps->frame_cropping_flag);
  // For 4:2:0 frames the vertical crop offset counts in steps of two lines: 8 * 2 = 16, and 720 -
  // 16 = 704.
  EXPECT_EQ(sps->frame_crop_bottom_offset, 8);
  EXPECT_EQ(sps->height, 704);
  const std::vector<test::DecodedPicture> pictures = test::DecodeAll(cropped);
  ASSERT_EQ(pictures.size(), 4u);
  for (const test::DecodedPicture& picture : pictures) {
    EXPECT_EQ(picture.width, 1280);
    EXPECT_EQ(picture.height, 704);
  }

  // The configured size, a size larger than the coded one, or no size at all: the
  // encoder's SPS goes out as it is.
  ParserH264 splitter;
  ASSERT_EQ(splitter.SplitNalUnits(raw[0].data(), static_cast<int>(raw[0].size())), 0);
  // Copied before the loop, where the same splitter is used again and its offsets then belong to
  // another unit.
  const Bytes original_sps(raw[0].begin() + splitter.nal_offset(0),
                           raw[0].begin() + splitter.nal_offset(0) + splitter.nal_size(0));
  for (const auto& target : {std::make_pair(1280, 720), std::make_pair(1920, 1088),
                             std::make_pair(0, 0)}) {
    const std::vector<Bytes> sent = test::RewriteUnits(raw, 1, target.first, target.second);
    ASSERT_EQ(splitter.SplitNalUnits(sent[0].data(), static_cast<int>(sent[0].size())), 0);
    EXPECT_EQ(Bytes(sent[0].begin() + splitter.nal_offset(0),
                    sent[0].begin() + splitter.nal_offset(0) + splitter.nal_size(0)),
              original_sps)
        << target.first << "x" << target.second;
  }
}

// A high-profile SPS of 640 x 480 up to its VUI flag, with one scaling list present when
// asked for.
test::SyntaxWriter HighSpsUpToVui(bool scaling_list) {
  test::SyntaxWriter w = test::SpsHead(100, 0);
  // In order: chroma format 4:2:0, luma and chroma bit depth 8, no transform bypass, then the flag
  // that announces scaling lists.
  w.Ue(1).Ue(0).Ue(0).Flag(false).Flag(scaling_list);
  if (scaling_list) {
    w.Flag(true);
    // The values are differences from a starting value of 8: the first gives 8 + 8 = 16 and the
    // zeros repeat it, which makes a flat 4x4 list of 16s. The flags in the next loop mark the
    // other seven lists as absent.
    for (int i = 0; i < 16; ++i) w.Se(i == 0 ? 8 : 0);
    for (int i = 1; i < 8; ++i) w.Flag(false);
  }
  // The sizes are stored minus one: (39 + 1) * 16 = 640 and (29 + 1) * 16 = 480. The last flag
  // says there is no cropping, so the next bit is the VUI flag, which the caller must write.
  w.Ue(0).Ue(2).Ue(1).Flag(false).Ue(39).Ue(29).Flag(true).Flag(true).Flag(false);
  return w;
}

Bytes IdrUnit(const Bytes& sps) {
  // The slice keeps the default field widths of SliceFields, so the SPS passed in has to agree
  // with them on the length of frame_num and on the picture order count type. Otherwise the header
  // would be read at the wrong bits.
  test::SliceFields idr;
  idr.idr = true;
  idr.slice_type = kSliceI;
  return test::Concat({sps, test::PpsNal(test::PpsFields()), test::SliceNal(idr)});
}

TEST(RewriteFrame, SpsValuesTheWriterCannotCarry) {
  // A scaling list is never written: the SPS goes out unchanged.
  const Bytes with_list = IdrUnit(test::NalUnit(3, 7, HighSpsUpToVui(true).Flag(false).Rbsp()));
  // A target of 464 lines asks for cropping, so the height of 480 found below shows that the
  // encoder's SPS was kept instead.
  const std::vector<Bytes> kept = test::RewriteUnits({with_list}, 1, 640, 464);
  ASSERT_EQ(kept.size(), 1u);
  ParserH264 check;
  ASSERT_EQ(check.ParseFrame(kept[0].data(), static_cast<int>(kept[0].size())), 0);
  EXPECT_EQ(check.sps(0)->height, 480);
  EXPECT_TRUE(check.sps(0)->seq_scaling_list_present_flag[0]);

  // A 32-bit time scale with its top bit set is written as it stands.
  test::SyntaxWriter timing = HighSpsUpToVui(false);
  // The first flag is the VUI flag itself. The next four leave out aspect ratio, overscan, video
  // signal and chroma location, and the sixth announces the timing fields.
  timing.Flag(true).Flag(false).Flag(false).Flag(false).Flag(false).Flag(true);
  timing.U(32, 1).U(32, 0x80000000u).Flag(true);
  timing.Flag(false).Flag(false).Flag(false).Flag(false);
  const Bytes with_timing = IdrUnit(test::NalUnit(3, 7, timing.Rbsp()));
  const std::vector<Bytes> cropped = test::RewriteUnits({with_timing}, 1, 640, 464);
  ASSERT_EQ(check.ParseFrame(cropped[0].data(), static_cast<int>(cropped[0].size())), 0);
  // The cropped height proves that this SPS went through the writer, so the time scale below was
  // written anew and not merely copied. 0x80000000 is one more than a signed 32-bit integer can
  // hold.
  EXPECT_EQ(check.sps(0)->height, 464);
  EXPECT_EQ(check.sps(0)->vui.time_scale, 0x80000000u);
  EXPECT_TRUE(check.sps(0)->vui.fixed_frame_rate_flag);
}

TEST(SpsH264, WriteSpsReproducesTheEncodersSps) {
  // High profile carries chroma format, bit depth and scaling fields that baseline leaves out, so
  // the two profiles cover both forms of the SPS.
  for (const char* profile : {"high", "baseline"}) {
    test::X264Config config;
    config.profile = profile;
    const std::vector<Bytes> raw = RawClip(config, 1);
    ParserH264 parser;
    ASSERT_EQ(parser.ParseFrame(raw[0].data(), static_cast<int>(raw[0].size())), 0);
    ASSERT_EQ(parser.SplitNalUnits(raw[0].data(), static_cast<int>(raw[0].size())), 0);
    NaluH264 nalu;
    ASSERT_EQ(parser.sps(0)->WriteSps(&nalu), 0);
    EXPECT_EQ(nalu.nal_unit_type, 7);
    EXPECT_EQ(nalu.nal_ref_idc, 3);
    // Stop bit and escapes as the NAL writer adds them, against the encoder's bytes.
    Bytes rbsp = nalu.bitstream->data;
    // Number of bits used in the last byte. At 0 that byte is full and the stop bit needs a byte
    // of its own; with 3 bits used it is 0x80 >> 3 = 0x10, and the zeros behind it fill up the
    // byte.
    const int bit = static_cast<int>(nalu.bitstream->bit_position & 7);
    if (bit == 0) {
      rbsp.push_back(0x80);
    } else {
      rbsp.back() |= static_cast<uint8_t>(0x80 >> bit);
    }
    const Bytes written = test::Escape(rbsp);
    // The one added skips the NAL header byte. WriteSps does not put it into the bitstream but
    // reports it through nal_unit_type and nal_ref_idc.
    const Bytes original(raw[0].begin() + parser.nal_offset(0) + 1,
                         raw[0].begin() + parser.nal_offset(0) + parser.nal_size(0));
    EXPECT_EQ(written, original) << profile;
  }
}

TEST(RewriteFrame, NothingIsWrittenBeyondTheCapacity) {
  const std::vector<Bytes> raw = RawClip(test::X264Config(), 2);
  ParserH264 sender;
  sender.SetTargetSize(640, 480);
  Bytes first(raw[0].size() + 256);
  ASSERT_EQ(sender.ParseFrame(raw[0].data(), static_cast<int>(raw[0].size())), 0);
  // The intra frame has to be rewritten first: it becomes the reference that the SEI of the
  // following P frame names.
  ASSERT_GT(sender.RewriteFrame(first.data(), static_cast<int>(first.size()), raw[0].data(),
                                static_cast<int>(raw[0].size()), 1),
            0);

  const Bytes& p = raw[1];
  const int length = static_cast<int>(p.size());
  ASSERT_EQ(sender.ParseFrame(p.data(), length), 0);
  // Taken after ParseFrame, so the comparisons below measure what RewriteFrame alone changes.
  const ParserH264::ReferenceState before = sender.GetReferenceState();
  const int kGuard = 32;
  // Room for the bare unit but no SEI, one byte too few for the unit, and no room at all.
  for (int capacity : {length, length - 1, 0}) {
    Bytes out(capacity + kGuard, 0xCC);
    const int written = sender.RewriteFrame(out.data(), capacity, p.data(), length, 2);
    if (capacity >= length) {
      // The SEI does not fit: the unit goes out as the encoder made it.
      ASSERT_EQ(written, length);
      EXPECT_EQ(Bytes(out.begin(), out.begin() + length), p);
    } else {
      EXPECT_EQ(written, -1);
    }
    EXPECT_EQ(Bytes(out.begin() + capacity, out.end()), Bytes(kGuard, 0xCC)) << capacity;
    // The model stays put even when the unit went out unchanged, so the same parsed frame can be
    // rewritten again with a larger buffer, as happens after the loop.
    EXPECT_EQ(sender.GetReferenceState(), before) << capacity;
  }
  Bytes out(length + 64);
  EXPECT_GT(sender.RewriteFrame(out.data(), static_cast<int>(out.size()), p.data(), length, 2),
            length);
  // With room for the SEI the frame is taken into the reference model.
  EXPECT_FALSE(sender.GetReferenceState() == before);
}

TEST(RewriteFrame, ABrokenSliceHeaderPassesThroughUnchanged) {
  ParserH264 sender;
  const std::vector<Bytes> raw = RawClip(test::X264Config(), 1);
  ASSERT_EQ(sender.ParseFrame(raw[0].data(), static_cast<int>(raw[0].size())), 0);
  Bytes out(raw[0].size() + 256);
  ASSERT_GT(sender.RewriteFrame(out.data(), static_cast<int>(out.size()), raw[0].data(),
                                static_cast<int>(raw[0].size()), 1),
            0);
  const ParserH264::ReferenceState before = sender.GetReferenceState();
  // A slice type beyond 9 is broken.
  test::SliceFields broken;
  broken.slice_type = 7;
  broken.frame_num = 1;
  const Bytes unit = test::SliceNal(broken);
  EXPECT_EQ(sender.ParseFrame(unit.data(), static_cast<int>(unit.size())), -1);
  // Cleared so that bytes left from the intra frame cannot pass for a copy of the broken unit.
  out.assign(unit.size() + 256, 0);
  ASSERT_EQ(sender.RewriteFrame(out.data(), static_cast<int>(out.size()), unit.data(),
                                static_cast<int>(unit.size()), 2),
            static_cast<int>(unit.size()));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + unit.size()), unit);
  // A frame whose header could not be parsed does not enter the reference model.
  EXPECT_EQ(sender.GetReferenceState(), before);
}

TEST(InsertSei, EscapesThePayloadAndKeepsToTheCapacity) {
  const std::vector<Bytes> raw = RawClip(test::X264Config(), 2);
  const Bytes& p = raw[1];
  ParserH264 parser;
  const Bytes payload = {0x10, 0x00, 0x00, 0x01, 0x20};
  Bytes out(p.size() + 64);
  // This parser has not parsed anything: InsertSei works on the given unit alone.
  const int length = parser.InsertSei(out.data(), static_cast<int>(out.size()), p.data(),
                                      static_cast<int>(p.size()), payload.data(), 5, 200);
  ASSERT_GT(length, 0);
  out.resize(length);
  // 0xC8 is payload type 200. The size byte stays 5, because the 03 inserted after the two zeros
  // belongs to the NAL escaping and not to the payload.
  const Bytes escaped = {0, 0, 0, 1, 0x06, 0xC8, 0x05, 0x10, 0x00, 0x00, 0x03, 0x01, 0x20, 0x80};
  EXPECT_EQ(Bytes(out.begin(), out.begin() + escaped.size()), escaped);
  ParserH264 reader;
  uint8_t back[8];
  EXPECT_EQ(reader.GetSeiPayload(back, sizeof(back), out.data(), length, 200), 5);
  EXPECT_EQ(Bytes(back, back + 5), payload);

  // 10 bytes cannot even hold the 14-byte SEI NAL unit, and length - 1 lacks just the last byte.
  // Unlike RewriteFrame, InsertSei does not fall back to the plain unit but fails.
  for (int capacity : {10, length - 1}) {
    Bytes small(capacity + 16, 0xCC);
    EXPECT_EQ(parser.InsertSei(small.data(), capacity, p.data(), static_cast<int>(p.size()),
                               payload.data(), 5, 200),
              -1);
    EXPECT_EQ(Bytes(small.begin() + capacity, small.end()), Bytes(16, 0xCC));
  }
}

TEST(ParseHeaderInfo, EncoderSettingsOfAnIntraFrame) {
  for (const auto& size : {std::make_pair(640, 480), std::make_pair(1920, 1080)}) {
    test::X264Config config;
    config.width = size.first;
    config.height = size.second;
    const std::vector<Bytes> raw = RawClip(config, 2);
    ParserH264 parser;
    EXPECT_TRUE(parser.ParseHeaderInfo(raw[0].data(), static_cast<int>(raw[0].size())));
    const AvcHeaderInfo& info = parser.header_info();
    EXPECT_EQ(info.valid, 1);
    EXPECT_EQ(info.profile_idc, 100);
    EXPECT_EQ(info.width, size.first);
    // The height after cropping: 1080, not the 1088 coded lines.
    EXPECT_EQ(info.height, size.second);
    EXPECT_EQ(info.max_num_ref_frames, 1);
    EXPECT_EQ(info.chroma_format, 1);
    EXPECT_EQ(info.rate_control_method, 2);
    EXPECT_EQ(info.rate_factor, 23);
    EXPECT_EQ(info.entropy_coding_mode_flag, 1);
    EXPECT_EQ(info.transform_8x8_mode_flag, 1);
    EXPECT_EQ(info.vui_parameters_present_flag, 1);
    // 5 and 2 are the standard's codes for unspecified, which also apply when the stream leaves
    // the fields out.
    EXPECT_EQ(info.video_format, 5);
    EXPECT_EQ(info.matrix_coefficients, 2);
    // A P frame has no I slice to take the settings from.
    EXPECT_FALSE(parser.ParseHeaderInfo(raw[1].data(), static_cast<int>(raw[1].size())));
    // The failed call clears the flag that the intra frame had set, so settings from an earlier
    // frame do not pass for those of this one.
    EXPECT_EQ(parser.header_info().valid, 0);
  }

  test::SpsFields sps;
  sps.vui = true;
  ParserH264 parser;
  const Bytes plain = IdrUnit(test::SpsNal(sps));
  // This hand-made unit has no SEI, so the header info does not depend on the encoder's settings
  // message.
  EXPECT_TRUE(parser.ParseHeaderInfo(plain.data(), static_cast<int>(plain.size())));
  EXPECT_EQ(parser.header_info().profile_idc, 66);
  // aspect_ratio_idc 1 leaves the record's aspect ratio at 0:0, which Table E-1 lacks.
  sps.aspect_ratio_idc = 1;
  const Bytes square = IdrUnit(test::SpsNal(sps));
  EXPECT_FALSE(parser.ParseHeaderInfo(square.data(), static_cast<int>(square.size())));
}

TEST(ReformatLayoutJson, FourDecimalsPerRegion) {
  const std::string layout =
      "{\"canvas\":1,\"regions\":[{\"uid\":1,\"x\":0.1,\"y\":0.2,\"w\":0.3,\"h\":0.4},"
      "{\"uid\":2,\"x\":1,\"y\":0,\"w\":0.25,\"h\":0.125}]}";
  char out[512];
  // The result is the number of regions rewritten.
  EXPECT_EQ(ParserH264::ReformatLayoutJson(layout.data(), static_cast<int>(layout.size()), out,
                                           sizeof(out)),
            2);
  // Reading the buffer as a C string relies on the function ending its text with a zero. Whole
  // numbers get decimals too, as 1 becomes 1.0000, while canvas and uid stay as they were.
  EXPECT_EQ(std::string(out),
            "{\"canvas\":1,\"regions\":[{\"uid\":1,\"x\":0.1000,\"y\":0.2000,\"w\":0.3000,"
            "\"h\":0.4000,},{\"uid\":2,\"x\":1.0000,\"y\":0.0000,\"w\":0.2500,\"h\":0.1250,}]}");

  const std::string none = "{\"regions\":[]}";
  EXPECT_EQ(ParserH264::ReformatLayoutJson(none.data(), static_cast<int>(none.size()), out,
                                           sizeof(out)),
            0);
  // A region lacking one of its four values is not counted.
  const std::string no_h = "{\"x\":0.1,\"y\":0.2,\"w\":0.3}";
  EXPECT_EQ(ParserH264::ReformatLayoutJson(no_h.data(), static_cast<int>(no_h.size()), out,
                                           sizeof(out)),
            0);

  // The longer text does not fit: nothing beyond the capacity is touched.
  const int capacity = static_cast<int>(layout.size()) + 4;
  // Four spare characters are too few: the numbers of the first region alone grow by 4 * 3 = 12.
  // The filler Z does not occur in the layout, so an overrun would show.
  std::vector<char> small(capacity + 16, 'Z');
  // Running out of room gives 0, the same result as a layout without regions, and not the count of
  // regions that did fit.
  EXPECT_EQ(ParserH264::ReformatLayoutJson(layout.data(), static_cast<int>(layout.size()),
                                           small.data(), capacity),
            0);
  EXPECT_EQ(std::string(small.begin() + capacity, small.end()), std::string(16, 'Z'));
}

}  // namespace
}  // namespace TavroRTC
