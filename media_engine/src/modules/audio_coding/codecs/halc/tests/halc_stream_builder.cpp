/*
 * Turns chosen or random parameter sets into encoded core packets and complete payloads. Both
 * sequence builders fill one frame per 20 ms, encode it as its own packet with EncodePacket and
 * append the four bytes from HighBandBits, keeping the source frame beside its payload for
 * comparison. Index ranges depend on the core rate and on the signal type, where 0 means voiced
 * and 1 unvoiced, so both are settled before the NLSF, lag and contour indices are picked.
 */
#include "halc_stream_builder.h"

#include <cmath>
#include <complex>

#include "modules/audio_coding/codecs/halc/interface/halc_main.h"
#include "modules/audio_coding/codecs/halc/interface/halc_range_coder.h"
#include "modules/audio_coding/codecs/halc/interface/halc_sigproc.h"
#include "modules/audio_coding/codecs/halc/interface/halc_tables.h"

namespace halc_test {

namespace {

// Any rate other than 8 kHz gets the order-16 codebooks, so callers must size their NLSF and LPC
// arrays by the same test.
const HALC_NLSF_CB_struct* Codebook(int fs_kHz, int signal_type) {
  if (fs_kHz == 8) return signal_type == 0 ? &HALC_NLSF_CB0_10 : &HALC_NLSF_CB1_10;
  return signal_type == 0 ? &HALC_NLSF_CB0_16 : &HALC_NLSF_CB1_16;
}

}  // namespace

std::vector<uint8_t> EncodePacket(int fs_kHz, const std::vector<Frame>& frames, int last_termination,
                                  const std::vector<uint8_t>& lbrr) {
  HALC_encoder_state st{};
  st.fs_kHz = fs_kHz;
  st.nlsf_cb[0] = Codebook(fs_kHz, 0);
  st.nlsf_cb[1] = Codebook(fs_kHz, 1);
  st.frame_len = 20 * fs_kHz;
  st.subframe_len = 5 * fs_kHz;
  // One range coder runs through all frames, so they share a single bit stream and cannot be cut
  // apart at byte positions.
  HALC_range_coder_state rc;
  HALC_range_enc_init(&rc);
  for (size_t i = 0; i < frames.size(); i++) {
    st.frames_in_packet_so_far = (int)i;
    st.vad_flag = frames[i].vad;
    HALC_encode_parameters(&st, &frames[i].ctrl, &rc, frames[i].pulses.data());
    int term = i + 1 < frames.size() ? HALC_MORE_FRAMES : last_termination;
    HALC_range_encoder(&rc, term, HALC_FrameTermination_CDF);
  }
  HALC_range_enc_wrap_up(&rc);
  int n_bytes = 0;
  HALC_range_coder_get_length(&rc, &n_bytes);
  // The length is read after the wrap-up, so the bytes it flushes are included. The redundant
  // stream then follows as plain bytes outside the range coder.
  std::vector<uint8_t> out(rc.buffer, rc.buffer + n_bytes);
  out.insert(out.end(), lbrr.begin(), lbrr.end());
  return out;
}

Frame RandomFrame(std::mt19937& rng, int fs_kHz, int first_in_packet, bool voiced, bool escapes) {
  // Draws come from the caller's generator in statement order, so reordering or adding one changes
  // all later values for a given seed.
  auto U = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  Frame f;
  HALC_encoder_control& c = f.ctrl;
  c.signal_type = voiced ? 0 : 1;
  c.offset_type = U(0, 1);
  // The first gain of a packet is an absolute index with 64 values; the others are deltas with 45,
  // matching the gain and delta_gain CDFs.
  c.gain_indices[0] = first_in_packet ? U(0, 63) : U(0, 44);
  for (int k = 1; k < 4; k++) c.gain_indices[k] = U(0, 44);
  const HALC_NLSF_CB_struct* cb = Codebook(fs_kHz, c.signal_type);
  for (int s = 0; s < cb->n_stages; s++) c.nlsf_indices[s] = U(0, cb->stages[s].n_vectors - 1);
  c.nlsf_interp_Q2 = U(0, 4);
  if (voiced) {
    // Both bounds are inclusive: 16 * 8 + 1 = 129 lags at 8 kHz, the symbol count of the
    // narrowband lag CDF. Unvoiced frames keep the zeros from the initialiser.
    c.lag_index = U(0, 16 * fs_kHz);
    c.contour_index = U(0, fs_kHz == 8 ? 10 : 33);
    c.per_index = U(0, 2);
    for (int k = 0; k < 4; k++) c.ltp_index[k] = U(0, HALC_LTP_vq_sizes[c.per_index] - 1);
    c.ltp_scale_index = U(0, 2);
  }
  c.frame_seed = U(0, 3);
  f.vad = U(0, 1);
  int n = 20 * fs_kHz;
  f.pulses.assign(n, 0);
  for (int i = 0; i < n; i++) {
    int r = U(0, 99);
    if (r < 15) f.pulses[i] = (int8_t)U(-3, 3);
  }
  if (escapes) {
    // Works on every fifth block of 16 samples, which at 8 kHz means blocks 0 and 5 of 10.
    for (int b = 0; b < n / 16; b += 5) {
      for (int i = 0; i < 16; i++) {
        if (U(0, 7) == 0) f.pulses[b * 16 + i] = (int8_t)U(-127, 127);
      }
    }
    // Puts both extremes into the frame whatever the draws gave.
    f.pulses[0] = 127;
    f.pulses[1] = -127;
  }
  return f;
}

std::vector<uint8_t> HighBandBits(int lsp_index, const int gain_index[4]) {
  // Masking keeps an oversized index from spilling into its neighbour's bits. LSP index 0 with
  // four gains of 31 gives 0x000FFFFF, sent as 00 0F FF FF.
  uint32_t v = (uint32_t)(lsp_index & 0xFFF);
  for (int i = 0; i < 4; i++) v = (v << 5) | (uint32_t)(gain_index[i] & 31);
  return {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
}

std::vector<int> PeakyNlsfIndices(int fs_kHz) {
  const HALC_NLSF_CB_struct* cb = Codebook(fs_kHz, 0);
  int order = fs_kHz == 8 ? 10 : 16;
  std::vector<int> idx(cb->n_stages, 0);
  // Later stages: their smallest correction.
  for (int s = 1; s < cb->n_stages; s++) {
    long best = -1;
    for (int i = 0; i < cb->stages[s].n_vectors; i++) {
      long e = 0;
      for (int k = 0; k < order; k++) {
        long v = cb->stages[s].vectors_Q15[i * order + k];
        e += v * v;
      }
      if (best < 0 || e < best) {
        best = e;
        idx[s] = i;
      }
    }
  }
  double best_ratio = 0;
  int best_first = 0;
  // Tries each first-stage vector with the later stages held fixed, scoring the envelope by its
  // peak over its mean. If no peak falls inside the band, index 0 is used.
  for (int i = 0; i < cb->stages[0].n_vectors; i++) {
    idx[0] = i;
    int32_t nlsf[16];
    HALC_NLSF_MSVQ_decode(nlsf, cb, idx.data(), order);
    int16_t a[16];
    HALC_NLSF2A_stable(a, nlsf, order);
    double peak = 0, mean = 0, peak_hz = 0;
    for (int f = 50; f < fs_kHz * 500; f += 25) {
      std::complex<double> A = 1;
      // The coefficients are Q12, hence 4096. The envelope is 1/|A|, with A = 1 minus the weighted
      // delays.
      for (int k = 0; k < order; k++) A -= a[k] / 4096.0 * std::polar(1.0, -2 * M_PI * f * (k + 1) / (fs_kHz * 1000.0));
      double m = 1 / std::abs(A);
      mean += m;
      if (m > peak) {
        peak = m;
        peak_hz = f;
      }
    }
    mean /= (fs_kHz * 500 - 50) / 25.0;
    if (peak_hz >= 300 && peak_hz <= 3000 && peak / mean > best_ratio) {
      best_ratio = peak / mean;
      best_first = i;
    }
  }
  // The search leaves its last candidate in idx[0], so the winner has to be written back.
  idx[0] = best_first;
  return idx;
}

// The lag must lie between 2 * fs_kHz and 18 * fs_kHz samples, 16 to 144 at 8 kHz, or the index
// derived from it leaves the range of the lag CDF.
Synthetic VoicedSequence(int fs_kHz, int n_frames, int lag, int vad) {
  Synthetic s;
  s.fs_kHz = fs_kHz;
  s.lag = lag;
  std::vector<int> nlsf = PeakyNlsfIndices(fs_kHz);
  // The LTP vector of the first codebook whose tap sum is closest to 0.5.
  int ltp = 0;
  double best = 1e9;
  for (int i = 0; i < HALC_LTP_vq_sizes[0]; i++) {
    double sum = 0;
    for (int k = 0; k < 5; k++) sum += HALC_LTP_vq_ptrs_Q14[0][i * 5 + k] / 16384.0;
    if (std::fabs(sum - 0.5) < best) {
      best = std::fabs(sum - 0.5);
      ltp = i;
    }
  }
  const int hb_gains[4] = {31, 31, 31, 31};
  std::vector<uint8_t> hb = HighBandBits(0, hb_gains);
  int n = 20 * fs_kHz;
  // Counts samples over the whole sequence, so the pulse spacing holds across frame borders: with
  // lag 100 and 160-sample frames, the second frame has its first pulse at sample 40.
  long t = 0;
  for (int f = 0; f < n_frames; f++) {
    Frame fr;
    HALC_encoder_control& c = fr.ctrl;
    c.signal_type = 0;
    c.offset_type = 0;
    c.gain_indices[0] = 14;
    for (int k = 1; k < 4; k++) c.gain_indices[k] = 4;
    for (size_t i = 0; i < nlsf.size(); i++) c.nlsf_indices[i] = nlsf[i];
    c.nlsf_interp_Q2 = 4;
    c.lag_index = lag - 2 * fs_kHz;
    c.contour_index = fs_kHz == 8 ? 0 : 17;  // the flat contours
    c.per_index = 0;
    for (int k = 0; k < 4; k++) c.ltp_index[k] = ltp;
    c.ltp_scale_index = 0;
    c.frame_seed = f & 3;
    fr.vad = vad;
    fr.pulses.assign(n, 0);
    // The decoder flips each excitation sample's sign where its dither seed is negative: give
    // every pulse the sign that comes out positive.
    int32_t seed = c.frame_seed;
    for (int i = 0; i < n; i++, t++) {
      // The seed advances before the sign is chosen and takes in the pulse afterwards, so one
      // changed pulse alters all later signs in the frame. From seed 0 the first step gives
      // 907633515, not negative, so a pulse there is +50.
      seed = (int32_t)(907633515u + (uint32_t)seed * 196314165u);
      if (t % lag == 0) fr.pulses[i] = seed < 0 ? -50 : 50;
      seed += fr.pulses[i];
    }
    std::vector<uint8_t> p = EncodePacket(fs_kHz, {fr});
    p.insert(p.end(), hb.begin(), hb.end());
    s.payloads.push_back(p);
    s.frames.push_back(fr);
  }
  return s;
}

Synthetic UnvoicedSequence(int fs_kHz, int n_frames, uint32_t seed, int vad) {
  Synthetic s;
  s.fs_kHz = fs_kHz;
  std::mt19937 rng(seed);
  const HALC_NLSF_CB_struct* cb = Codebook(fs_kHz, 1);
  const int hb_gains[4] = {31, 31, 31, 31};
  std::vector<uint8_t> hb = HighBandBits(0, hb_gains);
  int n = 20 * fs_kHz;
  for (int f = 0; f < n_frames; f++) {
    Frame fr;
    HALC_encoder_control& c = fr.ctrl;
    c.signal_type = 1;
    c.offset_type = 0;
    c.gain_indices[0] = 14;
    for (int k = 1; k < 4; k++) c.gain_indices[k] = 4;
    for (int i = 0; i < cb->n_stages; i++) c.nlsf_indices[i] = 0;
    c.nlsf_interp_Q2 = 4;
    c.frame_seed = (int)(rng() & 3);
    fr.vad = vad;
    fr.pulses.assign(n, 0);
    for (int i = 0; i < n; i++) {
      // A quarter of the samples draw from -4 to 4, zero included, so about two in nine end up
      // nonzero. Plain remainders of mt19937 output give the same frames with any standard
      // library.
      if (rng() % 4 == 0) fr.pulses[i] = (int8_t)((int)(rng() % 9) - 4);
    }
    std::vector<uint8_t> p = EncodePacket(fs_kHz, {fr});
    p.insert(p.end(), hb.begin(), hb.end());
    s.payloads.push_back(p);
    s.frames.push_back(fr);
  }
  return s;
}

}  // namespace halc_test
