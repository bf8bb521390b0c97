// MediaFile: H.264 access units into MP4 files.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MEDIA_FILE_MP4_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(MEDIA_FILE_MP4_ASAN)
// GCC announces AddressSanitizer with its own macro while Clang answers through __has_feature, so
// both routes end in this one name. heapInUse() depends on it: the sanitizer replaces malloc, and
// glibc's own counters would then say nothing about the blocks the recorder holds.
#define MEDIA_FILE_MP4_ASAN 1
#endif
#ifdef MEDIA_FILE_MP4_ASAN
#include <sanitizer/allocator_interface.h>
#else
#include <malloc.h>
#endif

#include <sys/stat.h>

#include "corvane/h264_bitstream.h"
#include "h264_sps_builder.h"
#include "media_file_fixture.h"
#include "video_file_frame_info.h"

// The engine passes the record by value: five 32-bit integers, nothing else.
static_assert(sizeof(TavroRTC::VideoFileFrameInfo) == 5 * sizeof(int32_t), "layout");

using tavro::recording::MediaFile;

namespace corvane_test {
namespace {

class MediaFileMp4 : public MediaFileFixture {};

// The key unit with its sequence parameter set replaced by one naming width x height (in
// whole macroblocks); the rest of the unit stays as x264 wrote it.
AccessUnit withPictureSize(const AccessUnit& key, int width, int height) {
  namespace h264 = tavro::recording::h264;
  // The search starts at byte 0 and the unit found there must be the parameter set, so this helper
  // takes key units only. A P frame would fail the type check below.
  h264::nal_unit sps;
  EXPECT_TRUE(h264::next_nal_unit(key.bytes.data(), key.bytes.size(), 0, &sps));
  EXPECT_EQ(h264::NAL_SPS, sps.type);
  SpsFields fields;
  // The fields count macroblocks less one: 160 becomes 9, 4112 becomes 256. The division rounds
  // down, so a size that is not a multiple of 16 would silently name a smaller picture.
  fields.width_mbs_minus1 = static_cast<uint32_t>(width / 16 - 1);
  fields.height_units_minus1 = static_cast<uint32_t>(height / 16 - 1);
  const std::vector<uint8_t> nal = buildSps(fields);
  AccessUnit out = key;
  // Only the NAL unit's own bytes are cut out. The start code in front of it stays, and since the
  // new set goes in at the same offset, it may be longer or shorter than the old one without
  // disturbing the slices behind it.
  out.bytes.erase(out.bytes.begin() + static_cast<long>(sps.offset),
                  out.bytes.begin() + static_cast<long>(sps.offset + sps.size));
  out.bytes.insert(out.bytes.begin() + static_cast<long>(sps.offset), nal.begin(), nal.end());
  return out;
}

// Unlike sendOnTime(), this hands the result back, for tests that expect refusals. The stamp and
// the clock move on even when the unit is refused, so the next one still arrives on time by both
// measures.
int sendUnit(MediaFile& f, const AccessUnit& u, uint32_t* ts) {
  const int r = f.WriteVideo(*ts, 127, u.bytes.data(), static_cast<int>(u.bytes.size()), 0,
                             u.frame_type, 0, 0);
  *ts += 3000;
  advanceFakeClock(33);
  return r;
}

// The switch from 640x360 to 1280x720 needs no call of its own: the key unit that opens the second
// batch closes the first file and starts another. Only the last file has to be ended by
// stopVideoRecord().
TEST_F(MediaFileMp4, RecordsOneFilePerPictureSizeWithOnTimeDurations) {
  H264Source small(640, 360);
  H264Source large(1280, 720);
  const std::vector<AccessUnit> first = encode(small, 90);   // 3 s
  const std::vector<AccessUnit> second = encode(large, 90);  // 3 s
  auto file = make(1234);
  uint32_t ts = 12345;
  sendOnTime(*file, first, &ts);
  sendOnTime(*file, second, &ts);
  file->stopVideoRecord();

  const std::vector<std::string> names = listFiles(dir_.path(), ".mp4");
  ASSERT_EQ(2u, names.size());
  struct Expect {
    int width;
    int height;
  } expect[2] = {{640, 360}, {1280, 720}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_TRUE(isMediaFileName(names[i], "1234", ".mp4"));
    const std::string path = dir_.file(names[i]);
    auto stream = probeStream(path, "v:0", "codec_name,width,height,nb_read_packets");
    EXPECT_EQ("h264", stream["codec_name"]);
    EXPECT_EQ(std::to_string(expect[i].width), stream["width"]);
    EXPECT_EQ(std::to_string(expect[i].height), stream["height"]);
    EXPECT_EQ("90", stream["nb_read_packets"]);
    EXPECT_EQ(90, probeDecodedFrames(path, "v:0"));

    std::vector<PacketInfo> packets;
    ASSERT_TRUE(readPackets(path, &packets, nullptr));
    ASSERT_EQ(90u, packets.size());
    EXPECT_TRUE(packets.front().key);
    int64_t total = 0;
    // 3000 RTP ticks at 90 kHz are 33.33 ms, so a single sample rounds to 33 or 34. The sum of the
    // 90 samples must still come to 3 s, which catches a rounding error that builds up.
    for (int64_t d : durationsMs(path)) {
      EXPECT_GE(d, 33);
      EXPECT_LE(d, 34);
      total += d;
    }
    EXPECT_NEAR(3000, total, 40);
  }

  // One text file for the stay: each file's create, info and close.
  const std::vector<std::string> infos = listFiles(dir_.path(), ".txt");
  ASSERT_EQ(1u, infos.size());
  const std::vector<std::string> lines = readLines(dir_.file(infos[0]));
  ASSERT_EQ(6u, lines.size());
  EXPECT_EQ("0.000 " + names[0] + " create ", lines[0]);
  EXPECT_EQ("0.000 " + names[0] + " info width=640 height=360 rotation=0", lines[1]);
  EXPECT_NE(std::string::npos, lines[2].find(names[0] + " close "));
  EXPECT_NE(std::string::npos, lines[3].find(names[1] + " create "));
  EXPECT_NE(std::string::npos, lines[4].find(names[1] + " info width=1280 height=720 rotation=0"));
  EXPECT_NE(std::string::npos, lines[5].find(names[1] + " close "));
  // A find() result of 0 means that the line begins with this text. The first 90 units move the
  // clock by 30 times 33 + 33 + 34 ms, so the unit that closes the first file arrives at exactly
  // 3.000.
  EXPECT_EQ(0u, lines[2].find("3.000 ")) << "seconds since the first line";
}

TEST_F(MediaFileMp4, RotationReachesTheTrackMatrixOfTheNextFile) {
  // Track matrix entries are 16.16 fixed point, where 0x00010000 is 1.0, except for the last
  // column, which is 2.30, where 0x40000000 is 1.0. Hence w differs from one although both stand
  // for the same value.
  const int32_t one = 0x00010000, minus_one = static_cast<int32_t>(0xFFFF0000u), w = 0x40000000;
  struct Case {
    int rotation;
    bool before_any_file;
    int32_t matrix[9];
    const char* ffprobe_rotation;  // empty: no display matrix
  };
  // ffprobe reports the angle counterclockwise, so a matrix for 90 reads as -90 and one for 270 as
  // 90. The case of 45 has no quarter turn to express: the matrix stays the identity, although the
  // text file still carries the 45.
  const Case cases[] = {
      {90, false, {0, one, 0, minus_one, 0, 0, 0, 0, w}, "-90"},
      {180, false, {minus_one, 0, 0, 0, minus_one, 0, 0, 0, w}, "-180"},
      {270, false, {0, minus_one, 0, one, 0, 0, 0, 0, w}, "90"},
      {45, false, {one, 0, 0, 0, one, 0, 0, 0, w}, ""},
      // Reported before the user's first file: that file is rotated too.
      {90, true, {0, one, 0, minus_one, 0, 0, 0, 0, w}, "-90"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rotation) + (c.before_any_file ? " before any file" : ""));
    TempDir dir;
    MediaFile::setRecordingDir(dir.path());
    H264Source a(160, 96, 5);
    H264Source b(176, 96, 5);
    // Declared after the folder, so the recorder is destroyed before it at the end of each round.
    MediaFile file(77, dir.path(), &fakeClock, &fakeWallClockMs);
    file.UpdateUserOfflineStatePerJoin(false);
    uint32_t ts = 1;
    if (c.before_any_file) file.setRotation(c.rotation);
    sendOnTime(file, encode(a, 3), &ts);
    // The rotation arrives while the 160x96 file is open. That file's matrix must not change; the
    // new value shows only in the file that the 176x96 key unit starts next.
    if (!c.before_any_file) file.setRotation(c.rotation);
    sendOnTime(file, encode(b, 3), &ts);  // size restart: a new file
    file.stopVideoRecord();

    const std::vector<std::string> names = listFiles(dir.path(), ".mp4");
    ASSERT_EQ(2u, names.size());
    int32_t matrix[9];
    ASSERT_TRUE(readTkhdMatrix(dir.file(names[1]), matrix));
    for (int i = 0; i < 9; ++i) EXPECT_EQ(c.matrix[i], matrix[i]) << "matrix value " << i;
    EXPECT_EQ(c.ffprobe_rotation, probeRotation(dir.file(names[1])));
    ASSERT_TRUE(readTkhdMatrix(dir.file(names[0]), matrix));
    if (c.before_any_file) {
      for (int i = 0; i < 9; ++i) EXPECT_EQ(c.matrix[i], matrix[i]) << "first file, value " << i;
    } else {
      EXPECT_EQ(one, matrix[0]) << "an existing track keeps its matrix";
    }

    const std::string info = readFile(dir.file(listFiles(dir.path(), ".txt").at(0)));
    const std::string rotate = names[0] + " rotate rotation=" + std::to_string(c.rotation);
    // A rotate line needs an open file to name and a value that differs from the initial 0. When
    // the rotation came before the first file, it shows in that file's info line instead, which is
    // checked below.
    EXPECT_EQ(!c.before_any_file && c.rotation != 0, info.find(rotate) != std::string::npos)
        << info;
    const std::string first_info = names[0] + " info width=160 height=96 rotation=" +
                                   std::to_string(c.before_any_file ? c.rotation : 0);
    EXPECT_NE(std::string::npos, info.find(first_info)) << info;
  }
  MediaFile::setRecordingDir(dir_.path());
}

TEST_F(MediaFileMp4, DurationsFollowTheRtpDistanceWithinTheirBounds) {
  struct Step {
    uint32_t ts_delta;
    uint64_t clock_delta;
    int mute;  // 1: switched off before this unit's arrival and on again
  };
  struct Case {
    const char* name;
    uint32_t first_ts;
    std::vector<Step> steps;
    std::vector<int64_t> durations;  // of all samples but the last
    bool abnormal_logged;
  };
  // The expected values fit this reckoning: the RTP distance plus a fifth of the gap between the
  // clock and the media time, cut to whole milliseconds, but not below half the distance. Late: 33
  // + (83 - 33) / 5 = 43. Early, with 100 ms steps and a still clock: 100 - 100 / 5 = 80, 100 -
  // 180 / 5 = 64, 100 - 244 / 5 = 52, and then 100 - 296 / 5 = 41, which the half lifts to 50.
  const std::vector<Case> cases = {
      {"on time", 90000, {{3000, 33, 0}, {3000, 33, 0}, {3000, 34, 0}}, {33, 33, 33}, false},
      {"late arrival pulls a fifth toward the clock", 90000, {{3000, 83, 0}}, {43}, false},
      {"early arrivals are bounded by half", 90000,
       {{9000, 0, 0}, {9000, 0, 0}, {9000, 0, 0}, {9000, 0, 0}},
       {80, 64, 52, 50},
       false},
      {"4 ms becomes 10", 90000, {{360, 4, 0}}, {10}, true},
      {"a 12 s gap becomes 100", 90000, {{1080000, 12000, 0}}, {100}, true},
      {"after the video came back the gap stands once", 90000,
       {{1080000, 12000, 1}, {1080000, 12000, 0}},
       {12000, 100},
       true},
      {"RTP wrap-around keeps the true distance", 0xFFFFF000u, {{3000, 33, 0}, {3000, 33, 0}},
       {33, 33}, false},
  };
  // One more unit than the longest case has steps. With a key interval of 100 only the first is a
  // key unit, so no later unit could begin a file by itself.
  H264Source source(128, 96, 100);
  const std::vector<AccessUnit> units = encode(source, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MediaFile::setRecordingDir(dir.path());
    MediaFile file(5, dir.path(), &fakeClock, &fakeWallClockMs);
    // In the wrap-around case the stamp starts 4096 below the 32-bit limit: the first step of 3000
    // stays under it and the second wraps to 1904. Unsigned subtraction still yields 3000.
    uint32_t ts = c.first_ts;
    size_t next = 0;
    ASSERT_EQ(0, file.WriteVideo(ts, 107, units[next].bytes.data(),
                                 static_cast<int>(units[next].bytes.size()), 0, 2, 0, 0));
    for (const Step& s : c.steps) {
      ++next;
      if (s.mute) {
        // The unit sent while the video is off returns 0, since dropping it is no error. The same
        // bytes are sent again after the video is back, so the file has no hole in its chain of P
        // frames.
        file.setVideoMute(true);
        // Dropped while the video is off.
        EXPECT_EQ(0, file.WriteVideo(ts + 1, 107, units[next].bytes.data(),
                                     static_cast<int>(units[next].bytes.size()), 0, 0, 0, 0));
        file.setVideoMute(false);
      }
      ts += s.ts_delta;
      // Stamp and clock move before the write, because a unit's arrival is what fixes the duration
      // of the sample before it.
      advanceFakeClock(s.clock_delta);
      ASSERT_EQ(0, file.WriteVideo(ts, 107, units[next].bytes.data(),
                                   static_cast<int>(units[next].bytes.size()), 0, 0, 0, 0));
    }
    file.stopVideoRecord();
    const std::vector<std::string> names = listFiles(dir.path(), ".mp4");
    ASSERT_EQ(1u, names.size());
    std::vector<int64_t> durations = durationsMs(dir.file(names[0]));
    ASSERT_EQ(c.durations.size() + 1, durations.size());
    // The last unit has no successor and lasts as long as the one before.
    EXPECT_EQ(durations[durations.size() - 2] > 10000 ? 100 : durations[durations.size() - 2],
              durations.back());
    // The last sample's duration is borrowed, not measured, so it is checked apart and taken off
    // before the comparison with the table.
    durations.pop_back();
    EXPECT_EQ(c.durations, durations);
    // Read from this case's own folder. The fixture's log() looks into dir_, where these recorders
    // write nothing.
    const std::string log = readFile(dir.file("recording_sys.log"));
    EXPECT_EQ(c.abnormal_logged, log.find("duration is abnormal in WriteVideo():") != std::string::npos)
        << log;
  }
  MediaFile::setRecordingDir(dir_.path());
}

TEST_F(MediaFileMp4, RecordingStartsAtTheFirstUnitWithASequenceParameterSet) {
  H264Source source(160, 96, 10);
  const std::vector<AccessUnit> units = encode(source, 15);
  auto file = make(9);
  uint32_t ts = 1000;
  // Units 1 to 9 are P frames: dropped until the key frame with SPS and PPS.
  sendOnTime(*file, std::vector<AccessUnit>(units.begin() + 1, units.end()), &ts);
  // Sent while the recording runs, so a unit wrongly accepted here would show up as a sixth packet
  // in the count below.
  EXPECT_EQ(0, file->WriteVideo(ts, 96, units[0].bytes.data(), 10, 0, 2, 0, 0))
      << "other payload types are ignored";
  file->stopVideoRecord();
  const std::vector<std::string> names = listFiles(dir_.path(), ".mp4");
  ASSERT_EQ(1u, names.size());
  std::vector<PacketInfo> packets;
  ASSERT_TRUE(readPackets(dir_.file(names[0]), &packets, nullptr));
  // Unit 10 is the first key unit sent, so units 10 to 14 are recorded. The nine before it were
  // dropped with result 0, as sendOnTime() asserts.
  ASSERT_EQ(5u, packets.size());
  EXPECT_TRUE(packets[0].key);
  EXPECT_EQ(5, probeDecodedFrames(dir_.file(names[0]), "v:0"));
}

// A file that cannot be made when the video starts (its folder missing here; descriptors or
// disk space short for a moment in the field) is made by the next unit that can begin one.
TEST_F(MediaFileMp4, FileThatCouldNotBeMadeIsTriedAgainByTheNextKeyUnit) {
  H264Source source(160, 96, 10);
  const std::vector<AccessUnit> units = encode(source, 15);
  // Only named here, not created, so the first key unit has nowhere to put its file.
  const std::string later = dir_.path() + "later/";
  MediaFile::setRecordingDir(later);
  auto file = make(12);
  uint32_t ts = 1000;
  EXPECT_EQ(-1, sendUnit(*file, units[0], &ts));
  for (int i = 1; i < 10; ++i) sendUnit(*file, units[static_cast<size_t>(i)], &ts);
  // The folder appears between two key units. Units 1 to 9 cannot begin a file, so the retry falls
  // to unit 10, and units 10 to 14 make up the five packets.
  ASSERT_EQ(0, mkdir(later.c_str(), 0777));
  sendOnTime(*file, std::vector<AccessUnit>(units.begin() + 10, units.end()), &ts);
  file->stopVideoRecord();
  MediaFile::setRecordingDir(dir_.path());
  const std::vector<std::string> names = listFiles(later, ".mp4");
  ASSERT_EQ(1u, names.size());
  std::vector<PacketInfo> packets;
  ASSERT_TRUE(readPackets(later + names[0], &packets, nullptr));
  ASSERT_EQ(5u, packets.size());
  EXPECT_TRUE(packets[0].key);
  // Ten units and some 330 ms passed since the failed attempt. None of that time may appear as an
  // offset in the file that was made later.
  EXPECT_EQ(0, packets[0].pts) << "the video starts at the file's start";
  EXPECT_EQ(5, probeDecodedFrames(later + names[0], "v:0"));
}

TEST_F(MediaFileMp4, MalformedUnitsAreDroppedWithALogLine) {
  H264Source source(160, 96, 10);
  const AccessUnit key = source.next();
  auto file = make(3);
  // The three broken units fail at different depths: no start code at all, a parameter set of a
  // header and one more byte, and one cut off within its fields. The sizes logged below leave out
  // the four start code bytes: 6 - 4 = 2 and 9 - 4 = 5.
  const std::vector<uint8_t> no_start_code = {0x65, 1, 2, 3, 4};
  const std::vector<uint8_t> short_sps = {0, 0, 0, 1, 0x67, 0x42};
  const std::vector<uint8_t> cut_sps = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0xDA};
  EXPECT_EQ(-1, file->WriteVideo(1, 127, no_start_code.data(), 5, 0, 2, 0, 0));
  EXPECT_EQ(-1, file->WriteVideo(2, 127, short_sps.data(), 6, 0, 2, 0, 0));
  EXPECT_EQ(-1, file->WriteVideo(3, 127, cut_sps.data(), 9, 0, 2, 0, 0));
  EXPECT_EQ(-1, file->WriteVideo(4, 127, nullptr, 0, 0, 2, 0, 0));
  EXPECT_TRUE(listFiles(dir_.path(), ".mp4").empty()) << "nothing starts a recording";
  const std::string log = this->log();
  EXPECT_NE(std::string::npos, log.find("without a start code"));
  EXPECT_NE(std::string::npos, log.find("malformed sequence parameter set (2 bytes)"));
  EXPECT_NE(std::string::npos, log.find("malformed sequence parameter set (5 bytes)"));

