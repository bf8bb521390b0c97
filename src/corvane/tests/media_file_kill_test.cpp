// MediaFile: a writer killed mid-recording loses only the file it was writing.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "media_file_fixture.h"

using tavro::recording::MediaFile;

namespace corvane_test {
namespace {

class MediaFileKill : public MediaFileFixture {};

TEST_F(MediaFileKill, EarlierFilesSurviveASigkill) {
  // Encoded before the fork: the child only writes.
  H264Source small(160, 96, 10);
  H264Source large(176, 96, 10);
  const std::vector<AccessUnit> first = encode(small, 30);
  const std::vector<AccessUnit> second = encode(large, 10);
  Vp8Source vp8(160, 120);
  std::vector<AccessUnit> webm = {vp8.next(true)};
  for (int i = 0; i < 9; ++i) webm.push_back(vp8.next());

  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    {
      MediaFile file(31, dir_.path(), &fakeClock);
      file.UpdateUserOfflineStatePerJoin(false);
      SineSource sine(1000);
      file.requestAudioRecord();
      for (int i = 0; i < 100; ++i) file.writeAudio(sine.next().data(), 960);
      file.stopAudioRecord();  // finished: 1 s of audio
      file.requestAudioRecord();
      // 1.5 s on the clock: the file is flushed once a second.
      for (int i = 0; i < 150; ++i) {
        file.writeAudio(sine.next().data(), 960);
        advanceFakeClock(10);
      }
      uint32_t ts = 1;
      for (const AccessUnit& u : first) {
        file.WriteVideo(ts += 3000, 127, u.bytes.data(), static_cast<int>(u.bytes.size()), 0,
                        u.frame_type, 0, 0);
        advanceFakeClock(33);
      }
      // The size change finishes the first MP4; the second stays open.
      for (const AccessUnit& u : second) {
        file.WriteVideo(ts += 3000, 127, u.bytes.data(), static_cast<int>(u.bytes.size()), 0,
                        u.frame_type, 0, 0);
        advanceFakeClock(33);
      }
      for (const AccessUnit& u : webm) {
        file.WriteVideo(0, 100, u.bytes.data(), static_cast<int>(u.bytes.size()), 0, u.frame_type,
                        160, 120);
        advanceFakeClock(33);
      }
      const char byte = 'r';
      if (write(ready[1], &byte, 1) != 1) _exit(2);
      for (;;) pause();
    }
  }
  close(ready[1]);
  struct pollfd p = {ready[0], POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 120000)) << "the writer never got ready";
  char byte = 0;
  ASSERT_EQ(1, read(ready[0], &byte, 1));
  close(ready[0]);
  ASSERT_EQ(0, kill(pid, SIGKILL));
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status));

  const std::vector<std::string> mp4 = listFiles(dir_.path(), ".mp4");
  ASSERT_EQ(2u, mp4.size());
  auto finished = probeStream(dir_.file(mp4[0]), "v:0", "width,height,nb_read_packets");
  EXPECT_EQ("160", finished["width"]);
  EXPECT_EQ("30", finished["nb_read_packets"]);
  EXPECT_EQ(30, probeDecodedFrames(dir_.file(mp4[0]), "v:0"));

  const std::vector<std::string> aac = listFiles(dir_.path(), ".aac");
  ASSERT_EQ(2u, aac.size());
  std::vector<float> pcm;
  int rate = 0;
  ASSERT_TRUE(decodeAudio(dir_.file(aac[0]), &pcm, &rate));
  EXPECT_NEAR(1.0, pcm.size() / 48000.0, 0.1);
  // ADTS needs no index: what the killed writer had flushed (its first second) plays too.
  pcm.clear();
  ASSERT_TRUE(decodeAudio(dir_.file(aac[1]), &pcm, &rate));
  EXPECT_NEAR(1.0, pcm.size() / 48000.0, 0.1);

  // The WebM writer puts its header out at once; the open file has it.
  ASSERT_EQ(1u, listFiles(dir_.path(), ".webm").size());
  const std::vector<std::string> lines = readLines(dir_.file(listFiles(dir_.path(), ".txt").at(0)));
  ASSERT_GE(lines.size(), 7u);
  EXPECT_NE(std::string::npos, lines[1].find(aac[0] + " close "));
}

}  // namespace
}  // namespace corvane_test
