/*
 * Maps payload kinds to sample rates and to adapters over C codecs, and implements the adapters.
 * Codecs with state are created in the constructor, kept in state_ and freed in the destructor;
 * Init prepares them and has to come before decoding. A typical Decode refuses lengths beyond 16
 * bits, calls the codec, translates its speech type and returns the sample count over all
 * channels. Some adapters do more: stereo G.722 splits the payload between two decoders, one Opus
 * kind converts its rate, and AAC passes its output through a ring buffer that cuts codec units
 * into shorter frames.
 */
#include "modules/audio_coding/neteq/audio_decoder_impl.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common_audio/int16_ring_buffer.h"
#include "modules/audio_coding/codecs/aac/interface/aac_interface.h"
#include "modules/audio_coding/codecs/cng/interface/cng.h"
#include "modules/audio_coding/codecs/g711/interface/g711_interface.h"
#include "modules/audio_coding/codecs/g7221c/interface/g7221c_interface.h"
#include "modules/audio_coding/codecs/g722/interface/g722_interface.h"
#include "modules/audio_coding/codecs/halc/interface/halc_interface.h"
#include "modules/audio_coding/codecs/hvxc/interface/hvxc_interface.h"
#include "modules/audio_coding/codecs/opus/interface/opus_interface.h"
#include "modules/audio_coding/codecs/pcm16b/interface/pcm16b.h"
#include "modules/audio_coding/codecs/silk/interface/silk_interface.h"
#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

namespace {

// The codec interfaces take 16-bit lengths.
bool FitsInt16(size_t len) {
  // Callers test this before narrowing the length: 40000 bytes cast to int16_t would reach the
  // codec as -25536.
  return len <= static_cast<size_t>(std::numeric_limits<int16_t>::max());
}

}  // namespace

AudioDecoder::SpeechType AudioDecoder::ConvertSpeechType(int16_t type) {
  // The value comes from the codec's output argument, so a codec reporting a type outside 0 to 2
  // stops the process rather than being taken for speech.
  TAVRO_CHECK(type >= 0 && type <= 2) << "unknown speech type " << type;
  return type == 2 ? kComfortNoise : kSpeech;
}

bool AudioDecoder::CodecSupported(NetEqDecoder t) {
  // The ranges skip the enum's unused values 4 to 7, 24, 34 and 35. RED, telephone events and
  // external decoders count as supported although CreateAudioDecoder returns null for them, so
  // true here does not promise a decoder. A new kind has to be entered here, in the rate table and
  // in the factory switch.
  const int v = t;
  return (v >= 0 && v <= 3) || (v >= 8 && v <= 23) || (v >= 25 && v <= 33) ||
         (v >= 36 && v <= 46);
}

int AudioDecoder::CodecSampleRateHz(NetEqDecoder t) {
  // The Opus and AAC-LC constructors set the same rates for themselves. Opus checks its value
  // against this table; AAC-LC does not, so a change to its rows has to be repeated there by hand.
  switch (t) {
    case kDecoderPCMu: case kDecoderPCMa: case kDecoderPCMu_2ch: case kDecoderPCMa_2ch:
    case kDecoderPCM16B: case kDecoderPCM16B_2ch: case kDecoderPCM16B_5ch:
    case kDecoderCNG8kHz: case kDecoderSILK: case kDecoderHVXC2000: case kDecoderHVXC4000:
      return 8000;
    case kDecoderPCM16Bwb: case kDecoderPCM16Bwb_2ch: case kDecoderG722: case kDecoderG722_2ch:
    case kDecoderCNG16kHz: case kDecoderOpus: case kDecoderOpus_2ch: case kDecoderSILKWB:
    case kDecoderHALC:
      return 16000;
    case kDecoderPCM16Bswb32kHz: case kDecoderPCM16Bswb32kHz_2ch: case kDecoderG7221C_48:
    case kDecoderG7221C_32: case kDecoderG7221C_24: case kDecoderCNG32kHz:
    case kDecoderCNG48kHz:  // comfort noise for 48 kHz is generated at 32 kHz
    case kDecoderOpusSWB: case kDecoderPESK: case kDecoderHEAAC: case kDecoderHWAAC:
      return 32000;
    case kDecoderPCM16Bswb48kHz: case kDecoderPCM16Bswb48kHz_2ch: case kDecoderOpusFB:
    case kDecoderHEAAC_2ch: case kDecoderAACLC: case kDecoderAACLC_2ch:
      return 48000;
    default:
      return -1;
  }
}

