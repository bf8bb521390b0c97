// Builds HALC core packets and HALC/PESK payloads from chosen parameters with the encode side of
// the parameter coding, for the decoder's tests and benchmark (no encoder exists yet).
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "modules/audio_coding/codecs/halc/interface/halc_structs.h"

namespace halc_test {

struct Frame {
  HALC_encoder_control ctrl{};
  int vad = 1;
  std::vector<int8_t> pulses;  // frame_length = 20 x fs_kHz
};

// One core packet: the frames back to back with terminations 1 and last_termination on the last
// frame (0, or 2 / 3 with the redundant stream lbrr appended).
std::vector<uint8_t> EncodePacket(int fs_kHz, const std::vector<Frame>& frames, int last_termination = 0,
                                  const std::vector<uint8_t>& lbrr = {});

// A random valid frame; with escapes some blocks carry pulses up to +-127.
Frame RandomFrame(std::mt19937& rng, int fs_kHz, int first_in_packet, bool voiced, bool escapes);

// The 32 high-band bits: LSP index (12 bits) and four 5-bit gain indices, most significant first.
std::vector<uint8_t> HighBandBits(int lsp_index, const int gain_index[4]);

struct Synthetic {
  std::vector<std::vector<uint8_t>> payloads;  // HALC/PESK payloads, one per 20 ms
  std::vector<Frame> frames;                   // their core frames
  int fs_kHz = 0;                              // core rate
  int lag = 0;                                 // voiced: the coded lag at the core rate
};

// Voiced frames with a fixed lag, one pulse per period, a resonant LPC envelope and the quietest
// high band; core rate 8 (HALC) or 16 kHz (PESK).
Synthetic VoicedSequence(int fs_kHz, int n_frames, int lag, int vad = 1);
// Unvoiced frames of sparse random pulses.
Synthetic UnvoicedSequence(int fs_kHz, int n_frames, uint32_t seed, int vad = 1);

// NLSF stage indices of the voiced codebook whose decoded envelope has the sharpest peak between
// 300 Hz and 3 kHz.
std::vector<int> PeakyNlsfIndices(int fs_kHz);

}  // namespace halc_test