  // A unit above the first 512 KiB of the buffer is kept whole (filler NAL appended).
  AccessUnit big = key;
  // A NAL header of 0x0C is type 12, filler data, which decoders skip, so the picture still
  // decodes. The 0xFF bytes cannot imitate a start code, and 0x80 supplies the closing stop bit.
  big.bytes.insert(big.bytes.end(), {0, 0, 0, 1, 0x0C});
  big.bytes.insert(big.bytes.end(), 600 * 1024, 0xFF);
  big.bytes.push_back(0x80);
  uint32_t ts = 100;
  sendOnTime(*file, {big, source.next()}, &ts);
  // Beyond the hard limit: dropped, logged, the recording goes on.
  std::vector<uint8_t> huge(MediaFile::kMaxAccessUnitBytes + 1, 0);
  EXPECT_EQ(-1, file->WriteVideo(ts, 127, huge.data(), static_cast<int>(huge.size()), 0, 0, 0, 0));
  // The oversized unit did not advance ts, so this one takes the stamp it had, 3000 after the last
  // recorded unit, and the spacing in the file stays even.
  sendOnTime(*file, {source.next()}, &ts);
  file->stopVideoRecord();
  EXPECT_NE(std::string::npos, this->log().find("drops an access unit of 16777217 bytes"));

