// MediaFile: files that end without a clean close. A writer killed mid-recording leaves every open
// file readable up to its last written part; a write that fails (the file size limit here, a full
// disk in the field) cuts the file back to its last whole part, tells the listener once, and the
// info file says "cut" where a clean end says "close".
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <set>
#include <sstream>

#include "media_file_fixture.h"

using tavro::recording::MediaFile;

namespace corvane_test {
namespace {

constexpr uint64_t kCutFeedStartMs = 1000000;

// Where the video of the file ends: the presentation time of its last video frame, in ms from
// the file's start; -1 when FFmpeg cannot read it.
int64_t videoEndMs(const std::string& path) {
  std::vector<PacketInfo> packets;
  std::vector<StreamInfo> streams;
  if (!readPackets(path, &packets, &streams)) return -1;
  int64_t end = 0;
  for (const PacketInfo& p : packets) {
    if (streams[static_cast<size_t>(p.stream)].width == 0) continue;
    const double ms = static_cast<double>(p.pts) * p.time_base * 1000;
    if (ms > end) end = static_cast<int64_t>(ms);
  }
  return end;
}

size_t videoPackets(const std::string& path) {
  std::vector<PacketInfo> packets;
  std::vector<StreamInfo> streams;
  if (!readPackets(path, &packets, &streams)) return 0;
  size_t n = 0;
  for (const PacketInfo& p : packets) n += streams[static_cast<size_t>(p.stream)].width != 0;
  return n;
}

// Seconds of audio FFmpeg decodes from the file; -1 when it cannot.
double audioSeconds(const std::string& path) {
  std::vector<float> pcm;
  int rate = 0;
  if (!decodeAudio(path, &pcm, &rate) || rate <= 0) return -1;
  return static_cast<double>(pcm.size()) / rate;
}

// Four users as the recorder has them: 1 records H.264 to an MP4 and its audio to an AAC file,
// 2 records VP8 to a WebM, 3 (made in mixed mode) H.264 and AAC to one MP4, 4 (mixed mode, no
// video) its audio alone to an MP4. `feed` runs `ticks` of 10 ms: audio every tick, a video frame
// every 7th (70 ms).
struct CutFeed {
  std::unique_ptr<MediaFile> separate, webm, mixed, mixed_audio;
  H264Source h264{160, 96, 15};
  Vp8Source vp8{320, 240};
  SineSource sine{1000};
  uint32_t ts = 1;

  void make(const std::string& dir, const MediaFile::cut_listener& listener) {
    MediaFile::setMixedVideoAudio(false);
    separate.reset(new MediaFile(1, dir, &fakeClock, &fakeWallClockMs));
    webm.reset(new MediaFile(2, dir, &fakeClock, &fakeWallClockMs));
    MediaFile::setMixedVideoAudio(true);
    mixed.reset(new MediaFile(3, dir, &fakeClock, &fakeWallClockMs));
    mixed_audio.reset(new MediaFile(4, dir, &fakeClock, &fakeWallClockMs));
    MediaFile::setMixedVideoAudio(false);
    for (MediaFile* f : {separate.get(), webm.get(), mixed.get(), mixed_audio.get()}) {
      f->UpdateUserOfflineStatePerJoin(false);
      if (listener) f->setCutListener(listener);
    }
    separate->requestAudioRecord();
    mixed->requestAudioRecord();
    mixed_audio->requestAudioRecord();
  }

