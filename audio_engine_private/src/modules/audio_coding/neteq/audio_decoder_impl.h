// The built-in decoders: thin adapters of AudioDecoder over the speech-codec C interfaces.
// Payloads longer than a codec's 16-bit length argument are refused with -1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common_audio/resampler/push_sinc_resampler.h"
#include "modules/audio_coding/neteq/audio_decoder.h"

namespace TavroRTC {

class Int16RingBuffer;

class AudioDecoderPcmU : public AudioDecoder {
 public:
  AudioDecoderPcmU() : AudioDecoder(kDecoderPCMu) {}
  int Decode(const uint8_t* encoded, size_t encoded_len, int16_t* decoded,
             SpeechType* speech_type) override;
  int Init() override { return 0; }
  int PacketDuration(const uint8_t* encoded, size_t encoded_len) override;

 protected:
  explicit AudioDecoderPcmU(NetEqDecoder type) : AudioDecoder(type) {}
};

class AudioDecoderPcmA : public AudioDecoder {
 public:
  AudioDecoderPcmA() : AudioDecoder(kDecoderPCMa) {}
  int Decode(const uint8_t* encoded, size_t encoded_len, int16_t* decoded,
             SpeechType* speech_type) override;
  int Init() override { return 0; }
  int PacketDuration(const uint8_t* encoded, size_t encoded_len) override;

 protected:
  explicit AudioDecoderPcmA(NetEqDecoder type) : AudioDecoder(type) {}
};

// Channels interleaved byte by byte.
class AudioDecoderPcmUMultiCh : public AudioDecoderPcmU {
 public:
  explicit AudioDecoderPcmUMultiCh(size_t channels);
};

class AudioDecoderPcmAMultiCh : public AudioDecoderPcmA {
 public:
  explicit AudioDecoderPcmAMultiCh(size_t channels);
};

// Big-endian 16-bit samples; kinds 8..11 (mono).
class AudioDecoderPcm16B : public AudioDecoder {
 public:
  explicit AudioDecoderPcm16B(NetEqDecoder type);
  int Decode(const uint8_t* encoded, size_t encoded_len, int16_t* decoded,
             SpeechType* speech_type) override;
  int Init() override { return 0; }
  int PacketDuration(const uint8_t* encoded, size_t encoded_len) override;

 protected:
  struct MultiChTag {};
  AudioDecoderPcm16B(NetEqDecoder type, MultiChTag) : AudioDecoder(type) {}
};

// Kinds 12..15 (two channels) and 16 (five).
class AudioDecoderPcm16BMultiCh : public AudioDecoderPcm16B {
 public:
  explicit AudioDecoderPcm16BMultiCh(NetEqDecoder type);
};

class AudioDecoderG722 : public AudioDecoder {
 public:
  AudioDecoderG722();
  ~AudioDecoderG722() override;
  int Decode(const uint8_t* encoded, size_t encoded_len, int16_t* decoded,
             SpeechType* speech_type) override;
  int Init() override;
  int PacketDuration(const uint8_t* encoded, size_t encoded_len) override;

 protected:
  explicit AudioDecoderG722(NetEqDecoder type);
};

// Left and right code bytes are carried nibble-interleaved in byte pairs.
class AudioDecoderG722Stereo : public AudioDecoderG722 {
 public:
  AudioDecoderG722Stereo();
  ~AudioDecoderG722Stereo() override;
  int Decode(const uint8_t* encoded, size_t encoded_len, int16_t* decoded,
             SpeechType* speech_type) override;
  int Init() override;

  // De-interleaves encoded_len bytes into output: all left code bytes, then all right ones.
  static void SplitStereoPacket(const uint8_t* encoded, size_t encoded_len, uint8_t* output);

 private:
  void* state_right_ = nullptr;
};

// Kinds 21..23: 640 samples per 20 ms frame of bitrate / 400 bytes.
class AudioDecoderG7221C : public AudioDecoder {
 public:
  explicit AudioDecoderG7221C(NetEqDecoder type);
  ~AudioDecoderG7221C() override;
  int Decode(const uint8_t* encoded, size_t encoded_len, int16_t* decoded,
             SpeechType* speech_type) override;
  int Init() override;
  int PacketDuration(const uint8_t* encoded, size_t encoded_len) override;

