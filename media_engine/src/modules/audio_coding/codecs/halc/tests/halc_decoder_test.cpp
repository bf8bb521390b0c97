// The decode path through the HALC/PESK interface and the core decoder API: audio from synthetic
// parameters, concealment, comfort noise, error codes and hostile payloads.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "halc_stream_builder.h"
#include "modules/audio_coding/codecs/halc/interface/halc_fixed_point.h"
#include "modules/audio_coding/codecs/halc/interface/halc_interface.h"
#include "modules/audio_coding/codecs/halc/interface/halc_main.h"
#include "modules/audio_coding/codecs/halc/interface/halc_sdk.h"

namespace {

using halc_test::EncodePacket;
using halc_test::Frame;
using halc_test::Synthetic;

// Owns one interface-level decoder for a test's scope. The constructor's check is non-fatal, so a
// failed creation is reported and the test runs on with whatever inst then holds.
struct Decoder {
  explicit Decoder(int rate) { EXPECT_EQ(TavroRtcHalc_CreateDecoder(&inst, (int16_t)rate), 0); }
  ~Decoder() { TavroRtcHalc_FreeDecoder(inst); }
  // type starts at -1, so the check for 0 also proves that the call wrote it. The length is passed
  // as int16_t, so a payload must stay at or below 32767 bytes or it arrives as a negative length.
  int16_t Decode(const std::vector<uint8_t>& p, int16_t* out) {
    int16_t type = -1;
    int16_t n = TavroRtcHalc_Decode(inst, p.data(), (int16_t)p.size(), out, &type);
    EXPECT_EQ(type, 0);
    return n;
  }
  HALCDecInst_t* inst = nullptr;
};

// Feeds the payloads in order through one decoder, so the state carries from frame to frame. Each
// call must return 20 ms: 320 samples at 16 kHz, 640 at 32 kHz. The latter fills out completely,
// so a higher rate would need a larger buffer.
std::vector<int16_t> DecodeAll(int rate, const Synthetic& s) {
  Decoder d(rate);
  std::vector<int16_t> pcm;
  int16_t out[640];
  for (const auto& p : s.payloads) {
    EXPECT_EQ(d.Decode(p, out), rate / 50);
    pcm.insert(pcm.end(), out, out + rate / 50);
  }
  return pcm;
}

// Normalised autocorrelation of x at lag.
double NormCorr(const std::vector<int16_t>& x, size_t start, int lag) {
  double c = 0, e0 = 0, e1 = 0;
  // The bound keeps both samples of a pair inside x, so a longer lag is measured over fewer pairs.
  for (size_t i = start; i + lag < x.size(); i++) {
    c += (double)x[i] * x[i + lag];
    e0 += (double)x[i] * x[i];
    e1 += (double)x[i + lag] * x[i + lag];
  }
  // Each side is normalised by its own energy, so a level that drifts over the signal hardly
  // lowers the result. The added 1 makes silence give 0 instead of 0 / 0.
  return c / std::sqrt(e0 * e1 + 1);
}

// Tries each lag from lo to hi, both included, and hands the winning correlation back through
// best_corr. The start value of -2 lies below any correlation, so lo is taken first, and the
// strict comparison keeps the shortest lag on a tie.
int BestLag(const std::vector<int16_t>& x, size_t start, int lo, int hi, double* best_corr) {
  int best = lo;
  *best_corr = -2;
  for (int l = lo; l <= hi; l++) {
    double c = NormCorr(x, start, l);
    if (c > *best_corr) {
      *best_corr = c;
      best = l;
    }
  }
  return best;
}

// Frequency of the largest peak of x's spectrum below max_hz, smoothed over 150 Hz so that the
// pitch harmonics form an envelope.
double SpectralPeakHz(const std::vector<int16_t>& x, size_t start, int rate, double max_hz) {
  // Sums the power of half-overlapping 1024-sample blocks under a Hann window. If x has fewer than
  // 1024 samples after start, no block runs and the result is 0 Hz.
  const int n = 1024;
  std::vector<double> power(n / 2, 0.0);
  for (size_t s = start; s + n <= x.size(); s += n / 2) {
    for (int k = 0; k < n / 2; k++) {
      std::complex<double> acc = 0;
      for (int i = 0; i < n; i++) {
        double w = 0.5 - 0.5 * std::cos(2 * M_PI * i / n);
        acc += w * x[s + i] * std::polar(1.0, -2 * M_PI * k * i / n);
      }
      power[k] += std::norm(acc);
    }
  }
  double bin_hz = (double)rate / n;
  // Half the smoothing width in bins, rounded down: at 16 kHz a bin is 15.625 Hz and 75 Hz gives 4
  // (9 bins summed), at 32 kHz a bin is 31.25 Hz and it gives 2 (5 bins).
  int reach = (int)(75 / bin_hz);
  double best = -1, best_hz = 0;
  for (int k = 0; k < n / 2 && k * bin_hz < max_hz; k++) {
    double sm = 0;
    // At either end of the spectrum the sum takes in fewer bins and is not rescaled, which weighs
    // slightly against a peak at the edge.
    for (int j = std::max(0, k - reach); j <= std::min(n / 2 - 1, k + reach); j++) sm += power[j];
    if (sm > best) {
      best = sm;
      best_hz = k * bin_hz;
    }
  }
  return best_hz;
}

// Finds where the frame's own all-pole envelope peaks: the NLSF indices are decoded with the
// codebook for the rate, turned into prediction coefficients, and 1/|A| is scanned. This gives the
// expected formant without running the decoder.
double LpcPeakHz(const Frame& f, int fs_kHz) {
  int order = fs_kHz == 8 ? 10 : 16;
  const HALC_NLSF_CB_struct* cb = fs_kHz == 8 ? &HALC_NLSF_CB0_10 : &HALC_NLSF_CB0_16;
  int idx[10];
  for (int s = 0; s < 10; s++) idx[s] = f.ctrl.nlsf_indices[s];
  int32_t nlsf[16];
  HALC_NLSF_MSVQ_decode(nlsf, cb, idx, order);
  int16_t a[16];
  HALC_NLSF2A_stable(a, nlsf, order);
  double best = 0, best_hz = 0;
  // Scans in 5 Hz steps up to half the core rate, e.g. below 4000 Hz for 8 kHz.
  for (int hz = 20; hz < fs_kHz * 500; hz += 5) {
    std::complex<double> A = 1;
    // The coefficients are Q12, hence the division by 4096, and A(z) is 1 minus the predictor,
    // with a[k] belonging to a delay of k + 1 samples.
    for (int k = 0; k < order; k++) A -= a[k] / 4096.0 * std::polar(1.0, -2 * M_PI * hz * (k + 1) / (fs_kHz * 1000.0));
    if (1 / std::abs(A) > best) {
      best = 1 / std::abs(A);
      best_hz = hz;
    }
  }
  return best_hz;
}

TEST(TavroRtcHalcDecode, VoicedSequenceShowsItsLagAndEnvelope) {
  struct Case {
    int rate, fs_kHz, lag;
  } cases[] = {{16000, 8, 80}, {16000, 8, 57}, {32000, 16, 160}, {32000, 16, 115}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " lag " << c.lag);
    Synthetic s = halc_test::VoicedSequence(c.fs_kHz, 40, c.lag);
    std::vector<int16_t> pcm = DecodeAll(c.rate, s);
    // The first quarter is left out so that the decoder's start from an empty state does not weigh
    // on the measurements.
    size_t start = pcm.size() / 4;
    int clipped = 0;
    // abs works on int here, so -32768 counts as clipped too.
    for (size_t i = start; i < pcm.size(); i++) clipped += std::abs(pcm[i]) >= 32767;
    EXPECT_LT(clipped, 10);
    double rms = 0;
    for (size_t i = start; i < pcm.size(); i++) rms += (double)pcm[i] * pcm[i];
    EXPECT_GT(std::sqrt(rms / (pcm.size() - start)), 100.0);
    // Output samples per core sample, 2 in all four cases: a core lag of 57 must show up as 114 at
    // 16 kHz, give or take one core sample.
    int up = c.rate / (1000 * c.fs_kHz);
    int expected = c.lag * up;
    double corr;
    // The search ends at one and a half times the expected lag, so that two pitch periods, which
    // correlate nearly as well as one, cannot win.
    int lag = BestLag(pcm, start, c.rate / 400, expected * 3 / 2, &corr);
    EXPECT_NEAR(lag, expected, up);
    EXPECT_GT(corr, 0.9);
    double lpc_hz = LpcPeakHz(s.frames[0], c.fs_kHz);
    // The search stops at half the core rate, since the envelope it is compared with says nothing
    // about the high band above.
    double out_hz = SpectralPeakHz(pcm, start, c.rate, c.fs_kHz * 500.0);
    EXPECT_NEAR(out_hz, lpc_hz, 200.0);
  }
}

