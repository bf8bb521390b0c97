// The SILK kit's SDK calls (SDK version 1.0.9) as this tree provides them: a thin adapter over the
// HALC core codec, which computes the same as the kit apart from its control layout. The calls,
// their arguments and their buffer contracts are the kit's, inside a namespace, so that a build of
// the published kit could replace this library. Streams made here decode here; agreement with the
// published codec cannot be checked on this machine.
#pragma once

#include <cstdint>

namespace silk_kit {

// Encoder control: eight int32 fields in the kit's order.
struct SKP_SILK_SDK_EncControlStruct {
  int32_t API_sampleRate;        // input rate, Hz
  int32_t maxInternalSampleRate; // Hz
  int32_t packetSize;            // samples at the API rate
  int32_t bitRate;               // bit/s
  int32_t packetLossPercentage;  // 0..100
  int32_t complexity;            // 0..2
  int32_t useInBandFEC;          // 0 or 1
  int32_t useDTX;                // 0 or 1
};

// Decoder control: the output rate, then four fields the decoder fills.
struct SKP_SILK_SDK_DecControlStruct {
  int32_t API_sampleRate;
  int32_t frameSize;
  int32_t framesPerPacket;
  int32_t moreInternalDecoderFrames;
  int32_t inBandFECOffset;
};

// Every call returns 0 on success, else a negative kit error.
int SKP_Silk_SDK_Get_Encoder_Size(int32_t* encSizeBytes);
// encState: memory of the reported size, aligned for int64_t.
int SKP_Silk_SDK_InitEncoder(void* encState, SKP_SILK_SDK_EncControlStruct* encStatus);
// nBytesOut: room of outData in, bytes written out (0 while a packet is incomplete);
// nPrimaryBytesOut: the packet's bytes before its redundant copy (all bytes when there is none).
int SKP_Silk_SDK_Encode(void* encState, const SKP_SILK_SDK_EncControlStruct* encControl,
                        const int16_t* samplesIn, int nSamplesIn, uint8_t* outData,
                        int16_t* nBytesOut, int16_t* nPrimaryBytesOut);

int SKP_Silk_SDK_Get_Decoder_Size(int32_t* decSizeBytes);
int SKP_Silk_SDK_InitDecoder(void* decState);
// lostFlag 0 decodes one frame of inData; 1 (inData may be null) conceals one frame. samplesOut
// holds API rate / 50 samples.
int SKP_Silk_SDK_Decode(void* decState, SKP_SILK_SDK_DecControlStruct* decControl, int lostFlag,
                        const uint8_t* inData, int nBytesIn, int16_t* samplesOut,
                        int16_t* nSamplesOut);

}  // namespace silk_kit
