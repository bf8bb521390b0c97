/*
 * Drives AudioDeviceBuffer directly, with no device and no thread: the test plays the device's
 * part and a counting transport plays the engine's. A recorded block goes in with
 * SetRecordedBuffer and on to the transport with DeliverRecordedData; a played block is fetched
 * with RequestPlayoutData and taken out with CopyPlayoutData. Both paths need the sample rate and
 * channel count first, so the tests set the format before they move blocks and check the refusals
 * without it.
 */
#include "modules/audio_device/audio_device_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "device_test_support.h"

namespace TavroRTC {
namespace {

// Keeps the samples of the last recorded block it was given.
struct SampleProbe : test::CountingTransport {
  // Copies the samples, then forwards the call so that the base class still records its arguments.
  int32_t PushRecordedData(const void* s, uint32_t n, uint8_t bps, uint8_t ch, uint32_t rate,
                           uint32_t d, int32_t drift, uint32_t lvl, bool key,
                           uint32_t& out) override {
    const int16_t* p = static_cast<const int16_t*>(s);
    // n x bps is the block in bytes over all channels, so half of it is the number of int16
    // values: 480 x 2 / 2 = 480 for mono, 480 x 4 / 2 = 960 for stereo.
    got.assign(p, p + n * bps / 2);
    return test::CountingTransport::PushRecordedData(s, n, bps, ch, rate, d, drift, lvl, key, out);
  }
  std::vector<int16_t> got;
};

TEST(AudioDeviceBuffer, DeliversRecordedBlocksInTheDeviceFormat) {
  test::CountingTransport transport;
  AudioDeviceBuffer buffer;
  buffer.SetAudioTransport(&transport);
  buffer.SetRecordingSampleRate(48000);
  buffer.SetRecordingChannels(1);
  EXPECT_EQ(buffer.SetRecordingChannel(AudioDeviceBuffer::kChannelRight), -1);  // mono
  std::vector<int16_t> zero(480, 0);
  // 480 samples are 10 ms at 48000 Hz.
  ASSERT_EQ(buffer.SetRecordedBuffer(zero.data(), 480), 0);
  ASSERT_EQ(buffer.DeliverRecordedData(), 0);
  ASSERT_EQ(transport.RecordCalls().size(), 1u);
  const test::CountingTransport::Call c = transport.RecordCalls()[0];
  EXPECT_EQ(c.samples, 480u);
  EXPECT_EQ(c.bytes_per_sample, 2);
  EXPECT_EQ(c.channels, 1);
  EXPECT_EQ(c.rate, 48000u);
  EXPECT_EQ(buffer.RecordedDataCount(), 1);
}

TEST(AudioDeviceBuffer, PicksOneChannelOfStereoRecording) {
  SampleProbe transport;
  AudioDeviceBuffer buffer;
  buffer.SetAudioTransport(&transport);
  buffer.SetRecordingSampleRate(48000);
  buffer.SetRecordingChannels(2);
  ASSERT_EQ(buffer.SetRecordingChannel(AudioDeviceBuffer::kChannelRight), 0);
  std::vector<int16_t> stereo(960);
  for (int i = 0; i < 480; ++i) {
    // Left carries -i and right i, so a wrong pick shows from sample 1 on; sample 0 is 0 on both
    // sides.
    stereo[2 * i] = static_cast<int16_t>(-i);
    stereo[2 * i + 1] = static_cast<int16_t>(i);
  }
  ASSERT_EQ(buffer.SetRecordedBuffer(stereo.data(), 480), 0);
  ASSERT_EQ(buffer.DeliverRecordedData(), 0);
  // 2 bytes instead of the 4 of a stereo instant.
  EXPECT_EQ(transport.RecordCalls()[0].bytes_per_sample, 2);
  EXPECT_EQ(transport.RecordCalls()[0].channels, 1);  // the picked block is mono
  ASSERT_EQ(transport.got.size(), 480u);
  for (int i = 0; i < 480; ++i) ASSERT_EQ(transport.got[i], i);
}

// The right-channel choice outlives the device going mono: the mono block is delivered as it
// is, and nothing past its 480 samples is read.
TEST(AudioDeviceBuffer, MonoRecordingAfterAChannelPickIsCopiedAsItIs) {
  SampleProbe transport;
  AudioDeviceBuffer buffer;
  buffer.SetAudioTransport(&transport);
  buffer.SetRecordingSampleRate(48000);
  buffer.SetRecordingChannels(2);
  ASSERT_EQ(buffer.SetRecordingChannel(AudioDeviceBuffer::kChannelRight), 0);
  buffer.SetRecordingChannels(1);
  std::vector<int16_t> mono(480);
  // Starting at 1 makes a wrong read visible: picking the right channel out of this block would
  // deliver 2 first, not 1.
  for (int i = 0; i < 480; ++i) mono[i] = static_cast<int16_t>(i + 1);
  ASSERT_EQ(buffer.SetRecordedBuffer(mono.data(), 480), 0);
  ASSERT_EQ(buffer.DeliverRecordedData(), 0);
  EXPECT_EQ(transport.RecordCalls()[0].channels, 1);
  EXPECT_EQ(transport.got, mono);
}

TEST(AudioDeviceBuffer, PlayoutBlockGrowsAndCopiesAreBounded) {
  test::CountingTransport transport;
  transport.fill = 1234;
  AudioDeviceBuffer buffer;
  EXPECT_EQ(buffer.RequestPlayoutData(480), -1);  // no format yet
  buffer.SetPlayoutSampleRate(96000);
  buffer.SetPlayoutChannels(2);
  {
    test::TraceLines traces;
    // A missing transport answers 0 samples, not -1, and is traced on every request.
    EXPECT_EQ(buffer.RequestPlayoutData(960), 0);  // no transport
    EXPECT_EQ(buffer.RequestPlayoutData(960), 0);
    EXPECT_EQ(traces.Count("failed to feed data to playout (AudioTransport does not exist)"), 2);
  }
  buffer.SetAudioTransport(&transport);
  // The largest block: 96000 / 100 = 960 samples x 2 channels x 2 bytes = 3840 bytes, which is
  // kAdmMaxBlockBytes.
  EXPECT_EQ(buffer.RequestPlayoutData(960), 960);
  std::vector<int16_t> out(1920, 0);
  // The second argument is the room in bytes. A block that does not fit is refused whole, so out
  // stays untouched.
  EXPECT_EQ(buffer.CopyPlayoutData(out.data(), 960), -1);  // 3840 bytes do not fit 960
  EXPECT_EQ(out[0], 0);
  // The answer counts samples per channel, 960, while 1920 int16 values are written.
  EXPECT_EQ(buffer.CopyPlayoutData(out.data(), 3840), 960);
  EXPECT_EQ(out[1919], 1234);
  buffer.SetPlayoutChannels(1);
  buffer.SetPlayoutSampleRate(48000);
  EXPECT_EQ(buffer.RequestPlayoutData(480), 480);
  EXPECT_EQ(buffer.CopyPlayoutData(out.data(), 960), 480);
  // Just the two requests that reached the transport count, not the one without a format or the
  // two without a transport.
  EXPECT_EQ(buffer.PlayoutRequestCount(), 2);
}

TEST(AudioDeviceBuffer, HighDelayReportedAtOnceThenEvery501Calls) {
  AudioDeviceBuffer buffer;
  // The counter starts full, which is why the first high delay is reported at once and sets it to
  // 0.
  EXPECT_EQ(buffer.DelayReportCounter(), 500);
  buffer.SetDeviceDelays(200, 150, 0);
  EXPECT_EQ(buffer.DelayReportCounter(), 0);
  // 500 more high calls bring the counter from 0 back to 500; the report would come with the next
  // one, the 501st.
  for (int i = 0; i < 500; ++i) buffer.SetDeviceDelays(200, 150, 0);
  EXPECT_EQ(buffer.DelayReportCounter(), 500);
  buffer.SetDeviceDelays(100, 100, 0);  // not high: the counter waits at 500
  EXPECT_EQ(buffer.DelayReportCounter(), 500);
}

// The raw files hold the recorded block as picked (one channel of stereo here) and the played
// block as copied out, back to back without a header; a stopped file takes no more.
TEST(AudioDeviceBuffer, RawFilesHoldTheBlocksAsTheyPass) {
  test::TempDir dir;
  test::CountingTransport transport;
  transport.fill = 7;
  AudioDeviceBuffer buffer;
  buffer.SetAudioTransport(&transport);
  buffer.SetRecordingSampleRate(48000);
  buffer.SetRecordingChannels(2);
  ASSERT_EQ(buffer.SetRecordingChannel(AudioDeviceBuffer::kChannelLeft), 0);
  buffer.SetPlayoutSampleRate(48000);
  buffer.SetPlayoutChannels(1);
  ASSERT_EQ(buffer.StartInputFileRecording(dir.File("in.pcm").c_str()), 0);
  ASSERT_EQ(buffer.StartOutputFileRecording(dir.File("out.pcm").c_str()), 0);

  std::vector<int16_t> stereo(2 * 480);
  for (size_t i = 0; i < 480; ++i) {
    stereo[2 * i] = static_cast<int16_t>(i);  // left
    // -1 does not occur on the left side (0 to 479), so a right sample in the file fails the
    // comparison.
    stereo[2 * i + 1] = -1;                   // right
  }
  std::vector<int16_t> played(480);
  for (int block = 0; block < 2; ++block) {
    // DeliverRecordedData is not called here: the block reaches the input file as soon as it is
    // set.
    ASSERT_EQ(buffer.SetRecordedBuffer(stereo.data(), 480), 0);
    ASSERT_EQ(buffer.RequestPlayoutData(480), 480);
    ASSERT_EQ(buffer.CopyPlayoutData(played.data()), 480);
  }
  buffer.StopInputFileRecording();
  buffer.StopOutputFileRecording();
  // A third block after the stop; the sizes below still count two.
  ASSERT_EQ(buffer.SetRecordedBuffer(stereo.data(), 480), 0);
  ASSERT_EQ(buffer.RequestPlayoutData(480), 480);
  ASSERT_EQ(buffer.CopyPlayoutData(played.data()), 480);

  const std::string in = test::ReadFile(dir.File("in.pcm"));
  // Two blocks of 480 mono samples at 2 bytes are 1920 bytes; unpicked stereo would give 3840.
  ASSERT_EQ(in.size(), 2u * 480 * 2);
  std::vector<int16_t> left(in.size() / 2);
  memcpy(left.data(), in.data(), in.size());
  // The second block starts again at 0, at sample 480.
  for (size_t i = 0; i < left.size(); ++i) EXPECT_EQ(left[i], static_cast<int16_t>(i % 480)) << i;
  const std::string out = test::ReadFile(dir.File("out.pcm"));
  ASSERT_EQ(out.size(), 2u * 480 * 2);
  std::vector<int16_t> samples(out.size() / 2);
  memcpy(samples.data(), out.data(), out.size());
  EXPECT_EQ(std::count(samples.begin(), samples.end(), int16_t{7}),
            static_cast<long>(samples.size()));
}

TEST(AudioDeviceBuffer, RefusesDeliveriesBeforeTheFormatIsSet) {
  AudioDeviceBuffer buffer;
  int16_t block[480] = {};
  // The block itself is valid; the missing rate and channel count make the call fail.
  EXPECT_EQ(buffer.SetRecordedBuffer(block, 480), -1);
  EXPECT_EQ(buffer.DeliverRecordedData(), -1);
  EXPECT_EQ(buffer.DeliverLoopbackData(), -1);
}

}  // namespace
}  // namespace TavroRTC
