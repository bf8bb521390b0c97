// Systematic Reed-Solomon code over GF(2^8) (primitive polynomial 0x11D, alpha = 2, first
// consecutive root alpha^1) that protects video frames column by column: byte j of every
// packet of a frame is one codeword of 255 symbols, so a lost packet is an erasure at a known
// position in every codeword.
//
// Tables are process-wide and read-only once built (built on first use by either side, so any
// number of threads may encode and decode). The generator polynomial depends on the parity
// count and is kept by the caller, never in shared state.
#pragma once

#include <cstdint>
#include <vector>

namespace TavroRTC {

// Symbols per codeword; also the most packets a frame can have.
const int kRsCodewordLength = 255;
// Log of zero in the log tables.
const int kRsLogZero = 255;

// Builds the log and antilog tables; idempotent and safe to call from any thread.
void rs_generate_gf();

// alpha^i for i = 0..254, 0 for i = 255.
int rs_antilog(int i);
// log_alpha(v) for v = 1..255, kRsLogZero for v = 0.
int rs_log(int v);
// Product in GF(2^8), through the log tables.
uint8_t rs_multiply(uint8_t a, uint8_t b);
// x reduced modulo 255 by the shift-and-add rule (x >= 0).
int rs_modnn(int x);

// Generator polynomial g(x) = (x + alpha)(x + alpha^2)...(x + alpha^n) in log form, valid for
// parity_count parity symbols.
struct RsGenerator {
  int parity_count = -1;
  int coefficient_log[kRsCodewordLength + 1];  // g0..gn; kRsLogZero for a zero coefficient
};

// Builds the generator for n parity symbols (0..254). n = 1 gives x + alpha; n = 0 leaves only
// coefficient 0. An n outside 0..254 is a programming error (fatal check).
void rs_build_generator(int n, RsGenerator* generator);

// data: 255 - n bytes; parity: n bytes out. generator must have been built for n (fatal check).
// The codeword polynomial is data(x) x^n + parity(x): data[i] is the coefficient of x^(i+n).
void rs_encode(const uint8_t* data, uint8_t* parity, int n, const RsGenerator& generator);

// The same as rs_encode for data whose symbols from data_count on are zero (a shortened code):
// only data[0..data_count-1] is read. Gives exactly the parity of the zero-padded block.
void rs_encode_shortened(const uint8_t* data, int data_count, uint8_t* parity, int n,
                         const RsGenerator& generator);

// Corrects a codeword of 255 symbols in place, with the listed positions erased (the caller
// sets them to zero), in the layout where data symbol i sits at index i and parity symbol j at
// 255 - n + j. Errors at unknown positions are corrected too while 2 x errors + erasures <= n.
// Returns the number of corrected symbols, 0 when all syndromes are zero (nothing touched,
// whatever erasures are listed), -1 when the codeword cannot be corrected or the arguments are
// invalid (n outside 0..254; for a codeword with a non-zero syndrome also more erasures than n
// or a position outside 0..254); nothing is written on -1.
int rs_decode_erasures(uint8_t* codeword, const int* erasure_positions, int erasure_count, int n);

// Restores the same erasures in many codewords at once: the codewords are the columns of
// rows[0..254] (row p holds symbol p of each of `columns` codewords; a null row is a row of
// zeros that is never erased, as in a shortened code). The work that depends only on the
// erasure positions is done once; a column whose received symbols do not fit the code is
// handed to rs_decode_erasures, so every column ends exactly as rs_decode_erasures leaves it,
// except that with erased_rows_only only the erased rows are written.
class RsErasureBlockDecoder {
 public:
  RsErasureBlockDecoder();

  // Prepares for these erasures and n parity symbols. -1 (and the decoder unusable) when the
  // list is one rs_decode_erasures refuses for a codeword to correct, or a position is listed
  // twice or is a null row.
  int Prepare(const int* erasure_positions, int erasure_count, int n, uint8_t* const* rows);

  // Corrects every column of rows (the same rows as given to Prepare). Returns the number of
  // columns that needed the full decoder, or -1 when not prepared.
  int Decode(uint8_t* const* rows, int columns, bool erased_rows_only);

 private:
  int DecodeColumnFully(uint8_t* const* rows, int column, bool erased_rows_only);

  bool prepared_;
  int n_;
  int erasure_count_;
  int erasures_[kRsCodewordLength];
  // Received rows (non-null, not erased) and their positions.
  int received_count_;
  int received_[kRsCodewordLength];
  // Row r < erasure_count_: erased value r = sum over received j of matrix_[r][j] x received j.
  // Rows erasure_count_..n_-1 are checks: they give zero for every column that fits the code.
  uint8_t matrix_[kRsCodewordLength][kRsCodewordLength];
  // Scratch of Prepare (three 255 x 255 matrices), allocated on first use.
  std::vector<uint8_t> work_;
  // Two rows of Decode; grows to the widest block seen.
  std::vector<uint8_t> scratch_;
};

}  // namespace TavroRTC