AudioDecoder* AudioDecoder::CreateAudioDecoder(tavro::media::MediaEngineContext* /*context*/,
                                               NetEqDecoder t) {
  if (!CodecSupported(t)) return nullptr;
  // Where one class serves several kinds, the kind is passed on and the constructor stops the
  // process if it does not belong to that class. A case moved to the wrong group therefore fails
  // at creation.
  switch (t) {
    case kDecoderPCMu: return new AudioDecoderPcmU;
    case kDecoderPCMa: return new AudioDecoderPcmA;
    case kDecoderPCMu_2ch: return new AudioDecoderPcmUMultiCh(2);
    case kDecoderPCMa_2ch: return new AudioDecoderPcmAMultiCh(2);
    case kDecoderPCM16B: case kDecoderPCM16Bwb: case kDecoderPCM16Bswb32kHz:
    case kDecoderPCM16Bswb48kHz:
      return new AudioDecoderPcm16B(t);
    case kDecoderPCM16B_2ch: case kDecoderPCM16Bwb_2ch: case kDecoderPCM16Bswb32kHz_2ch:
    case kDecoderPCM16Bswb48kHz_2ch: case kDecoderPCM16B_5ch:
      return new AudioDecoderPcm16BMultiCh(t);
    case kDecoderG722: return new AudioDecoderG722;
    case kDecoderG722_2ch: return new AudioDecoderG722Stereo;
    case kDecoderG7221C_48: case kDecoderG7221C_32: case kDecoderG7221C_24:
      return new AudioDecoderG7221C(t);
    case kDecoderCNG8kHz: case kDecoderCNG16kHz: case kDecoderCNG32kHz: case kDecoderCNG48kHz:
      return new AudioDecoderCng(t);
    case kDecoderOpus: case kDecoderOpus_2ch: case kDecoderOpusSWB: case kDecoderOpusFB:
      return new AudioDecoderOpus(t);
    case kDecoderSILK: case kDecoderSILKWB: return new AudioDecoderSilk(t);
    case kDecoderHALC: case kDecoderPESK: return new AudioDecoderHalc(t);
    case kDecoderHVXC2000: case kDecoderHVXC4000: return new AudioDecoderHvxc(t);
    case kDecoderHEAAC: case kDecoderHEAAC_2ch: return new AudioDecoderHeAac(t);
    case kDecoderHWAAC: case kDecoderAACLC: case kDecoderAACLC_2ch: return new AudioDecoderAac(t);
    default:  // RED, telephone events, external
      return nullptr;
  }
}

// ---- G.711

int AudioDecoderPcmU::Decode(const uint8_t* encoded, size_t encoded_len, int16_t* decoded,
                             SpeechType* speech_type) {
  if (!FitsInt16(encoded_len)) return -1;
  // Preset to speech, so a codec call that fails without writing a type still gives
  // ConvertSpeechType a value in its range. The other adapters do the same.
  int16_t type = 1;
  // G.711 keeps no state between packets, hence the null instance. The pointer is cast to suit the
  // interface, but the length still counts bytes. Each byte becomes one sample, so interleaved
  // channels come out interleaved without further work, and the multi-channel subclass can share
  // this method.
  const int16_t ret = TavroRtcG711_DecodeU(nullptr, reinterpret_cast<const int16_t*>(encoded),
                                           static_cast<int16_t>(encoded_len), decoded, &type);
  *speech_type = ConvertSpeechType(type);
  return ret;
}

int AudioDecoderPcmU::PacketDuration(const uint8_t*, size_t encoded_len) {
  // One byte per sample and channel: 320 bytes in stereo last 160 samples, or 20 ms at 8 kHz.
  // Decode would return 320 for the same packet, as it counts both channels.
  return static_cast<int>(encoded_len / channels_);
}

int AudioDecoderPcmA::Decode(const uint8_t* encoded, size_t encoded_len, int16_t* decoded,
                             SpeechType* speech_type) {
  if (!FitsInt16(encoded_len)) return -1;
  int16_t type = 1;
  const int16_t ret = TavroRtcG711_DecodeA(nullptr, reinterpret_cast<const int16_t*>(encoded),
                                           static_cast<int16_t>(encoded_len), decoded, &type);
  *speech_type = ConvertSpeechType(type);
  return ret;
}

int AudioDecoderPcmA::PacketDuration(const uint8_t*, size_t encoded_len) {
  return static_cast<int>(encoded_len / channels_);
}

AudioDecoderPcmUMultiCh::AudioDecoderPcmUMultiCh(size_t channels)
    : AudioDecoderPcmU(kDecoderPCMu_2ch) {
  // PacketDuration divides by channels_, so zero must not get through.
  TAVRO_CHECK(channels > 0);
  channels_ = channels;
}

AudioDecoderPcmAMultiCh::AudioDecoderPcmAMultiCh(size_t channels)
    : AudioDecoderPcmA(kDecoderPCMa_2ch) {
  TAVRO_CHECK(channels > 0);
  channels_ = channels;
}

// ---- 16-bit PCM

AudioDecoderPcm16B::AudioDecoderPcm16B(NetEqDecoder type) : AudioDecoder(type) {
  TAVRO_CHECK(type == kDecoderPCM16B || type == kDecoderPCM16Bwb ||
              type == kDecoderPCM16Bswb32kHz || type == kDecoderPCM16Bswb48kHz)
      << "not a mono 16-bit PCM kind: " << type;
}

int AudioDecoderPcm16B::Decode(const uint8_t* encoded, size_t encoded_len, int16_t* decoded,
                               SpeechType* speech_type) {
  if (!FitsInt16(encoded_len)) return -1;
  int16_t type = 1;
  const int16_t ret =
      TavroRtcPcm16b_DecodeW16(nullptr, reinterpret_cast<const int16_t*>(encoded),
                               static_cast<int16_t>(encoded_len), decoded, &type);
  *speech_type = ConvertSpeechType(type);
  return ret;
}

int AudioDecoderPcm16B::PacketDuration(const uint8_t*, size_t encoded_len) {
  // Two bytes per sample and channel: with five channels, 800 bytes last 80 samples. An incomplete
  // final group is not counted.
  return static_cast<int>(encoded_len / (2 * channels_));
}

