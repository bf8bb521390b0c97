// Fixed-ratio resamplers of one 10 ms block between 48, 22 (22050 Hz as 220 samples), 16 and
// 8 kHz: cascades of all-pass half-band stages and a fractional FIR stage. Eight state cells
// copied in front of each FIR stage's input carry its history from block to block.
#include <cstring>

#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "common_audio/signal_processing/spl_internal.h"

using TavroRTC::spl::Resample11To8;
using TavroRTC::spl::Resample16To11;
using TavroRTC::spl::Resample3To2;
using TavroRTC::spl::Resample4To3;

namespace {

// Puts the FIR history (8 cells of the state) in front of the new block, and keeps the last
// eight values of the block as the next block's history.
void CarryFirHistory(int32_t* history, int32_t* state, const int32_t* block_tail) {
  // The old history has to leave the state before the next line overwrites it with the tail of the
  // current block.
  memcpy(history, state, 8 * sizeof(int32_t));
  memcpy(state, block_tail, 8 * sizeof(int32_t));
}

}  // namespace

extern "C" {

void TavroRtcSpl_Resample48To16(const int16_t* in, int16_t* out, int32_t* state, int32_t* scratch) {
  // The low-pass keeps the rate: 480 values fill scratch[16..495] and use state cells 0..15. The
  // tail for the next block therefore starts at 16 + 480 - 8 = 488.
  TavroRtcSpl_AllpassLowpass2ShortToInt(in, 480, scratch + 16, state);
  CarryFirHistory(scratch + 8, state + 16, scratch + 488);
  // 160 blocks turn 480 values into 320. Writing starts eight cells before reading and advances by
  // 2 against 3, so the output stays behind the inputs still to be read.
  Resample3To2(scratch + 8, scratch, 160);
  // This stage writes over its input, which is acceptable because scratch holds nothing needed
  // later.
  TavroRtcSpl_AllpassDown2IntToShort(scratch, 320, out, state + 24);
}

void TavroRtcSpl_ResetResample48To16(int32_t* state) {
  // Zeroed cells act as silence before the first block; leftover values would be filtered into its
  // start.
  memset(state, 0, TAVRO_SPL_RESAMPLE_48TO16_STATE * sizeof(int32_t));
}

void TavroRtcSpl_Resample16To48(const int16_t* in, int16_t* out, int32_t* state, int32_t* scratch) {
  // 160 samples become 320 at doubled rate, then 240 through 80 blocks of 4 to 3, then 480 by the
  // last doubling.
  TavroRtcSpl_AllpassUp2ShortToInt(in, 160, scratch + 16, state);
  CarryFirHistory(scratch + 8, state + 8, scratch + 328);
  Resample4To3(scratch + 8, scratch, 80);
  TavroRtcSpl_AllpassUp2IntToShort(scratch, 240, out, state + 16);
}

void TavroRtcSpl_ResetResample16To48(int32_t* state) {
  memset(state, 0, TAVRO_SPL_RESAMPLE_16TO48_STATE * sizeof(int32_t));
}

void TavroRtcSpl_Resample48To8(const int16_t* in, int16_t* out, int32_t* state, int32_t* scratch) {
  // Halving first gives 240 values in scratch[256..495], clear of scratch[16..255] where the
  // low-pass writes. They stay in Q15 until that low-pass shifts them down to sample scale for the
  // FIR.
  TavroRtcSpl_AllpassDown2ShortToInt(in, 480, scratch + 256, state);
  TavroRtcSpl_AllpassLowpass2IntToInt(scratch + 256, 240, scratch + 16, state + 8);
  CarryFirHistory(scratch + 8, state + 24, scratch + 248);
  Resample3To2(scratch + 8, scratch, 80);
  TavroRtcSpl_AllpassDown2IntToShort(scratch, 160, out, state + 32);
}

void TavroRtcSpl_ResetResample48To8(int32_t* state) {
  memset(state, 0, TAVRO_SPL_RESAMPLE_48TO8_STATE * sizeof(int32_t));
}

void TavroRtcSpl_Resample22To16(const int16_t* in, int16_t* out, int32_t* state, int32_t* scratch) {
  // Each pass takes 44 samples to 88, then 64, then 32, so five passes map 220 to 160. The shared
  // state makes the passes continuous, so they must run in order.
  for (int k = 0; k < 5; ++k, in += 44, out += 32) {
    TavroRtcSpl_AllpassUp2ShortToInt(in, 44, scratch + 16, state);
    CarryFirHistory(scratch + 8, state + 8, scratch + 96);
    Resample11To8(scratch + 8, scratch, 8);
    TavroRtcSpl_AllpassDown2IntToShort(scratch, 64, out, state + 16);
  }
}

void TavroRtcSpl_ResetResample22To16(int32_t* state) {
  memset(state, 0, TAVRO_SPL_RESAMPLE_22TO16_STATE * sizeof(int32_t));
}

void TavroRtcSpl_Resample16To22(const int16_t* in, int16_t* out, int32_t* state, int32_t* scratch) {
  for (int k = 0; k < 4; ++k, in += 40, out += 55) {
    TavroRtcSpl_AllpassUp2ShortToInt(in, 40, scratch + 8, state);
    CarryFirHistory(scratch, state + 8, scratch + 80);
    // The int16 out selects the overload that rounds and saturates straight into the result, 55
    // samples per pass, with no all-pass stage after it.
    Resample16To11(scratch, out, 5);
  }
}

void TavroRtcSpl_ResetResample16To22(int32_t* state) {
  memset(state, 0, TAVRO_SPL_RESAMPLE_16TO22_STATE * sizeof(int32_t));
}

void TavroRtcSpl_Resample22To8(const int16_t* in, int16_t* out, int32_t* state, int32_t* scratch) {
  for (int k = 0; k < 2; ++k, in += 110, out += 40) {
    // Each pass keeps 110 values through the low-pass, makes 80 in ten blocks of 11 to 8, and
    // halves them to 40.
    TavroRtcSpl_AllpassLowpass2ShortToInt(in, 110, scratch + 16, state);
    CarryFirHistory(scratch + 8, state + 16, scratch + 118);
    Resample11To8(scratch + 8, scratch, 10);
    TavroRtcSpl_AllpassDown2IntToShort(scratch, 80, out, state + 24);
  }
}

void TavroRtcSpl_ResetResample22To8(int32_t* state) {
  memset(state, 0, TAVRO_SPL_RESAMPLE_22TO8_STATE * sizeof(int32_t));
}

void TavroRtcSpl_Resample8To22(const int16_t* in, int16_t* out, int32_t* state, int32_t* scratch) {
  for (int k = 0; k < 2; ++k, in += 40, out += 110) {
    TavroRtcSpl_AllpassUp2ShortToInt(in, 40, scratch + 18, state);
    CarryFirHistory(scratch + 10, state + 8, scratch + 90);
    // Here scratch selects the int32 overload, whose Q15 values the final doubling expects: 80
    // values become 55, then 110 samples.
    Resample16To11(scratch + 10, scratch, 5);
    TavroRtcSpl_AllpassUp2IntToShort(scratch, 55, out, state + 16);
  }
}

void TavroRtcSpl_ResetResample8To22(int32_t* state) {
  memset(state, 0, TAVRO_SPL_RESAMPLE_8TO22_STATE * sizeof(int32_t));
}

}  // extern "C"