TEST(TavroRtcHalcDecode, UnvoicedSequenceHasNoPeriodicity) {
  for (int rate : {16000, 32000}) {
    Synthetic s = halc_test::UnvoicedSequence(rate / 2000, 40, 9);
    std::vector<int16_t> pcm = DecodeAll(rate, s);
    double corr;
    // Covers lags from 2.5 ms to 18 ms, i.e. 40 to 288 samples at 16 kHz. Only the best
    // correlation matters, so the lag is ignored.
    BestLag(pcm, pcm.size() / 4, rate / 400, rate * 18 / 1000, &corr);
    EXPECT_LT(corr, 0.5) << rate;
  }
}

TEST(TavroRtcHalcDecode, EveryPayloadGivesAFrame) {
  for (int rate : {16000, 32000}) {
    // One decoder takes all the cases in turn, so each payload also meets the state that the bad
    // ones before it left behind.
    Decoder d(rate);
    int16_t out[640];
    std::vector<uint8_t> good = halc_test::VoicedSequence(rate / 2000, 1, 100).payloads[0];
    std::vector<uint8_t> corrupt = good;
    corrupt[0] ^= 0xFF;
    struct Case {
      std::vector<uint8_t> payload;
      int samples;
    } cases[] = {{good, rate / 50},
                 {corrupt, rate / 50},
                 {std::vector<uint8_t>(4, 0x55), rate / 50},     // too short: lost
                 {std::vector<uint8_t>(1255, 0x33), rate / 50},  // above 1254: refused, lost
                 {std::vector<uint8_t>(30000, 0x33), rate / 50},
                 {{}, 0}};
    for (const Case& c : cases) EXPECT_EQ(d.Decode(c.payload, out), c.samples) << c.payload.size();
    int16_t type;
    // A null payload with a positive length is treated as a loss and gives a full frame, while a
    // negative length gives no samples, like an empty payload.
    EXPECT_EQ(TavroRtcHalc_Decode(d.inst, nullptr, 10, out, &type), rate / 50);
    EXPECT_EQ(TavroRtcHalc_Decode(d.inst, good.data(), -3, out, &type), 0);
  }
  // Starts as a non-null dummy so that the check below proves a refused rate sets the handle to
  // null. It is never dereferenced.
  HALCDecInst_t* inst = reinterpret_cast<HALCDecInst_t*>(1);
  EXPECT_EQ(TavroRtcHalc_CreateDecoder(&inst, 11025), -1);
  EXPECT_EQ(inst, nullptr);
  EXPECT_EQ(TavroRtcHalc_CreateDecoder(&inst, 8000), -1);
  char text[7];
  // The version is six characters with its newline, so seven bytes is the smallest buffer that
  // holds the terminator.
  EXPECT_EQ(TavroRtcHalc_Version(text, 6), -1);
  EXPECT_EQ(TavroRtcHalc_Version(text, 7), 0);
  EXPECT_STREQ(text, "1.0.0\n");
}

