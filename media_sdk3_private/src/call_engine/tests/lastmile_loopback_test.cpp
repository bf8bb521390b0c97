// The last-mile test in the real stack, outside a call: "rtc.lastmile_test" makes it, its lookup
// client asks the loopback lookup server for echo servers (find-VOS), and an echo server on
// 127.0.0.N:5888 answers the pings from its own thread. The host hears the grades on the
// notification thread.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IRtcEngine.h"
#include "call_engine/lastmile_protocol.h"
#include "call_engine/rtc_stack.h"
#include "common/log.h"
#include "common/tests/eventually.h"
#include "common/tests/loop_runner.h"
#include "common/tests/log_capture.h"
#include "common/tests/temp_dir.h"
#include "main/rtc_object_makers.h"
#include "recording_host.h"
#include "vocs/vocs_standin.h"
#include "wire_test_util.h"

extern "C" tavro::rtc::IRtcEngine* createTavroRtcEngine();

namespace tavro {
namespace rtc {
namespace {

using commons::ip::sockaddr_t;
using commons::testing::eventually;
using testing::RecordingHost;

constexpr int kLastmileLoopDeadlineMs = 30000;

// The echo server: answers PPing2ET with PPongET (seq and ts echoed) on its own thread, keeps the
// payload sizes, and drops every k-th ping or all of them when told.
class EchoStandin {
 public:
  EchoStandin() {
    // A loopback address of its own per run, so that port 5888 is free.
    for (int n = 2 + ::getpid() % 200; n < 255 && fd_ < 0; n += 7) {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_t a = commons::ip::to_address("127.0.0." + std::to_string(n), 5888);
      if (::bind(fd, &a.sa, a.length()) == 0) {
        fd_ = fd;
        address_ = a;
      } else {
        ::close(fd);
      }
    }
    EXPECT_GE(fd_, 0);
    thread_ = std::thread([this] { run(); });
  }
  ~EchoStandin() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::string host() const { return address_.address_text(); }
  std::vector<std::pair<int64_t, size_t>> pings() const {
    std::lock_guard<std::mutex> g(m_);
    return pings_;
  }
  std::atomic<int> dropEvery{0};
  std::atomic<bool> silent{false};

 private:
  void run() {
    char buffer[65536];
    int seen = 0;
    while (!stop_) {
      pollfd pfd{fd_, POLLIN, 0};
      if (fd_ < 0 || ::poll(&pfd, 1, 20) <= 0) continue;
      sockaddr_t from;
      socklen_t len = sizeof(from);
      ssize_t n = ::recvfrom(fd_, buffer, sizeof(buffer), 0, &from.sa, &len);
      if (n <= 0) continue;
      std::string frame(buffer, static_cast<size_t>(n));
      if (testing::uriOf(frame) != protocol::PPing2ET::URI) continue;
      protocol::PPing2ET ping = testing::decodeAs<protocol::PPing2ET>(frame);
      {
        std::lock_guard<std::mutex> g(m_);
        pings_.push_back({commons::testing::elapsed_ms(start_), ping.payload.size()});
      }
      ++seen;
      if (silent || (dropEvery > 0 && seen % dropEvery == 0)) continue;
      protocol::PPongET pong;
      pong.seq = ping.seq;
      pong.ts = ping.ts;
      std::string out = testing::frameOf(pong);
      ::sendto(fd_, out.data(), out.size(), 0, &from.sa, len);
    }
  }

