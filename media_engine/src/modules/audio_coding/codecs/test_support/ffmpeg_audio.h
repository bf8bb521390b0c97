// FFmpeg's audio coders run as a black-box reference: the suites compare our codecs' output with
// what libavcodec produces for the same input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace codec_test {

// Encodes interleaved int16 PCM with the libavcodec encoder of that name (its only sample
// format must be s16, or fltp/flt, which are converted); frame_size samples per channel per
// call (the encoder's own when it fixes one). Returns the packets in order.
std::vector<std::vector<uint8_t>> FfEncode(const std::string& encoder, int rate, int channels,
                                           const std::vector<int16_t>& pcm, int frame_size,
                                           int64_t bit_rate = 0);

// Decodes packets with the libavcodec decoder of that name and returns interleaved samples:
// int16 output as it is; float output scaled by 32768, rounded and saturated.
// bits_per_coded_sample is passed on for decoders that need it (G.722).
std::vector<int16_t> FfDecode(const std::string& decoder, int rate, int channels,
                              const std::vector<std::vector<uint8_t>>& packets,
                              int bits_per_coded_sample = 0);

// The same, keeping float output unconverted (int16 output divided by 32768).
std::vector<float> FfDecodeFloat(const std::string& decoder, int rate, int channels,
                                 const std::vector<std::vector<uint8_t>>& packets);

// Splits data into packets of packet_bytes (the last one shorter).
std::vector<std::vector<uint8_t>> Split(const std::vector<uint8_t>& data, size_t packet_bytes);
std::vector<uint8_t> Join(const std::vector<std::vector<uint8_t>>& packets);

// Resamples interleaved int16 with libswresample.
std::vector<int16_t> Resample(const std::vector<int16_t>& in, int from_rate, int to_rate,
                              int channels);

}  // namespace codec_test