TEST(HALCDecoderDecode, PayloadSplitsIntoCoreBytesAndHighBandBits) {
  HALC_DecoderConfig config = {0, 32000};
  HALC_Decoder* dec = HALC_Decoder_Init(&config);
  ASSERT_NE(dec, nullptr);
  HALC_decoder_state* core = static_cast<HALC_decoder_state*>(dec->core_state);
  int16_t out[640];
  uint16_t n = 0;
  // Four different gains, so the check below can tell which of them the core state ends up with:
  // the last, index 30.
  const int gains[4] = {1, 2, 3, 30};
  std::vector<uint8_t> hb = halc_test::HighBandBits(0x123, gains);
  // Four bytes are lost: the stored high band stays.
  ASSERT_EQ(HALC_Decoder_Decode(dec, out, &n, hb.data(), 4, 0), 0);
  EXPECT_EQ(n, 640);
  EXPECT_EQ(core->hb_gain, 0);
  // Five: one core byte, then the 32 high-band bits.
  std::vector<uint8_t> p = {0x00};
  p.insert(p.end(), hb.begin(), hb.end());
  ASSERT_EQ(HALC_Decoder_Decode(dec, out, &n, p.data(), 5, 0), 0);
  // The high-band reader ends exactly at the end of the payload, having started after the one core
  // byte.
  EXPECT_EQ(dec->bits.byte_pos, 5);
  EXPECT_EQ(core->hb_gain, highband_gain_cdbk_fix[30]);
  // The index 0x123 splits into 0x23, its low eight bits, for the first codebook and 1, the bits
  // above, for the second. The two entries are added.
  EXPECT_EQ(core->hb_NLSF_Q15[0], highband_lsp_cdbk1_fix[0x23][0] + highband_lsp_cdbk2_fix[1][0]);
  // At this level an empty payload is an error, whereas the interface above answers it with 0
  // samples.
  EXPECT_EQ(HALC_Decoder_Decode(dec, out, &n, p.data(), 0, 0), -1);
  EXPECT_EQ(HALC_Decoder_Decode(nullptr, out, &n, p.data(), 5, 0), -1);
  EXPECT_EQ(HALC_Decoder_SetPar(dec, 8, 1), -1);
  EXPECT_EQ(HALC_Decoder_SetPar(dec, HALC_DEC_PAR_FRAME_LEN, 642), -1);
  EXPECT_EQ(HALC_Decoder_SetPar(dec, HALC_DEC_PAR_SUBFRAME_LEN, 81), -1);
  EXPECT_EQ(HALC_Decoder_Uninit(dec), 0);
  EXPECT_EQ(HALC_Decoder_Uninit(nullptr), -1);
}