// The plain base constructor accepts mono kinds and would stop the process on these, so the tagged
// one is called instead.
AudioDecoderPcm16BMultiCh::AudioDecoderPcm16BMultiCh(NetEqDecoder type)
    : AudioDecoderPcm16B(type, MultiChTag()) {
  // Relies on the four two-channel kinds having consecutive enum values, 12 to 15. A kind inserted
  // between them would be taken for stereo.
  if (type >= kDecoderPCM16B_2ch && type <= kDecoderPCM16Bswb48kHz_2ch) {
    channels_ = 2;
  } else {
    TAVRO_CHECK(type == kDecoderPCM16B_5ch) << "not a multi-channel 16-bit PCM kind: " << type;
    channels_ = 5;
  }
}

// ---- G.722

AudioDecoderG722::AudioDecoderG722() : AudioDecoderG722(kDecoderG722) {}

AudioDecoderG722::AudioDecoderG722(NetEqDecoder type) : AudioDecoder(type) {
  // Starts as null so that a creation which stores nothing leaves state_ null, which Decode and
  // Init answer with -1.
  G722DecInst* inst = nullptr;
  TavroRtcG722_CreateDecoder(&inst);
  state_ = inst;
}

AudioDecoderG722::~AudioDecoderG722() {
  TavroRtcG722_FreeDecoder(static_cast<G722DecInst*>(state_));
}

int AudioDecoderG722::Decode(const uint8_t* encoded, size_t encoded_len, int16_t* decoded,
                             SpeechType* speech_type) {
  if (!FitsInt16(encoded_len) || !state_) return -1;
  int16_t type = 1;
  const int16_t ret = TavroRtcG722_Decode(static_cast<G722DecInst*>(state_), encoded,
                                          static_cast<int16_t>(encoded_len), decoded, &type);
  *speech_type = ConvertSpeechType(type);
  return ret;
}

int AudioDecoderG722::Init() {
  return state_ ? TavroRtcG722_DecoderInit(static_cast<G722DecInst*>(state_)) : -1;
}

int AudioDecoderG722::PacketDuration(const uint8_t*, size_t encoded_len) {
  // G.722 packs two samples into a byte: 160 mono bytes last 320 samples, 20 ms at 16 kHz.
  // Multiplying before dividing by the channels keeps an odd stereo byte in the count.
  return static_cast<int>(2 * encoded_len / channels_);
}

AudioDecoderG722Stereo::AudioDecoderG722Stereo() : AudioDecoderG722(kDecoderG722_2ch) {
  channels_ = 2;
  // The base constructor has made the left decoder in state_. G.722 adapts its prediction to the
  // signal it has decoded, so the right channel needs an instance of its own; sharing one would
  // mix the two histories.
  G722DecInst* inst = nullptr;
  TavroRtcG722_CreateDecoder(&inst);
  state_right_ = inst;
}

AudioDecoderG722Stereo::~AudioDecoderG722Stereo() {
  TavroRtcG722_FreeDecoder(static_cast<G722DecInst*>(state_right_));
}

// Separates a payload whose 4-bit halves alternate left, right into a left block followed by a
// right block. The bytes 0x12 0x34 give 0x13 for the left and 0x24 for the right. The output needs
// room for encoded_len bytes and must not be the input, since right-hand bytes are written ahead
// of the read position.
void AudioDecoderG722Stereo::SplitStereoPacket(const uint8_t* encoded, size_t encoded_len,
                                               uint8_t* output) {
  TAVRO_CHECK(encoded != nullptr);
  const size_t pairs = encoded_len / 2;
  for (size_t i = 0; i < pairs; ++i) {
    const uint8_t first = encoded[2 * i];
    const uint8_t second = encoded[2 * i + 1];
    output[i] = static_cast<uint8_t>((first & 0xF0) | (second >> 4));
    output[pairs + i] = static_cast<uint8_t>(((first & 0x0F) << 4) | (second & 0x0F));
  }
  // An odd last byte has no partner and is copied as it is. Decode rounds its half length down, so
  // neither decoder reads it: of 5 bytes, each gets 2.
  if (encoded_len % 2) output[encoded_len - 1] = encoded[encoded_len - 1];
}

int AudioDecoderG722Stereo::Decode(const uint8_t* encoded, size_t encoded_len, int16_t* decoded,
                                   SpeechType* speech_type) {
  if (!FitsInt16(encoded_len) || !state_ || !state_right_) return -1;
  // Without this return a null pointer would reach the check in SplitStereoPacket and stop the
  // process.
  if (encoded_len == 0) {  // nothing to decode (the payload pointer may then be null)
    *speech_type = kSpeech;
    return 0;
  }
  std::vector<uint8_t> split(encoded_len);
  SplitStereoPacket(encoded, encoded_len, split.data());
  const int16_t half = static_cast<int16_t>(encoded_len / 2);
  int16_t type = 1;
  const int16_t left = TavroRtcG722_Decode(static_cast<G722DecInst*>(state_), split.data(), half,
                                           decoded, &type);
  // Must come before the right half is decoded: a negative count would put decoded + left in front
  // of the buffer.
  if (left < 0) {
    *speech_type = ConvertSpeechType(type);
    return left;
  }
  // The right channel goes directly behind the left one, so decoded holds two blocks of equal
  // length before they are interleaved.
  const int16_t right = TavroRtcG722_Decode(static_cast<G722DecInst*>(state_right_),
                                            split.data() + half, half, decoded + left, &type);
  *speech_type = ConvertSpeechType(type);
  if (right != left) return right;
  // Interleave in place: L0 R0 L1 R1 ...
  std::vector<int16_t> tmp(decoded, decoded + 2 * left);
  // Reads from the copy because writing would destroy samples not yet read: with L0 L1 R0 R1,
  // storing R0 in slot 1 overwrites L1.
  for (int i = 0; i < left; ++i) {
    decoded[2 * i] = tmp[i];
    decoded[2 * i + 1] = tmp[left + i];
  }
  return 2 * left;
}

