// The talker's engine road: a tone through the media engine's send path comes out as one-frame
// Opus packets (header byte 2 0x10, payload type 122, 20 ms apart) that libopus decodes back to
// the tone.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "talker_engine_audio.h"

namespace tavro {
namespace talker {
namespace {

TEST(EngineAudioSender, ToneLeavesAsOpusPacketsOfTheEnginesFormat) {
  std::unique_ptr<EngineAudioSender> made = makeMediaEngineAudioSender();
  EngineAudioSender& sender = *made;
  std::string error;
  ASSERT_TRUE(sender.start(&error)) << error;
  std::vector<EngineAudioSender::Packet> packets;
  long n = 0;
  for (int f = 0; f < 50; ++f) {
    std::vector<int16_t> pcm(960);
    for (int16_t& s : pcm) s = static_cast<int16_t>(8000.0 * std::sin(2.0 * M_PI * 1000.0 * n++ / 48000.0));
    for (auto& p : sender.send20ms(pcm.data())) packets.push_back(std::move(p));
  }
  ASSERT_GE(packets.size(), 45u);
  int err = 0;
  OpusDecoder* decoder = opus_decoder_create(48000, 1, &err);
  ASSERT_EQ(err, OPUS_OK);
  std::vector<int16_t> decoded;
  for (size_t i = 0; i < packets.size(); ++i) {
    const auto& p = packets[i];
    ASSERT_GT(p.bytes.size(), 3u);
    EXPECT_EQ(p.bytes[2], 0x10);
    EXPECT_EQ(p.payloadType, 122);
    if (i > 0) EXPECT_EQ(p.timestamp - packets[i - 1].timestamp, 960u);
    int16_t out[960 * 3];
    const int got = opus_decode(decoder, p.bytes.data() + 3, static_cast<opus_int32>(p.bytes.size() - 3), out,
                                960 * 3, 0);
    ASSERT_GT(got, 0);
    decoded.insert(decoded.end(), out, out + got);
  }
  opus_decoder_destroy(decoder);
  // Past the codec's start: the tone's frequency from its upward zero crossings.
  int crossings = 0;
  const size_t from = 9600;
  for (size_t i = from + 1; i < decoded.size(); ++i) crossings += decoded[i - 1] < 0 && decoded[i] >= 0;
  const double seconds = static_cast<double>(decoded.size() - from - 1) / 48000.0;
  EXPECT_NEAR(crossings / seconds, 1000.0, 10.0);
}

}  // namespace
}  // namespace talker
}  // namespace tavro