// Drives the core decoder without the high band. The state lives in raw memory of the size the API
// reports and is set up by the init call, not by a constructor. It must therefore be released and
// freed with operator delete, before the unique_ptr could delete it.
struct CoreDecoder {
  CoreDecoder() {
    int32_t size;
    HALC_SDK_Get_Decoder_Size(&size);
    st.reset(static_cast<HALC_decoder_state*>(operator new(size)));
    HALC_SDK_InitDecoder(st.get());
  }
  ~CoreDecoder() { operator delete(st.release()); }
  int Decode(const std::vector<uint8_t>& p, int lost, int api_rate, int16_t* out, int16_t* n) {
    ctrl.API_sample_rate = api_rate;
    // An empty vector goes in as a null pointer with length 0, the form used for lost frames. ctrl
    // persists between calls, so tests can read what the last call reported.
    return HALC_SDK_Decode(st.get(), &ctrl, lost, p.empty() ? nullptr : p.data(), (int)p.size(), out, n);
  }
  std::unique_ptr<HALC_decoder_state> st;
  HALC_SDK_DecControl ctrl{};
};

TEST(HALCSDKDecode, ErrorCodes) {
  std::mt19937 rng(11);
  std::vector<uint8_t> good = EncodePacket(16, {halc_test::RandomFrame(rng, 16, 1, true, true)});
  int16_t out[960], n = 0;
  {
    // Cut short: the frame needs more bytes than it was given.
    CoreDecoder d;
    std::vector<uint8_t> cut(good.begin(), good.end() - 2);
    EXPECT_EQ(d.Decode(cut, 0, 16000, out, &n), HALC_SDK_DEC_PAYLOAD_ERROR);
    EXPECT_EQ(d.st->rc.error, HALC_RANGE_DEC_FRAME_TOO_LONG);
    // The failed payload still yields a full 20 ms frame, and the decoder counts it as lost.
    EXPECT_EQ(n, 320);
    EXPECT_EQ(d.st->lost_frames, 1);
  }
  {
    CoreDecoder d;
    EXPECT_EQ(d.Decode(std::vector<uint8_t>(1025, 0), 0, 16000, out, &n), HALC_SDK_DEC_PAYLOAD_TOO_LARGE);
    EXPECT_EQ(n, 320);
    EXPECT_EQ(d.Decode(good, 0, 7999, out, &n), HALC_SDK_DEC_INVALID_SAMPLING_FREQUENCY);
    // The same decoder takes a good payload straight after the two refusals, so an error does not
    // leave it stuck.
    EXPECT_EQ(d.Decode(good, 0, 16000, out, &n), 0);
    EXPECT_EQ(n, 320);
  }
  {
    // Three frames take three calls; more internal frames is 1 after the first two.
    std::vector<Frame> three;
    for (int f = 0; f < 3; f++) three.push_back(halc_test::RandomFrame(rng, 8, f == 0, f != 1, false));
    std::vector<uint8_t> p = EncodePacket(8, three);
    CoreDecoder d;
    for (int f = 0; f < 3; f++) {
      // The whole packet is passed again on every call; the decoder remembers in its state which
      // frame comes next.
      EXPECT_EQ(d.Decode(p, 0, 8000, out, &n), 0);
      EXPECT_EQ(n, 160);
      EXPECT_EQ(d.ctrl.more_internal_frames, f < 2 ? 1 : 0);
    }
    EXPECT_EQ(d.ctrl.frames_per_packet, 3);
  }
}

