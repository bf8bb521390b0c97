// A channel recorded end to end on one machine: the loopback lookup and media-server stand-in,
// talkers sending real x264/libvpx/Opus media over UDP, and the example host, whose recording
// library starts the shipped recorder. What was recorded is checked against what was sent by the
// recording checker (frame counts and bytes, decodable video, tone frequencies, info files).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "recording_check.h"
#include "test_support.h"

namespace corvane_e2e {
namespace {

constexpr double kTalkSeconds = 5;

std::string describeStatus(int status) {
  if (status < 0) return "still running";
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

class LoopbackChannel : public ::testing::Test {
 protected:
  LoopbackChannel() : scratch_("corvane-e2e"), programs_(Programs::built()) {}

  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    root_ = scratch_.path() + "recordings";
  }

  // Everything any program said, for a failure's message: the end of it, where a long run said
  // much (the whole is in the kept files).
  void TearDown() override {
    if (!HasFailure()) return;
    scratch_.keep();
    std::fprintf(stderr, "---- the run's files are kept in %s\n", scratch_.path().c_str());
    auto tail = [](const std::string& text) {
      constexpr size_t kShown = 256 * 1024;
      return text.size() <= kShown ? text : "[...]\n" + text.substr(text.size() - kShown);
    };
    auto dump = [&](const char* what, const ChildProcess* p) {
      if (p != nullptr) std::fprintf(stderr, "---- %s ----\n%s\n", what, tail(p->output()).c_str());
    };
    if (standin_) dump("stand-in", standin_->process());
    dump("recorder host", recorder_.get());
    for (const auto& t : talkers_) dump(t->name().c_str(), t.get());
    if (!folder_.empty()) {
      std::fprintf(stderr, "---- recorder log ----\n%s\n", tail(recorderLog(folder_)).c_str());
    }
    dump("second recorder host", other_.get());
    if (!other_folder_.empty()) {
      std::fprintf(stderr, "---- second recorder log ----\n%s\n",
                   tail(recorderLog(other_folder_)).c_str());
    }
  }

  void startStandin(std::vector<std::string> extra = {}) {
    standin_.reset(new Standin(programs_, scratch_.path() + "standin.log", std::move(extra)));
    std::string error;
    ASSERT_TRUE(standin_->start(&error)) << error;
  }

  // The host joins; returns once the recorder is in the channel.
  void joinRecorder(const std::string& parameters = std::string(),
                    const std::vector<std::string>& extra_args = {}) {
    ASSERT_NO_FATAL_FAILURE(
        joinHost(channel_, root_, "host.log", parameters, extra_args, &recorder_, &folder_));
  }

  // A host recording `channel` into `root`; returns once its recorder is in the channel, with its
  // recording folder.
  void joinHost(const std::string& channel, const std::string& root, const std::string& log_name,
                const std::string& parameters, const std::vector<std::string>& extra_args,
                std::unique_ptr<ChildProcess>* host, std::string* folder) {
    RecorderOptions o;
    o.parameters = parameters;
    o.app_id = kAppId;
    o.channel = channel;
    o.lookup = standin_->lookup();
    o.root_dir = root;
    o.extra_args = extra_args;
    o.env = recorder_env_;
    std::string error;
    *host = corvane_e2e::startRecorder(programs_, o, scratch_.path() + log_name, &error);
    ASSERT_TRUE(*host) << error;
    *folder = recordingFolder(**host);
    ASSERT_FALSE(folder->empty()) << (*host)->output();
    ASSERT_TRUE(waitForRecorderJoin(*folder, channel))
        << "the recorder of " << channel << " never joined; its log:\n" << recorderLog(*folder);
  }

  ChildProcess* startTalkerNamed(uint32_t uid, const std::string& video, double tone,
                                 double seconds = kTalkSeconds, const std::string& channel = "",
                                 const std::vector<std::string>& extra_args = {}) {
    TalkerOptions o;
    o.app_id = kAppId;
    o.channel = channel.empty() ? channel_ : channel;
    o.lookup = standin_->lookup();
    o.uid = uid;
    o.video = video;
    o.tone_hz = tone;
    o.duration_s = seconds;
    o.record_video = sentVideo(uid, video);
    o.extra_args = extra_args;
    std::string error;
    std::unique_ptr<ChildProcess> t = startTalker(
        programs_, o, scratch_.path() + "talker-" + std::to_string(uid) + ".log", &error);
    EXPECT_TRUE(t) << error;
    if (!t) return nullptr;
    talkers_.push_back(std::move(t));
    return talkers_.back().get();
  }

  std::string sentVideo(uint32_t uid, const std::string& video) const {
    return scratch_.path() + "sent-" + std::to_string(uid) + (video == "vp8" ? ".ivf" : ".h264");
  }

  // Every talker has sent all its media and left; talkers_seconds: how long they talk.
  void waitForTalkers(double talkers_seconds = kTalkSeconds) {
    for (const auto& t : talkers_) {
      const int status = t->wait(static_cast<int>(talkers_seconds * 1000) + kDefaultWaitMs + 10000);
      EXPECT_TRUE(ChildProcess::exitedWithZero(status))
          << t->name() << ": " << describeStatus(status);
    }
  }

  // The host leaves (as on SIGTERM) and ends cleanly, with the recorder it started.
  void hostLeaves() { hostLeaves(*recorder_); }
  void hostLeaves(ChildProcess& host) {
    const int status = host.stop(20000);
    EXPECT_TRUE(ChildProcess::exitedWithZero(status)) << describeStatus(status);
    EXPECT_NE(host.output().find("released"), std::string::npos);
  }

  // The checker over the recording folder; its whole report on failure.
  void check(const std::map<uint32_t, std::string>& h264, const std::map<uint32_t, std::string>& vp8,
             const std::map<uint32_t, double>& tones, const std::string& folder = "") {
    tavro::tools::CheckRequest request;
    request.folder = folder.empty() ? folder_ : folder;
    request.h264 = h264;
    request.vp8 = vp8;
    request.toneHz = tones;
    std::string report;
    EXPECT_TRUE(tavro::tools::checkRecording(request, &report)) << report;
  }

  ScratchDir scratch_;
  Programs programs_;
  std::string root_;
  std::string channel_ = "e2e";
  std::unique_ptr<Standin> standin_;
  std::unique_ptr<ChildProcess> recorder_;
  std::vector<std::unique_ptr<ChildProcess>> talkers_;
  std::string folder_;
  std::vector<std::string> recorder_env_;  // for the hosts and their recorders
  // A second host, where a test has one.
  std::unique_ptr<ChildProcess> other_;
  std::string other_folder_;
};

// Lookup and login through the shipped recorder, three talkers, leave by the host: each H.264
// user's MP4 holds exactly the frames and bytes sent, the VP8 user's WebM decodes, each tone is
// there. The first talker's packets are all its own; the second's audio comes from the media
// engine's send path; the third's pictures go out through the media engine's packer.
TEST_F(LoopbackChannel, ThreeTalkersRecorded) {
  ASSERT_NO_FATAL_FAILURE(startStandin());
  ASSERT_NO_FATAL_FAILURE(joinRecorder());
  ASSERT_TRUE(startTalkerNamed(1001, "h264", 440));
  ASSERT_TRUE(startTalkerNamed(1002, "vp8", 660, kTalkSeconds, "", {"--engine-audio"}));
  ASSERT_TRUE(startTalkerNamed(1003, "h264", 880, kTalkSeconds, "", {"--engine-video"}));
  waitForTalkers();
  hostLeaves();
  check({{1001, sentVideo(1001, "h264")}, {1003, sentVideo(1003, "h264")}},
        {{1002, sentVideo(1002, "vp8")}}, {{1001, 440}, {1002, 660}, {1003, 880}});
  // Each user's own files only: the link reads in its longest window (200 ms) wherever the kernel
  // granted a buffer for it and a read 200 ms late of one sender at 3 MB/s.
  long granted = 0;
  int window_ms = 0;
  ASSERT_TRUE(recorderReadWindow(folder_, &granted, &window_ms));
  if (granted >= 1200000) EXPECT_EQ(window_ms, 200) << granted;
}

// The first port of a UDP port range: one the system just handed out and took back, with room
// for the range above it (ports of the range in use elsewhere are what the test below is about);
// 0 when none was found.
uint16_t freePortRange(int size) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    close(fd);
    if (port != 0 && port + size < 65535) return port;
  }
  return 0;
}

