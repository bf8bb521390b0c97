// The engine through its C exports, started and released in order, with real files in temporary
// folders and a DNS server on the loopback interface.
#include "main/rtc_engine_impl.h"

#include <arpa/inet.h>
#include <event2/dns.h>
#include <event2/dns_struct.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <event2/util.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "IMediaEngine.h"
#include "common/event_dns_parser.h"
#include "common/ip.h"
#include "common/json_wrapper.h"
#include "common/log.h"
#include "log_capture.h"
#include "main/cache_manager.h"
#include "main/network_monitor.h"
#include "main/rtc_config.h"
#include "main/rtc_context.h"
#include "recording_host.h"
#include "eventually.h"
#include "temp_dir.h"

namespace tavro {
namespace rtc {
namespace {

using commons::testing::log_capture;
using commons::testing::temp_dir;
using testing::RecordingHost;

using testing::kAppId;
using testing::kStartLine;

// Reads the thread names from /proc, where the system keeps at most 15 characters.
// "RtcEngineThread" just fits, but the notification thread has to be asked for as
// "RtcEngineNotifi". A thread that ends during the listing leaves the text empty and is not
// counted.
int threadsNamed(const std::string& name) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string text;
    std::getline(comm, text);
    if (text == name) ++n;
  }
  return n;
}

// Binary mode and iterators keep zero bytes, which the cache files contain. A file that cannot be
// opened gives an empty string.
std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs fn on "RtcEngineThread" and waits for it.
bool onWorker(IRtcEngineEx* engine, std::function<void()> fn) {
  // Shared with the task, so the promise still exists if the task runs only after the wait below
  // has given up.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  if (engine->runOnWorkerThread([fn, done] {
        fn();
        done->set_value();
      }) != 0) {
    return false;
  }
  // False after 30 seconds as well as for a refused task, so callers wrap the call in ASSERT_TRUE
  // before they use what fn produced.
  return f.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

using commons::testing::eventually;

// The same values on each call, so reporting it twice is no change of network. The bssid matters
// too: it is the key under which the DNS cache files its answers.
commons::network::network_info_t wifiSnapshot() {
  commons::network::network_info_t info;
  info.network_type = 2;
  info.ipv4 = "10.0.0.5";
  info.ssid = "lab";
  info.bssid = "02:00:00:00:00:01";
  return info;
}

// A DNS server on 127.0.0.1 with its own loop thread: every name but "empty.test" has the A
// records 0.0.0.0 and 192.0.2.7 and nothing else.
class LoopbackDns {
 public:
  LoopbackDns() {
    // The loop is broken from the test's thread.
    evthread_use_pthreads();
    // Created after threading support is switched on, because libevent gives locks only to bases
    // made later.
    base_ = event_base_new();
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    // The socket was bound to port 0, so the system chose a free one. It is read back here and
    // becomes part of the address that goes into the resolver file.
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    evutil_make_socket_nonblocking(fd_);
    port_ = evdns_add_server_port_with_base(base_, fd_, 0, &LoopbackDns::onRequest, this);
    // Started last, when the port is registered. The flag keeps the loop running even at moments
    // when no event is pending.
    thread_ = std::thread([this] { event_base_loop(base_, EVLOOP_NO_EXIT_ON_EMPTY); });
  }
  // The loop is stopped and its thread joined first; only then are the port, the socket and the
  // base taken down, since the loop uses all three.
  ~LoopbackDns() {
    event_base_loopbreak(base_);
    thread_.join();
    evdns_close_server_port(port_);
    ::close(fd_);
    event_base_free(base_);
  }
  const std::string& address() const { return address_; }
  // Counts queries of any record type under the exact lower-case name. The lock is needed because
  // the loop thread adds to the list.
  int queries(const std::string& name) const {
    std::lock_guard<std::mutex> g(lock_);
    int n = 0;
    for (const auto& q : names_) n += q == name;
    return n;
  }