  const std::vector<std::string> names = listFiles(dir_.path(), ".mp4");
  ASSERT_EQ(1u, names.size());
  std::vector<PacketInfo> packets;
  ASSERT_TRUE(readPackets(dir_.file(names[0]), &packets, nullptr));
  ASSERT_EQ(3u, packets.size());
  // The filler must be in the sample: a unit cut at 512 KiB would still decode, so the frame count
  // alone would not reveal the loss.
  EXPECT_GT(packets[0].size, 600 * 1024);
  EXPECT_EQ(3, probeDecodedFrames(dir_.file(names[0]), "v:0"));
}

TEST_F(MediaFileMp4, QuickRestartsNeverReuseAFileName) {
  // A key interval of 1 makes each unit able to start a file. The two size changes come with the
  // clock standing still, so they also have to fit into kSizeRestartBurst; a smaller burst would
  // hold them back.
  H264Source a(160, 96, 1), b(176, 96, 1), c(192, 96, 1);
  auto file = make(11);
  uint32_t ts = 1;
  // Three sizes within the same millisecond of wall time.
  for (H264Source* s : {&a, &b, &c}) {
    const AccessUnit u = s->next();
    ASSERT_EQ(0, file->WriteVideo(ts += 3000, 127, u.bytes.data(), static_cast<int>(u.bytes.size()),
                                  0, 2, 0, 0));
  }
  file->stopVideoRecord();
  const std::vector<std::string> names = listFiles(dir_.path(), ".mp4");
  ASSERT_EQ(3u, names.size());
  const int widths[] = {160, 176, 192};
  // Widths are matched to names by position, so the names must also sort in the order in which the
  // files were made, even within one millisecond.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(std::to_string(widths[i]), probeStream(dir_.file(names[i]), "v:0", "width")["width"]);
  }
}

