// The decoder interface NetEq decodes every payload through, the payload kinds it knows
// (NetEqDecoder) and the services on them: is a kind supported, its rate, create its decoder.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavro {
namespace media {
struct MediaEngineContext;
}  // namespace media
}  // namespace tavro

namespace TavroRTC {

enum NetEqDecoder : int32_t {
  kDecoderPCMu = 0,
  kDecoderPCMa = 1,
  kDecoderPCMu_2ch = 2,
  kDecoderPCMa_2ch = 3,
  kDecoderPCM16B = 8,
  kDecoderPCM16Bwb = 9,
  kDecoderPCM16Bswb32kHz = 10,
  kDecoderPCM16Bswb48kHz = 11,
  kDecoderPCM16B_2ch = 12,
  kDecoderPCM16Bwb_2ch = 13,
  kDecoderPCM16Bswb32kHz_2ch = 14,
  kDecoderPCM16Bswb48kHz_2ch = 15,
  kDecoderPCM16B_5ch = 16,
  kDecoderG722 = 17,
  kDecoderG722_2ch = 18,
  kDecoderRED = 19,
  kDecoderTelephoneEvent = 20,
  kDecoderG7221C_48 = 21,
  kDecoderG7221C_32 = 22,
  kDecoderG7221C_24 = 23,
  kDecoderCNG8kHz = 25,
  kDecoderCNG16kHz = 26,
  kDecoderCNG32kHz = 27,
  kDecoderCNG48kHz = 28,
  kDecoderExternal = 29,
  kDecoderOpus = 30,
  kDecoderOpus_2ch = 31,
  kDecoderOpusSWB = 32,
  kDecoderOpusFB = 33,
  kDecoderSILK = 36,
  kDecoderSILKWB = 37,
  kDecoderHALC = 38,
  kDecoderPESK = 39,
  kDecoderHVXC2000 = 40,
  kDecoderHVXC4000 = 41,
  kDecoderHEAAC = 42,
  kDecoderHEAAC_2ch = 43,
  kDecoderHWAAC = 44,
  kDecoderAACLC = 45,
  kDecoderAACLC_2ch = 46,
};

class AudioDecoder {
 public:
  enum SpeechType { kSpeech = 1, kComfortNoise = 2 };

  explicit AudioDecoder(NetEqDecoder type) : codec_type_(type) {}
  virtual ~AudioDecoder() {}

  AudioDecoder(const AudioDecoder&) = delete;
  AudioDecoder& operator=(const AudioDecoder&) = delete;

  // Samples written for all channels (interleaved), negative on error.
  virtual int Decode(const uint8_t* encoded, size_t encoded_len, int16_t* decoded,
                     SpeechType* speech_type) = 0;
  virtual int DecodeRedundant(const uint8_t* encoded, size_t encoded_len, int16_t* decoded,
                              SpeechType* speech_type) {
    return Decode(encoded, encoded_len, decoded, speech_type);
  }
  virtual bool HasDecodePlc() const { return false; }
  virtual int DecodePlc(int /*num_frames*/, int16_t* /*decoded*/) { return -1; }
  virtual int Init() = 0;
  virtual int IncomingPacket(const uint8_t* /*payload*/, size_t /*payload_len*/,
                             uint16_t /*frame_number*/, uint32_t /*rtp_timestamp*/,
                             uint32_t /*arrival_timestamp*/) {
    return 0;
  }
  virtual int ErrorCode() { return 0; }
  // Samples per channel; -2 when the decoder cannot tell, -1 on error.
  virtual int PacketDuration(const uint8_t* /*encoded*/, size_t /*encoded_len*/) { return -2; }
  virtual int PacketDurationRedundant(const uint8_t* /*encoded*/, size_t /*encoded_len*/) const {
    return -2;
  }
  virtual bool PacketHasFec(const uint8_t* /*encoded*/, size_t /*encoded_len*/) const {
    return false;
  }
  virtual NetEqDecoder codec_type() const { return codec_type_; }
  // AAC: the surplus of the access units, taken whole frames at a time.
  virtual bool HasBufferedFrame() { return false; }
  virtual int GetBufferedFrame(int16_t* /*decoded*/) { return 0; }

  size_t channels() const { return channels_; }
  void* state() { return state_; }
  int sample_rate_hz() const { return sample_rate_hz_; }

  static bool CodecSupported(NetEqDecoder codec_type);
  // -1 for kinds without a rate.
  static int CodecSampleRateHz(NetEqDecoder codec_type);
  // Owned by the caller, who calls Init before use; null for unsupported kinds and for RED,
  // telephone events and external decoders. The context is kept for decoders that need engine
  // services; none of the built-in ones does.
  static AudioDecoder* CreateAudioDecoder(tavro::media::MediaEngineContext* context,
                                          NetEqDecoder codec_type);
  static AudioDecoder* CreateAudioDecoder(NetEqDecoder codec_type) {
    return CreateAudioDecoder(nullptr, codec_type);
  }

 protected:
  // 0 and 1 give kSpeech, 2 kComfortNoise; anything else stops the process.
  static SpeechType ConvertSpeechType(int16_t type);

  NetEqDecoder codec_type_;
  int sample_rate_hz_ = 0;
  size_t channels_ = 1;
  void* state_ = nullptr;
};

}  // namespace TavroRTC