 private:
  static void onRequest(evdns_server_request* req, void* arg) {
    auto* self = static_cast<LoopbackDns*>(arg);
    std::string name = req->nquestions > 0 ? req->questions[0]->name : "";
    // libevent's resolver may mix upper and lower case in the names it sends, so names are brought
    // to one form before they are stored and compared.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    {
      std::lock_guard<std::mutex> g(self->lock_);
      self->names_.push_back(name);
    }
    if (req->nquestions > 0 && req->questions[0]->type == EVDNS_TYPE_A && name != "empty.test") {
      // inet_pton writes network byte order, which is the order the reply function expects.
      uint32_t addrs[2];
      inet_pton(AF_INET, "0.0.0.0", &addrs[0]);
      inet_pton(AF_INET, "192.0.2.7", &addrs[1]);
      // The original spelling from the question goes back in the answer, not the lower-cased copy.
      // Both addresses are valid for 60 seconds.
      evdns_server_request_add_a_reply(req, req->questions[0]->name, 2, addrs, 60);
    }
    // Also reached without a record: the reply then reports success with no address. The request
    // belongs to libevent from here on and must not be used again.
    evdns_server_request_respond(req, 0);
  }

  event_base* base_ = nullptr;
  int fd_ = -1;
  evdns_server_port* port_ = nullptr;
  std::string address_;
  std::thread thread_;
  // Mutable, so that the const queries() can lock it.
  mutable std::mutex lock_;
  std::vector<std::string> names_;
};

class RtcEngineTest : public ::testing::Test {
 protected:
  // Releases with waiting while the host and the folders still exist. The resolver file is a
  // setting of the whole process, so it is put back for the tests that follow.
  void TearDown() override {
    if (engine_) engine_->release(true);
    commons::libevent::set_dns_config_file("/etc/resolv.conf");
  }

  // Configuration, data and plugins get a folder each, so a file written to the wrong one would be
  // noticed. The data folder is a parameter because tests vary its spelling or reuse it.
  RtcEngineContextEx context(const std::string& dataDir) {
    RtcEngineContextEx ctx;
    ctx.eventHandler = &host_;
    ctx.isExHandler = true;
    ctx.appId = kAppId;
    ctx.configDir = config_.path();
    ctx.dataDir = dataDir;
    ctx.pluginDir = plugins_.path();
    return ctx;
  }

  IRtcEngineEx* start(const std::string& dataDir) {
    engine_ = static_cast<IRtcEngineEx*>(static_cast<RtcEngine*>(createTavroRtcEngine()));
    // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void.
    EXPECT_EQ(0, engine_->initializeEx(context(dataDir)));
    EXPECT_TRUE(host_.waitForLine(kStartLine));
    return engine_;
  }

  // Clearing the pointer keeps TearDown from releasing a second time. Clearing the host makes the
  // next start() wait for a new start line and not find the old one.
  void release() {
    engine_->release(true);
    engine_ = nullptr;
    host_.clear();
  }

  // Points the resolver at the loopback server only.
  void useDns(const LoopbackDns& dns) {
    commons::libevent::set_dns_config_file(
        config_.write("resolv.conf", "nameserver " + dns.address() + "\noptions timeout:2 attempts:2\n"));
  }

  // Declared first and so destroyed last; log lines written while the other members go away are
  // still captured.
  log_capture capture_;
  temp_dir config_, data_, plugins_;
  RecordingHost host_;
  IRtcEngineEx* engine_ = nullptr;
};

TEST_F(RtcEngineTest, StartsThroughTheCExportsAndReleasesInOrder) {
  auto* engine = static_cast<RtcEngine*>(createTavroRtcEngine());
  RtcEngineContextEx ctx = context(data_.path());
  ASSERT_EQ(0, engine->initializeEx(ctx));
  engine_ = engine;
  ASSERT_TRUE(host_.waitForLine(kStartLine));
  // The two lists run in parallel: entry i of the second is the thread on which line i was
  // recorded.
  std::vector<std::string> lines = host_.lines();
  std::vector<std::string> threads = host_.threads();
  for (size_t i = 0; i < lines.size(); ++i) {
    // The system keeps 15 characters of "RtcEngineNotificationThread".
    if (lines[i] == kStartLine) {
      EXPECT_EQ("RtcEngineNotifi", threads[i]);
    }
  }
  EXPECT_EQ(1, threadsNamed("RtcEngineThread"));
  EXPECT_EQ(data_.file("tavrosdk.log"), capture_.last_path());
  // 256 * 1024 bytes.
  EXPECT_EQ(262144, capture_.last_max_size());
  EXPECT_TRUE(capture_.contains("Tavro Rtc Engine SDK ver 2.0.0 build 210, built on "));
  EXPECT_TRUE(capture_.contains("Tavro Rtc Engine started"));
  EXPECT_TRUE(capture_.contains("use event engine"));
  EXPECT_FALSE(capture_.contains("switch to UV engine"));
  EXPECT_NE(nullptr, engine->getRtcContext());

  auto begin = std::chrono::steady_clock::now();
  engine_->release(true);
  engine_ = nullptr;
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  // The worker is already gone when release(true) returns, so no polling is needed here.
  EXPECT_EQ(0, threadsNamed("RtcEngineThread"));
  EXPECT_TRUE(capture_.contains("Tavro Rtc Engine stopped"));
}