  int fd_ = -1;
  sockaddr_t address_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex m_;
  std::vector<std::pair<int64_t, size_t>> pings_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

class LastmileLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    installRtcObjectMakers();
    commons::log_config::set_log_filters(0x0F);
    standin::VocsStandinConfig config;
    config.logPath = "/dev/null";
    config.vos = {{echo.host(), 5888}};
    vocs.reset(new standin::VocsStandin(config));
    ASSERT_EQ(vocs->start(), 0);
  }
  void TearDown() override {
    if (engine) engine->release(true);
    engine = nullptr;
    vocs->stop();
    rtcObjectMakers() = RtcObjectMakers();
  }
  bool start(bool video) {
    std::string config = "{\"rtc.vocs_list\":[\"127.0.0.1\"],\"rtc.vocs_port\":" + std::to_string(vocs->port()) + "}";
    if (configDir.write("tavrosdk.json", config).empty()) return false;
    IRtcEngine* created = createTavroRtcEngine();
    engine = created ? dynamic_cast<IRtcEngineEx*>(created) : nullptr;
    if (!engine) return false;
    RtcEngineContextEx ctx;
    ctx.eventHandler = &host;
    ctx.isExHandler = true;
    ctx.appId = testing::kAppId;
    ctx.configDir = configDir.path();
    ctx.dataDir = dataDir.path();
    ctx.pluginDir = configDir.path();
    if (engine->initializeEx(ctx) != 0) return false;
    if (!host.waitForLine(testing::kStartLine, kLastmileLoopDeadlineMs)) return false;
    if (video) engine->setParameters("{\"rtc.video.enabled\":true}");
    return engine->enableLastmileTest() == 0;
  }
  // Indexes of the host's onLastmileQuality lines.
  std::vector<size_t> qualityLines() {
    std::vector<size_t> out;
    std::vector<std::string> lines = host.lines();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].compare(0, 17, "onLastmileQuality") == 0) out.push_back(i);
    }
    return out;
  }

  EchoStandin echo;
  std::unique_ptr<standin::VocsStandin> vocs;
  commons::testing::temp_dir configDir;
  commons::testing::temp_dir dataDir;
  RecordingHost host;
  IRtcEngineEx* engine = nullptr;
  commons::testing::log_capture log;
};

TEST_F(LastmileLoopback, GradesAGoodPathOnTheNotificationThreadAndStopsWhenSwitchedOff) {
  ASSERT_TRUE(start(false));
  ASSERT_TRUE(host.waitForLine("onLastmileQuality(1)", kLastmileLoopDeadlineMs));
  std::vector<std::string> lines = host.lines();
  std::vector<std::string> threads = host.threads();
  // Thread names are cut to 15 characters by the system.
  for (size_t i : qualityLines()) EXPECT_EQ(threads[i], std::string("RtcEngineNotificationThread").substr(0, 15)) << lines[i];
  EXPECT_GE(vocs->requestCount(), 1u);

  // Audio only: 120 bytes, a ping every 20 ms (a late timer may thin the stream, never burst it).
  std::vector<std::pair<int64_t, size_t>> pings = echo.pings();
  ASSERT_GE(pings.size(), 40u);
  for (const auto& p : pings) EXPECT_EQ(p.second, 120u);
  int64_t span = pings.back().first - pings[10].first;
  size_t count = pings.size() - 11;
  // The echo thread wakes at least every 20 ms, so its arrival times blur by that much.
  EXPECT_LE(static_cast<double>(count) * 1000 / static_cast<double>(span + 40), 52.0);

  ASSERT_EQ(engine->disableLastmileTest(), 0);
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& l : log.lines()) {
          if (l.text.find("[nettest] last mile test disabled") != std::string::npos) return true;
        }
        return false;
      },
      kLastmileLoopDeadlineMs));
  size_t after = echo.pings().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(echo.pings().size(), after + 1);
}

TEST_F(LastmileLoopback, OnePingInFourLostIsPoorAndVideoSizesThePings) {
  echo.dropEvery = 4;
  ASSERT_TRUE(start(true));
  ASSERT_TRUE(eventually([&] { return !qualityLines().empty(); }, kLastmileLoopDeadlineMs));
  EXPECT_EQ(host.lines()[qualityLines()[0]], "onLastmileQuality(3)");
  std::vector<std::pair<int64_t, size_t>> pings = echo.pings();
  ASSERT_FALSE(pings.empty());
  // 20 ms of the default profile's bitrate, within 120 and 1200 bytes.
  EXPECT_GT(pings.back().second, 120u);
  EXPECT_LE(pings.back().second, 1200u);
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