int AudioDecoderG722Stereo::Init() {
  if (!state_right_) return -1;
  // Both decoders are initialised so that the channels start from the same point. The first
  // failure is returned, and the left decoder is then left untouched.
  const int r = TavroRtcG722_DecoderInit(static_cast<G722DecInst*>(state_right_));
  if (r != 0) return r;
  return AudioDecoderG722::Init();
}

// ---- G.722.1C

AudioDecoderG7221C::AudioDecoderG7221C(NetEqDecoder type) : AudioDecoder(type) {
  // The bit rate is not read from the payload: the kind fixes it, Init passes it to the codec and
  // PacketDuration derives the frame size from it.
  switch (type) {
    case kDecoderG7221C_48: bitrate_ = 48000; break;
    case kDecoderG7221C_32: bitrate_ = 32000; break;
    case kDecoderG7221C_24: bitrate_ = 24000; break;
    default: TAVRO_CHECK(false) << "not a G.722.1C kind: " << type;
  }
  G7221CDecInst* inst = nullptr;
  TavroRtcG7221C_CreateDecoder(&inst);
  state_ = inst;
}

AudioDecoderG7221C::~AudioDecoderG7221C() {
  TavroRtcG7221C_FreeDecoder(static_cast<G7221CDecInst*>(state_));
}

int AudioDecoderG7221C::Decode(const uint8_t* encoded, size_t encoded_len, int16_t* decoded,
                               SpeechType* speech_type) {
  *speech_type = kSpeech;
  if (!FitsInt16(encoded_len) || !state_) return -1;
  // The codec reads whole words: give it an aligned, zero-padded copy.
  words_.assign((encoded_len + 1) / 2, 0);
  // The length test keeps a possibly null payload out of memcpy, which may not be given null even
  // for zero bytes.
  if (encoded_len) std::memcpy(words_.data(), encoded, encoded_len);
  // The length stays in bytes, not words: 5 bytes occupy 3 words, the sixth byte being zero, and 5
  // is passed.
  return TavroRtcG7221C_Decode(static_cast<G7221CDecInst*>(state_), words_.data(),
                               static_cast<int16_t>(encoded_len), decoded);
}

int AudioDecoderG7221C::Init() {
  return state_ ? TavroRtcG7221C_DecoderInit(static_cast<G7221CDecInst*>(state_), bitrate_) : -1;
}

int AudioDecoderG7221C::PacketDuration(const uint8_t*, size_t encoded_len) {
  // A frame lasts 20 ms, which is bitrate_ / 400 bytes and 640 samples at 32 kHz. At 48000 bit/s a
  // frame is 120 bytes, so 240 bytes give 1280 samples. The inner division comes first so that an
  // incomplete frame counts as nothing: 100 bytes give 0.
  return static_cast<int>(640 * (encoded_len / static_cast<size_t>(bitrate_ / 400)));
}

// ---- comfort noise

AudioDecoderCng::AudioDecoderCng(NetEqDecoder type) : AudioDecoder(type) {
  CNG_dec_inst* inst = nullptr;
  TavroRtcCng_CreateDec(&inst);
  // A failed creation stops the process here, where the other adapters keep a null state_ and
  // report -1 later. Init's check relies on the same rule.
  TAVRO_CHECK(inst != nullptr) << "comfort-noise decoder not created";
  state_ = inst;
}

AudioDecoderCng::~AudioDecoderCng() { TavroRtcCng_FreeDec(static_cast<CNG_dec_inst*>(state_)); }

int AudioDecoderCng::Init() {
  TAVRO_CHECK(state_ != nullptr);
  return TavroRtcCng_InitDec(static_cast<CNG_dec_inst*>(state_));
}

// ---- Opus

namespace {
// The resampler's block: 2.5 ms, the shortest Opus frame, at the codec's rate.
constexpr int kOpusResampleBlockTenthsMs = 25;  // tenths of a millisecond
}  // namespace