// Two channels recorded at once on one machine by two recorders given the same UDP port range, as
// a server recording many channels is set up: the second passes over the ports the first holds,
// and both channels are recorded whole.
TEST_F(LoopbackChannel, TwoRecordersShareOnePortRange) {
  const uint16_t low = freePortRange(40);
  ASSERT_NE(low, 0) << "no free port range";
  const std::vector<std::string> range = {"--lowUdpPort", std::to_string(low), "--highUdpPort",
                                          std::to_string(low + 40)};
  ASSERT_NO_FATAL_FAILURE(startStandin());
  ASSERT_NO_FATAL_FAILURE(joinRecorder("", range));
  const std::string other_channel = channel_ + "-b";
  ASSERT_NO_FATAL_FAILURE(joinHost(other_channel, scratch_.path() + "recordings-b", "host-b.log",
                                   "", range, &other_, &other_folder_));

  ASSERT_TRUE(startTalkerNamed(1001, "h264", 440));
  ASSERT_TRUE(startTalkerNamed(1002, "h264", 660, kTalkSeconds, other_channel));
  waitForTalkers();
  hostLeaves();
  hostLeaves(*other_);
  check({{1001, sentVideo(1001, "h264")}}, {}, {{1001, 440}});
  check({{1002, sentVideo(1002, "h264")}}, {}, {{1002, 660}}, other_folder_);
}

