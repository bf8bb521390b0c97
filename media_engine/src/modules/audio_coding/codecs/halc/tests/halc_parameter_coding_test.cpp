// Parameter and excitation coding both directions, the core packet format (table of contents,
// redundancy search) and the excitation level measure.
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "halc_stream_builder.h"
#include "modules/audio_coding/codecs/halc/interface/halc_main.h"
#include "modules/audio_coding/codecs/halc/interface/halc_sdk.h"

namespace {

using halc_test::EncodePacket;
using halc_test::Frame;
using halc_test::RandomFrame;

// Writes random frames into packets and reads them back, expecting each decoded field to match the
// one rebuilt from the written indices through the same tables and dequantisers. The same packets
// then go through the table-of-contents reader and the redundancy search. Further tests feed
// damaged packets and overlong escape runs, and check the excitation level, NLSF spacing and pitch
// lags on fixed or seeded input. The codebook depends on signal type and on rate: 8 kHz uses order
// 10, the other rates share order 16.
const HALC_NLSF_CB_struct* Codebook(int fs_kHz, int signal_type) {
  if (fs_kHz == 8) return signal_type == 0 ? &HALC_NLSF_CB0_10 : &HALC_NLSF_CB1_10;
  return signal_type == 0 ? &HALC_NLSF_CB0_16 : &HALC_NLSF_CB1_16;
}

// Reads a packet's frames back with the decoder's parameter decoding and compares every field with
// what was written.
void ExpectRoundTrip(int fs_kHz, const std::vector<Frame>& frames, const std::vector<uint8_t>& packet,
                     int last_termination, int lbrr_bytes) {
  // Being static, the state survives between calls, so it has to be initialised before the rate
  // and the range decoder are set.
  static HALC_decoder_state st;
  HALC_init_decoder(&st);
  HALC_decoder_set_fs(&st, fs_kHz);
  st.first_frame_after_reset = 0;
  HALC_range_dec_init(&st.rc, packet.data(), (int)packet.size());
  int order = fs_kHz == 8 ? 10 : 16;
  // Taken before any frame is decoded. The expected gains then advance their own copy of the
  // index, independent of the one the decoder updates.
  int prev_gain_index = st.last_gain_index;
  for (size_t f = 0; f < frames.size(); f++) {
    SCOPED_TRACE(testing::Message() << "fs " << fs_kHz << " frame " << f);
    const HALC_encoder_control& c = frames[f].ctrl;
    HALC_decoder_control d{};
    int32_t q[HALC_MAX_FRAME_LENGTH];
    // The decoder needs the frame's position in the packet, just as the gain dequantiser below
    // gets a flag that is clear for the first frame only.
    st.frames_decoded = (int)f;
    HALC_decode_parameters(&st, &d, q, 1);
    ASSERT_EQ(st.rc.error, 0);
    EXPECT_EQ(st.fs_kHz, fs_kHz);
    EXPECT_EQ(d.signal_type, c.signal_type);
    EXPECT_EQ(d.offset_type, c.offset_type);
    int32_t gains[4];
    int gi[4] = {c.gain_indices[0], c.gain_indices[1], c.gain_indices[2], c.gain_indices[3]};
    HALC_gains_dequant(gains, gi, &prev_gain_index, f > 0);
    for (int k = 0; k < 4; k++) EXPECT_EQ(d.subframe_gain_Q16[k], gains[k]) << k;
    int32_t nlsf[16];
    int idx[10];
    for (int s = 0; s < 10; s++) idx[s] = c.nlsf_indices[s];
    HALC_NLSF_MSVQ_decode(nlsf, Codebook(fs_kHz, c.signal_type), idx, order);
    for (int k = 0; k < order; k++) EXPECT_EQ(st.prev_NLSF_Q15[k], nlsf[k]) << k;
    EXPECT_EQ(d.nlsf_interp_Q2, c.nlsf_interp_Q2);
    if (c.signal_type == 0) {
      int lags[4];
      HALC_decode_pitch(c.lag_index, c.contour_index, lags, fs_kHz);
      for (int k = 0; k < 4; k++) EXPECT_EQ(d.pitch_lags[k], lags[k]);
      EXPECT_EQ(d.per_index, c.per_index);
      // Each subframe has five taps, and its index picks a row of the codebook: index 3 starts at
      // entry 15.
      for (int k = 0; k < 4; k++)
        for (int t = 0; t < 5; t++)
          EXPECT_EQ(d.ltp_taps_Q14[k * 5 + t], HALC_LTP_vq_ptrs_Q14[c.per_index][c.ltp_index[k] * 5 + t]);
      EXPECT_EQ(d.ltp_state_scale_Q14, HALC_LTPScales_table_Q14[c.ltp_scale_index]);
    }
    EXPECT_EQ(d.frame_seed, c.frame_seed);
    for (int i = 0; i < 20 * fs_kHz; i++) ASSERT_EQ(q[i], frames[f].pulses[i]) << "pulse " << i;
    EXPECT_EQ(st.vad_flag, frames[f].vad);
    // Termination 1 means another frame follows. The last frame carries the caller's value, which
    // also tells whether redundant data comes after it.
    int term = f + 1 < frames.size() ? 1 : last_termination;
    EXPECT_EQ(st.frame_termination, term);
    // The count is pinned on the last frame, where what remains must be exactly the redundant
    // data, or 0 without any.
    EXPECT_EQ(st.bytes_left, f + 1 < frames.size() ? st.bytes_left : lbrr_bytes);
  }
  EXPECT_EQ(st.rc.error, 0);
}

TEST(HALCEncodeParameters, RandomFrameSetsRoundTrip) {
  std::mt19937 rng(51);
  for (int fs : {8, 12, 16, 24}) {
    for (int trial = 0; trial < 40; trial++) {
      // The trial number drives the mix: one to five frames per packet, and redundancy in every
      // fourth trial.
      int n = 1 + trial % 5;
      std::vector<Frame> frames;
      for (int f = 0; f < n; f++) frames.push_back(RandomFrame(rng, fs, f == 0, rng() % 2, trial % 3 == 0));
      bool with_lbrr = trial % 4 == 1;
      std::vector<uint8_t> lbrr;
      int last = 0;
      if (with_lbrr) {
        lbrr = EncodePacket(fs, {RandomFrame(rng, fs, 1, true, false)});
        // Termination 2 stands for redundancy at offset 1 and 3 for offset 2. Trial 1 gives 2 and
        // trial 5 gives 3, so both are covered.
        last = trial % 8 == 1 ? 2 : 3;
      }
      std::vector<uint8_t> packet = EncodePacket(fs, frames, last, lbrr);
      ASSERT_LE(packet.size(), 1024u);
      ExpectRoundTrip(fs, frames, packet, last, (int)lbrr.size());
      // A fatal assertion in the helper only leaves the helper, so the loop has to be stopped
      // here.
      if (HasFatalFailure()) return;

      HALC_SDK_TOC toc;
      HALC_SDK_get_TOC(packet.data(), (int)packet.size(), &toc);
      EXPECT_EQ(toc.corrupt, 0);
      EXPECT_EQ(toc.frames_in_packet, n);
      EXPECT_EQ(toc.fs_kHz, fs);
      EXPECT_EQ(toc.in_band_fec_offset, with_lbrr ? last - 1 : 0);
      for (int f = 0; f < n; f++) {
        EXPECT_EQ(toc.vad_flags[f], frames[f].vad);
        EXPECT_EQ(toc.sigtype_flags[f], frames[f].ctrl.signal_type);
      }

      uint8_t found[HALC_MAX_PACKET_BYTES];
      for (int offset = 1; offset <= 3; offset++) {
        // Starting from -1 exposes a search that returns without setting the count.
        int16_t count = -1;
        HALC_SDK_search_for_LBRR(packet.data(), (int)packet.size(), offset, found, &count);
        // The redundant data may be found only at its own offset. Offset 3 must come back empty in
        // every trial.
        bool expected = with_lbrr && offset < 3 && offset == last - 1;
        ASSERT_EQ(count, expected ? (int)lbrr.size() : 0) << "offset " << offset;
        if (expected) {
          EXPECT_EQ(0, std::memcmp(found, lbrr.data(), lbrr.size()));
        }
      }
    }
  }
}

TEST(HALCSDKGetTOC, CorruptPackets) {
  std::mt19937 rng(3);
  // Six frames do not fit a packet; a truncated packet fails its checks.
  std::vector<Frame> six;
  for (int f = 0; f < 6; f++) six.push_back(RandomFrame(rng, 16, f == 0, false, false));
  std::vector<uint8_t> p = EncodePacket(16, six);
  HALC_SDK_TOC toc;
  HALC_SDK_get_TOC(p.data(), (int)p.size(), &toc);
  EXPECT_EQ(toc.corrupt, 1);
  EXPECT_EQ(toc.frames_in_packet, 0);
  std::vector<uint8_t> one = EncodePacket(16, {RandomFrame(rng, 16, 1, true, false)});
  HALC_SDK_get_TOC(one.data(), (int)one.size() / 2, &toc);
  EXPECT_EQ(toc.corrupt, 1);
  HALC_SDK_get_TOC(nullptr, 0, &toc);
  EXPECT_EQ(toc.corrupt, 1);
  EXPECT_STREQ(HALC_SDK_get_version(), "1.0.8");
}

// A stream of a rate level and then escape symbols for the first block.
std::vector<uint8_t> EscapeStream(int escapes) {
  // Symbol 19 is the escape. The first is coded with the table of rate level 0, and the following
  // ones, like the closing count of 1, with table 9. Seven escapes thus mean one symbol 19 from
  // table 0 and six from table 9. The other nine blocks are empty, making ten blocks of 16 for 160
  // samples.
  HALC_range_coder_state rc;
  HALC_range_enc_init(&rc);
  HALC_range_encoder(&rc, 0, HALC_rate_levels_CDF[1]);
  HALC_range_encoder(&rc, 19, HALC_pulses_per_block_CDF[0]);
  for (int i = 1; i < escapes; i++) HALC_range_encoder(&rc, 19, HALC_pulses_per_block_CDF[9]);
  HALC_range_encoder(&rc, 1, HALC_pulses_per_block_CDF[9]);
  for (int b = 1; b < 10; b++) HALC_range_encoder(&rc, 0, HALC_pulses_per_block_CDF[0]);
  // The coder must be wrapped up before its length is read, so that the copied bytes hold the
  // whole stream.
  HALC_range_enc_wrap_up(&rc);
  int n;
  HALC_range_coder_get_length(&rc, &n);
  return std::vector<uint8_t>(rc.buffer, rc.buffer + n);
}

// Ten escapes in a row are still valid, and the eleventh makes the stream corrupt.
TEST(HALCDecodePulses, EscapeRunsAreBounded) {
  struct Case {
    int escapes;
    bool corrupt;
  } cases[] = {{7, false}, {10, false}, {11, true}, {200, true}};
  for (const Case& c : cases) {
    std::vector<uint8_t> s = EscapeStream(c.escapes);
    HALC_range_coder_state rc;
    HALC_range_dec_init(&rc, s.data(), (int)s.size());
    HALC_decoder_control ctrl{};
    // Selects the same rate level table that EscapeStream encoded with.
    ctrl.signal_type = 1;
    int32_t q[160];
    HALC_decode_pulses(&rc, &ctrl, q, 160);
    EXPECT_EQ(rc.error != 0, c.corrupt) << c.escapes;
    // The bound holds for corrupt streams too. As q starts uninitialised, this relies on the
    // decoder filling all 160 values even after an error.
    for (int i = 0; i < 160; i++) EXPECT_LT(std::abs(q[i]), 1 << 12) << c.escapes;
  }
}

// The level depends on the signal and offset type together, not on the rate: voiced with type 1
// and unvoiced with type 0 both give 4579, about 0.14 in Q15.
TEST(HALCGetExcRmsFIX, ZeroPulsesGiveTheOffsetLevel) {
  struct Case {
    int signal_type, offset_type, fs_kHz;
    int32_t level;
  } cases[] = {{0, 1, 8, 4579}, {0, 1, 16, 4579}, {1, 0, 8, 4579}, {0, 0, 8, 3433}, {0, 0, 16, 3433}};
  for (const Case& c : cases) {
    HALC_encoder_state st{};
    st.frame_len = 20 * c.fs_kHz;
    st.subframe_len = 5 * c.fs_kHz;
    HALC_encoder_control ctrl{};
    ctrl.signal_type = c.signal_type;
    ctrl.offset_type = c.offset_type;
    HALC_get_exc_rms_FIX(&ctrl, &st);
    for (int k = 0; k < 4; k++) EXPECT_EQ(st.exc_level_Q15[k], c.level) << c.fs_kHz << " " << c.offset_type;
  }
}

TEST(HALCNLSFStabilize, SpacingIsRestored) {
  // Ten values have eleven distances: the first is the floor, the last the gap below 32768, here a
  // ceiling of 32668. They add up to 2000, so a valid spacing always exists.
  const int32_t d[11] = {100, 200, 200, 200, 200, 200, 200, 200, 200, 200, 100};
  std::mt19937 rng(7);
  for (int t = 0; t < 200; t++) {
    int32_t x[10];
    // Inputs run from -100 to 32899 in random order, so they may be unsorted and beyond both
    // edges.
    for (int i = 0; i < 10; i++) x[i] = (int32_t)(rng() % 33000) - 100;
    HALC_NLSF_stabilize(x, d, 10);
    EXPECT_GE(x[0], d[0]);
    for (int i = 1; i < 10; i++) EXPECT_GE(x[i] - x[i - 1], d[i]) << t;
    EXPECT_LE(x[9], 32768 - d[10]);
  }
}

TEST(HALCDecodePitch, LagsFromIndices) {
  int lags[4];
  // Lag index 0 is 2 ms, 32 samples at 16 kHz. Contour 17 is flat, while contour 0 rises from 32 -
  // 9 = 23 to 32 + 9 = 41.
  HALC_decode_pitch(0, 17, lags, 16);
  for (int k = 0; k < 4; k++) EXPECT_EQ(lags[k], 32);
  HALC_decode_pitch(0, 0, lags, 16);
  EXPECT_EQ(lags[0], 23);
  EXPECT_EQ(lags[3], 41);
  // At 8 kHz index 128 is the longest base lag, 16 + 128 = 144, which contour 1 moves by +2 in the
  // first subframe and -1 in the last.
  HALC_decode_pitch(128, 1, lags, 8);
  EXPECT_EQ(lags[0], 146);
  EXPECT_EQ(lags[3], 143);
}

}  // namespace