AudioDecoderOpus::AudioDecoderOpus(NetEqDecoder type) : AudioDecoder(type) {
  // Every kind decodes at the rate NetEq runs it at (its table rate), so that a packet's decoded
  // length, its duration and the place of its FEC copy are all counted in the samples NetEq
  // plays: at another rate each 20 ms packet would play as some other length and the rest be
  // concealed or cut. 32 kHz is not a libopus rate: that kind decodes at 48 kHz and converts.
  switch (type) {
    case kDecoderOpus: sample_rate_hz_ = 16000; break;
    case kDecoderOpus_2ch: sample_rate_hz_ = 16000; channels_ = 2; break;
    case kDecoderOpusSWB: sample_rate_hz_ = 32000; break;
    case kDecoderOpusFB: sample_rate_hz_ = 48000; break;
    default: TAVRO_CHECK(false) << "not an Opus kind: " << type;
  }
  // Keeps the switch above and the rate table in step: a rate changed in just one of them stops
  // the process at creation.
  TAVRO_CHECK_EQ(sample_rate_hz_, CodecSampleRateHz(type));
  codec_rate_hz_ = sample_rate_hz_ == 32000 ? 48000 : sample_rate_hz_;
  if (codec_rate_hz_ != sample_rate_hz_) {
    // Convert feeds one resampler with one run of samples. Interleaved channels would be filtered
    // into each other, so a kind that converts has to be mono.
    TAVRO_CHECK_EQ(channels_, 1u);
    // The 2.5 ms blocks are 48000 * 25 / 10000 = 120 samples in and 32000 * 25 / 10000 = 80 out.
    // Convert computes the same sizes and the two must agree.
    resampler_.reset(new PushSincResampler(codec_rate_hz_ * kOpusResampleBlockTenthsMs / 10000,
                                           sample_rate_hz_ * kOpusResampleBlockTenthsMs / 10000));
    // Holds the codec's output before conversion. It is half as long again as the result, so it
    // cannot go straight into the caller's buffer, and it is sized for the longest packet the
    // codec may decode.
    wide_.reset(new int16_t[OPUS_MAX_FRAME_SAMPLES]);
  }
  OpusDecInst* inst = nullptr;
  TavroRtcOpus_DecoderCreate(&inst, codec_rate_hz_, static_cast<int32_t>(channels_));
  state_ = inst;
}

AudioDecoderOpus::~AudioDecoderOpus() {
  TavroRtcOpus_DecoderFree(static_cast<OpusDecInst*>(state_));
}

int AudioDecoderOpus::ToOutputRate(int samples) const {
  // Zero and negative values pass through unscaled so that callers still see the codec's error
  // codes.
  if (samples <= 0 || codec_rate_hz_ == sample_rate_hz_) return samples;
  // 960 samples at 48 kHz become 640 at 32 kHz. The product is formed in 64 bits so that it cannot
  // overflow an int.
  return static_cast<int>(static_cast<int64_t>(samples) * sample_rate_hz_ / codec_rate_hz_);
}

// Expects n samples already in wide_ and writes the converted ones to decoded. A 20 ms packet of
// 960 samples makes 8 blocks of 120 in and 80 out, so 640 is returned. An empty or uneven count is
// refused before the resampler runs, which leaves its history as it was.
int AudioDecoderOpus::Convert(int n, int16_t* decoded) {
  const int in_block = codec_rate_hz_ * kOpusResampleBlockTenthsMs / 10000;
  const int out_block = sample_rate_hz_ * kOpusResampleBlockTenthsMs / 10000;
  // libopus gives whole 2.5 ms steps; anything else is not a frame this kind can play.
  if (n <= 0 || n % in_block != 0) return -1;
  // Blocks go through in time order because the resampler carries its filter history from one to
  // the next, and from one packet to the next; that keeps the joins smooth.
  for (int i = 0; i < n / in_block; ++i) {
    resampler_->Resample(wide_.get() + i * in_block, in_block, decoded + i * out_block,
                         out_block);
  }
  return n / in_block * out_block;
}

int AudioDecoderOpus::Decode(const uint8_t* encoded, size_t encoded_len, int16_t* decoded,
                             SpeechType* speech_type) {
  if (!FitsInt16(encoded_len) || !state_) return -1;
  int16_t type = 1;
  int16_t* out = resampler_ ? wide_.get() : decoded;
  int ret = TavroRtcOpus_Decode(static_cast<OpusDecInst*>(state_), encoded,
                                static_cast<int16_t>(encoded_len), out, &type);
  // Conversion comes before the channel factor because Convert works in samples per channel. At 16
  // kHz a 20 ms stereo packet decodes to 320 per channel and is reported as 640. Zero and error
  // codes skip both steps.
  if (ret > 0 && resampler_) ret = Convert(ret, decoded);
  if (ret > 0) ret *= static_cast<int>(channels_);
  *speech_type = ConvertSpeechType(type);
  return ret;
}

int AudioDecoderOpus::DecodeRedundant(const uint8_t* encoded, size_t encoded_len,
                                      int16_t* decoded, SpeechType* speech_type) {
  if (!FitsInt16(encoded_len) || !state_) return -1;
  int16_t type = 1;
  int16_t* out = resampler_ ? wide_.get() : decoded;
  // The FEC data in an Opus packet describes the packet before it. Both decodes share one codec
  // state and one resampler, so they have to run in play order: the recovered packet first, then
  // Decode on the packet that carried it.
  int ret = TavroRtcOpus_DecodeFec(static_cast<OpusDecInst*>(state_), encoded,
                                   static_cast<int16_t>(encoded_len), out, &type);
  if (ret > 0 && resampler_) ret = Convert(ret, decoded);
  if (ret > 0) ret *= static_cast<int>(channels_);
  *speech_type = ConvertSpeechType(type);
  return ret;
}