TEST_F(RtcEngineTest, LogFileLiesInTheDataDirectoryWithOrWithoutTrailingSlash) {
  // Both spellings have to lead to the same file path, without a doubled slash for the second.
  for (const std::string& dir : {data_.path(), data_.path() + "/"}) {
    start(dir);
    EXPECT_EQ(data_.file("tavrosdk.log"), capture_.last_path()) << dir;
    release();
  }
}

TEST_F(RtcEngineTest, RefusesBadAppIdsAndAMissingHandler) {
  // One character below and one above 32.
  std::string app31(31, 'a'), app33(33, 'a');
  RtcEngine engine;
  RtcEngineContextEx ctx = context(data_.path());
  for (const char* id : {app31.c_str(), app33.c_str(), static_cast<const char*>(nullptr)}) {
    ctx.appId = id;
    EXPECT_EQ(-101, engine.initializeEx(ctx));
  }
  // The app id is good here, so the result -2 comes from the missing handler, while bad ids give
  // -101.
  RtcEngineContext plain{nullptr, kAppId};
  EXPECT_EQ(-2, engine.initialize(plain));
  EXPECT_EQ("capture.log", capture_.last_path()) << "no log file is opened";
  EXPECT_EQ(0, threadsNamed("RtcEngineThread"));
  EXPECT_EQ(nullptr, engine.getRtcContext());
}

TEST_F(RtcEngineTest, SecondInitializeChangesNothing) {
  IRtcEngineEx* engine = start(data_.path());
  RecordingHost other;
  // Another folder and another host: the call succeeds, yet the log path and the start events
  // below show that neither is taken over.
  RtcEngineContextEx ctx = context(config_.path());
  ctx.eventHandler = &other;
  EXPECT_EQ(0, engine->initializeEx(ctx));
  // The app id is checked even on a running engine, so a bad one is still an error and not a
  // silent success.
  EXPECT_EQ(-101, engine->initialize(RtcEngineContext{&host_, "short"}));
  EXPECT_EQ(1, threadsNamed("RtcEngineThread"));
  // Events reach the host in order: once this one is in, a second start event would be too.
  ASSERT_TRUE(onWorker(engine, [engine] {
    engine->getRtcContext()->notification().onApiCallExecuted("test.barrier", 0);
  }));
  ASSERT_TRUE(host_.waitForLine("onApiCallExecuted(test.barrier,0)"));
  int starts = 0;
  for (const auto& l : host_.lines()) starts += l == kStartLine;
  EXPECT_EQ(1, starts);
  EXPECT_EQ(0u, other.size());
  EXPECT_EQ(data_.file("tavrosdk.log"), capture_.last_path());
}