// An output rate outside 8..48 kHz is refused with -10 and the internal count. Above 48 kHz the
// frame still comes out, at its internal rate (the caller's buffer holds more than any frame);
// below 8 kHz the caller's buffer may be smaller than the frame, so it is left as it was.
TEST(HALCSDKDecode, RefusedOutputRateStillGivesTheInternalFrameAbove48kHz) {
  std::mt19937 rng(5);
  std::vector<uint8_t> good = EncodePacket(16, {halc_test::RandomFrame(rng, 16, 1, true, true)});
  int16_t want[960], n = 0;
  {
    // The reference runs at the internal rate of 16 kHz, so it is the frame that a refused call
    // above 48 kHz must deliver sample for sample.
    CoreDecoder d;
    ASSERT_EQ(d.Decode(good, 0, 16000, want, &n), 0);
    ASSERT_EQ(n, 320);
  }
  for (int api : {96000, 7999}) {
    CoreDecoder d;
    // Room for 20 ms at the requested rate but never less than 960 samples: 1920 for 96000, 960
    // for 7999. The fill value 12345 shows whether anything was written.
    std::vector<int16_t> out(api / 50 > 960 ? api / 50 : 960, 12345);
    EXPECT_EQ(d.Decode(good, 0, api, out.data(), &n), HALC_SDK_DEC_INVALID_SAMPLING_FREQUENCY) << api;
    EXPECT_EQ(n, 320) << api;
    if (api > 48000) {
      EXPECT_TRUE(std::equal(want, want + 320, out.begin())) << api;
    } else {
      EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int16_t v) { return v == 12345; })) << api;
    }
  }
}

// Decodes the voiced sequence at the core level, then loses three frames.
TEST(HALCPLC, ConcealmentFadesAndStretchesTheLag) {
  for (int lag : {120, 140}) {
    SCOPED_TRACE(lag);
    Synthetic s = halc_test::VoicedSequence(8, 14, lag);
    CoreDecoder d;
    int16_t out[960], n;
    for (int f = 0; f < 10; f++) {
      // The last four bytes are the high band's, which the core decoder does not take.
      std::vector<uint8_t> core(s.payloads[f].begin(), s.payloads[f].end() - 4);
      ASSERT_EQ(d.Decode(core, 0, 8000, out, &n), 0);
    }
    EXPECT_EQ(d.st->plc.pitch_L_Q8, lag << 8);
    // Larger than any frame's energy, so the first lost frame passes and sets the level that later
    // ones must stay below.
    double prev_energy = 1e30;
    int32_t lag_Q8 = lag << 8;
    for (int f = 0; f < 3; f++) {
      int16_t prev_taps = d.st->plc.LTP_coef_Q14[2];
      ASSERT_EQ(d.Decode({}, 1, 8000, out, &n), 0);
      double e = 0;
      for (int i = 0; i < 160; i++) e += (double)out[i] * out[i];
      EXPECT_LT(e, prev_energy) << f;
      prev_energy = e;
      // Each of the four subframes lengthens the lag by about 1% (655 / 65536), up to 18 ms, or
      // 144 samples at 8 kHz. From 140 the Q8 value runs 35840, 36198, 36559 and is then capped at
      // 36864; from 120 the cap is not reached in three frames.
      for (int k = 0; k < 4; k++) lag_Q8 = std::min(lag_Q8 + SMULWB(lag_Q8, 655), 8 * 18 * 256);
      EXPECT_EQ(d.st->plc.pitch_L_Q8, lag_Q8) << f;
      // 0.99 per subframe on the first lost frame, 0.95 later.
      double decay = std::pow(f == 0 ? 0.99 : 0.95, 4);
      // The tolerance of 4 leaves room for the rounding of four successive fixed-point
      // multiplications.
      EXPECT_NEAR(d.st->plc.LTP_coef_Q14[2], prev_taps * decay, 4);
    }
    if (lag == 140) {
      // Confirms that this case really ran into the cap, so the limit is tested and not just the
      // growth.
      EXPECT_EQ(lag_Q8, 144 << 8);
    }
  }
}

