// Shared fixture of the MediaFile suites: a recording folder of its own, the
// settable clock, and helpers to feed real encoded media.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "corvane/media_file.h"
#include "test_support.h"

namespace corvane_test {

class MediaFileFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    setFakeClock(1000000);
    tavro::recording::MediaFile::setRecordingDir(dir_.path());
    tavro::recording::MediaFile::setMixedVideoAudio(false);
    resetPictureLimit();
  }
  void TearDown() override {
    tavro::recording::MediaFile::setMixedVideoAudio(false);
    resetPictureLimit();
  }
  static void resetPictureLimit() {
    tavro::recording::MediaFile::setMaxPictureSize(
        tavro::recording::MediaFile::kDefaultMaxPictureSide,
        tavro::recording::MediaFile::kDefaultMaxPictureSide);
  }

  std::unique_ptr<tavro::recording::MediaFile> make(uint32_t uid, bool joined = true) {
    std::unique_ptr<tavro::recording::MediaFile> f(
        new tavro::recording::MediaFile(uid, dir_.path(), &fakeClock, &fakeWallClockMs));
    if (joined) f->UpdateUserOfflineStatePerJoin(false);
    return f;
  }

  // Sends the units with RTP stamps 3000 apart, each arriving on time
  // (the clock moves 33, 33, 34 ms).
  void sendOnTime(tavro::recording::MediaFile& f, const std::vector<AccessUnit>& units,
                  uint32_t* ts, uint8_t payload_type = 127) {
    for (const AccessUnit& u : units) {
      ASSERT_EQ(0, f.WriteVideo(*ts, payload_type, u.bytes.data(), static_cast<int>(u.bytes.size()),
                                0, u.frame_type, 0, 0));
      *ts += 3000;
      advanceFakeClock(++step_ % 3 == 0 ? 34 : 33);
    }
  }

  std::string log() const { return readFile(dir_.file("recording_sys.log")); }

  static std::vector<AccessUnit> encode(H264Source& source, int count) {
    std::vector<AccessUnit> units;
    for (int i = 0; i < count; ++i) units.push_back(source.next());
    return units;
  }

  TempDir dir_;
  int step_ = 0;
};

// Times `needle` occurs in `text`.
inline size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Durations of the samples of stream `stream`, in milliseconds, as the file lays them out: each
// sample lasts until the next one's decoding time, the last one to the stream's end. (FFmpeg's MP4
// reader gives no packet durations for fragmented files.)
inline std::vector<int64_t> durationsMs(const std::string& path, int stream = 0) {
  std::vector<PacketInfo> packets;
  std::vector<StreamInfo> streams;
  std::vector<int64_t> out;
  if (!readPackets(path, &packets, &streams)) return out;
  std::vector<PacketInfo> mine;
  for (const PacketInfo& p : packets) {
    if (p.stream == stream) mine.push_back(p);
  }
  for (size_t i = 0; i < mine.size(); ++i) {
    const int64_t end =
        i + 1 < mine.size() ? mine[i + 1].dts : streams[static_cast<size_t>(stream)].duration;
    out.push_back(static_cast<int64_t>((end - mine[i].dts) * mine[i].time_base * 1000 + 0.5));
  }
  return out;
}

}  // namespace corvane_test