TEST_F(RtcEngineTest, WorkerTasksRunOnlyWhileTheEngineRuns) {
  // Never initialised: worker tasks and joining are refused with -7, while the mode and the
  // version strings are available.
  auto* engine = new RtcEngine();
  EXPECT_EQ(-7, engine->runOnWorkerThread([] {}));
  EXPECT_EQ(-7, engine->joinChannel(nullptr, "c", nullptr, 1));
  EXPECT_EQ(0, engine->setApiCallMode(-1));
  EXPECT_STREQ("2.0.0", engine->getVersion(nullptr));
  EXPECT_STREQ("8da4107", engine->getSourceVersion());
  engine->release(true);

  IRtcEngineEx* running = start(data_.path());
  // On a running engine the refusal is -102, which concerns the channel name and no longer the
  // missing start.
  EXPECT_EQ(-102, running->joinChannel(nullptr, "c/d", nullptr, 1));
  std::string threadName;
  ASSERT_TRUE(onWorker(running, [&] {
    // pthread_getname_np needs room for at least 16 characters, the end mark included.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    threadName = name;
  }));
  EXPECT_EQ("RtcEngineThread", threadName);

  // A task still on the worker while release runs is refused further tasks.
  std::atomic<int> late{0};
  std::atomic<bool> started{false};
  // Occupies the worker and keeps posting empty tasks until one is refused. Before the release
  // begins they are accepted with 0, so the loop ends on the first -7.
  ASSERT_EQ(0, running->runOnWorkerThread([&] {
    started = true;
    eventually([&] {
      late = running->runOnWorkerThread([] {});
      return late.load() == -7;
    });
  }));
  // Without this wait the release could come before the task has started, and late might stay 0.
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  // The worker is joined even without waiting for the host, so the task no longer touches the
  // local variables when this returns.
  running->release(false);
  engine_ = nullptr;
  EXPECT_EQ(-7, late.load());
}

// A host that releases the engine from one of the engine's own tasks: the stop runs there, on the
// worker, before the engine is freed (a queued stop ran on the freed engine), tasks still queued
// never run, and the detached worker frees the rest when its loop ends.
TEST_F(RtcEngineTest, ReleaseFromItsOwnWorkerStopsBeforeTheEngineIsFreed) {
  IRtcEngineEx* engine = start(data_.path());
  std::atomic<bool> released{false}, queuedRan{false};
  ASSERT_EQ(0, engine->runOnWorkerThread([engine, &released, &queuedRan] {
    // Queued behind the task that is still running, so it cannot get its turn before the release
    // below.
    engine->runOnWorkerThread([&queuedRan] { queuedRan = true; });
    engine->release(true);
    // The engine no longer exists here; only the captured flag may be touched.
    released = true;
  }));
  // The task has released the engine, so TearDown must not do it again.
  engine_ = nullptr;
  ASSERT_TRUE(eventually([&] { return released.load(); }));
  // Only the stop work breaks the worker's loop: the thread ends once it ran.
  EXPECT_TRUE(eventually([] { return threadsNamed("RtcEngineThread") == 0; }));
  EXPECT_TRUE(capture_.contains("!!DEAD LOCKED detected in async task!"));
  // Checked after the thread has ended, when the queued task has no further chance to run.
  EXPECT_FALSE(queuedRan.load());
}

// release(false) joins "RtcEngineThread" (its tasks use the engine) but leaves the host behind: with
// a callback still running on the notification thread it returns at once, without the 2000 ms wait
// and the dead-lock warning of release(true); the thread then ends on its own.
TEST_F(RtcEngineTest, ReleaseWithoutWaitDoesNotWaitForABusyHost) {
  const std::string blocking = "onApiCallExecuted(test.block,0)";
  std::atomic<bool> inside{false}, unblock{false};
  // Called for each recorded line; all but the chosen one pass straight through, so the start
  // event is not held up.
  host_.hook = [&](const std::string& line) {
    if (line != blocking) return;
    inside = true;
    // Limited to a minute, so a failing test ends in the end and does not hang.
    eventually([&] { return unblock.load(); }, 60000);
  };
  IRtcEngineEx* engine = start(data_.path());
  ASSERT_TRUE(onWorker(engine, [engine] {
    engine->getRtcContext()->notification().onApiCallExecuted("test.block", 0);
  }));
  // The worker only posts the event; the callback runs later on the notification thread. The
  // release must not start before the host is really inside it.
  ASSERT_TRUE(eventually([&] { return inside.load(); }));

  std::atomic<bool> returned{false};
  // On a thread of its own, so that a release which blocks shows up as a failed check and does not
  // stop the test.
  std::thread releaser([&] {
    engine->release(false);
    returned = true;
  });
  EXPECT_TRUE(eventually([&] { return returned.load(); })) << "release(false) waited for the host";
  EXPECT_FALSE(capture_.contains("!!DEAD LOCKED detected in async task!"));
  EXPECT_EQ(0, threadsNamed("RtcEngineThread")) << "the worker is joined all the same";
  EXPECT_EQ(1, threadsNamed("RtcEngineNotifi")) << "the host's callback is still running";
  // Comes before the join: if the release did wait for the host, the join would otherwise last
  // until the hook times out.
  unblock = true;
  releaser.join();
  engine_ = nullptr;
  // The host outlives the detached notification thread.
  EXPECT_TRUE(eventually([] { return threadsNamed("RtcEngineNotifi") == 0; }));
}

