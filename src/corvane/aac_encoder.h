// AAC-LC encoding of 16-bit PCM for the recorder's audio files, the audio
// track of mixed MP4 files and the AAC frames sent to the library. Frames come
// out in ADTS form without CRC: every frame starts with a 7-byte header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavro {
namespace recording {

struct aac_encoder;  // one encoder with its sample FIFO; opaque to callers

// Filled at configuration. confBuf holds the AudioSpecificConfig
// (0x11 0x88 for 48 kHz mono AAC-LC).
struct aac_encoder_info {
  uint8_t confBuf[64];
  uint32_t confSize;
  uint32_t frameLength;     // samples per channel in one frame (1024)
  uint32_t maxOutBufBytes;  // largest frame, ADTS header included
  uint32_t inputChannels;
};

constexpr int kAdtsHeaderSize = 7;
constexpr int kAacFrameLength = 1024;
// Most samples (all channels) one encodeAacFrame call takes.
constexpr int kAacMaxInputSamples = 2048;

// 0, or -1 when no AAC encoder is available.
int openAacEncoder(aac_encoder** handle);
// channel_mode: 1 mono, 2 stereo. 0, or -1 when the configuration is refused;
// the handle then stays open for the caller to close.
int initAacEncoder(aac_encoder* handle, int sample_rate, int channel_mode, int bit_rate,
                   aac_encoder_info* info);
// Presets 74 to 79 (any other number: 48 kHz mono 48 kbit/s).
int initAacEncoderPreset(aac_encoder* handle, int preset, aac_encoder_info* info);
// Takes `count` interleaved samples (all channels). Writes the ADTS frames
// completed by them to `out` and returns their byte count (0 when none), or -1
// on error, when the output exceeds count x 2 bytes or `out_capacity`, or when
// more than kAacMaxInputSamples are given. The encoder keeps the samples that
// do not fill a frame for the next call, so 10 ms blocks of 480 samples give
// no frame or one per call.
int encodeAacFrame(aac_encoder* handle, const int16_t* samples, int count, uint8_t* out,
                   int out_capacity);
// Ends the stream: encodes the samples still waiting in the FIFO (a shorter
// last frame) and drains the encoder's look-ahead, writing the ADTS frames to
// `out` like encodeAacFrame (their byte count, or -1). Without this the last
// ~40 ms of every stream are lost. The encoder takes no samples afterwards;
// initAacEncoder starts it anew.
int flushAacEncoder(aac_encoder* handle, uint8_t* out, int out_capacity);
// Frees the handle (null is accepted). Returns 0.
int closeAacEncoder(aac_encoder* handle);

// Writes the 7-byte ADTS header (MPEG-4, no CRC) of an AAC-LC frame whose raw
// payload is `payload_size` bytes. -1 for a rate without a sampling index or a
// frame too long for the 13-bit length field.
int writeAdtsHeader(uint8_t* out, int sample_rate, int channels, int payload_size);

}  // namespace recording
}  // namespace tavro
