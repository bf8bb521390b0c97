// The G.722.1 Annex C transform coder as this tree provides it: the four calls of the reference kit
// with the kit's arguments and buffer contracts, inside a namespace, so that a build of the real
// kit could replace this library. The coding inside is our own (a lapped transform, a region-power
// envelope, a rate categorisation and scalar quantisation, noise fill): frames made here decode
// here, but their agreement with the real codec cannot be checked on this machine.
#pragma once

#include <cstdint>

namespace g7221c_kit {

// Reads a frame of 16-bit words most significant bit first; past the frame it yields ones.
struct Bit_Obj {
  int16_t* code_word_ptr;       // the next word to load
  int16_t current_word;         // bits not yet read, at the top
  int16_t code_bit_count;       // bits left in current_word
  int16_t number_of_bits_left;  // bits left in the frame
};

// Four-seed additive generator of the noise fill.
struct Rand_Obj {
  int16_t seed0;
  int16_t seed1;
  int16_t seed2;
  int16_t seed3;
};

constexpr int kMaxDctLength = 640;
constexpr int kMaxRegions = 28;
constexpr int kRegionSize = 20;
constexpr int kMaxFrameWords = 60;

// Lapped transform of one frame: new_samples (dct_length) after old_samples (dct_length, the
// previous frame, replaced by new_samples). Writes dct_length coefficients scaled by 2^shift so
// that they fill 16 bits, and returns that magnitude shift.
int16_t samples_to_rmlt_coefs(const int16_t* new_samples, int16_t* old_samples, int16_t* coefs,
                              int16_t dct_length);

// Codes the coefficients (true value = coefficient * 2^-mag_shift) into exactly
// number_of_available_bits bits (a multiple of 16, at most 960) of out_words.
void encoder(int16_t number_of_available_bits, int16_t number_of_regions, const int16_t* mlt_coefs,
             int16_t mag_shift, int16_t* out_words);

// Decodes the frame bitobj points at (frame_error_flag 0) or, with the flag 1, repeats the
// previous coefficients attenuated. Writes 640 coefficients and their magnitude shift; keeps the
// previous ones in old_decoder_mlt_coefs / p_old_mag_shift. Never reads past the frame's bits.
void decoder(Bit_Obj* bitobj, Rand_Obj* randobj, int16_t number_of_regions,
             int16_t* decoder_mlt_coefs, int16_t* p_mag_shift, int16_t* p_old_mag_shift,
             int16_t* old_decoder_mlt_coefs, int16_t frame_error_flag);

// Inverse transform with overlap-add: dct_length samples from the coefficients and the overlap
// history old_samples (dct_length / 2, updated).
void rmlt_coefs_to_samples(const int16_t* coefs, int16_t* old_samples, int16_t* out_samples,
                           int16_t dct_length, int16_t mag_shift);

}  // namespace g7221c_kit