TEST_F(RtcEngineTest, QueryInterfaceHandsOutTheFacadeAndTheEngine) {
  IRtcEngineEx* engine = start(data_.path());
  // The first request comes from several host threads at once: they all get the one facade.
  std::atomic<bool> go{false};
  // One slot for each thread. The vector does not grow afterwards, so the references taken in the
  // loop stay valid.
  std::vector<void*> first(4, nullptr);
  std::vector<std::thread> askers;
  for (void*& out : first) {
    askers.emplace_back([&go, engine, &out] {
      while (!go.load()) std::this_thread::yield();
      engine->queryInterface(INTERFACE_ID_MEDIA_ENGINE, &out);
    });
  }
  // Lets the waiting threads go together, which brings their first requests as close to each other
  // as possible.
  go = true;
  for (std::thread& t : askers) t.join();
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(0, engine->queryInterface(INTERFACE_ID_MEDIA_ENGINE, &a));
  ASSERT_EQ(0, engine->queryInterface(INTERFACE_ID_MEDIA_ENGINE, &b));
  EXPECT_EQ(a, b);
  for (void* p : first) EXPECT_EQ(a, p);
  EXPECT_EQ(-7, static_cast<media::IMediaEngine*>(a)->registerAudioFrameObserver(nullptr))
      << "no media engine in this program";
  ASSERT_EQ(0, engine->queryInterface(INTERFACE_ID_RTC_ENGINE, &b));
  // The pointer travels through void*, so it has to be exactly the IRtcEngineEx one; a pointer to
  // another base could have a different address.
  EXPECT_EQ(static_cast<IRtcEngineEx*>(engine), b);
  EXPECT_EQ(-2, engine->queryInterface(static_cast<INTERFACE_ID_TYPE>(5), &b));
  VideoNetOptions options;
  // A known profile fills in the options, 640 wide for number 30. An unknown one such as 1 gives
  // -2.
  EXPECT_EQ(0, engine->getOptionsByVideoProfile(30, options));
  EXPECT_EQ(640, options.width);
  EXPECT_EQ(-2, engine->getOptionsByVideoProfile(1, options));
}

TEST_F(RtcEngineTest, CachesAreWrittenOnReleaseAndReadBackOnTheNextStart) {
  start(data_.path());
  // Error 2 is the system's "no such file": the folder is still empty on the first start, and the
  // engine starts all the same.
  EXPECT_TRUE(capture_.contains("CacheManager: load cache from storage error, err=2"));
  EXPECT_TRUE(capture_.contains("CacheManager: load report cache from storage error, err=2"));
  release();
  EXPECT_EQ(std::string(1, '\0'), readBytes(data_.file("tavrosdk.dat")));
  // The explicit length keeps the zero bytes, at which a plain C string would end.
  EXPECT_EQ(std::string("\x1B\x00\x00", 3), readBytes(data_.file("tavroreport.dat")));

  // Otherwise the error lines of the first start would still be found by the checks below.
  capture_.clear();
  // Written without the slash and read back with it: both spellings have to reach the same files.
  start(data_.path() + "/");
  EXPECT_TRUE(capture_.contains("CacheManager: load cache from storage elapsed"));
  EXPECT_TRUE(capture_.contains("CacheManager: load report cache from storage elapsed"));
  EXPECT_FALSE(capture_.contains("from storage error"));
}