TEST(HALCPLCGlueFrames, FirstGoodFrameFadesIn) {
  Synthetic s = halc_test::VoicedSequence(8, 16, 100);
  CoreDecoder d;
  int16_t out[960], n;
  auto core = [&](int f) { return std::vector<uint8_t>(s.payloads[f].begin(), s.payloads[f].end() - 4); };
  for (int f = 0; f < 10; f++) d.Decode(core(f), 0, 8000, out, &n);
  // Frames 10 to 12 are the lost ones, which makes 13 the right frame to resume with.
  for (int f = 0; f < 3; f++) d.Decode({}, 1, 8000, out, &n);
  // The same good frame with and without the fade, through an output high-pass that only adds its
  // rounding 1, so that the fade's gain shows sample by sample.
  static const int16_t kIdentityB[3] = {8192, 0, 0}, kIdentityA[2] = {0, 0};
  d.st->hp_B = kIdentityB;
  d.st->hp_A = kIdentityA;
  CoreDecoder ref;
  // The copy comes after the losses and the filter change, so the two decoders differ only in
  // last_frame_lost, cleared next, which turns the fade off in ref.
  std::memcpy(ref.st.get(), d.st.get(), sizeof(HALC_decoder_state));
  ref.st->plc.last_frame_lost = 0;
  int16_t faded[960], plain[960];
  d.Decode(core(13), 0, 8000, faded, &n);
  ref.Decode(core(13), 0, 8000, plain, &n);
  std::vector<std::pair<int, double>> gains;
  for (int i = 0; i < 160; i++) {
    // Quiet samples are skipped: one unit of rounding on 200 is already 0.5% of the gain. The 1
    // subtracted is the high-pass's rounding.
    if (std::abs(plain[i] - 1) > 200) gains.push_back({i, (double)(faded[i] - 1) / (plain[i] - 1)});
  }
  ASSERT_GT(gains.size(), 10u);
  // A linear ramp from the square root of the energy ratio (below 1) towards unity, in steps of
  // (1 - start) / frame length: the start that fits best explains every sample.
  double best_err = 1e9;
  int best_g0 = 0;
  for (int g0 = 0; g0 < 4096; g0++) {
    // Whole Q12 steps, so the ramp can end just short of unity: from 2048 the slope is 12 and the
    // last sample gets 3956 / 4096, about 0.97.
    int slope = (4096 - g0) / 160;
    double err = 0;
    for (const auto& g : gains) err = std::max(err, std::fabs(g.second - std::min(4096, g0 + slope * g.first) / 4096.0));
    if (err < best_err) {
      best_err = err;
      best_g0 = g0;
    }
  }
  EXPECT_LT(best_err, 0.02);
  // Without this bound a decoder that does not fade at all would pass, since a start near 4096
  // fits a constant gain of 1.
  EXPECT_LT(best_g0, 0.9 * 4096);
  EXPECT_GT(gains.back().second, 0.9);
}

TEST(HALCCNG, ComfortNoiseOnlyInConcealedFrames) {
  Synthetic s = halc_test::UnvoicedSequence(8, 12, 5, /*vad=*/0);
  CoreDecoder a;
  int16_t out_a[960], out_b[960], n;
  auto core = [&](int f) { return std::vector<uint8_t>(s.payloads[f].begin(), s.payloads[f].end() - 4); };
  for (int f = 0; f < 10; f++) a.Decode(core(f), 0, 8000, out_a, &n);
  // The inactive frames must have built up a noise level, or the comparison below would have
  // nothing to show.
  EXPECT_GT(a.st->cng.smth_gain_Q16, 0);
  CoreDecoder b;
  // From here a and b are the same decoder apart from the noise gain, so any difference in the
  // concealed frame is the comfort noise.
  std::memcpy(b.st.get(), a.st.get(), sizeof(HALC_decoder_state));
  b.st->cng.smth_gain_Q16 = 0;  // b has no comfort noise to add
  a.Decode({}, 1, 8000, out_a, &n);
  b.Decode({}, 1, 8000, out_b, &n);
  EXPECT_NE(0, std::memcmp(out_a, out_b, 160 * sizeof(int16_t)));
  // The good frame adds nothing: with the output high-pass's memory equal, the outputs are too.
  std::memcpy(b.st->hp_state, a.st->hp_state, sizeof a.st->hp_state);
  a.Decode(core(10), 0, 8000, out_a, &n);
  b.Decode(core(10), 0, 8000, out_b, &n);
  EXPECT_EQ(0, std::memcmp(out_a, out_b, 160 * sizeof(int16_t)));
  // A good frame also clears the noise synthesis filter, so the next loss does not start from old
  // memory.
  for (int i = 0; i < 16; i++) EXPECT_EQ(a.st->cng.synth_state[i], 0);
}