 private:
  int32_t bitrate_;
  std::vector<int16_t> words_;  // aligned copy of the payload for the word-based interface
};

// Holds the CNG instance that the comfort-noise generator reads through state(); decodes
// nothing itself.
class AudioDecoderCng : public AudioDecoder {
 public:
  explicit AudioDecoderCng(NetEqDecoder type);
  ~AudioDecoderCng() override;
  int Decode(const uint8_t*, size_t, int16_t*, SpeechType*) override { return -1; }
  int Init() override;
  int IncomingPacket(const uint8_t*, size_t, uint16_t, uint32_t, uint32_t) override { return -1; }
};

// Opus at the rate NetEq runs the kind at (sample_rate_hz()): 16 kHz for kinds 30 and 31, 32 kHz
// for kind 32, 48 kHz for kind 33. libopus decodes at 8, 12, 16, 24 or 48 kHz only, so the
// 32 kHz kind decodes at 48 kHz and converts every decoded, concealed or FEC frame to 32 kHz
// through one continuous resampler; its durations are counted at 48 kHz by the codec and
// converted the same way (Opus frames are whole multiples of 2.5 ms).
class AudioDecoderOpus : public AudioDecoder {
 public:
  explicit AudioDecoderOpus(NetEqDecoder type);
  ~AudioDecoderOpus() override;
  int Decode(const uint8_t* encoded, size_t encoded_len, int16_t* decoded,
             SpeechType* speech_type) override;
  int DecodeRedundant(const uint8_t* encoded, size_t encoded_len, int16_t* decoded,
                      SpeechType* speech_type) override;
  int Init() override;
  int PacketDuration(const uint8_t* encoded, size_t encoded_len) override;
  int PacketDurationRedundant(const uint8_t* encoded, size_t encoded_len) const override;
  bool PacketHasFec(const uint8_t* encoded, size_t encoded_len) const override;

 private:
  // A count of the codec (samples per channel at codec_rate_hz_) at the output rate.
  int ToOutputRate(int samples) const;
  // Converts n samples per channel decoded into wide_ to the output rate, into decoded.
  int Convert(int n, int16_t* decoded);

  int codec_rate_hz_;
  std::unique_ptr<PushSincResampler> resampler_;  // only when the two rates differ
  std::unique_ptr<int16_t[]> wide_;               // one decode at the codec's rate
};

class AudioDecoderSilk : public AudioDecoder {
 public:
  explicit AudioDecoderSilk(NetEqDecoder type);
  ~AudioDecoderSilk() override;
  int Decode(const uint8_t* encoded, size_t encoded_len, int16_t* decoded,
             SpeechType* speech_type) override;
  int Init() override;
  bool HasDecodePlc() const override { return true; }
  int DecodePlc(int num_frames, int16_t* decoded) override;
};

// Kinds 38 (16 kHz) and 39 (32 kHz).
class AudioDecoderHalc : public AudioDecoder {
 public:
  explicit AudioDecoderHalc(NetEqDecoder type);
  ~AudioDecoderHalc() override;
  int Decode(const uint8_t* encoded, size_t encoded_len, int16_t* decoded,
             SpeechType* speech_type) override;
  int Init() override;
};

class AudioDecoderHvxc : public AudioDecoder {
 public:
  explicit AudioDecoderHvxc(NetEqDecoder type);
  ~AudioDecoderHvxc() override;
  int Decode(const uint8_t* encoded, size_t encoded_len, int16_t* decoded,
             SpeechType* speech_type) override;
  int Init() override;
};

// Each access unit yields more samples than one packet's frame (2048 against 1920 for HE-AAC,
// 1024 against 960 for AAC-LC); the surplus collects in a ring and is handed out a whole frame
// at a time through GetBufferedFrame. The ring is the engine's sample FIFO in ring mode (2048
// samples to start), which grows on demand and never drops what it holds. A failed access unit
// returns -1 and leaves the ring as it was, so NetEq conceals instead of repeating stale audio;
// so does a unit of another length than the kind's. A mono unit in a two-channel stream is
// played on both channels.
class AudioDecoderAacBase : public AudioDecoder {
 public:
  ~AudioDecoderAacBase() override;
  bool HasBufferedFrame() override;
  int GetBufferedFrame(int16_t* decoded) override;

 protected:
  AudioDecoderAacBase(NetEqDecoder type, size_t channels, size_t unit_samples, size_t frame);
  // Decodes one ADTS access unit into the ring and reads one frame out.
  int DecodeUnit(const uint8_t* adts, size_t length, int16_t* decoded, SpeechType* speech_type);

  static constexpr uint32_t kAacRingSamples = 2048;  // starting capacity of the ring

  const size_t unit_samples_;  // per channel per access unit
  const size_t frame_;         // per channel per packet
  std::unique_ptr<Int16RingBuffer> ring_;
  std::vector<int16_t> pcm_;
};

class AudioDecoderHeAac : public AudioDecoderAacBase {
 public:
  explicit AudioDecoderHeAac(NetEqDecoder type);
  int Decode(const uint8_t* encoded, size_t encoded_len, int16_t* decoded,
             SpeechType* speech_type) override;
  int Init() override;
};

// Payloads without ADTS sync get a 7-byte ADTS header built from the decoder's rate and
// channels (ISO/IEC 13818-7, AAC LC, no CRC).
class AudioDecoderAac : public AudioDecoderAacBase {
 public:
  explicit AudioDecoderAac(NetEqDecoder type);
  int Decode(const uint8_t* encoded, size_t encoded_len, int16_t* decoded,
             SpeechType* speech_type) override;
  int Init() override;

  static constexpr size_t kAdtsHeaderBytes = 7;
  static constexpr size_t kMaxAdtsFrameBytes = 8191;  // 13-bit frame length field
  // Writes the header for a raw payload of payload_len bytes.
  static void WriteAdtsHeader(int sample_rate_hz, size_t channels, size_t payload_len,
                              uint8_t* header);

 private:
  std::vector<uint8_t> frame_buffer_;  // header + payload, 1024 bytes, grown up to 8191
};

}  // namespace TavroRTC