TEST_F(MediaFileMp4, UnwritableFolderIsLoggedWithPathAndReason) {
  MediaFile::setRecordingDir("/nonexistent-corvane-dir/");
  // make() passes dir_ to the constructor, and the log goes there even though the recording folder
  // cannot be used. That is why log() can still find the messages.
  auto file = make(21);
  H264Source source(160, 96, 10);
  const AccessUnit key = source.next();
  EXPECT_EQ(-1, file->WriteVideo(1, 127, key.bytes.data(), static_cast<int>(key.bytes.size()), 0, 2,
                                 0, 0));
  file->requestAudioRecord();
  SineSource sine(440);
  // requestAudioRecord() opens nothing yet. The first samples do, so the missing folder shows up
  // here.
  EXPECT_EQ(-1, file->writeAudio(sine.next().data(), 960));
  const std::string log = this->log();
  EXPECT_NE(std::string::npos,
            log.find("can't create /nonexistent-corvane-dir/21_"))
      << log;
  EXPECT_NE(std::string::npos, log.find(".mp4: No such file or directory"));
  EXPECT_NE(std::string::npos, log.find(".aac: No such file or directory"));
  MediaFile::setRecordingDir(dir_.path());
}

TEST_F(MediaFileMp4, SequenceParameterSetAboveThePictureLimitIsRefusedAndTheFileGoesOn) {
  H264Source source(160, 96, 5);
  const std::vector<AccessUnit> units = encode(source, 15);  // key units 0, 5 and 10
  ASSERT_EQ(2, units[5].frame_type);
  auto file = make(61);
  uint32_t ts = 1000;
  // Before any file: nothing is opened for a unit naming 8192x8192.
  EXPECT_EQ(-1, sendUnit(*file, withPictureSize(units[0], 8192, 8192), &ts));
  EXPECT_TRUE(listFiles(dir_.path(), ".mp4").empty());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(0, sendUnit(*file, units[i], &ts)) << i;
  // A unit naming a picture one macroblock wider than the limit, and the units after it, stay
  // out of the running file until the next key unit of its size.
  EXPECT_EQ(-1, sendUnit(*file, withPictureSize(units[5], 4112, 96), &ts));
  // P frames that follow the refused key unit return 0 but are not recorded, as they refer to a
  // picture the file does not have. The file therefore ends up with units 0 to 4 and 10 to 14, ten
  // packets.
  for (int i = 6; i < 10; ++i) EXPECT_EQ(0, sendUnit(*file, units[i], &ts)) << i;
  for (int i = 10; i < 15; ++i) EXPECT_EQ(0, sendUnit(*file, units[i], &ts)) << i;
  file->stopVideoRecord();
  // Only the two units that name too large a picture count, not the P frames dropped after the
  // second. Both together leave a single log line, as checked below.
  EXPECT_EQ(2u, file->refusedPictures());

  const std::vector<std::string> names = listFiles(dir_.path(), ".mp4");
  ASSERT_EQ(1u, names.size());
  const std::string path = dir_.file(names[0]);
  auto stream = probeStream(path, "v:0", "width,height,nb_read_packets");
  EXPECT_EQ("160", stream["width"]);
  EXPECT_EQ("96", stream["height"]);
  EXPECT_EQ("10", stream["nb_read_packets"]);
  EXPECT_EQ(10, probeDecodedFrames(path, "v:0"));
  EXPECT_EQ(1u, countOf(log(), "refuses a picture of")) << log();

  // The limit is the recorder's, inclusive: 4096x4096 starts a file (whatever its slices).
  TempDir dir;
  MediaFile::setRecordingDir(dir.path());
  MediaFile other(62, dir.path(), &fakeClock);
  // The slices still belong to a 160x96 picture, so only the width in the header is probed here
  // and no frame is decoded.
  EXPECT_EQ(0, sendUnit(other, withPictureSize(units[0], 4096, 4096), &ts));
  other.stopVideoRecord();
  const std::vector<std::string> large = listFiles(dir.path(), ".mp4");
  ASSERT_EQ(1u, large.size());
  EXPECT_EQ("4096", probeStream(dir.file(large[0]), "v:0", "width")["width"]);
  MediaFile::setRecordingDir(dir_.path());
}

