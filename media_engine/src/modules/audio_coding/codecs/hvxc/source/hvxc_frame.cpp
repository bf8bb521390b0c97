/*
 * Turns 160-sample speech frames into packed parameter frames of 40, 74 or 80 bits and back,
 * leaving analysis and synthesis to the kit. When encoding, PCM goes through the kit's parameters
 * into the layer buffer, from there into the output buffer and then to the caller's bytes. When
 * decoding, the bits are read back into the same parameter bytes for the kit, which gets a null
 * pointer instead when the frame is lost. Frames are refused until an Init has succeeded on the
 * opened handle, and all state between calls lives in that handle.
 */
#include "modules/audio_coding/codecs/hvxc/source/hvxc_frame.h"

#include <cmath>
#include <cstring>
#include <new>

#include "modules/audio_coding/codecs/hvxc/kit/hvxc_kit.h"

namespace hvxc_frame {

using namespace hvxc_kit;

namespace {
constexpr int kHvxcFrame = 160;
constexpr int kLayerBits = 80;
constexpr int kOutputBits = 320;
constexpr int kMaxFrameBytes = 60;  // the decoder's 480-bit frame buffer
}  // namespace

struct EncHvxcHandle {
  int frame_length = 0;
  // Either 0 or 160; EncHvxcFrame only tests whether it is nonzero.
  int delay = 0;
  int extra_layers = 0;
  // 40 at 2000 bit/s and never above 80; EncParFrameHvx derives the modes from it again for every
  // frame.
  int bits_per_frame = 0;
  BsBitBuffer* layer = nullptr;
  BsBitBuffer* output = nullptr;
  // Settings and kit state, per handle.
  int enc_mode = 0;
  int rate_mode = 0;
  int variable_rate = 0;
  int scalability = 0;
  int extension = 0;
  HvxcEncoder* kit = nullptr;
  LpcAnalysisData* lpc = nullptr;
  float* input = nullptr;
  // The previous call's samples when a delay is set. Init zeroes them, so the first delayed frame
  // is silence.
  int16_t delayed[kHvxcFrame] = {0};
};

struct DecHvxcHandle {
  HvxcDecoder* kit = nullptr;
  BsBitBuffer* frame = nullptr;
  int delay_mode = 0;
  int variable_rate = 0;
  int rate_mode = 0;
  int extension = 0;
  float bitrate = 0;
  bool warned_factors = false;
  // Inside a run of frames too short for their rate (decoded as lost, reported once per run).
  bool in_short_run = false;
};

namespace {

// Leaves every pointer null so that it can run again: on a repeated Init, after an Init that
// failed halfway and from EncHvxcFree. The null kit also makes EncHvxcFrame refuse the handle.
void ReleaseEncoder(EncHvxcHandle* h) {
  BsFreeBuffer(h->layer);
  BsFreeBuffer(h->output);
  // The kit's cleanup takes the record itself, so it has to run before the delete.
  if (h->lpc) PAN_FreeLpcAnalysisEncoder(h->lpc);
  delete h->lpc;
  IPC_HVXCFree(h->kit);
  delete[] h->input;
  h->layer = h->output = nullptr;
  h->lpc = nullptr;
  h->kit = nullptr;
  h->input = nullptr;
}

// Analysis and packing of one frame into the layer stream; 0 or -1.
int EncParFrameHvx(EncHvxcHandle* h, const float* samples, BsBitStream* layer, int bits) {
  // The bit count decides the modes and overwrites what Init stored: below 74 gives a 40-bit
  // frame, 74 to 79 a 74-bit frame and 80 the full 80 bits.
  if (bits < 74) {
    h->enc_mode = 0;
    h->rate_mode = 0;
  } else {
    h->enc_mode = 1;
    h->rate_mode = bits > 79 ? 1 : 2;
  }
  int16_t pcm[kHvxcFrame];
  for (int i = 0; i < kHvxcFrame; i++) {
    const float v = std::nearbyint(samples[i]);
    // Clamped before the cast, because converting an out-of-range float to int16_t is undefined.
    pcm[i] = static_cast<int16_t>(v > 32767.f ? 32767 : v < -32768.f ? -32768 : v);
  }
  HvxcParams params;
  int vuv = 0;
  IPC_HVXCEncParFrm(h->kit, h->lpc, pcm, &params, &vuv);
  uint8_t bytes[kParamBytes];
  IPC_PackPrm2Bit(&params, h->enc_mode, bytes);
  int err = 0;
  for (int i = 0; i < 5; i++) err |= BsPutBit(layer, bytes[i], 8);
  if (h->enc_mode == 1) {
    for (int i = 5; i < 9; i++) err |= BsPutBit(layer, bytes[i], 8);
    // 72 bits are written by now. The last byte adds all 8 for an 80-bit frame, or just its top
    // two bits for a 74-bit one.
    err |= h->rate_mode == 1 ? BsPutBit(layer, bytes[9], 8) : BsPutBit(layer, bytes[9] >> 6, 2);
  }
  if (err) {
    CommonExit(1, "EncParFrameHvx: error generating bit stream");
    return -1;
  }
  return 0;
}

}  // namespace

EncHvxcHandle* EncHvxcOpen() { return new (std::nothrow) EncHvxcHandle(); }

int EncHvxcInit(int sample_rate, double bitrate, int scalability, int extension, int delay_mode,
                int variable_rate, EncHvxcHandle* h, uint8_t* header) {
  if (!h) return 0;
  // Refused before anything is released, so a handle configured earlier keeps its working setup.
  if (sample_rate != 8000) {
    CommonExit(1, "EncHvxcInit: sampling rate %d not supported", sample_rate);
    return -1;
  }
  ReleaseEncoder(h);
  h->frame_length = sample_rate / 50;
  h->variable_rate = variable_rate;
  h->scalability = scalability;
  h->extension = extension;
  h->delay = delay_mode == 1 ? kHvxcFrame : 0;
  std::memset(h->delayed, 0, sizeof h->delayed);
  const double b = bitrate;
  // This mode goes into the header and tells the decoder the frame size. Without scalability, 2000
  // gives 0 (40 bits), 3800 gives 2 (74 bits) and 4000 gives 1 (80 bits).
  h->enc_mode = (scalability || b <= 3699.5) ? 0 : (b > 3999.5 ? 1 : 2);
  h->rate_mode = b > 3999.5 ? 2 : (b > 3849.5 ? 1 : 0);
  // 160 * 2000 / 8000 + 0.5 = 40.5 is cut to 40, and 4000 gives 80. A rate of 6000 would give 120
  // and is capped at 80 below.
  h->bits_per_frame = static_cast<int>(h->frame_length * b / sample_rate + 0.5);
  if (h->bits_per_frame > kLayerBits) h->bits_per_frame = kLayerBits;

  BsBitBuffer* head = BsAllocBuffer(16);
  BsBitStream* hs = BsOpenBufferWrite(head);
  int err = !hs;
  if (hs) {
    // Fields fill the byte from the top bit down. At 4000 bit/s they are 0, 01 and 0, which makes
    // 0010 0000, or 0x20.
    err |= BsPutBit(hs, static_cast<uint32_t>(variable_rate), 1);
    err |= BsPutBit(hs, static_cast<uint32_t>(scalability ? 0 : h->enc_mode), 2);
    err |= BsPutBit(hs, static_cast<uint32_t>(extension), 1);
    if (extension) err |= BsPutBit(hs, static_cast<uint32_t>(scalability), 1);
    BsClose(hs);
  }
  const uint8_t first = head ? head->data[0] : 0;
  BsFreeBuffer(head);
  if (err) {
    CommonExit(1, "EncParInitHvx: error generating bit stream header");
    return -1;
  }

  h->kit = IPC_HVXCInit(h->enc_mode, h->rate_mode);
  h->lpc = new (std::nothrow) LpcAnalysisData();
  if (!h->kit || !h->lpc) {
    CommonExit(1, "MALLOC FAILURE in celp_initialisation_encoder\n");
    ReleaseEncoder(h);
    return -1;
  }
  PHI_Init_Private_Data(h->lpc);
  PAN_InitLpcAnalysisEncoder(kLpcOrder, h->lpc);
  h->layer = BsAllocBuffer(kLayerBits);
  h->output = BsAllocBuffer(kOutputBits);
  h->input = new (std::nothrow) float[kHvxcFrame]();
  if (!h->layer || !h->output || !h->input) {
    CommonExit(1, "EncHvxcInit: memory allocation error");
    ReleaseEncoder(h);
    return -1;
  }
  // ORed in only on success, so the caller has to clear the byte beforehand.
  if (header) *header = static_cast<uint8_t>(*header | first);
  return 0;
}

int EncHvxcFrame(EncHvxcHandle* h, const int16_t* samples, uint8_t* out, int32_t* bytes) {
  if (!h || !h->kit || !samples || !out) return -1;
  // With a delay the frame analysed is the previous call's.
  const int16_t* source = samples;
  int16_t previous[kHvxcFrame];
  if (h->delay) {
    // The stored samples are copied out before the new ones replace them.
    std::memcpy(previous, h->delayed, sizeof previous);
    std::memcpy(h->delayed, samples, sizeof h->delayed);
    source = previous;
  }
  for (int i = 0; i < kHvxcFrame; i++) h->input[i] = source[i];
  BsBitStream* layer = BsOpenBufferWrite(h->layer);
  if (!layer) return -1;
  const int r = EncParFrameHvx(h, h->input, layer, h->bits_per_frame);
  BsClose(layer);
  if (r != 0) return -1;
  BsBitStream* output = BsOpenBufferWrite(h->output);
  if (!output) return -1;
  const int err = BsPutBuffer(output, h->layer);
  const long bits = BsCurrentBit(output);
  BsClose(output);
  if (err) {
    CommonExit(1, "EncHvxcFrame: error generating bit stream");
    return -1;
  }
  // A partial byte counts as a whole one: 74 bits give (74 + 7) / 8 = 10 bytes and 40 bits give 5.
  // The caller's buffer must hold that many.
  const int32_t n = static_cast<int32_t>((bits + 7) / 8);
  std::memcpy(out, h->output->data, static_cast<size_t>(n));
  if (bytes) *bytes = n;
  return 0;
}

int EncHvxcFree(EncHvxcHandle* h) {
  if (!h) return 0;
  ReleaseEncoder(h);
  delete h;
  return 0;
}

DecHvxcHandle* DecHvxcOpen() {
  auto* h = new (std::nothrow) DecHvxcHandle();
  if (!h) return nullptr;
  h->frame = BsAllocBuffer(8 * kMaxFrameBytes);
  if (!h->frame) {
    delete h;
    return nullptr;
  }
  return h;
}

// A null handle is an error here, unlike in EncHvxcInit. The two warning flags are not reset, so
// they carry over a repeated Init.
int DecHvxcInit(int sample_rate, float bitrate, int init_arg, int delay_mode, DecHvxcHandle* h,
                uint8_t header) {
  if (!h) return -1;
  if (sample_rate != 8000) {
    CommonExit(1, "DecHvxcInit: sampling rate %d not supported", sample_rate);
    return -1;
  }
  h->delay_mode = delay_mode;
  random1init(0, 0);
  h->bitrate = bitrate;
  BsBitBuffer* head = BsAllocBuffer(8);
  BsBitStream* hs = nullptr;
  uint32_t vr = 0, mode = 0, ext = 0;
  int err = !head;
  if (head) {
    head->data[0] = header;
    // Eight bits are valid and the top four are read: 0x20 gives variable rate 0, mode 1 and
    // extension 0.
    head->numBit = 8;
    hs = BsOpenBufferRead(head);
    err = !hs || BsGetBit(hs, &vr, 1) || BsGetBit(hs, &mode, 2) || BsGetBit(hs, &ext, 1);
    BsClose(hs);
  }
  BsFreeBuffer(head);
  if (err) {
    CommonExit(1, "DecHvxcInit: error reading bit stream header");
    return -1;
  }
  h->variable_rate = static_cast<int>(vr);
  h->rate_mode = static_cast<int>(mode);
  h->extension = static_cast<int>(ext);
  // The old decoder goes first. If the new one cannot be made, the kit is null and DecHvxcFrame
  // refuses frames until an Init succeeds.
  hvxc_decode_free(h->kit);
  h->kit = hvxc_decode_init(init_arg, h->variable_rate, h->rate_mode, h->extension, 1, 0,
                            delay_mode, 0);
  return h->kit ? 0 : -1;
}

int DecHvxcFrame(DecHvxcHandle* h, const uint8_t* payload, int bytes, int16_t* out,
                 int32_t* bits_read, int32_t* samples, float speed, float pitch) {
  if (!h || !h->kit || !out || bytes < 0 || (bytes > 0 && !payload)) return -1;
  // Frames are 5 or 10 bytes; nothing larger fits the frame buffer.
  if (bytes > kMaxFrameBytes) return -1;
  if (speed < 0.2f) {
    CommonWarning("DecHvxcFrame: speedFact below %f", 0.2);
    speed = 0.2f;
  }
  if ((speed != 1.0f || pitch != 1.0f) && !h->warned_factors) {
    h->warned_factors = true;
    CommonWarning("DecHvxcFrame: speed and pitch factors other than 1.0 are not applied");
  }
  if (bytes > 0) std::memcpy(h->frame->data, payload, static_cast<size_t>(bytes));
  // The length bounds the reader, so a short payload ends in a read error instead of running into
  // bytes left from an earlier frame. With zero bytes the first read fails and the frame is
  // concealed.
  h->frame->numBit = 8L * bytes;
  BsBitStream* in = BsOpenBufferRead(h->frame);
  if (!in) return -1;
  uint8_t params[kParamBytes] = {0};
  int err = 0;
  uint32_t v = 0;
  const int whole = h->rate_mode == 0 ? 5 : 9;
  for (int i = 0; i < whole && !err; i++) {
    err = BsGetBit(in, &v, 8);
    params[i] = static_cast<uint8_t>(v);
  }
  if (!err && h->rate_mode == 1) {
    err = BsGetBit(in, &v, 8);
    params[9] = static_cast<uint8_t>(v);
  } else if (!err && h->rate_mode >= 2) {
    // The two bits return to the top of the byte, undoing the encoder's shift: binary 10 becomes
    // 0x80.
    err = BsGetBit(in, &v, 2);
    params[9] = static_cast<uint8_t>(v << 6);
  }
  // Counts the bits used, not the payload: 60 bytes at rate mode 0 still give 40, and the rest is
  // ignored.
  const long consumed = BsCurrentBit(in);
  BsClose(in);
  int n = 0;
  if (err) {
    // Too short for its rate: a lost frame.
    if (!h->in_short_run) {
      h->in_short_run = true;
      CommonWarning("DecHvxcFrame: error reading bit stream");
    }
    hvxc_decode(h->kit, nullptr, out, &n, 0, speed, pitch);
    if (bits_read) *bits_read = 0;
  } else {
    h->in_short_run = false;
    // A handle set to exactly 2000 bit/s decodes in mode 0 whatever mode the header carried.
    const int mode = h->bitrate == 2000.0f ? 0 : h->rate_mode;
    hvxc_decode(h->kit, params, out, &n, mode, speed, pitch);
    if (bits_read) *bits_read = static_cast<int32_t>(consumed);
  }
  if (samples) *samples = n;
  return 0;
}

int DecHvxcFree(DecHvxcHandle* h) {
  if (!h) return 0;
  BsFreeBuffer(h->frame);
  hvxc_decode_free(h->kit);
  delete h;
  return 0;
}

}  // namespace hvxc_frame
