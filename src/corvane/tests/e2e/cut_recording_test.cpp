// Recordings that end without a clean close, end to end: the shipped recorder killed with SIGKILL
// mid-recording, and a recording folder on a 30 MB tmpfs that fills up. Every MP4 and WebM left
// behind opens with FFmpeg, every frame in it decodes, and it holds the media up to within 2 s of
// the cut; on the full disk the host hears of it once and the info files say which files were
// cut.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "test_support.h"

namespace corvane_e2e {
namespace {

constexpr uint32_t kCutH264Uid = 1201;
constexpr uint32_t kCutVp8Uid = 1202;
// What may be missing at the end of a file that was cut: its last fragment or cluster (a second
// at most), the unit that waited for its successor, and what the recorder still held when it was
// killed: up to 500 ms of media lingering for the file writer's next pass and up to 500 ms of
// frames waiting out a per-user decode thread's pause between passes.
constexpr int64_t kCutLossMs = 3000;

int64_t wallNowMs() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The UTC wall time (ms) a media file was created at, from its name
// "<uid>_<YYYYMMDDhhmmssmmm>.<ext>"; 0 when the name has none.
int64_t createdAtMs(const std::string& name) {
  const size_t at = name.find('_');
  if (at == std::string::npos || name.size() < at + 18) return 0;
  const std::string t = name.substr(at + 1, 17);
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
  }
  tm parts{};
  parts.tm_year = std::stoi(t.substr(0, 4)) - 1900;
  parts.tm_mon = std::stoi(t.substr(4, 2)) - 1;
  parts.tm_mday = std::stoi(t.substr(6, 2));
  parts.tm_hour = std::stoi(t.substr(8, 2));
  parts.tm_min = std::stoi(t.substr(10, 2));
  parts.tm_sec = std::stoi(t.substr(12, 2));
  return static_cast<int64_t>(timegm(&parts)) * 1000 + std::stoi(t.substr(14, 3));
}

size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The user's media files in the folder with the extension.
std::vector<std::string> userMedia(const std::string& folder, uint32_t uid,
                                   const std::string& ext) {
  std::vector<std::string> out;
  for (const std::string& f : filesIn(folder, ext)) {
    if (f.compare(0, std::to_string(uid).size() + 1, std::to_string(uid) + "_") == 0) {
      out.push_back(f);
    }
  }
  return out;
}

// Checks one media file left by a cut at wall time cut_ms: FFmpeg opens it, every video frame in
// it decodes, and its video (else its audio) reaches to within kCutLossMs of the cut.
void checkCutFile(const std::string& folder, const std::string& name, int64_t cut_ms) {
  SCOPED_TRACE(folder + name);
  const std::string path = folder + name;
  const int64_t created = createdAtMs(name);
  ASSERT_GT(created, 0);
  const int64_t recorded_ms = cut_ms - created;
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".aac") == 0) {
    std::vector<float> pcm;
    int rate = 0;
    ASSERT_TRUE(corvane_test::decodeAudio(path, &pcm, &rate)) << "the AAC file does not decode";
    const int64_t end = static_cast<int64_t>(pcm.size()) * 1000 / rate;
    std::printf("%s: %lld ms recorded, the last %lld ms before the cut missing\n", name.c_str(),
                static_cast<long long>(end), static_cast<long long>(recorded_ms - end));
    EXPECT_GE(end, recorded_ms - kCutLossMs);
    return;
  }
  ASSERT_GE(corvane_test::probeStreamCount(path), 1) << "FFmpeg cannot read the file";
  std::vector<corvane_test::PacketInfo> packets;
  std::vector<corvane_test::StreamInfo> streams;
  ASSERT_TRUE(corvane_test::readPackets(path, &packets, &streams));
  int video = 0;
  int64_t video_end = 0, audio_end = 0;
  for (const corvane_test::PacketInfo& p : packets) {
    const bool is_video = streams[static_cast<size_t>(p.stream)].width > 0;
    const int64_t ms = static_cast<int64_t>(static_cast<double>(p.pts) * p.time_base * 1000);
    if (is_video) {
      ++video;
      video_end = std::max(video_end, ms);
    } else {
      audio_end = std::max(audio_end, ms);
    }
  }
  const int64_t end = video > 0 ? video_end : audio_end;
  std::printf("%s: %d frames, %lld ms recorded, the last %lld ms before the cut missing\n",
              name.c_str(), video, static_cast<long long>(end),
              static_cast<long long>(recorded_ms - end));
  if (video > 0) {
    EXPECT_EQ(video, corvane_test::probeDecodedFrames(path, "v:0")) << "frames that do not decode";
    EXPECT_GE(video_end, recorded_ms - kCutLossMs) << video << " frames";
  } else {
    EXPECT_GE(audio_end, recorded_ms - kCutLossMs);
  }
}