int AudioDecoderOpus::Init() {
  if (!state_) return -1;
  if (resampler_) {
    // A new resampler starts with an empty history; otherwise the end of the previous stream would
    // sound into the start of the next.
    resampler_.reset(new PushSincResampler(codec_rate_hz_ * kOpusResampleBlockTenthsMs / 10000,
                                           sample_rate_hz_ * kOpusResampleBlockTenthsMs / 10000));
  }
  return TavroRtcOpus_DecoderInit(static_cast<OpusDecInst*>(state_));
}

int AudioDecoderOpus::PacketDuration(const uint8_t* encoded, size_t encoded_len) {
  if (!FitsInt16(encoded_len) || !state_) return -1;
  // The codec counts at its own rate, so the estimate is scaled to match what Decode delivers per
  // channel. Unscaled, a 20 ms packet of the 32 kHz kind would be taken for 960 samples, or 30 ms.
  return ToOutputRate(TavroRtcOpus_DurationEst(static_cast<OpusDecInst*>(state_), encoded,
                                               static_cast<int32_t>(encoded_len)));
}

int AudioDecoderOpus::PacketDurationRedundant(const uint8_t* encoded, size_t encoded_len) const {
  if (!FitsInt16(encoded_len) || !state_) return -1;
  return ToOutputRate(TavroRtcOpus_FecDurationEst(static_cast<OpusDecInst*>(state_), encoded,
                                                  static_cast<int32_t>(encoded_len)));
}

bool AudioDecoderOpus::PacketHasFec(const uint8_t* encoded, size_t encoded_len) const {
  if (!FitsInt16(encoded_len)) return false;
  // Needs no decoder state, since the answer lies in the packet's own bytes. Comparing with 1
  // makes an error code count as no FEC.
  return TavroRtcOpus_PacketHasFec(encoded, static_cast<int32_t>(encoded_len)) == 1;
}

// ---- SILK

AudioDecoderSilk::AudioDecoderSilk(NetEqDecoder type) : AudioDecoder(type) {
  TAVRO_CHECK(type == kDecoderSILK || type == kDecoderSILKWB) << "not a SILK kind: " << type;
  SILKDecInst* inst = nullptr;
  // The rate is fixed at creation and has to equal the kind's entry in CodecSampleRateHz, or
  // decoded packets would not last as long as expected.
  TavroRtcSilk_CreateDecoder(&inst, type == kDecoderSILK ? 8000 : 16000);
  state_ = inst;
}

AudioDecoderSilk::~AudioDecoderSilk() {
  TavroRtcSilk_FreeDecoder(static_cast<SILKDecInst*>(state_));
}

int AudioDecoderSilk::Decode(const uint8_t* encoded, size_t encoded_len, int16_t* decoded,
                             SpeechType* speech_type) {
  if (!FitsInt16(encoded_len) || !state_) return -1;
  int16_t type = 1;
  const int16_t ret = TavroRtcSilk_Decode(static_cast<SILKDecInst*>(state_), encoded,
                                          static_cast<int16_t>(encoded_len), decoded, &type);
  *speech_type = ConvertSpeechType(type);
  return ret;
}

int AudioDecoderSilk::Init() {
  return state_ ? TavroRtcSilk_DecoderInit(static_cast<SILKDecInst*>(state_)) : -1;
}

int AudioDecoderSilk::DecodePlc(int num_frames, int16_t* decoded) {
  if (!state_) return -1;
  // Concealment continues from what earlier Decode calls left in the codec, so it has to use the
  // same instance.
  return TavroRtcSilk_DecodePLC(static_cast<SILKDecInst*>(state_), decoded,
                                static_cast<int16_t>(num_frames));
}

// ---- HALC / PESK

AudioDecoderHalc::AudioDecoderHalc(NetEqDecoder type) : AudioDecoder(type) {
  TAVRO_CHECK(type == kDecoderHALC || type == kDecoderPESK) << "not a HALC kind: " << type;
  HALCDecInst_t* inst = nullptr;
  // Both kinds share one codec and differ in the rate chosen here, 16000 or 32000, in agreement
  // with the rate table.
  TavroRtcHalc_CreateDecoder(&inst, type == kDecoderHALC ? 16000 : 32000);
  state_ = inst;
}

AudioDecoderHalc::~AudioDecoderHalc() {
  TavroRtcHalc_FreeDecoder(static_cast<HALCDecInst_t*>(state_));
}

int AudioDecoderHalc::Decode(const uint8_t* encoded, size_t encoded_len, int16_t* decoded,
                             SpeechType* speech_type) {
  if (!FitsInt16(encoded_len) || !state_) return -1;
  int16_t type = 1;
  const int16_t ret = TavroRtcHalc_Decode(static_cast<HALCDecInst_t*>(state_), encoded,
                                          static_cast<int16_t>(encoded_len), decoded, &type);
  *speech_type = ConvertSpeechType(type);
  return ret;
}

int AudioDecoderHalc::Init() {
  return state_ ? TavroRtcHalc_DecoderInit(static_cast<HALCDecInst_t*>(state_)) : -1;
}

// ---- HVXC

AudioDecoderHvxc::AudioDecoderHvxc(NetEqDecoder type) : AudioDecoder(type) {
  TAVRO_CHECK(type == kDecoderHVXC2000 || type == kDecoderHVXC4000) << "not an HVXC kind: " << type;
  HVXCDecInst* inst = nullptr;
  TavroRtcHvxc_CreateDecoder(&inst);
  state_ = inst;
}