// At 12 kHz a lag near the top with a contour raising subframe 0 by 8 puts the rewhitening
// start below output_hist; the decoder starts at 0 and reads nothing before it.
TEST(HALCDecodeCore, LongLagsAt12kHzStayInsideTheHistory) {
  // The start is the history length minus the lag, the order and 2 more samples, held at 0: 240 -
  // 224 - 16 - 2 is -2 and becomes 0, while 320 - 297 - 16 - 2 is 5. The lag 224 is 18 ms at 12
  // kHz, 216 samples, plus the contour's 8.
  EXPECT_EQ(HALC_rewhitening_start(240, 224, 16), 0);
  EXPECT_EQ(HALC_rewhitening_start(320, 297, 16), 5);
  std::mt19937 rng(5);
  Frame f = halc_test::RandomFrame(rng, 12, 1, true, false);
  f.ctrl.lag_index = 16 * 12;
  f.ctrl.contour_index = 33;
  f.ctrl.nlsf_interp_Q2 = 4;
  std::vector<uint8_t> p = EncodePacket(12, {f});
  CoreDecoder a, b;
  int16_t out_a[960], out_b[960], n;
  std::vector<uint8_t> warm = EncodePacket(12, {halc_test::RandomFrame(rng, 12, 1, true, false)});
  // Brings the decoder to 12 kHz with a filled history before it is copied, so that both start the
  // long-lag frame from the same state.
  a.Decode(warm, 0, 12000, out_a, &n);
  std::memcpy(b.st.get(), a.st.get(), sizeof(HALC_decoder_state));
  // What lies before output_hist must not matter.
  for (int i = 600; i < 640; i++) b.st->residual_Q10[i] = 0x7FFF7FFF;
  ASSERT_EQ(a.Decode(p, 0, 12000, out_a, &n), 0);
  ASSERT_EQ(b.Decode(p, 0, 12000, out_b, &n), 0);
  EXPECT_EQ(0, std::memcmp(out_a, out_b, 240 * sizeof(int16_t)));
}

// One unvoiced 16 kHz frame straight into the core synthesis, after a frame that was voiced.
struct CoreSynthesis {
  // Builds the state and control by hand so that no bitstream is needed. Decoding waits for Run,
  // which lets a test change gains or pulses first.
  CoreSynthesis(int lost_frames, int last_signal_type) : st(new HALC_decoder_state()) {
    HALC_init_decoder(st.get());
    HALC_decoder_set_fs(st.get(), 16);
    const int n = st->frame_len;
    // A loud history, so that long-term prediction from it, where it is used, clearly changes the
    // residual.
    for (int i = 0; i < n; i++) st->output_hist[i] = (int16_t)(8000 * std::sin(0.05 * i));
    st->lost_frames = lost_frames;
    st->last_signal_type = last_signal_type;
    st->last_lag = 120;
    ctrl.signal_type = HALC_SIGNAL_UNVOICED;
    ctrl.frame_seed = 1;
    ctrl.nlsf_interp_Q2 = 4;
    ctrl.ltp_state_scale_Q14 = 16384;
    for (int k = 0; k < HALC_NB_SUBFR; k++) ctrl.subframe_gain_Q16[k] = 1 << 20;
    // A marker value: taps that still read 1234 after Run were not replaced by the synthesis.
    for (int16_t& tap : ctrl.ltp_taps_Q14) tap = 1234;
    q.resize(n);
    for (int i = 0; i < n; i++) q[i] = i % 7 - 3;
    xq.resize(n);
  }
  void Run() { HALC_decode_core(st.get(), &ctrl, xq.data(), q.data()); }
  std::unique_ptr<HALC_decoder_state> st;
  HALC_decoder_control ctrl{};
  std::vector<int32_t> q;
  std::vector<int16_t> xq;
};

// Only a loss right after a voiced frame makes the first two subframes of an unvoiced frame
// voiced, from the last lag with one 0.25 tap, and the control keeps what was used.
TEST(HALCDecodeCore, UnvoicedFrameAfterALostVoicedFrameStartsVoiced) {
  const struct {
    int lost_frames, last_signal_type;
    bool voiced_start;
  } cases[] = {{1, HALC_SIGNAL_VOICED, true},
               {0, HALC_SIGNAL_VOICED, false},
               {1, HALC_SIGNAL_UNVOICED, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "lost " << c.lost_frames << " last type "
                                    << c.last_signal_type);
    CoreSynthesis s(c.lost_frames, c.last_signal_type);
    s.Run();
    const int L = s.st->subframe_len;
    for (int k = 0; k < HALC_NB_SUBFR; k++) {
      const bool voiced = c.voiced_start && k < 2;
      EXPECT_EQ(s.ctrl.pitch_lags[k], voiced ? 120 : 0) << k;
      for (int t = 0; t < HALC_LTP_ORDER; t++) {
        // 4096 in Q14 is 0.25, on the middle tap. Subframes that stay unvoiced keep the marker,
        // and their lag stays at 0.
        const int16_t expected = voiced ? (t == 2 ? 4096 : 0) : 1234;
        EXPECT_EQ(s.ctrl.ltp_taps_Q14[k * HALC_LTP_ORDER + t], expected) << k;
      }
      int predicted = 0;
      for (int i = k * L; i < (k + 1) * L; i++) {
        // Residual and excitation differ just where long-term prediction was added, so the count
        // shows whether a subframe was synthesised as voiced.
        predicted += s.st->residual_Q10[i] != s.st->excitation_Q10[i];
      }
      if (voiced) {
        EXPECT_GT(predicted, 0) << k;
      } else {
        EXPECT_EQ(predicted, 0) << k;
      }
    }
  }
}