TEST_F(RtcEngineTest, CachedDnsAnswerServesTheNextRunWithoutAQuery) {
  LoopbackDns dns;
  useDns(dns);
  // Only its address is used, as the owner of the query.
  int owner = 0;
  struct Answer {
    std::mutex lock;
    bool done = false;
    int error = -1;
    std::vector<std::string> addresses;
  };
  // Shared with the callback, which runs on the worker while the test's thread polls, hence the
  // lock inside.
  auto answer = std::make_shared<Answer>();
  auto callback = [answer](int error, const std::vector<std::string>& addresses) {
    std::lock_guard<std::mutex> g(answer->lock);
    answer->done = true;
    answer->error = error;
    answer->addresses = addresses;
  };
  auto answered = [answer] {
    std::lock_guard<std::mutex> g(answer->lock);
    return answer->done;
  };

  IRtcEngineEx* engine = start(data_.path());
  // Reported before the query, because the bssid of the current network becomes the key of the
  // cached answer.
  ASSERT_EQ(0, engine->notifyNetworkChange(wifiSnapshot()));
  std::unique_ptr<commons::dns_parser> query;
  ASSERT_TRUE(onWorker(engine, [&] {
    EXPECT_EQ("02:00:00:00:00:01", engine->getRtcContext()->cacheManager().getCurrentNetworkCacheKey());
    query = engine->getRtcContext()->queryDns(&owner, "svc.test", callback, true);
  }));
  // The answer has to come from the server, so the query is still under way and the caller holds a
  // handle to it.
  EXPECT_NE(nullptr, query);
  ASSERT_TRUE(eventually(answered));
  EXPECT_EQ(0, answer->error);
  EXPECT_EQ(std::vector<std::string>{"192.0.2.7"}, answer->addresses);
  // Given up on the worker, where it was made, and before the engine is released.
  ASSERT_TRUE(onWorker(engine, [&] { query.reset(); }));
  release();
  EXPECT_EQ(1, dns.queries("svc.test"));

  {
    // Set back to values the second run must overwrite, so that the old result cannot pass for a
    // new one.
    std::lock_guard<std::mutex> g(answer->lock);
    answer->done = false;
    answer->error = -1;
    answer->addresses.clear();
  }
  engine = start(data_.path());
  ASSERT_EQ(0, engine->notifyNetworkChange(wifiSnapshot()));
  ASSERT_TRUE(onWorker(engine, [&] {
    query = engine->getRtcContext()->queryDns(&owner, "svc.test", callback, true);
    // Checked inside the same task: the callback has already run during queryDns, and for that
    // reason the handle is null afterwards.
    EXPECT_TRUE(answered()) << "answered from the cache before returning";
  }));
  EXPECT_EQ(nullptr, query);
  EXPECT_EQ(0, answer->error);
  EXPECT_EQ(std::vector<std::string>{"192.0.2.7"}, answer->addresses);
  // Still the single query of the first run, so the entry came through the cache file.
  EXPECT_EQ(1, dns.queries("svc.test"));
}

TEST_F(RtcEngineTest, CachedEntriesAreFilteredAndExpire) {
  IRtcEngineEx* engine = start(data_.path());
  ASSERT_TRUE(onWorker(engine, [&] {
    CacheManager& cm = engine->getRtcContext()->cacheManager();
    // A reference into the live document, so each change below takes effect on the next lookup
    // without any saving.
    auto& item = cm.document().dnsList2["net"]["a.test"];
    // The zero address and the incomplete "10.0.0" are dropped; only the third entry is returned.
    item.ipList = {"0.0.0.0", "10.0.0", "fe80::1"};
    std::vector<std::string> out;
    // Zero stands for an entry that does not expire. Read as a time it would be long past, and the
    // lookup would fail.
    item.expired = 0;
    EXPECT_TRUE(cm.getCachedAddressList("net", "a.test", out));
    EXPECT_EQ(std::vector<std::string>{"fe80::1"}, out);
    out.clear();
    // One second ago is expired, 60 seconds ahead is not, with the same addresses in both cases.
    item.expired = static_cast<int64_t>(cache::nowSeconds()) - 1;
    EXPECT_FALSE(cm.getCachedAddressList("net", "a.test", out));
    item.expired = static_cast<int64_t>(cache::nowSeconds()) + 60;
    EXPECT_TRUE(cm.getCachedAddressList("net", "a.test", out));
    out.clear();
    // Without a network key nothing is found, even though the host name is known.
    EXPECT_FALSE(cm.getCachedAddressList("", "a.test", out));
    EXPECT_FALSE(cm.getCachedAddressList("net", "b.test", out));
  }));
}