AudioDecoderHvxc::~AudioDecoderHvxc() {
  TavroRtcHvxc_FreeDecoder(static_cast<HVXCDecInst*>(state_));
}

int AudioDecoderHvxc::Decode(const uint8_t* encoded, size_t encoded_len, int16_t* decoded,
                             SpeechType* speech_type) {
  if (!FitsInt16(encoded_len) || !state_) return -1;
  int16_t type = 1;
  const int16_t ret = TavroRtcHvxc_Decode(static_cast<HVXCDecInst*>(state_), encoded,
                                          static_cast<int16_t>(encoded_len), decoded, &type);
  *speech_type = ConvertSpeechType(type);
  return ret;
}

int AudioDecoderHvxc::Init() {
  // The bit rate is given here and not at creation, so the codec does not know which of the two
  // kinds it serves until Init has run.
  return state_ ? TavroRtcHvxc_DecoderInit(static_cast<HVXCDecInst*>(state_),
                                           codec_type_ == kDecoderHVXC4000 ? 4000 : 2000)
                : -1;
}

// ---- AAC

AudioDecoderAacBase::AudioDecoderAacBase(NetEqDecoder type, size_t channels, size_t unit_samples,
                                         size_t frame)
    : AudioDecoder(type), unit_samples_(unit_samples), frame_(frame) {
  // The ring and the PCM buffer are not made here but in the subclasses' Init. Until then
  // DecodeUnit returns -1 and HasBufferedFrame is false.
  channels_ = channels;
  AACDecInst* inst = nullptr;
  TavroRtcFDKAAC_CreateDecoder(&inst, 1);
  state_ = inst;
}

AudioDecoderAacBase::~AudioDecoderAacBase() {
  TavroRtcFDKAAC_FreeDecoder(static_cast<AACDecInst*>(state_));
}

// Decodes one unit into the ring and hands back one shorter frame. AAC-LC takes in 1024 samples
// per channel and gives out 960, so 64 stay behind each time; after 15 units they make up a
// further whole frame. The caller has to collect it through HasBufferedFrame and GetBufferedFrame,
// or the surplus keeps growing. HE-AAC, with 2048 and 1920, reaches that point after 15 units as
// well.
int AudioDecoderAacBase::DecodeUnit(const uint8_t* adts, size_t length, int16_t* decoded,
                                    SpeechType* speech_type) {
  *speech_type = kSpeech;
  if (!state_ || !ring_ || !FitsInt16(length)) return -1;
  int16_t type = 1;
  const int16_t n = TavroRtcFDKAAC_Decode(static_cast<AACDecInst*>(state_), adts,
                                          static_cast<int16_t>(length), pcm_.data(), &type);
  // A unit of another kind than registered (implicit SBR doubles an AAC-LC unit, a plain AAC-LC
  // unit is half an HE-AAC one) cannot be framed: refused like a broken one. Appending the whole
  // unit regardless would play the rest of the PCM buffer, stale audio, as this unit's.
  if (n < 0 || static_cast<size_t>(n) != unit_samples_) return -1;
  // The codec hands out the unit's own channels. A mono unit (ADTS channel configuration 1) in
  // a two-channel stream is heard on both sides rather than read as interleaved pairs.
  const int unit_channels = ((adts[2] & 0x01) << 2) | (adts[3] >> 6);
  // The channel configuration is a 3-bit field split over two header bytes: the lowest bit of byte
  // 2 and the top two bits of byte 3.
  if (channels_ == 2 && unit_channels == 1) {
    // Runs from the end because the samples are spread within one buffer. Going forwards, the
    // first step would write slot 1 before its sample had been read.
    for (int i = n - 1; i >= 0; --i) pcm_[2 * i] = pcm_[2 * i + 1] = pcm_[i];
  }
  *speech_type = ConvertSpeechType(type);
  // Comes after the size test, so a refused unit adds nothing to the ring. The count covers all
  // channels: 2048 for a stereo AAC-LC unit.
  ring_->Append(pcm_.data(), static_cast<uint32_t>(channels_ * unit_samples_));
  // A unit is larger than a frame, so a whole frame is always held here.
  const size_t out = channels_ * frame_;
  // The oldest samples come out first, so the frame begins with what earlier units left over and
  // the audio stays in order.
  ring_->Read(decoded, static_cast<int>(out));
  return static_cast<int>(out);
}

bool AudioDecoderAacBase::HasBufferedFrame() {
  return ring_ && ring_->HasAtLeast(static_cast<uint32_t>(channels_ * frame_));
}

int AudioDecoderAacBase::GetBufferedFrame(int16_t* decoded) {
  const size_t n = channels_ * frame_;
  // The buffer needs room for a full frame even when none is held: it is then filled with zeros
  // while the return value is 0.
  if (!HasBufferedFrame()) {
    // Asked without a whole frame held: silence rather than a partial frame.
    std::fill(decoded, decoded + n, 0);
    return 0;
  }
  ring_->Read(decoded, static_cast<int>(n));
  return static_cast<int>(n);
}

AudioDecoderHeAac::AudioDecoderHeAac(NetEqDecoder type)
    : AudioDecoderAacBase(type, type == kDecoderHEAAC_2ch ? 2 : 1, 2048, 1920) {
  TAVRO_CHECK(type == kDecoderHEAAC || type == kDecoderHEAAC_2ch) << "not an HE-AAC kind: " << type;
}