// Gains of 0 or below count as the smallest gain (inverse limited to 32767), and loud pulses
// saturate the output instead of wrapping.
TEST(HALCDecodeCore, SmallGainsAreLimitedAndLoudOutputSaturates) {
  for (int32_t gain : {0, -5}) {
    CoreSynthesis s(0, HALC_SIGNAL_UNVOICED);
    for (int k = 0; k < HALC_NB_SUBFR; k++) s.ctrl.subframe_gain_Q16[k] = gain;
    s.Run();
    EXPECT_EQ(s.st->last_inv_gain_Q16, 32767) << gain;
  }
  CoreSynthesis s(0, HALC_SIGNAL_UNVOICED);
  // 256 in Q16. With pulses of 1000 either way, every sample lies far outside the 16-bit range.
  for (int k = 0; k < HALC_NB_SUBFR; k++) s.ctrl.subframe_gain_Q16[k] = 1 << 24;
  for (int32_t& pulse : s.q) pulse = pulse < 0 ? -1000 : 1000;
  s.Run();
  for (int i = 0; i < s.st->frame_len; i++) {
    // A wrapped sample would show the wrong sign or a value between the limits, so each output
    // must sit at the limit on its excitation's side.
    ASSERT_EQ(s.xq[i], s.st->excitation_Q10[i] > 0 ? 32767 : -32768) << i;
  }
}

// Random, huge, truncated and bit-flipped payloads: a full frame each.
void DecodeHostilePayloads(int rate) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(2024);
  std::vector<std::vector<uint8_t>> valid;
  for (int fs : {8, 12, 16, 24}) {
    for (int t = 0; t < 20; t++) {
      std::vector<Frame> frames;
      int nf = 1 + t % 5;
      for (int f = 0; f < nf; f++) frames.push_back(halc_test::RandomFrame(rng, fs, f == 0, rng() % 2, t % 2));
      // Every third packet also carries a second, single-frame packet, so the damage below reaches
      // that part of the format too.
      std::vector<uint8_t> p = EncodePacket(fs, frames, t % 3 == 0 ? 2 : 0,
                                            t % 3 == 0 ? EncodePacket(fs, {halc_test::RandomFrame(rng, fs, 1, 1, 0)})
                                                       : std::vector<uint8_t>{});
      // Four bytes to stand where the interface expects the high band.
      p.insert(p.end(), {0x12, 0x34, 0x56, 0x78});
      valid.push_back(p);
    }
  }
  {
    // One decoder lives through the whole run, so each payload is also decoded from the state its
    // damaged predecessors left.
    Decoder d(rate);
    int16_t out[640 + 16];
    const int16_t canary = 0x5A5A;
    for (int i = 640; i < 656; i++) out[i] = canary;
    int n_random = 100000;
    for (int i = 0; i < n_random; i++) {
      // Lengths from 0 to 1300 fall on both sides of the 1254-byte limit, and every thousandth
      // payload is far above it.
      size_t len = i % 1000 == 0 ? 20000 : rng() % 1301;
      std::vector<uint8_t> p(len);
      for (auto& b : p) b = (uint8_t)rng();
      int16_t got = d.Decode(p, out);
      ASSERT_EQ(got, len == 0 ? 0 : rate / 50) << i;
    }
    for (const auto& v : valid) {
      // The step of 1 plus a seventh of the size gives at most seven cuts per payload, starting
      // with a single byte.
      for (size_t cut = 1; cut < v.size(); cut += 1 + v.size() / 7) {
        std::vector<uint8_t> p(v.begin(), v.begin() + cut);
        ASSERT_EQ(d.Decode(p, out), rate / 50);
      }
      for (int flip = 0; flip < 8; flip++) {
        std::vector<uint8_t> p = v;
        p[rng() % p.size()] ^= (uint8_t)(1u << (rng() % 8));
        ASSERT_EQ(d.Decode(p, out), rate / 50);
      }
      ASSERT_EQ(d.Decode(v, out), rate / 50);
    }
    // The 16 samples after the largest frame must be untouched, which shows that no call wrote
    // past 640.
    for (int i = 640; i < 656; i++) ASSERT_EQ(out[i], canary);
  }
}

TEST(TavroRtcHalcDecode, HostilePayloadsHalc) { DecodeHostilePayloads(16000); }
TEST(TavroRtcHalcDecode, HostilePayloadsPesk) { DecodeHostilePayloads(32000); }

}  // namespace