// The media server reorders its packets in windows of five and delays each by up to 40 ms: the
// jitter buffers put every frame back in order, so the MP4 still holds every frame sent.
TEST_F(LoopbackChannel, ReorderedAndJitteredMediaKeepsEveryFrame) {
  ASSERT_NO_FATAL_FAILURE(startStandin({"--vos-reorder", "5", "--vos-jitter-ms", "40"}));
  ASSERT_NO_FATAL_FAILURE(joinRecorder());
  ASSERT_TRUE(startTalkerNamed(1001, "h264", 440));
  waitForTalkers();
  hostLeaves();
  check({{1001, sentVideo(1001, "h264")}}, {}, {{1001, 440}});
}

// The power of `hz` in pcm[from, from + count) (Goertzel).
double tonePower(const std::vector<float>& pcm, size_t from, size_t count, double hz, int rate) {
  const double k = 2 * std::cos(2 * M_PI * hz / rate);
  double s1 = 0, s2 = 0;
  for (size_t i = from; i < from + count && i < pcm.size(); ++i) {
    const double s0 = pcm[i] + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

// The last run of 10 ms windows of pcm that carry `hz` loud and above `other`: [*begin, *end)
// in samples; false when there is none.
bool lastToneRun(const std::vector<float>& pcm, int rate, double hz, double other, size_t* begin,
                 size_t* end) {
  const size_t window = static_cast<size_t>(rate / 100);
  bool found = false;
  for (size_t at = 0; at + window <= pcm.size(); at += window) {
    double energy = 0;
    for (size_t i = at; i < at + window; ++i) energy += pcm[i] * pcm[i];
    const bool loud = energy / window > 0.05 * 0.05;
    const bool tone =
        loud && tonePower(pcm, at, window, hz, rate) > 4 * tonePower(pcm, at, window, other, rate);
    if (!tone) continue;
    if (!found || at != *end) *begin = at;
    *end = at + window;
    found = true;
  }
  return found;
}

// The normalised correlation of a[ai, ai + n) and b[bi, bi + n).
double correlation(const std::vector<float>& a, size_t ai, const std::vector<float>& b, size_t bi,
                   size_t n) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < n; ++i) {
    ab += a[ai + i] * b[bi + i];
    aa += a[ai + i] * a[ai + i];
    bb += b[bi + i] * b[bi + i];
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

// A talker leaves while it still talks, its last 100 ms a tone of their own, and the host leaves
// as soon as the recorder hears it: the user's AAC file holds the whole of that last tone as the
// talker sent it (its packets as sent, decoded), not only something of its length.
TEST_F(LoopbackChannel, ATalkerLeavingWhileTalkingKeepsItsLastAudio) {
  constexpr double kToneHz = 440;
  constexpr double kEndToneHz = 1250;
  ASSERT_NO_FATAL_FAILURE(startStandin());
  ASSERT_NO_FATAL_FAILURE(joinRecorder());
  const std::string sent = scratch_.path() + "sent-1001.opus";
  ASSERT_TRUE(startTalkerNamed(
      1001, "none", kToneHz, 3, "",
      {"--record-audio", sent, "--end-tone", std::to_string(static_cast<int>(kEndToneHz))}));
  // The talker's leave follows its last audio at once (the media before it on the same road):
  // once the recorder has heard it, the host leaves, so that the recording ends while that audio
  // still waits inside the recorder for its playout.
  ASSERT_TRUE(waitUntil(
      [&] { return recorderLog(folder_).find("User 1001 quit") != std::string::npos; }, 30000))
      << "the recorder never heard the talker leave";
  hostLeaves();
  waitForTalkers(3);
  std::vector<float> sentPcm;
  int rate = 0;
  ASSERT_TRUE(corvane_test::decodeAudio(sent, &sentPcm, &rate));
  // What the talker sent ends with at least 100 ms of its end tone (its last frames).
  size_t sentBegin = 0, sentEnd = 0;
  ASSERT_TRUE(lastToneRun(sentPcm, rate, kEndToneHz, kToneHz, &sentBegin, &sentEnd));
  ASSERT_GE(sentEnd - sentBegin, static_cast<size_t>(rate / 10))
      << "the talker's end tone is short";
  ASSERT_GE(sentBegin, static_cast<size_t>(rate / 2));
  std::string aac;
  for (const std::string& f : corvane_test::listFiles(folder_, ".aac")) {
    if (corvane_test::isMediaFileName(f, "1001", ".aac")) aac = folder_ + f;
  }
  ASSERT_FALSE(aac.empty()) << "no AAC file of 1001 in " << folder_;
  std::vector<float> recorded;
  int recordedRate = 0;
  ASSERT_TRUE(corvane_test::decodeAudio(aac, &recorded, &recordedRate));
  ASSERT_EQ(recordedRate, rate);
  size_t recordedBegin = 0, recordedEnd = 0;
  ASSERT_TRUE(lastToneRun(recorded, rate, kEndToneHz, kToneHz, &recordedBegin, &recordedEnd))
      << aac << " has nothing of the talker's last 100 ms";

  // The recording lined up with what was sent by the change of tone: the 40 ms of the tone before
  // it and the end tone, within 30 ms of where the windows put it.
  const size_t lead = static_cast<size_t>(rate / 25);
  const size_t from = sentBegin - lead;
  const size_t length = sentEnd - from;
  const long search = rate * 3 / 100;
  long best = 0;
  double bestCorrelation = -1;
  for (long lag = static_cast<long>(recordedBegin) - static_cast<long>(sentBegin) - search;
       lag <= static_cast<long>(recordedBegin) - static_cast<long>(sentBegin) + search; ++lag) {
    if (static_cast<long>(from) + lag < 0) continue;
    if (static_cast<size_t>(static_cast<long>(from) + lag) + length > recorded.size()) break;
    const double c = correlation(sentPcm, from, recorded,
                                 static_cast<size_t>(static_cast<long>(from) + lag), length);
    if (c > bestCorrelation) {
      bestCorrelation = c;
      best = lag;
    }
  }
  ASSERT_GT(bestCorrelation, 0) << aac << " ends before the talker's last audio";
  // The whole end tone as sent, sample for sample, with no part of it missing or silent.
  const size_t at = static_cast<size_t>(static_cast<long>(sentBegin) + best);
  const double endCorrelation = correlation(sentPcm, sentBegin, recorded, at, sentEnd - sentBegin);
  EXPECT_GT(endCorrelation, 0.9) << aac << ": the last " << (sentEnd - sentBegin) * 1000 / rate
                                 << " ms sent, lined up " << best << " samples later";
  double sentEnergy = 0, recordedEnergy = 0;
  for (size_t i = 0; i < sentEnd - sentBegin; ++i) {
    sentEnergy += sentPcm[sentBegin + i] * sentPcm[sentBegin + i];
    recordedEnergy += recorded[at + i] * recorded[at + i];
  }
  EXPECT_GT(recordedEnergy, sentEnergy / 2) << aac;
  EXPECT_LT(recordedEnergy, sentEnergy * 2) << aac;
}

// The media server goes away mid-recording: the host hears of the lost connection and what was
// recorded so far stays readable; once the server is back on the same ports, the recorder logs in
// again and the recording goes on in new files. The user who talks after the return is a new one:
// a user the recorder never saw leave would go on in its open files.
TEST_F(LoopbackChannel, MediaServerLostAndBack) {
  ASSERT_NO_FATAL_FAILURE(startStandin());
  // A shorter lost-connection period than the default 10 s keeps the test short.
  ASSERT_NO_FATAL_FAILURE(joinRecorder("{\"rtc.connection_lost_period\":1000}"));
  ChildProcess* first = startTalkerNamed(1001, "h264", 440, 20);
  ASSERT_TRUE(first);
  ASSERT_TRUE(waitUntil([&] { return !filesIn(folder_, ".mp4").empty(); }))
      << "nothing was recorded before the server went";
  // About a second of media sent (the talker's picture takes some 13 kB a second) before the
  // server goes.
  ASSERT_TRUE(waitUntil([&] {
    struct stat st;
    return stat(sentVideo(1001, "h264").c_str(), &st) == 0 && st.st_size >= 16 * 1024;
  })) << "the talker never got going";
  standin_->kill();
  ASSERT_TRUE(recorder_->waitForOutput("(connection lost)", 30000))
      << "the host never heard of the lost connection";
  // The talker lost its server too; it is done.
  first->kill();
  talkers_.clear();

  std::set<std::string> before;
  for (const std::string& f : filesIn(folder_)) before.insert(f);

  std::string error;
  ASSERT_TRUE(standin_->restart(&error)) << error;
  ASSERT_TRUE(waitUntil([&] {
    return recorderLog(folder_).find(" rejoin to channel: " + channel_) != std::string::npos;
  }, 30000)) << "the recorder did not log in again";
  ASSERT_TRUE(startTalkerNamed(1003, "h264", 660, 4));
  std::vector<std::string> fresh;
  ASSERT_TRUE(waitUntil([&] {
    fresh.clear();
    for (const std::string& f : filesIn(folder_, ".mp4")) {
      if (before.count(f) == 0) fresh.push_back(f);
    }
    return !fresh.empty();
  }, 30000)) << "no new file after the server came back";
  waitForTalkers();
  hostLeaves();

  // Every media file, from before the loss and after it, opens and holds its streams.
  std::vector<std::string> media;
  for (const char* ext : {".mp4", ".aac", ".webm"}) {
    for (const std::string& f : filesIn(folder_, ext)) media.push_back(f);
  }
  ASSERT_FALSE(media.empty());
  for (const std::string& f : media) {
    EXPECT_GE(corvane_test::probeStreamCount(folder_ + f), 1) << f << " is not readable";
  }
  // What the new user sent after the return is all there.
  check({{1003, sentVideo(1003, "h264")}}, {}, {{1003, 660}});
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVANE_E2E_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(CORVANE_E2E_ASAN)
#define CORVANE_E2E_ASAN 1
#endif

// What the recorder may hold at most while a hostile user sends beside a talker.
constexpr long kPeakRssLimitKb = 64 * 1024;
#ifdef CORVANE_E2E_ASAN
// Under AddressSanitizer the recorder at rest holds far more than a plain build's 41 MB (74 to
// 76 MB with a talker, its quarantine off: the instrumented code, which grows with the engine,
// and the shadow memory), and every block it holds costs more. So the bound is what it held with
// the talker alone plus the room a plain build has above its rest (64 - 41 MB), half again for
// the sanitizer's cost per block. The quarantine keeps every freed block resident up to 256 MB
// and is turned off for the recorder of this test.
constexpr long kSanitizerGrowthKb = (64 - 41) * 1024 * 3 / 2;
const char kRecorderAsanOptions[] = "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
#endif
// A recorder past this has lost every bound: it is killed at once (the machine is shared).
constexpr long kRunawayRssKb = 1024 * 1024;
constexpr double kHostileSeconds = 60;

// The number behind `label` in the hostile talker's summary line; -1 when it is not there.
long long hostileCount(const std::string& summary, const std::string& label) {
  const size_t at = summary.find(label);
  if (at == std::string::npos) return -1;
  return std::strtoll(summary.c_str() + at + label.size(), nullptr, 10);
}

// A hostile user joins through the stand-ins beside a well-behaved talker and, for a minute,
// sends random datagrams (to the media server, relayed under its own uid, and straight to the
// recorder's socket), truncated and length-lying media records, 64 data-stream ids with gaps and
// syncs, never-completed key frames, a 16383 x 16383 VP8 key frame, stereo G.722 packets of
// 6,000 bytes and far-ahead FEC frame numbers. The recorder neither crashes nor grows past its
// bound, and the talker's recording is exact.
TEST_F(LoopbackChannel, HostileUserBesideATalker) {
#ifdef CORVANE_E2E_ASAN
  const char* asan = std::getenv("ASAN_OPTIONS");
  recorder_env_.push_back(std::string("ASAN_OPTIONS=") +
                          (asan != nullptr && *asan != '\0' ? asan + std::string(":") : "") +
                          kRecorderAsanOptions);
#endif
  ASSERT_NO_FATAL_FAILURE(startStandin());
  ASSERT_NO_FATAL_FAILURE(joinRecorder());
  const pid_t recorder = recorderPid(folder_);
  ASSERT_GT(recorder, 0) << "no recorder process writes into " << folder_;
  // The peak until the recorder's files are closed: LeakSanitizer's scan at exit (some 30 MB
  // more for a moment, after the done marker) is the sanitizer's, not the recorder's.
  MemoryWatch memory(recorder, kRunawayRssKb, folder_ + "recording2-done.txt");
  const uint32_t recorder_uid = recorderUid(folder_, channel_);
  ASSERT_NE(recorder_uid, 0u);
  std::string recorder_address;
  ASSERT_TRUE(waitUntil([&] {
    recorder_address = standin_->memberAddress(recorder_uid);
    return !recorder_address.empty();
  })) << "the media server never logged the recorder in";

  ASSERT_TRUE(startTalkerNamed(1001, "h264", 440, kHostileSeconds));
  // The recorder with the talker alone, for the failure's message.
  ASSERT_TRUE(waitUntil([&] { return !filesIn(folder_, ".mp4").empty(); }))
      << "the talker was never recorded";
  const long rest_kb = memory.currentKb();
  TalkerOptions o;
  o.app_id = kAppId;
  o.channel = channel_;
  o.lookup = standin_->lookup();
  o.uid = 1002;
  o.duration_s = kHostileSeconds;
  o.extra_args = {"--hostile", "--hostile-target", recorder_address};
  std::string error;
  std::unique_ptr<ChildProcess> started =
      startTalker(programs_, o, scratch_.path() + "talker-1002-hostile.log", &error);
  ASSERT_TRUE(started) << error;
  ChildProcess* hostile = started.get();
  talkers_.push_back(std::move(started));

  waitForTalkers(kHostileSeconds);
  hostLeaves();
  ASSERT_TRUE(memory.waitForEnd(30000)) << "the recorder did not end after its host left";

  // Every attack went out: the hostile talker's last line says what it sent (its progress lines
  // say the same so far, behind "talker: ").
  std::string summary;
  ASSERT_TRUE(waitUntil([&] {
    const std::string out = hostile->output();
    const size_t at = out.rfind("\nhostile: ");
    const size_t end = at == std::string::npos ? at : out.find('\n', at + 1);
    if (end == std::string::npos) return false;
    summary = out.substr(at + 1, end - at - 1);
    return true;
  })) << hostile->output();
  for (const char* label :
       {"random datagrams ", "to the server, ", "relayed, ", "lying records ",
        "never-completed key frames ", "VP8 key frames ", "stereo G.722 packets of 6000 bytes ",
        "of 1400 bytes ", "far-ahead FEC frames ", "syncs ", "unasked retransmissions "}) {
    EXPECT_GT(hostileCount(summary, label), 0) << label << "in: " << summary;
  }
  EXPECT_NE(summary.find("on 64 stream ids"), std::string::npos) << summary;
  EXPECT_NE(summary.find("16383x16383 VP8 key frames 1"), std::string::npos) << summary;

  // They reached the recorder: the user's video came to its video engine; the data streams past
  // a user's five were dropped; the custom road's FEC packets were refused (a communication
  // channel's recorder takes the standard road only once the media server's video has come);
  // the stereo G.722 of 1,400 bytes came to the audio engine (it is the user's first audio),
  // while the datagrams of 6,000 bytes went no further than the recorder's socket, which takes
  // none longer than an Ethernet frame.
  const std::string log = recorderLog(folder_);
  EXPECT_NE(log.find("first packet of stream type 0 from uid 1002"), std::string::npos);
  EXPECT_NE(log.find("[pm] peer 1002: message on stream"), std::string::npos);
  EXPECT_NE(log.find("recv evp pkgs from 1002"), std::string::npos);
  EXPECT_NE(log.find("onFirstRemoteAudioFrame uid 1002 codec 119"), std::string::npos);
  EXPECT_NE(log.find("udp_server receive 6030 packet > MTU"), std::string::npos);

  // No crash: the recorder finished its files and ended by itself, with nothing reported.
  EXPECT_EQ(memory.killedAtKb(), 0) << "the recorder was killed with a resident set of "
                                    << memory.killedAtKb() << " kB; " << memory.history();
  struct stat done;
  EXPECT_EQ(stat((folder_ + "recording2-done.txt").c_str(), &done), 0)
      << "the recorder did not finish";
  const std::string host_output = recorder_->output();
  for (const char* fault : {"onError", "Sanitizer", "runtime error"}) {
    EXPECT_EQ(host_output.find(fault), std::string::npos) << fault;
  }
#ifdef CORVANE_E2E_ASAN
  const long bound_kb = rest_kb + kSanitizerGrowthKb;
#else
  const long bound_kb = kPeakRssLimitKb;
#endif
  std::printf(
      "recorder: peak resident set %ld kB (bound %ld kB), with the talker alone %ld kB; every 5 s: "
      "%s\n",
      memory.peakKb(), bound_kb, rest_kb, memory.history().c_str());
  EXPECT_LT(memory.peakKb(), bound_kb)
      << "peak resident set of the recorder, kB; with the talker alone " << rest_kb
      << " kB; every 5 s: " << memory.history();

  check({{1001, sentVideo(1001, "h264")}}, {}, {{1001, 440}});
}

}  // namespace
}  // namespace corvane_e2e
