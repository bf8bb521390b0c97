// MediaFile: the info text file of a user's stay.
#include <sstream>

#include "media_file_fixture.h"

using tavro::recording::MediaFile;

namespace corvane_test {
namespace {

class MediaFileInfo : public MediaFileFixture {
 protected:
  std::vector<std::string> textFiles() const { return listFiles(dir_.path(), ".txt"); }
  std::vector<std::string> lines(const std::string& name) const {
    return readLines(dir_.file(name));
  }
  // Info file names carry the wall-clock millisecond: keep two stays apart.
  static void nextMillisecond() { advanceFakeClock(1); }
};

TEST_F(MediaFileInfo, LinesCarrySecondsNameAndEvent) {
  auto file = make(1234);
  ASSERT_EQ(0, file->createMP4File());
  advanceFakeClock(412);
  ASSERT_EQ(0, file->writeTimestampInfo(3, false));
  advanceFakeClock(95318);
  ASSERT_EQ(0, file->writeTimestampInfo(4, false));
  ASSERT_EQ(0, file->closeMP4File());

  const std::vector<std::string> texts = textFiles();
  ASSERT_EQ(1u, texts.size());
  const std::string mp4 = listFiles(dir_.path(), ".mp4").empty()
                              ? std::string()
                              : listFiles(dir_.path(), ".mp4")[0];
  EXPECT_TRUE(mp4.empty()) << "a file that got no sample is removed";
  const std::vector<std::string> got = lines(texts[0]);
  ASSERT_EQ(5u, got.size());
  const std::string name = got[0].substr(6, got[0].size() - 6 - 8);
  EXPECT_TRUE(isMediaFileName(name, "1234", ".mp4")) << name;
  EXPECT_EQ("0.000 " + name + " create ", got[0]);
  EXPECT_EQ("0.412 " + name + " info width=0 height=0 rotation=0", got[1]);
  EXPECT_EQ("95.730 " + name + " rotate rotation=0", got[2]);
  EXPECT_EQ("95.730 " + name + " close ", got[3]);
  // ... and the info file says so rather than list a file that is not there.
  EXPECT_EQ("95.730 " + name + " removed ", got[4]);
  // Both names carry the (injected) wall clock's UTC millisecond at creation.
  EXPECT_EQ("uid_1234_20170714022320000.txt", texts[0]);
  EXPECT_EQ("1234_20170714022320000.mp4", name);
}

TEST_F(MediaFileInfo, OneTextFilePerStay) {
  auto file = make(1234, /*joined=*/false);
  // A file made before the join is seen starts a text file, which the stay keeps.
  file->createMP4File();
  file->UpdateUserOfflineStatePerJoin(false);
  file->closeMP4File();
  file->createMP4File();
  // The user leaves; the close that ends its recordings ends the text file.
  file->UpdateUserOfflineStatePerJoin(true);
  file->closeMP4File();
  nextMillisecond();
  file->UpdateUserOfflineStatePerJoin(false);
  file->createMP4File();
  file->closeMP4File();

  const std::vector<std::string> texts = textFiles();
  ASSERT_EQ(2u, texts.size());
  // Each file got no sample: "close" and "removed" lines, in the same text file.
  const std::vector<std::string> first = lines(texts[0]);
  ASSERT_EQ(6u, first.size());
  EXPECT_NE(std::string::npos, first[4].find(" close ")) << "the leave's close ends the stay";
  EXPECT_NE(std::string::npos, first[5].find(" removed "));
  EXPECT_EQ(3u, lines(texts[1]).size());
}

// The user leaves while its MP4 and its audio both run and the audio closes first: the text
// file ends with the last close, never in a file named with an empty time (uid_1234_.txt).
TEST_F(MediaFileInfo, StayEndsWithTheLastCloseWhicheverClosesFirst) {
  struct Case {
    const char* name;
    bool startMp4;  // a running MP4 recording, else only an open file
    bool audioFirst;
  } cases[] = {
      {"open file, audio closes first", false, true},
      {"running MP4, audio closes first", true, true},
      {"running MP4, video closes first", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MediaFile::setRecordingDir(dir.path());
    auto file = make(1234);
    if (c.startMp4) {
      ASSERT_EQ(0, file->startMp4VideoRecord());
    } else {
      ASSERT_EQ(0, file->createMP4File());
    }
    file->requestAudioRecord();
    ASSERT_EQ(0, file->startAudioRecord());
    file->UpdateUserOfflineStatePerJoin(true);
    auto closeVideo = [&] {
      if (c.startMp4) {
        file->stopMp4VideoRecord();
      } else {
        file->closeMP4File();
      }
    };
    if (c.audioFirst) {
      file->stopAudioRecord();
      closeVideo();
    } else {
      closeVideo();
      file->stopAudioRecord();
    }
    const std::vector<std::string> texts = listFiles(dir.path(), ".txt");
    ASSERT_EQ(1u, texts.size()) << ::testing::PrintToString(texts);
    EXPECT_NE("uid_1234_.txt", texts[0]);
    const std::vector<std::string> stay = readLines(dir.file(texts[0]));
    ASSERT_EQ(5u, stay.size()) << ::testing::PrintToString(stay);
    const std::string last = c.audioFirst ? ".mp4 removed " : ".aac close ";
    EXPECT_NE(std::string::npos, stay.back().find(last)) << stay.back();
    // The next stay starts a text file of its own.
    nextMillisecond();
    file->UpdateUserOfflineStatePerJoin(false);
    file->createMP4File();
    EXPECT_EQ(2u, listFiles(dir.path(), ".txt").size());
    file.reset();
    MediaFile::setRecordingDir(dir_.path());
  }
}

// A line with no stay to go to (a rotation, or a close of what never started, after the stay
// ended) is left out rather than written to a file named with an empty time.
TEST_F(MediaFileInfo, LinesAfterTheStayEndedStartNoNamelessFile) {
  auto file = make(1234);
  file->createMP4File();
  file->UpdateUserOfflineStatePerJoin(true);
  file->closeMP4File();
  file->setRotation(90);
  file->stopAudioRecord();
  const std::vector<std::string> texts = textFiles();
  ASSERT_EQ(1u, texts.size()) << ::testing::PrintToString(texts);
  EXPECT_EQ(3u, lines(texts[0]).size());
}

TEST_F(MediaFileInfo, MixingOutputKeepsOneTextFile) {
  auto file = make(0, /*joined=*/false);
  file->createMP4File();
  file->closeMP4File();
  nextMillisecond();
  file->createMP4File();
  file->closeMP4File();
  ASSERT_EQ(1u, textFiles().size());
  EXPECT_EQ(6u, lines(textFiles()[0]).size());
}

// The engine stops audio that never started: the audio "close" line is still
// written, and after the user left it ends the text file like any close, so
// the next stay gets a text file of its own.
TEST_F(MediaFileInfo, CloseLinesComeAlsoWithoutAnOpenFile) {
  auto file = make(1234);
  file->createMP4File();
  file->closeMP4File();
  file->requestAudioRecord();
  file->UpdateUserOfflineStatePerJoin(true);
  file->stopAudioRecord();
  nextMillisecond();
  file->UpdateUserOfflineStatePerJoin(false);
  file->createMP4File();

  const std::vector<std::string> texts = textFiles();
  ASSERT_EQ(2u, texts.size());
  const std::vector<std::string> first = lines(texts[0]);
  ASSERT_EQ(4u, first.size());
  EXPECT_EQ("0.000  close ", first[3]) << "no audio file was ever named";
  ASSERT_EQ(1u, lines(texts[1]).size());
  EXPECT_NE(std::string::npos, lines(texts[1])[0].find(".mp4 create "));
}

// Each deciding step says its state before and after its decision: the stay's start for a
// create only, its end for every line written (a line other than a close keeps the stay).
TEST_F(MediaFileInfo, DecisionsAreLoggedBeforeAndAfter) {
  auto file = make(1234);
  ASSERT_EQ(0, file->createMP4File());
  ASSERT_EQ(0, file->writeTimestampInfo(3, false));
  ASSERT_EQ(0, file->writeTimestampInfo(4, false));
  ASSERT_EQ(0, file->closeMP4File());
  const std::string text = log();
  auto count = [&text](const std::string& step, int event) {
    const std::string tail = ",infotype:" + std::to_string(event);
    size_t n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.find("MediaFile::" + step + "uid=1234,IsUserOffline_=") != std::string::npos &&
          line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
        ++n;
      }
    }
    return n;
  };
  const struct {
    int event;
    size_t create_lines, clear_lines;
  } cases[] = {{1, 2, 2}, {3, 0, 2}, {4, 0, 2}, {2, 0, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.create_lines, count("CreateNewUidTimestampPerJoin", c.event)) << c.event;
    EXPECT_EQ(c.clear_lines, count("ClearUidTimestampPerOffline", c.event)) << c.event;
  }
}

TEST_F(MediaFileInfo, TextFileThatCannotBeOpenedIsLogged) {
  MediaFile::setRecordingDir(dir_.path() + "gone/");
  auto file = make(78);
  EXPECT_EQ(-1, file->writeTimestampInfo(1, false));
  EXPECT_NE(std::string::npos, log().find("can't open " + dir_.path() + "gone/uid_78_"));
  MediaFile::setRecordingDir(dir_.path());
}

}  // namespace
}  // namespace corvane_test