int AudioDecoderHeAac::Init() {
  // A repeated Init keeps the ring and the samples in it, whereas AudioDecoderAac::Init starts
  // with an empty one.
  if (!ring_) ring_.reset(new Int16RingBuffer(kAacRingSamples, true));
  // Sized for any unit the codec may write: outside data decides whether SBR is present.
  if (pcm_.empty()) pcm_.assign(AAC_MAX_DECODED_SAMPLES, 0);
  if (!state_) return -1;
  return TavroRtcFDKAAC_DecoderInit(static_cast<AACDecInst*>(state_),
                                    static_cast<int16_t>(channels_));
}

int AudioDecoderHeAac::Decode(const uint8_t* encoded, size_t encoded_len, int16_t* decoded,
                              SpeechType* speech_type) {
  // The payload goes on as it is, so it has to bring its own ADTS header; DecodeUnit reads the
  // channel configuration from it.
  return DecodeUnit(encoded, encoded_len, decoded, speech_type);
}

AudioDecoderAac::AudioDecoderAac(NetEqDecoder type)
    : AudioDecoderAacBase(type, type == kDecoderAACLC_2ch ? 2 : 1, 1024, 960) {
  // Decode writes this rate into the ADTS headers it builds, so a wrong value would make the codec
  // misread the stream.
  switch (type) {
    case kDecoderHWAAC: sample_rate_hz_ = 32000; break;
    case kDecoderAACLC: case kDecoderAACLC_2ch: sample_rate_hz_ = 48000; break;
    default: TAVRO_CHECK(false) << "not an AAC-LC kind: " << type;
  }
}

int AudioDecoderAac::Init() {
  ring_.reset(new Int16RingBuffer(kAacRingSamples, true));
  pcm_.assign(AAC_MAX_DECODED_SAMPLES, 0);  // see AudioDecoderHeAac::Init
  // A starting size, not a limit: Decode enlarges the buffer for longer payloads.
  frame_buffer_.assign(1024, 0);
  if (!state_) return -1;
  return TavroRtcFDKAAC_DecoderInit(static_cast<AACDecInst*>(state_),
                                    static_cast<int16_t>(channels_));
}

void AudioDecoderAac::WriteAdtsHeader(int rate, size_t channels, size_t payload_len,
                                      uint8_t* h) {
  // The header stores the rate as the standard ADTS index rather than in hertz. Rates not listed
  // fall back to 32000.
  int index;
  switch (rate) {
    case 16000: index = 8; break;
    case 22050: index = 7; break;
    case 44100: index = 4; break;
    case 48000: index = 3; break;
    default: index = 5; break;  // 32000
  }
  // The length field includes the header itself. A mono payload of 200 bytes with the 7-byte
  // header gives 207, stored over three bytes: its top two bits are 0 in h[3], the middle eight
  // are 25 in h[4], and the low three are 7 in h[5].
  const size_t total = payload_len + kAdtsHeaderBytes;
  h[0] = 0xFF;
  h[1] = 0xF9;  // MPEG-2, no CRC
  // At 48000 with one or two channels this is 0x40 + (3 << 2) = 0x4C. The channel count's upper
  // bit goes here and its lower two go into h[3], where DecodeUnit looks for them.
  h[2] = static_cast<uint8_t>(0x40 + (index << 2) + (channels >> 2));  // AAC LC
  h[3] = static_cast<uint8_t>(((channels & 3) << 6) + (total >> 11));
  h[4] = static_cast<uint8_t>((total >> 3) & 0xFF);
  h[5] = static_cast<uint8_t>(((total & 7) << 5) | 0x1F);
  h[6] = 0xFC;  // buffer fullness all ones, one raw data block
}

int AudioDecoderAac::Decode(const uint8_t* encoded, size_t encoded_len, int16_t* decoded,
                            SpeechType* speech_type) {
  *speech_type = kSpeech;
  // These two bytes are the ADTS sync pattern for MPEG-4 without CRC, so the unit already has a
  // header and a second one would spoil it. Testing the length first avoids reading beyond a
  // payload of 0 or 1 bytes.
  if (encoded_len >= 2 && encoded[0] == 0xFF && encoded[1] == 0xF1)
    return DecodeUnit(encoded, encoded_len, decoded, speech_type);
  // The ADTS frame length field has 13 bits: a longer frame cannot be described.
  if (encoded_len + kAdtsHeaderBytes > kMaxAdtsFrameBytes) return -1;
  // The buffer grows and is never shrunk here, so later payloads of similar size need no
  // allocation. It has to be large enough before the header and payload are written.
  if (frame_buffer_.size() < encoded_len + kAdtsHeaderBytes)
    frame_buffer_.resize(encoded_len + kAdtsHeaderBytes);
  WriteAdtsHeader(sample_rate_hz_, channels_, encoded_len, frame_buffer_.data());
  if (encoded_len) std::memcpy(frame_buffer_.data() + kAdtsHeaderBytes, encoded, encoded_len);
  // The length passed on includes the header and so matches the one written inside it.
  return DecodeUnit(frame_buffer_.data(), encoded_len + kAdtsHeaderBytes, decoded, speech_type);
}

}  // namespace TavroRTC