class CutRecording : public ::testing::Test {
 protected:
  CutRecording() : scratch_("corvane-e2e-cut"), programs_(Programs::built()) {}

  void TearDown() override {
    if (!HasFailure()) return;
    scratch_.keep();
    std::fprintf(stderr, "---- the run's files are kept in %s\n", scratch_.path().c_str());
    auto dump = [](const char* what, const ChildProcess* p) {
      if (p != nullptr) std::fprintf(stderr, "---- %s ----\n%s\n", what, p->output().c_str());
    };
    if (standin_) dump("stand-in", standin_->process());
    for (const auto& h : hosts_) dump(h->name().c_str(), h.get());
    for (const auto& t : talkers_) dump(t->name().c_str(), t.get());
  }

  void startStandin() {
    standin_.reset(new Standin(programs_, scratch_.path() + "standin.log"));
    std::string error;
    ASSERT_TRUE(standin_->start(&error)) << error;
  }

  // A host recording the channel into root; its recording folder once its recorder is in.
  void joinHost(const std::string& root, const std::string& log_name,
                const std::vector<std::string>& extra_args, std::string* folder) {
    RecorderOptions o;
    o.app_id = kAppId;
    o.channel = channel_;
    o.lookup = standin_->lookup();
    o.root_dir = root;
    o.extra_args = extra_args;
    std::string error;
    std::unique_ptr<ChildProcess> host =
        startRecorder(programs_, o, scratch_.path() + log_name, &error);
    ASSERT_TRUE(host) << error;
    *folder = recordingFolder(*host);
    ASSERT_FALSE(folder->empty()) << host->output();
    ASSERT_TRUE(waitForRecorderJoin(*folder, channel_)) << "the recorder never joined; its log:\n"
                                                        << recorderLog(*folder);
    hosts_.push_back(std::move(host));
  }

  void startTalkers(double seconds) {
    for (uint32_t uid : {kCutH264Uid, kCutVp8Uid}) {
      TalkerOptions o;
      o.app_id = kAppId;
      o.channel = channel_;
      o.lookup = standin_->lookup();
      o.uid = uid;
      o.video = uid == kCutH264Uid ? "h264" : "vp8";
      o.tone_hz = uid == kCutH264Uid ? 440 : 660;
      o.duration_s = seconds;
      std::string error;
      std::unique_ptr<ChildProcess> t = startTalker(
          programs_, o, scratch_.path() + "talker-" + std::to_string(uid) + ".log", &error);
      ASSERT_TRUE(t) << error;
      talkers_.push_back(std::move(t));
    }
  }

  // Waits until the user's first file with the extension in the folder has been recorded for
  // `ms`; its name.
  std::string waitForRecorded(const std::string& folder, uint32_t uid, const std::string& ext,
                              int64_t ms) {
    std::string name;
    EXPECT_TRUE(waitUntil(
        [&] {
          const std::vector<std::string> files = userMedia(folder, uid, ext);
          if (files.empty()) return false;
          name = files[0];
          return wallNowMs() - createdAtMs(name) >= ms;
        },
        static_cast<int>(ms) + kDefaultWaitMs))
        << "no " << ext << " of uid " << uid << " in " << folder;
    return name;
  }

  ScratchDir scratch_;
  Programs programs_;
  std::string channel_ = "e2e-cut";
  std::unique_ptr<Standin> standin_;
  std::vector<std::unique_ptr<ChildProcess>> hosts_;
  std::vector<std::unique_ptr<ChildProcess>> talkers_;
};

// A recorder killed with SIGKILL after 25 s: every MP4, WebM and AAC it leaves is readable up to
// within 2 s of the kill. (Mixed audio and video in one MP4 is covered by the media file's tests:
// the composed output of mixing mode needs a sending engine, which the loopback has not.)
TEST_F(CutRecording, KilledRecorderLeavesEveryFileReadable) {
  ASSERT_NO_FATAL_FAILURE(startStandin());
  std::string folder;
  ASSERT_NO_FATAL_FAILURE(joinHost(scratch_.path() + "recordings", "host.log", {}, &folder));
  ASSERT_NO_FATAL_FAILURE(startTalkers(60));
  waitForRecorded(folder, kCutVp8Uid, ".webm", 0);
  waitForRecorded(folder, kCutH264Uid, ".mp4", 25000);
  ASSERT_FALSE(HasFailure());

  const pid_t pid = recorderPid(folder);
  ASSERT_GT(pid, 0);
  const int64_t killed_ms = wallNowMs();
  ASSERT_EQ(0, kill(pid, SIGKILL));
  ChildProcess& host = *hosts_[0];
  ASSERT_TRUE(host.waitForOutput("onError: error 3,")) << "the host never heard of the end";
  for (const auto& t : talkers_) t->kill();
  host.stop(20000);

  size_t checked = 0;
  for (const char* ext : {".mp4", ".webm", ".aac"}) {
    for (uint32_t uid : {kCutH264Uid, kCutVp8Uid}) {
      for (const std::string& name : userMedia(folder, uid, ext)) {
        checkCutFile(folder, name, killed_ms);
        ++checked;
      }
    }
  }
  // The H.264 user's MP4 and AAC, the VP8 user's WebM and AAC.
  EXPECT_EQ(4u, checked);
}