  void feed(int ticks) {
    for (int i = 0; i < ticks; ++i) {
      const std::vector<int16_t> block = sine.next();
      separate->writeAudio(block.data(), 960);
      mixed->writeAudio(block.data(), 960);
      mixed_audio->writeAudio(block.data(), 960);
      if (i % 7 == 0) {
        const AccessUnit u = h264.next();
        const int n = static_cast<int>(u.bytes.size());
        separate->WriteVideo(ts, 127, u.bytes.data(), n, 0, u.frame_type, 0, 0);
        mixed->WriteVideo(ts, 127, u.bytes.data(), n, 0, u.frame_type, 0, 0);
        ts += 6300;
        const AccessUnit v = vp8.next(i == 0);
        webm->WriteVideo(0, 100, v.bytes.data(), static_cast<int>(v.bytes.size()), 0, v.frame_type,
                         320, 240);
      }
      advanceFakeClock(10);
    }
  }
};

// Runs `child` in a forked process that reports through the returned text; the parent waits for
// the child's end (or kills it after `ready` when kill_when_ready).
struct ForkResult {
  bool ok = false;
  int status = 0;
  std::string report;
};
ForkResult runForked(const std::function<void(int report_fd)>& child, bool kill_when_ready) {
  ForkResult result;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return result;
  const pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) {
    close(pipe_fds[0]);
    child(pipe_fds[1]);
    _exit(0);
  }
  close(pipe_fds[1]);
  char buffer[4096];
  for (;;) {
    struct pollfd p = {pipe_fds[0], POLLIN, 0};
    if (poll(&p, 1, 180000) != 1) break;
    const ssize_t n = read(pipe_fds[0], buffer, sizeof(buffer));
    if (n <= 0) break;
    result.report.append(buffer, static_cast<size_t>(n));
    if (kill_when_ready && result.report.find("ready\n") != std::string::npos) {
      kill(pid, SIGKILL);
      break;
    }
  }
  close(pipe_fds[0]);
  result.ok = waitpid(pid, &result.status, 0) == pid;
  return result;
}

void writeAll(int fd, const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    const ssize_t n = write(fd, text.data() + at, text.size() - at);
    if (n <= 0) _exit(3);
    at += static_cast<size_t>(n);
  }
}

class MediaFileCut : public MediaFileFixture {
 protected:
  std::string fileOf(uint32_t uid, const std::string& extension) {
    std::vector<std::string> names;
    for (const std::string& n : listFiles(dir_.path(), extension)) {
      if (isMediaFileName(n, std::to_string(uid), extension)) names.push_back(n);
    }
    EXPECT_EQ(1u, names.size()) << "uid " << uid << extension;
    return names.empty() ? std::string() : names[0];
  }
  // Every line of every info file.
  std::string infoText() {
    std::string all;
    for (const std::string& n : listFiles(dir_.path(), ".txt")) all += readFile(dir_.file(n));
    return all;
  }
};

// Nine seconds recorded, then SIGKILL: every file that was open is readable, every frame in it
// decodes, and it holds the media up to its last fragment or cluster (one second at most) and the
// unit that waited for its successor.
TEST_F(MediaFileCut, OpenFilesReadToTheirLastPartAfterASigkill) {
  constexpr int kTicks = 900;  // 9 s
  constexpr int64_t kAtLeastMs = 9000 - 1500;
  setFakeClock(kCutFeedStartMs);
  const ForkResult r = runForked(
      [&](int fd) {
        CutFeed feed;
        feed.make(dir_.path(), nullptr);
        feed.feed(kTicks);
        writeAll(fd, "ready\n");
        for (;;) pause();
      },
      true);
  ASSERT_TRUE(r.ok);
  ASSERT_TRUE(WIFSIGNALED(r.status)) << r.report;

  for (const auto& f :
       {std::make_pair(1u, ".mp4"), std::make_pair(2u, ".webm"), std::make_pair(3u, ".mp4")}) {
    const std::string name = fileOf(f.first, f.second);
    SCOPED_TRACE(name);
    const std::string path = dir_.file(name);
    ASSERT_GE(probeStreamCount(path), 1) << "FFmpeg cannot read the file";
    const size_t packets = videoPackets(path);
    EXPECT_EQ(static_cast<int>(packets), probeDecodedFrames(path, "v:0"));
    EXPECT_GE(videoEndMs(path), kAtLeastMs) << packets << " frames";
  }
  // The mixed files' audio, and the AAC file, which needs no index. The audio of a user without
  // video waits for a video track a few seconds at most.
  EXPECT_GE(audioSeconds(dir_.file(fileOf(3, ".mp4"))), kAtLeastMs / 1000.0);
  EXPECT_GE(audioSeconds(dir_.file(fileOf(4, ".mp4"))), kAtLeastMs / 1000.0);
  // The AAC file's samples are encoded and written once a second: the kill loses at most the
  // last second and the encoder's two frames of delay.
  EXPECT_GE(audioSeconds(dir_.file(fileOf(1, ".aac"))), 9.0 - 1.0 - 2 * 1024 / 48000.0 - 0.01);
  EXPECT_EQ(std::string::npos, infoText().find(" cut "));
}

