// The HVXC calls of the MPEG-4 audio kit as this tree provides them: bit buffers, a small
// parametric vocoder (order-10 line spectral frequencies, pitch, voicing, gain) and the error
// reporters, with the kit's call names, inside a namespace so that a build of the real kit could
// replace this library. The sound and the parameter layout inside the 40 or 80 bits are our own:
// frames made here decode here, but their agreement with the real codec cannot be checked on this
// machine. Every instance keeps its own state; nothing here ends the process.
#pragma once

#include <cstdint>

namespace hvxc_kit {

// ---- bit buffers (most significant bit first)

struct BsBitBuffer {
  uint8_t* data;
  long numBit;  // bits held
  long size;    // capacity in bits
};

struct BsBitStream {
  BsBitBuffer* buffer;
  long currentBit;
  int write;
};

BsBitBuffer* BsAllocBuffer(long numBit);
void BsFreeBuffer(BsBitBuffer* buffer);
// A write stream empties the buffer; a read stream reads its numBit bits.
BsBitStream* BsOpenBufferWrite(BsBitBuffer* buffer);
BsBitStream* BsOpenBufferRead(BsBitBuffer* buffer);
// 0, or 1 when the buffer is full / holds fewer bits (nothing is written / read then).
int BsPutBit(BsBitStream* stream, uint32_t data, int numBit);
int BsGetBit(BsBitStream* stream, uint32_t* data, int numBit);
// Appends all bits of buffer to a write stream; 0 or 1.
int BsPutBuffer(BsBitStream* stream, const BsBitBuffer* buffer);
long BsCurrentBit(const BsBitStream* stream);
int BsClose(BsBitStream* stream);

// ---- error reporters: write to the standard error stream and return; never exit.

// "<program>: ERROR[<code>]: <message>\n". The caller then fails its call.
void CommonExit(int errorCode, const char* message, ...);
void CommonWarning(const char* message, ...);

// ---- encoder

constexpr int kFrame = 160;
constexpr int kLpcOrder = 10;
constexpr int kParamBytes = 10;

// LPC analysis data: window and lag window for the order.
struct LpcAnalysisData {
  int order;
  float window[240];
  float lag_window[kLpcOrder + 1];
};

// Parameters of one frame.
struct HvxcParams {
  int voiced;             // 0 or 1
  int lag_half;           // pitch lag in half samples, 40..295 (20..147.5 samples)
  int gain[4];            // log2 rms in quarter steps, 0..63, per 40-sample subframe
  float lsf[kLpcOrder];   // Hz, ascending
  float voicing;          // normalised periodicity 0..1
};

struct HvxcEncoder;

// Encoder for encoder mode 0 (2000 bit/s) or 1 (4000 bit/s); null when out of memory.
HvxcEncoder* IPC_HVXCInit(int encMode, int rateMode);
void IPC_HVXCFree(HvxcEncoder* enc);
void PHI_Init_Private_Data(LpcAnalysisData* data);
// 0, or -1 for an order other than 10.
int PAN_InitLpcAnalysisEncoder(int order, LpcAnalysisData* data);
void PAN_FreeLpcAnalysisEncoder(LpcAnalysisData* data);
// Analyses one frame of 160 samples; vuv the voiced (1) / unvoiced (0) class.
void IPC_HVXCEncParFrm(HvxcEncoder* enc, const LpcAnalysisData* lpc, const int16_t* samples,
                       HvxcParams* params, int* vuv);
// Packs the parameters into kParamBytes bytes: 40 bits (encMode 0), or 80 bits whose last 6 are
// spare (encMode 1).
void IPC_PackPrm2Bit(const HvxcParams* params, int encMode, uint8_t* bytes);

// ---- decoder

struct HvxcDecoder;

// Decoder for the header's fields and the delay mode; null when out of memory.
HvxcDecoder* hvxc_decode_init(int initArg, int varMode, int rateMode, int extensionFlag,
                              int numClass, int testMode, int delayMode, int postFilter);
// Decodes kParamBytes parameter bytes (decoding mode 0: the first 40 bits; 1 or 2: 80 bits) into
// 160 samples; null parameters conceal one frame (the previous parameters, attenuated). Speed and
// pitch factors are not applied.
void hvxc_decode(HvxcDecoder* dec, const uint8_t* params, int16_t* out, int* samples,
                 int decMode, float speedFact, float pitchFact);
void hvxc_decode_free(HvxcDecoder* dec);
// Resets the noise generator of the calling thread.
void random1init(long seed, int mode);

}  // namespace hvxc_kit
