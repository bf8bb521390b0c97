// NLSF quantisation, encode side, and the round trip of the analysis' indices through the
// parameter coding.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "halc_analysis_encoder.h"
#include "modules/audio_coding/codecs/halc/interface/halc_fixed_point.h"
#include "halc_analysis_signals.h"
#include "halc_stream_builder.h"
#include "modules/audio_coding/codecs/halc/interface/halc_main.h"

namespace {

// Unquantised NLSFs of the speech fixture's loud frames, from the full-frame LPC analysis.
std::vector<std::vector<int32_t>> SpeechNlsfs(int fs_kHz, int max_frames) {
  // The order is 10 at 8 kHz and 16 otherwise; a frame lasts 20 ms and a subframe 5 ms.
  const int order = fs_kHz == 8 ? 10 : 16, n = 20 * fs_kHz, sub = 5 * fs_kHz;
  std::vector<int16_t> speech = halc_test::SpeechAt(fs_kHz * 1000);
  std::vector<std::vector<int32_t>> out;
  // Starts at frame 1 because the first block below reads order samples from before the frame.
  for (int f = 1; (f + 1) * n < (int)speech.size() && (int)out.size() < max_frames; f++) {
    double e = 0;
    for (int i = 0; i < n; i++) e += (double)speech[f * n + i] * speech[f * n + i];
    // Skips frames with a mean power below 1e4, an RMS of 100.
    if (e / n < 1e4) continue;
    std::vector<int16_t> x;
    // Each subframe is stored with the order samples before it, so that prediction can start at
    // its first sample. At 16 kHz that makes four blocks of 16 + 80 = 96 samples, the block length
    // passed to HALC_find_LPC_FIX.
    for (int k = 0; k < 4; k++) x.insert(x.end(), &speech[f * n + k * sub - order], &speech[f * n + (k + 1) * sub]);
    std::vector<int32_t> nlsf(order), prev(order, 0);
    int interp;
    HALC_find_LPC_FIX(nlsf.data(), &interp, prev.data(), 0, order, x.data(), sub + order);
    out.push_back(nlsf);
  }
  return out;
}

// The search's own cost of a path: weighted error of the final residual plus the rate term.
int32_t PathCost(const std::vector<int32_t>& in, const std::vector<int32_t>& w, const HALC_NLSF_CB_struct* cb,
                 const int* path, int32_t mu_Q15) {
  const int order = (int)in.size();
  std::vector<int32_t> res = in;
  int32_t rate = 0;
  for (int s = 0; s < cb->n_stages; s++) {
    for (int i = 0; i < order; i++) res[i] -= cb->stages[s].vectors_Q15[path[s] * order + i];
    rate += cb->stages[s].rates_Q5[path[s]];
  }
  const int16_t zero[16] = {0};
  int32_t err;
  // The codebook here is a single all-zero vector, so the error is simply the weighted energy of
  // the residual left after the last stage.
  HALC_NLSF_VQ_sum_error_FIX(&err, res.data(), w.data(), zero, 1, 1, order);
  // SMLABB multiplies the low 16 bits of both factors, so the summed rate has to fit in 16 bits. A
  // rate of 100 with a weight of 40 adds 4000.
  return SMLABB(err, rate, mu_Q15);
}

int32_t DistanceToPrev(const int32_t* a, const int32_t* prev, const std::vector<int32_t>& w) {
  int32_t sum = 0;
  for (size_t i = 0; i < w.size(); i++) {
    int32_t d = (int16_t)(a[i] - prev[i]);
    // Adds d * d * w / 65536, with w read as a 16-bit value: d = 256 and w = 100 add 65536 * 100
    // >> 16 = 100.
    sum = SMLAWB(sum, SMULBB(d, d), w[i]);
  }
  return sum;
}

struct NlsfCase {
  int fs_kHz, signal_type;
  const HALC_NLSF_CB_struct* cb;
};
const NlsfCase kNlsfCases[] = {{8, 0, &HALC_NLSF_CB0_10}, {8, 1, &HALC_NLSF_CB1_10},
                               {16, 0, &HALC_NLSF_CB0_16}, {16, 1, &HALC_NLSF_CB1_16}};
// Used both by the encoder calls and by PathCost, so that the cost measured here is the one the
// search minimised.
const int32_t kMuQ15 = 40;

// Runs the search with 1, 2, 4 and 16 survivors on the same frames. The cost is compared as a
// mean, since keeping more paths can still lose on a single frame: a path dropped early may have
// ended up cheaper.
TEST(HalcNlsfMsvqEncode, SurvivorsKeepSpacingLowerTheCostAndOneIsGreedy) {
  for (const NlsfCase& c : kNlsfCases) {
    SCOPED_TRACE(testing::Message() << c.fs_kHz << " kHz type " << c.signal_type);
    const int order = c.fs_kHz == 8 ? 10 : 16;
    auto frames = SpeechNlsfs(c.fs_kHz, 150);
    ASSERT_GE(frames.size(), 100u);
    // Starts huge so that the first survivor count passes the comparison.
    double mean_prev = 1e18;
    for (int survivors : {1, 2, 4, 16}) {
      double cost_sum = 0;
      for (const auto& nlsf : frames) {
        std::vector<int32_t> w(order), q = nlsf, prev(order, 0);
        HALC_NLSF_VQ_weights_laroia(w.data(), nlsf.data(), order);
        int idx[10];
        // q goes in unquantised and comes back quantised, while idx receives one vector index per
        // stage. The final 1 turns the fluctuation reduction off, so prev does not steer the
        // choice.
        HALC_NLSF_MSVQ_encode_FIX(idx, q.data(), c.cb, prev.data(), w.data(), kMuQ15, 0, survivors, order, 1);
        int32_t decoded[16];
        HALC_NLSF_MSVQ_decode(decoded, c.cb, idx, order);
        // The order + 1 minimum distances cover the gap from 0 to the first NLSF, the gaps between
        // neighbours and the gap from the last NLSF to 32768.
        const int32_t* d = c.cb->ndelta_min_Q15;
        EXPECT_GE(q[0], d[0]);
        for (int i = 0; i < order; i++) {
          EXPECT_EQ(decoded[i], q[i]);
          if (i > 0) EXPECT_GE(q[i] - q[i - 1], d[i]) << i;
        }
        EXPECT_GE(32768 - q[order - 1], d[order]);
        cost_sum += PathCost(nlsf, w, c.cb, idx, kMuQ15);

        if (survivors == 1) {
          // Greedy: each stage's best vector for the residual so far.
          std::vector<int32_t> res = nlsf;
          for (int s = 0; s < c.cb->n_stages; s++) {
            const HALC_NLSF_CB_stage_info& st = c.cb->stages[s];
            std::vector<int32_t> err(st.n_vectors);
            // With a single path the rate of the earlier stages would add the same amount to each
            // candidate, so passing 0 leaves the best index unchanged.
            int32_t zero_rate = 0;
            HALC_NLSF_VQ_rate_distortion_FIX(err.data(), &st, res.data(), w.data(), &zero_rate, kMuQ15, 1, order);
            int best = 0;
            // The strict comparison lets the lowest index win a tie.
            for (int i = 1; i < st.n_vectors; i++) best = err[i] < err[best] ? i : best;
            EXPECT_EQ(best, idx[s]) << "stage " << s;
            for (int i = 0; i < order; i++) res[i] -= st.vectors_Q15[best * order + i];
          }
        }
      }
      double mean = cost_sum / frames.size();
      RecordProperty("mean_cost_" + std::to_string(c.fs_kHz) + "_" + std::to_string(c.signal_type) + "_" +
                         std::to_string(survivors),
                     std::to_string(mean));
      EXPECT_LE(mean, mean_prev) << survivors << " survivors";
      mean_prev = mean;
    }
  }
}

TEST(HalcNlsfMsvqEncode, FluctuationReductionPrefersTheNearerCandidate) {
  for (const NlsfCase& c : kNlsfCases) {
    SCOPED_TRACE(testing::Message() << c.fs_kHz << " kHz type " << c.signal_type);
    const int order = c.fs_kHz == 8 ? 10 : 16;
    auto frames = SpeechNlsfs(c.fs_kHz, 300);
    std::vector<int32_t> prev(order);
    // An evenly spaced starting point for the first frame; with order 16 the first value is 32768
    // / 17 = 1927.
    for (int i = 0; i < order; i++) prev[i] = (i + 1) * 32768 / (order + 1);
    int differing = 0;
    for (const auto& nlsf : frames) {
      std::vector<int32_t> w(order), off = nlsf, on = nlsf;
      HALC_NLSF_VQ_weights_laroia(w.data(), nlsf.data(), order);
      int idx_off[10], idx_on[10];
      // The two calls differ only in the last argument, where 1 switches the reduction off and 0
      // leaves it on. Sixteen survivors give it several finished paths to choose from.
      HALC_NLSF_MSVQ_encode_FIX(idx_off, off.data(), c.cb, prev.data(), w.data(), kMuQ15, 6554, 16, order, 1);
      HALC_NLSF_MSVQ_encode_FIX(idx_on, on.data(), c.cb, prev.data(), w.data(), kMuQ15, 6554, 16, order, 0);
      bool same = true;
      for (int s = 0; s < c.cb->n_stages; s++) same = same && idx_on[s] == idx_off[s];
      if (!same) {
        differing++;
        // The winner without reduction is the cheapest; the one with it is nearer the past.
        EXPECT_LE(PathCost(nlsf, w, c.cb, idx_off, kMuQ15), PathCost(nlsf, w, c.cb, idx_on, kMuQ15));
        EXPECT_LT(DistanceToPrev(on.data(), prev.data(), w), DistanceToPrev(off.data(), prev.data(), w));
      }
      // The next frame is measured against the output with reduction, so the preference builds up
      // from frame to frame.
      prev = on;
    }
    // Frames where both calls pick the same path check nothing, so at least one has to differ.
    EXPECT_GT(differing, 0);
  }
}

// The factor is in Q2: 4 is 1.0 and puts the current NLSFs in both halves, while 2 is 0.5 and
// mixes in the previous ones for the first half. The evenly spaced previous vector differs from
// the speech frame, so the mixed filter must differ too.
TEST(HalcNlsfProcess, InterpolationFactorFourGivesEqualHalves) {
  HALC_encoder_state st;
  halc_test::SetUpAnalysisState(&st, 16, 2);
  st.first_frame_after_reset = 0;
  for (int i = 0; i < 16; i++) st.prev_nlsfq_Q15[i] = (i + 1) * 32768 / 17;
  auto frames = SpeechNlsfs(16, 3);
  for (int interp : {4, 2}) {
    HALC_encoder_control ctrl{};
    ctrl.signal_type = 0;
    ctrl.nlsf_interp_Q2 = interp;
    std::vector<int32_t> nlsf = frames[2];
    HALC_process_NLSFs_FIX(&st, &ctrl, nlsf.data());
    bool equal = true;
    for (int i = 0; i < 16; i++) equal = equal && ctrl.lpc_coef_Q12[0][i] == ctrl.lpc_coef_Q12[1][i];
    EXPECT_EQ(interp == 4, equal) << interp;
  }
}

// Each analysed frame is written as a packet of its own and read back by a newly initialised
// decoder, so the parameters compared below must be recoverable without any earlier packet.
TEST(HalcEncoderAnalysis, SpeechIndicesRoundTripThroughTheParameterCoding) {
  for (int fs_kHz : {8, 16, 24}) {
    SCOPED_TRACE(fs_kHz);
    std::vector<int16_t> speech = halc_test::SpeechAt(fs_kHz * 1000);
    // Cuts the speech to 8 seconds, or pads it with zeros if it is shorter.
    speech.resize((size_t)fs_kHz * 1000 * 8);
    HALC_encoder_state st;
    halc_test::SetUpAnalysisState(&st, fs_kHz, 2);
    std::vector<int16_t> residual(st.la_pitch + 2 * st.frame_len);
    const int n = st.frame_len, order = st.lpc_order;
    int voiced = 0;
    for (int f = 1; (f + 1) * n + st.shape_lookahead <= (int)speech.size(); f++) {
      halc_test::Frame fr;
      halc_test::AnalyseWholeFrame(&st, &fr.ctrl, residual.data(), speech.data(), f);
      for (int k = 0; k < 4; k++) ASSERT_GE(fr.ctrl.subframe_gain_Q16[k], 0);
      // The pulses are all zero because only the parameters are compared.
      fr.pulses.assign(n, 0);
      std::vector<uint8_t> packet = halc_test::EncodePacket(fs_kHz, {fr});

      static HALC_decoder_state dec;
      HALC_init_decoder(&dec);
      HALC_decoder_set_fs(&dec, fs_kHz);
      dec.first_frame_after_reset = 0;
      HALC_range_dec_init(&dec.rc, packet.data(), (int)packet.size());
      HALC_decoder_control d{};
      int32_t q[HALC_MAX_FRAME_LENGTH];
      dec.frames_decoded = 0;
      HALC_decode_parameters(&dec, &d, q, 1);
      // Stops at a range decoder error, since the values read after one would mean nothing.
      ASSERT_EQ(0, dec.rc.error);
      ASSERT_EQ(fr.ctrl.signal_type, d.signal_type);
      int32_t nlsf[16];
      // The indices are decoded once more as a reference, which both the decoder's and the
      // encoder's stored NLSFs must equal; a difference between the two would carry into later
      // interpolated frames.
      HALC_NLSF_MSVQ_decode(nlsf, st.nlsf_cb[fr.ctrl.signal_type], fr.ctrl.nlsf_indices, order);
      for (int i = 0; i < order; i++) {
        EXPECT_EQ(nlsf[i], dec.prev_NLSF_Q15[i]);
        EXPECT_EQ(nlsf[i], st.prev_nlsfq_Q15[i]);
      }
      EXPECT_EQ(fr.ctrl.nlsf_interp_Q2, d.nlsf_interp_Q2);
      // Lags, taps and the state scale are compared for voiced frames only.
      if (d.signal_type == 0) {
        voiced++;
        for (int k = 0; k < 4; k++) EXPECT_EQ(fr.ctrl.pitch_lags[k], d.pitch_lags[k]);
        for (int i = 0; i < 20; i++) EXPECT_EQ(fr.ctrl.ltp_taps_Q14[i], d.ltp_taps_Q14[i]);
        EXPECT_EQ(fr.ctrl.ltp_state_scale_Q14, d.ltp_state_scale_Q14);
      }
      for (int k = 0; k < 4; k++) EXPECT_EQ(fr.ctrl.subframe_gain_Q16[k], d.subframe_gain_Q16[k]);
      halc_test::EndAnalysisFrame(&st, fr.ctrl);
    }
    // Makes sure that the voiced comparisons really ran at each sampling rate.
    EXPECT_GT(voiced, 50);
  }
}

}  // namespace
