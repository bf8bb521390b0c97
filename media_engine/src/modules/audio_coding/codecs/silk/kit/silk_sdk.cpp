/*
 * Implements the kit's encoder and decoder calls by forwarding them to the HALC core and
 * translating the control structures on the way. State memory belongs to the caller, who asks for
 * its size, supplies the block, initialises it and then passes it to each call. Encoding also
 * works out how much of a packet is primary data, which the core does not return directly.
 * Decoding copies its control fields in before the core call and back out after it.
 */
#include "modules/audio_coding/codecs/silk/kit/silk_sdk.h"

#include "modules/audio_coding/codecs/halc/interface/halc_sdk.h"

namespace silk_kit {

namespace {

// The redundancy search writes up to a whole core packet.
constexpr int kMaxCorePacketBytes = 1024;

// The kit's eight fields onto the core's nine: the warping switch sits between complexity and
// in-band redundancy and stays 0 (the kit has no warped shaping at complexity 0).
HALC_SDK_EncControl ToCoreControl(const SKP_SILK_SDK_EncControlStruct& c) {
  // Left uninitialised, so a field added to the core's structure must also be assigned here.
  HALC_SDK_EncControl core;
  core.API_sample_rate = c.API_sampleRate;
  core.max_internal_sample_rate = c.maxInternalSampleRate;
  core.packet_size = c.packetSize;
  core.bit_rate = c.bitRate;
  core.packet_loss_percentage = c.packetLossPercentage;
  core.complexity = c.complexity;
  core.warping = 0;
  core.use_in_band_fec = c.useInBandFEC;
  core.use_dtx = c.useDTX;
  return core;
}

SKP_SILK_SDK_EncControlStruct FromCoreControl(const HALC_SDK_EncControl& core) {
  SKP_SILK_SDK_EncControlStruct c;
  c.API_sampleRate = core.API_sample_rate;
  c.maxInternalSampleRate = core.max_internal_sample_rate;
  c.packetSize = core.packet_size;
  c.bitRate = core.bit_rate;
  c.packetLossPercentage = core.packet_loss_percentage;
  c.complexity = core.complexity;
  c.useInBandFEC = core.use_in_band_fec;
  c.useDTX = core.use_dtx;
  return c;
}

// Bytes of the packet before its redundant copy: the table of contents says whether a copy is
// carried and of which earlier packet, the redundancy search how long it is.
int16_t PrimaryBytes(const uint8_t* packet, int16_t bytes) {
  if (bytes <= 0) return bytes;
  HALC_SDK_TOC toc;
  HALC_SDK_get_TOC(packet, bytes, &toc);
  // Without a usable table of contents, or with offset 0 meaning no copy, the whole packet counts
  // as primary.
  if (toc.corrupt || toc.in_band_fec_offset == 0) return bytes;
  uint8_t copy[kMaxCorePacketBytes];
  int16_t copy_bytes = 0;
  // Only the length is of interest, but the search also writes the copy out, so it needs a real
  // buffer.
  HALC_SDK_search_for_LBRR(packet, bytes, toc.in_band_fec_offset, copy, &copy_bytes);
  // A length of zero or one beyond the packet cannot be subtracted sensibly. Otherwise a 100-byte
  // packet with a 30-byte copy gives 70.
  if (copy_bytes <= 0 || copy_bytes > bytes) return bytes;
  return static_cast<int16_t>(bytes - copy_bytes);
}

}  // namespace

int SKP_Silk_SDK_Get_Encoder_Size(int32_t* encSizeBytes) {
  return HALC_SDK_Get_Encoder_Size(encSizeBytes);
}

int SKP_Silk_SDK_InitEncoder(void* encState, SKP_SILK_SDK_EncControlStruct* encStatus) {
  // Zeroed first, so a field the core's init leaves alone reaches the caller as 0. The status is
  // filled in even when init fails.
  HALC_SDK_EncControl core = {};
  const int ret = HALC_SDK_InitEncoder(encState, &core);
  *encStatus = FromCoreControl(core);
  return ret;
}

int SKP_Silk_SDK_Encode(void* encState, const SKP_SILK_SDK_EncControlStruct* encControl,
                        const int16_t* samplesIn, int nSamplesIn, uint8_t* outData,
                        int16_t* nBytesOut, int16_t* nPrimaryBytesOut) {
  const HALC_SDK_EncControl core = ToCoreControl(*encControl);
  // The core requires this output, but the kit's call has no counterpart for it, so the value is
  // dropped.
  int16_t refresh = 0;
  const int ret =
      HALC_SDK_Encode(encState, &core, samplesIn, nSamplesIn, outData, nBytesOut, &refresh);
  *nPrimaryBytesOut = ret == 0 ? PrimaryBytes(outData, *nBytesOut) : 0;
  return ret;
}

int SKP_Silk_SDK_Get_Decoder_Size(int32_t* decSizeBytes) {
  return HALC_SDK_Get_Decoder_Size(decSizeBytes);
}

int SKP_Silk_SDK_InitDecoder(void* decState) { return HALC_SDK_InitDecoder(decState); }

int SKP_Silk_SDK_Decode(void* decState, SKP_SILK_SDK_DecControlStruct* decControl, int lostFlag,
                        const uint8_t* inData, int nBytesIn, int16_t* samplesOut,
                        int16_t* nSamplesOut) {
  HALC_SDK_DecControl core;
  core.API_sample_rate = decControl->API_sampleRate;
  core.frame_size = decControl->frameSize;
  core.frames_per_packet = decControl->framesPerPacket;
  core.more_internal_frames = decControl->moreInternalDecoderFrames;
  core.in_band_fec_offset = decControl->inBandFECOffset;
  // For a lost packet the core gets no payload at all, whatever the caller passed in.
  const int ret = HALC_SDK_Decode(decState, &core, lostFlag, lostFlag ? nullptr : inData,
                                  lostFlag ? 0 : nBytesIn, samplesOut, nSamplesOut);
  // Copied back whatever the result, so the caller sees the core's updated frame size and whether
  // more frames are waiting. The sample rate is input only.
  decControl->frameSize = core.frame_size;
  decControl->framesPerPacket = core.frames_per_packet;
  decControl->moreInternalDecoderFrames = core.more_internal_frames;
  decControl->inBandFECOffset = core.in_band_fec_offset;
  return ret;
}

}  // namespace silk_kit