TEST_F(MediaFileMp4, SizeChangesStartNewFilesOnlyAsOftenAsTheBoundAllows) {
  // Every unit a key unit, the sender flipping between two sizes at each.
  H264Source a(160, 96, 1), b(176, 96, 1);
  auto file = make(63);
  uint32_t ts = 1;
  // The sum below suits an even burst. With a burst of 4, say, units 1 to 4 each start a file and
  // 25 units remain, the first and last of them of the other size: 25 / 2 + 1 = 13 are held. It
  // also needs an interval longer than the 990 ms these units take, or a further change would be
  // let through.
  for (int i = 0; i < 30; ++i) sendUnit(*file, (i % 2 == 1 ? b : a).next(), &ts);
  // The first file and a burst of size changes; the rest are held, logged once.
  EXPECT_EQ(static_cast<uint32_t>((30 - 1 - MediaFile::kSizeRestartBurst) / 2 + 1),
            file->heldSizeChanges());
  EXPECT_EQ(1u, countOf(log(), "holds a change to")) << log();
  advanceFakeClock(MediaFile::kSizeRestartIntervalMs);
  // After an even burst the running file has the size of a. The first unit joins it and the second
  // uses the one change that the interval has given back, hence 2 + kSizeRestartBurst files in
  // all.
  for (int i = 0; i < 2; ++i) sendUnit(*file, (i % 2 == 1 ? b : a).next(), &ts);
  file->stopVideoRecord();

  const std::vector<std::string> names = listFiles(dir_.path(), ".mp4");
  ASSERT_EQ(static_cast<size_t>(2 + MediaFile::kSizeRestartBurst), names.size());
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string path = dir_.file(name);
    // Equal counts of packets and decoded frames show that no held unit of the other size slipped
    // into a file.
    const int packets = std::stoi(probeStream(path, "v:0", "nb_read_packets")["nb_read_packets"]);
    EXPECT_GE(packets, 1);
    EXPECT_EQ(packets, probeDecodedFrames(path, "v:0"));
  }
}