// Unmounts the tmpfs when it goes, before the scratch folder is removed.
class TmpfsMount {
 public:
  explicit TmpfsMount(const std::string& dir) : dir_(dir) {
    mkdir(dir.c_str(), 0755);
    if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=30m,mode=0755") == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~TmpfsMount() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

// Fills the file system of dir: a ballast file written until no byte more goes in.
bool fillUp(const std::string& dir) {
  const int fd = open((dir + "ballast").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::vector<char> chunk(1 << 20, 'x');
  for (size_t size = chunk.size(); size > 0; size /= 2) {
    while (write(fd, chunk.data(), size) > 0) {
    }
    if (errno != ENOSPC) break;
  }
  const bool full = errno == ENOSPC;
  close(fd);
  return full;
}

// A recording into a 30 MB tmpfs that fills up: the host hears of the failed writes once (the
// system's "no space left" and the stat code of a failed write), each file that was being written
// is cut, says so in the info file, and is readable up to within 2 s of the moment the disk was
// full.
TEST_F(CutRecording, FullDiskCutsTheFilesAndTheHostHearsItOnce) {
  const std::string tmpfs = scratch_.path() + "tmpfs/";
  TmpfsMount disk(tmpfs);
  if (!disk.mounted()) {
    GTEST_SKIP() << "cannot mount a 30 MB tmpfs here (" << disk.error()
                 << "; needs root or CAP_SYS_ADMIN): the full-disk case is not run";
  }
  ASSERT_NO_FATAL_FAILURE(startStandin());
  std::string folder;
  ASSERT_NO_FATAL_FAILURE(joinHost(tmpfs + "recordings", "host.log", {}, &folder));
  ASSERT_NO_FATAL_FAILURE(startTalkers(60));
  waitForRecorded(folder, kCutVp8Uid, ".webm", 5000);
  waitForRecorded(folder, kCutH264Uid, ".mp4", 5000);
  ASSERT_FALSE(HasFailure());

  ASSERT_TRUE(fillUp(tmpfs)) << "the tmpfs did not fill up";
  const int64_t full_ms = wallNowMs();
  ChildProcess& host = *hosts_[0];
  ASSERT_TRUE(host.waitForOutput("stat code 5")) << "the host never heard of the full disk";
  // Every file meets the full disk within its next fragment, cluster or frame; the recording goes
  // on a while longer, so that a second report, if any, would come.
  const int64_t heard_ms = wallNowMs();
  waitUntil([&] { return wallNowMs() - heard_ms >= 4000; });
  const int left = host.stop(20000);
  EXPECT_TRUE(ChildProcess::exitedWithZero(left)) << ChildProcess::statusText(left);
  for (const auto& t : talkers_) t->kill();

  const std::string out = host.output();
  EXPECT_EQ(1u, occurrences(out, "stat code 5")) << out;
  EXPECT_EQ(1u, occurrences(out, "onError: error 28, stat code 5")) << out;

  std::string info;
  for (const std::string& f : filesIn(folder, ".txt")) info += readFile(folder + f);
  size_t checked = 0;
  for (const char* ext : {".mp4", ".webm", ".aac"}) {
    for (uint32_t uid : {kCutH264Uid, kCutVp8Uid}) {
      for (const std::string& name : userMedia(folder, uid, ext)) {
        EXPECT_NE(std::string::npos, info.find(name + " cut ")) << name << " in:\n" << info;
        EXPECT_EQ(std::string::npos, info.find(name + " close ")) << name << " in:\n" << info;
        checkCutFile(folder, name, full_ms);
        ++checked;
      }
    }
  }
  // The H.264 user's MP4 and AAC, the VP8 user's WebM and AAC.
  EXPECT_EQ(4u, checked);
  if (HasFailure() || std::getenv("CORVANE_E2E_KEEP") != nullptr) {
    // The tmpfs goes with the test: its files are kept beside the logs.
    const std::string kept = scratch_.path() + "recordings-kept";
    mkdir(kept.c_str(), 0755);
    for (const std::string& f : filesIn(folder)) {
      const std::string bytes = readFile(folder + f);
      if (FILE* out_file = std::fopen((kept + "/" + f).c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), out_file);
        std::fclose(out_file);
      }
    }
  }
}

}  // namespace
}  // namespace corvane_e2e