// Every file meets a failed write once it reaches the size limit: it is cut back to its last whole
// fragment, cluster or frame (below the limit) and readable to there, every frame in it decodes,
// the listener hears of it once with the system's error, the log says it once, and the info file
// ends the file with "cut".
TEST_F(MediaFileCut, FailedWriteCutsTheFileAtItsLastWholePart) {
  constexpr rlim_t kLimit = 96 * 1024;
  constexpr int kTicks = 3000;  // 30 s: every file passes the limit
  setFakeClock(kCutFeedStartMs);
  const ForkResult r = runForked(
      [&](int fd) {
        // The log and info files stay far below the limit.
        struct rlimit limit = {kLimit, kLimit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
        signal(SIGXFSZ, SIG_IGN);
        std::string report;
        CutFeed feed;
        feed.make(dir_.path(), [&](uint32_t uid, const std::string& name, int error) {
          std::ostringstream line;
          line << uid << " " << name << " " << error << " " << fakeClock() - kCutFeedStartMs
               << "\n";
          report += line.str();
        });
        feed.feed(kTicks);
        feed.separate.reset();
        feed.webm.reset();
        feed.mixed.reset();
        feed.mixed_audio.reset();
        writeAll(fd, report);
      },
      false);
  ASSERT_TRUE(r.ok);
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;

  // uid name error ms
  std::map<std::string, std::pair<int, uint64_t>> cuts;
  std::istringstream lines(r.report);
  uint32_t uid = 0;
  std::string name;
  int error = 0;
  uint64_t at_ms = 0;
  size_t told = 0;
  while (lines >> uid >> name >> error >> at_ms) {
    ++told;
    cuts[name] = {error, at_ms};
  }
  const std::string names[5] = {fileOf(1, ".mp4"), fileOf(1, ".aac"), fileOf(2, ".webm"),
                                fileOf(3, ".mp4"), fileOf(4, ".mp4")};
  EXPECT_EQ(5u, told) << r.report;
  const std::string info = infoText();
  const std::string log = this->log();
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    ASSERT_EQ(1u, cuts.count(n)) << r.report;
    EXPECT_EQ(EFBIG, cuts[n].first);
    const int64_t cut_ms = static_cast<int64_t>(cuts[n].second);
    const std::string path = dir_.file(n);
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_LT(st.st_size, static_cast<off_t>(kLimit));
    EXPECT_GT(st.st_size, static_cast<off_t>(kLimit / 2));
    if (n.find(".aac") != std::string::npos) {
      // Flushed once a second: the cut keeps what the last flush wrote.
      EXPECT_GE(audioSeconds(path), cut_ms / 1000.0 - 1.2) << "cut at " << cut_ms << " ms";
    } else if (n == names[4]) {
      ASSERT_GE(probeStreamCount(path), 1);  // its audio: below
    } else {
      ASSERT_GE(probeStreamCount(path), 1);
      const size_t packets = videoPackets(path);
      EXPECT_EQ(static_cast<int>(packets), probeDecodedFrames(path, "v:0"));
      EXPECT_GE(videoEndMs(path), cut_ms - 1500) << "cut at " << cut_ms << " ms";
    }
    EXPECT_NE(std::string::npos, info.find(n + " cut ")) << info;
    EXPECT_EQ(std::string::npos, info.find(n + " close ")) << info;
    EXPECT_EQ(1u, countOf(log, n + " is cut by a failed write")) << log;
  }
  for (const std::string& n : {names[3], names[4]}) {
    EXPECT_GE(audioSeconds(dir_.file(n)), static_cast<int64_t>(cuts[n].second) / 1000.0 - 1.5) << n;
  }
}