// Types of the file's top-level boxes, in order; empty when it is not a box sequence.
std::vector<std::string> topLevelBoxes(const std::string& path) {
  const std::string bytes = readFile(path);
  std::vector<std::string> types;
  // Box sizes are big-endian. The cast to uint8_t matters, as a signed char above 0x7F would
  // otherwise fill the upper bits of the sum.
  auto be = [&](size_t at, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i)
      v = v << 8 | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
    return v;
  };
  for (size_t at = 0; at < bytes.size();) {
    if (bytes.size() - at < 8) return {};
    uint64_t size = be(at, 4);
    // A size of 1 means that the real one follows the type as a 64-bit number, which makes the
    // header 16 bytes long.
    if (size == 1) {
      if (bytes.size() - at < 16) return {};
      size = be(at + 8, 8);
    }
    // The size covers its own header, so less than 8 is no box, and a 0 would keep the loop in
    // place for ever. Comparing with the bytes left, rather than adding to at, cannot overflow.
    if (size < 8 || size > bytes.size() - at) return {};
    types.push_back(bytes.substr(at + 4, 4));
    at += static_cast<size_t>(size);
  }
  return types;
}

// The file is fragmented: a reader plays what was written while the recording runs, and the
// clean close adds the fragment index after the last fragment.
TEST_F(MediaFileMp4, FileIsReadableWhileOpenAndIndexedAtTheClose) {
  H264Source source(160, 96, 15);  // a key frame every second
  const std::vector<AccessUnit> units = encode(source, 75);
  auto file = make(81);
  uint32_t ts = 1;
  sendOnTime(*file, units, &ts);
  const std::vector<std::string> names = listFiles(dir_.path(), ".mp4");
  ASSERT_EQ(1u, names.size());
  const std::string path = dir_.file(names[0]);

  // Open: at least the fragments before the last key frame can be read and decoded.
  std::vector<PacketInfo> packets;
  ASSERT_TRUE(readPackets(path, &packets, nullptr)) << "the open file cannot be read";
  // 75 units with a key unit at each 15th make five groups. The last one may still be held in
  // memory, which leaves at least 60 packets on disk.
  EXPECT_GE(packets.size(), 60u);
  EXPECT_EQ(static_cast<int>(packets.size()), probeDecodedFrames(path, "v:0"));

  file->stopVideoRecord();
  const std::vector<std::string> boxes = topLevelBoxes(path);
  ASSERT_GE(boxes.size(), 4u);
  EXPECT_EQ("ftyp", boxes[0]);
  EXPECT_EQ("moov", boxes[1]);
  EXPECT_EQ("mfra", boxes.back());
  size_t fragments = 0;
  // Starts behind ftyp and moov and stops one short of the end, so that boxes[i + 1] exists for
  // each moof looked at.
  for (size_t i = 2; i + 1 < boxes.size(); ++i) {
    if (boxes[i] == "moof") {
      ++fragments;
      EXPECT_EQ("mdat", boxes[i + 1]);
    }
  }
  EXPECT_GE(fragments, 5u);  // one per key frame
  EXPECT_EQ("75", probeStream(path, "v:0", "nb_read_packets")["nb_read_packets"]);
  EXPECT_EQ(75, probeDecodedFrames(path, "v:0"));
}