TEST_F(RtcEngineTest, NetworkChangeIsRaisedOnlyWhenTheTypeChanges) {
  IRtcEngineEx* engine = start(data_.path());
  EXPECT_TRUE(capture_.contains("network: 'NETWORK_UNKOWN' -> 'LAN'"));
  std::mutex lock;
  std::vector<std::tuple<bool, int, int>> changes;
  ASSERT_TRUE(onWorker(engine, [&] {
    // The null pointer means that the slot has no owner; the cast gives it the type that connect()
    // takes.
    engine->getRtcContext()->networkMonitor()->networkChanged.connect(
        static_cast<sigslot::has_slots<sigslot::thread::st>*>(nullptr), [&](bool v6, int from, int to) {
          std::lock_guard<std::mutex> g(lock);
          changes.emplace_back(v6, from, to);
        });
  }));
  ASSERT_EQ(0, engine->notifyNetworkChange(wifiSnapshot()));
  ASSERT_EQ(0, engine->notifyNetworkChange(wifiSnapshot()));
  // An empty task behind both reports: once it has run, they have been handled.
  ASSERT_TRUE(onWorker(engine, [] {}));
  std::lock_guard<std::mutex> g(lock);
  // The second report has the same type and raises nothing. The numbers 1 and 2 are the 'LAN' and
  // 'WIFI' of the log line.
  EXPECT_EQ((std::vector<std::tuple<bool, int, int>>{{false, 1, 2}}), changes);
  EXPECT_EQ(1u, capture_.count("network: 'LAN' -> 'WIFI'"));
}

TEST_F(RtcEngineTest, NetworkMonitorLearnsTheNat64PrefixOnce) {
  IRtcEngineEx* engine = start(data_.path());
  ASSERT_TRUE(onWorker(engine, [&] {
    NetworkMonitor* m = engine->getRtcContext()->networkMonitor();
    // A plain IPv4 address carries no prefix and is refused.
    EXPECT_FALSE(m->updateIpv6Prefix("192.0.2.1"));
    EXPECT_TRUE(m->updateIpv6Prefix("64:ff9b::c000:201"));
    EXPECT_EQ(std::string("\x00\x64\xff\x9b\0\0\0\0\0\0\0\0", 12), m->ipv6Prefix());
    // Once a prefix is known, another address does not replace it.
    EXPECT_FALSE(m->updateIpv6Prefix("2001:db8::1"));
    EXPECT_EQ(std::string("\x00\x64\xff\x9b\0\0\0\0\0\0\0\0", 12), m->ipv6Prefix());
    m->onNetworkChange(wifiSnapshot());
    EXPECT_TRUE(m->ipv6Prefix().empty()) << "every snapshot clears the prefix";
  }));
}

TEST_F(RtcEngineTest, Dns64QueriesWithoutIpv6StopAtTheBound) {
  LoopbackDns dns;
  useDns(dns);
  IRtcEngineEx* engine = start(data_.path());
  ASSERT_EQ(0, engine->notifyNetworkChange(wifiSnapshot()));
  int ready = 0;
  ASSERT_TRUE(onWorker(engine, [&] {
    NetworkMonitor* m = engine->getRtcContext()->networkMonitor();
    m->ipv6PrefixReady.connect(static_cast<sigslot::has_slots<sigslot::thread::st>*>(nullptr), [&] { ++ready; });
    m->requestDns64Prefix();
  }));
  // The first query plus the permitted repeats.
  const int expected = 1 + NetworkMonitor::kDns64MaxRetries;
  auto settled = [&] {
    // Starts as true, so a worker task that fails to run counts as not settled.
    bool pending = true;
    onWorker(engine, [&] { pending = engine->getRtcContext()->networkMonitor()->dns64Pending(); });
    // Both conditions are needed, and the comparison is "at least", so that one query too many
    // reaches the exact check below and fails there.
    return !pending && dns.queries(endpoints::kDns64Host) >= expected;
  };
  ASSERT_TRUE(eventually(settled));
  EXPECT_EQ(expected, dns.queries(endpoints::kDns64Host));
  // The server gives out no IPv6 records, so there is no prefix to report when the retries are
  // used up.
  EXPECT_EQ(0, ready);
}