// Each kind of file met by a failed write at its header (the limit below the first bytes of the
// file) and at its close (the limit at the file's size when it closes: the last AAC flush, the
// MP4's last fragment and index, the WebM cues): the listener hears each cut once with the
// system's error; a file cut at its header is removed, one cut at its close keeps what it had.
TEST_F(MediaFileCut, CutsAtTheHeaderAndAtTheCloseOfEveryKindAreHeard) {
  struct Kind {
    const char* extension;
    bool mixed;  // video and audio in one MP4
    bool video;  // 0: none, else H.264 (MP4) or VP8 (WebM)
    bool audio;
  };
  const Kind kinds[] = {
      {".mp4", false, true, false},  {".aac", false, false, true}, {".webm", false, true, false},
      {".mp4", true, true, true},    {".mp4", true, false, true},
  };
  constexpr int kTicks = 850;  // 8.5 s: the last second waits for the close
  constexpr rlim_t kHeaderLimit = 16;
  int row = 0;
  for (const Kind& kind : kinds) {
    for (const bool at_close : {false, true}) {
      const std::string folder = dir_.path() + "row" + std::to_string(row++) + "/";
      SCOPED_TRACE(std::string(kind.extension) + (kind.mixed ? " mixed" : "") +
                   (kind.video ? " video" : "") + (kind.audio ? " audio" : "") +
                   (at_close ? ", cut at the close" : ", cut at the header"));
      ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
      setFakeClock(kCutFeedStartMs);
      const ForkResult r = runForked(
          [&](int fd) {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {kHeaderLimit, kHeaderLimit};
            if (!at_close && setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
            std::string report;
            MediaFile::setRecordingDir(folder);
            MediaFile::setMixedVideoAudio(kind.mixed);
            std::unique_ptr<MediaFile> file(new MediaFile(1, folder, &fakeClock, &fakeWallClockMs));
            MediaFile::setMixedVideoAudio(false);
            file->UpdateUserOfflineStatePerJoin(false);
            file->setCutListener([&](uint32_t, const std::string& name, int error) {
              report += name + " " + std::to_string(error) + "\n";
            });
            if (kind.audio) file->requestAudioRecord();
            H264Source h264(160, 96, 15);
            Vp8Source vp8(320, 240);
            SineSource sine(1000);
            uint32_t ts = 1;
            const bool webm = std::string(kind.extension) == ".webm";
            for (int i = 0; i < kTicks; ++i) {
              if (kind.audio) file->writeAudio(sine.next().data(), 960);
              if (kind.video && i % 7 == 0) {
                const AccessUnit u = webm ? vp8.next(i == 0) : h264.next();
                file->WriteVideo(webm ? 0 : ts, webm ? 100 : 127, u.bytes.data(),
                                 static_cast<int>(u.bytes.size()), 0, u.frame_type,
                                 webm ? 320 : 0, webm ? 240 : 0);
                ts += 6300;
              }
              advanceFakeClock(10);
            }
            if (at_close) {
              if (!report.empty()) _exit(4);  // cut before its close
              struct stat st;
              bool found = false;
              for (const std::string& n : listFiles(folder, kind.extension)) {
                if (stat((folder + n).c_str(), &st) == 0) found = true;
              }
              if (!found) _exit(5);
              limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(st.st_size);
              if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
            }
            file.reset();
            writeAll(fd, report);
          },
          false);
      ASSERT_TRUE(r.ok);
      ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
      ASSERT_EQ(0, WEXITSTATUS(r.status)) << "4: cut before its close, 5: no file to close";
      std::istringstream lines(r.report);
      std::string name;
      int error = 0;
      std::vector<std::string> heard;
      while (lines >> name >> error) {
        heard.push_back(name);
        EXPECT_EQ(EFBIG, error) << name;
      }
      ASSERT_EQ(1u, heard.size()) << r.report;
      EXPECT_TRUE(isMediaFileName(heard[0], "1", kind.extension)) << heard[0];
      struct stat st;
      const bool exists = stat((folder + heard[0]).c_str(), &st) == 0;
      if (at_close) {
        ASSERT_TRUE(exists);
        EXPECT_GE(probeStreamCount(folder + heard[0]), 1) << "FFmpeg cannot read the file";
      } else {
        EXPECT_FALSE(exists) << "nothing of a file cut at its header is kept";
      }
    }
  }
}

}  // namespace
}  // namespace corvane_test

namespace corvane_test {
namespace {

// A file that cannot be made (its folder is gone here, a full disk in the field) loses the
// recording it would have held just as a cut does: the listener hears of every kind of file.
TEST_F(MediaFileCut, FilesThatCannotBeMadeReachTheListener) {
  std::vector<std::pair<std::string, int>> heard;
  MediaFile::setRecordingDir(dir_.path() + "/gone/");
  CutFeed feed;
  feed.make(dir_.path(), [&heard](uint32_t, const std::string& name, int error) {
    heard.emplace_back(name, error);
  });
  feed.feed(20);
  std::set<std::string> kinds;
  for (const auto& h : heard) {
    EXPECT_EQ(ENOENT, h.second) << h.first;
    kinds.insert(h.first.substr(h.first.rfind('.')));
  }
  EXPECT_EQ((std::set<std::string>{".aac", ".mp4", ".webm"}), kinds);
}

}  // namespace
}  // namespace corvane_test