size_t heapInUse() {
#ifdef MEDIA_FILE_MP4_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// Ten minutes of 15 frames a second into one file: the sample tables held in memory stay at one
// fragment's, so the heap after the tenth minute is what it was after the first, but for the
// fragment index (some 40 bytes a fragment).
TEST_F(MediaFileMp4, LongRecordingHoldsNoGrowingSampleTables) {
  H264Source source(160, 96, 30);
  const std::vector<AccessUnit> gop = encode(source, 30);
  auto file = make(82);
  uint32_t ts = 1;
  size_t after_first_minute = 0;
  for (int i = 0; i < 15 * 600; ++i) {
    // The same 30 units are played over and over. Each round opens with the key unit, so the
    // stream stays decodable without encoding 9000 frames.
    const AccessUnit& u = gop[static_cast<size_t>(i) % gop.size()];
    ASSERT_EQ(0, file->WriteVideo(ts, 127, u.bytes.data(), static_cast<int>(u.bytes.size()), 0,
                                  u.frame_type, 0, 0));
    ts += 6000;
    // 6000 ticks are 66.67 ms. The clock moves by 66 + 67 + 67 = 200 ms in three units, so it
    // keeps pace with the stamps and no drift builds up over the ten minutes.
    advanceFakeClock(i % 3 == 0 ? 66 : 67);
    // 900 and 9000 are both multiples of 30, so the two readings fall at the same point of a group
    // of pictures and the fragment still in memory weighs the same in both.
    if (i + 1 == 15 * 60) after_first_minute = heapInUse();
  }
  const size_t after_tenth = heapInUse();
  // Signed, because the heap may also have shrunk, and an unsigned difference would then wrap to a
  // huge growth.
  const long long growth =
      static_cast<long long>(after_tenth) - static_cast<long long>(after_first_minute);
  // 8100 units lie between the readings, so the bound allows about 8 bytes for each. At one
  // fragment per group the index needs some 270 entries of 40 bytes, about 11 KB, and fits well
  // below it. The readings come before stopVideoRecord(), which could release what the recorder
  // holds.
  EXPECT_LT(growth, 64 * 1024) << "heap grew by " << growth << " bytes over nine minutes";
  file->stopVideoRecord();
  const std::vector<std::string> names = listFiles(dir_.path(), ".mp4");
  ASSERT_EQ(1u, names.size());
  EXPECT_EQ("9000", probeStream(dir_.file(names[0]), "v:0", "nb_read_packets")["nb_read_packets"]);
}

}  // namespace
}  // namespace corvane_test