TEST_F(RtcEngineTest, EngineTypeWithoutAnEngineFailsAndLeavesTheEngineUsable) {
  auto* engine = static_cast<RtcEngine*>(createTavroRtcEngine());
  engine_ = engine;
  RtcEngineContextEx ctx = context(data_.path());
  // Selects the other event engine, which this program does not have: the choice is logged and
  // then initialisation fails with -21. No worker thread or context may be left behind.
  ctx.engineType = 1;
  EXPECT_EQ(-21, engine->initializeEx(ctx));
  EXPECT_TRUE(capture_.contains("use uv engine"));
  EXPECT_EQ(nullptr, engine->getRtcContext());
  EXPECT_EQ(0, threadsNamed("RtcEngineThread"));
  EXPECT_EQ(-7, engine->runOnWorkerThread([] {}));
  ctx.engineType = 0;
  // The same object starts normally once the type is changed, so the failed attempt has left no
  // state in the way.
  EXPECT_EQ(0, engine->initializeEx(ctx));
  EXPECT_TRUE(host_.waitForLine(kStartLine));
}

// Answers every key under a prefix and writes down what it was given.
class KeyRecorder : public IRtcParameter {
 public:
  std::vector<std::string> sets;
  int onSetParameter(const std::string& key, cJSON* const&) override {
    sets.push_back(key);
    return 0;
  }
  int onGetParameter(const std::string&, const char*, commons::cjson::JsonWrapper&) override { return -1; }
};

TEST_F(RtcEngineTest, DeviceProfileAppliesItsAudioEngineMembersAsCheAudioKeys) {
  IRtcEngineEx* engine = start(data_.path());
  KeyRecorder recorder;
  ASSERT_TRUE(onWorker(engine, [&] {
    RtcContext* ctx = engine->getRtcContext();
    // A failed ASSERT in here leaves only the lambda and not the test.
    ASSERT_TRUE(ctx->parameters().registerHandler2("che.", &recorder));
    ctx->applyProfile();
    EXPECT_TRUE(recorder.sets.empty()) << "no profile, nothing applied";
    // The member "agc" becomes the key "che.audio.agc"; the member with an empty name is skipped.
    ctx->setProfile(std::make_unique<commons::cjson::JsonWrapper>(R"({"audioEngine":{"agc":1,"":2}})"));
    ctx->applyProfile();
    EXPECT_EQ(std::vector<std::string>{"che.audio.agc"}, recorder.sets);
    recorder.sets.clear();
    // A profile without audio engine members applies nothing to this handler.
    ctx->setProfile(std::make_unique<commons::cjson::JsonWrapper>(R"({"video":{"x":1}})"));
    ctx->applyProfile();
    EXPECT_TRUE(recorder.sets.empty());
    // The recorder lives on the test's stack, while the engine is released only in TearDown, so
    // the table must let go of it here.
    ctx->parameters().unregisterHandler2("che.");
  }));
}

TEST_F(RtcEngineTest, AnEmptyDnsAnswerDropsTheCachedEntry) {
  LoopbackDns dns;
  useDns(dns);
  IRtcEngineEx* engine = start(data_.path());
  ASSERT_EQ(0, engine->notifyNetworkChange(wifiSnapshot()));
  const std::string key = wifiSnapshot().bssid;
  std::atomic<bool> answered{false};
  // A filler, so that an empty answer can be told from a callback that never came.
  std::vector<std::string> got{"unset"};
  std::unique_ptr<commons::dns_parser> query;
  ASSERT_TRUE(onWorker(engine, [&] {
    CacheManager& cm = engine->getRtcContext()->cacheManager();
    // Expired, so the resolver is asked; its answer for this name has no address.
    auto& item = cm.document().dnsList2[key]["empty.test"];
    item.ipList = {"192.0.2.1"};
    // One second after the epoch and so long past; 0 would mean that the entry does not expire,
    // and no query would be sent.
    item.expired = 1;
    query = engine->getRtcContext()->queryDns(
        &answered, "empty.test",
        [&](int, const std::vector<std::string>& addresses) {
          got = addresses;
          // Set last: the other thread reads got only after it has seen this flag.
          answered = true;
        },
        true);
  }));
  ASSERT_TRUE(eventually([&] { return answered.load(); }));
  ASSERT_TRUE(onWorker(engine, [&] {
    query.reset();
    EXPECT_TRUE(got.empty());
    // The whole entry is gone, not just its addresses.
    EXPECT_EQ(0u, engine->getRtcContext()->cacheManager().document().dnsList2[key].count("empty.test"));
  }));
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
