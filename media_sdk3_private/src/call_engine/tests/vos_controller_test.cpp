// The VOS controller with doubles of its call, its lookup client and its links, over the real
// server selector. Time is the call's clock, moved by the test; the join timer fires as that
// clock passes its period.
#include "call_engine/vos_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "call_engine/vos_protocol.h"
#include "call_engine/vos_selector.h"
#include "common/io_engine.h"
#include "common/log.h"
#include "common/packer.h"
#include "log_capture.h"
#include "wire_test_util.h"

namespace tavro {
namespace rtc {
namespace {

using commons::ip::sockaddr_t;
using commons::testing::log_capture;

// Tests VosController without a network or real time. The fixture moves a FakeVosCall into the
// controller and keeps a raw pointer to it; the controller then asks that call for its timer,
// selector, lookup client and links. Tests push lookup answers and link events through the call's
// signals, move its clock with advance(), and read back what the doubles recorded. The link
// doubles register in the call's map, so they must be destroyed before the call.
class FakeVosCall;

// A media-server link: a login budget like the real link's, scripted send and bind results, and
// the frames it would have sent.
class LinkDouble : public IVosLink {
 public:
  // Constructor and destructor are defined further down, because they use the call's map and
  // FakeVosCall is only declared at this point.
  LinkDouble(FakeVosCall& call, int id);
  ~LinkDouble() override;

  int linkId() const override { return id_; }
  // The address of a member of this object, used purely as an identity: raise() puts the same
  // pointer in its event to name the sender. It points to no VosClient and must not be
  // dereferenced.
  const VosClient* eventSource() const override { return reinterpret_cast<const VosClient*>(&token_); }
  bool joined() const override { return joined_; }
  const sockaddr_t& serverAddress() const override { return server_; }
  uint64_t lastRxTs() const override { return lastRx; }
  uint16_t rtt() const override { return rttMs; }
  bool isActive() const override { return active; }

  // Starts on a server with a new budget and uses one send at once. The call is recorded before
  // the attempt, so a join whose bind fails still shows in calls.
  int join(const sockaddr_t& server, const std::string& ticket, int attempts) override {
    if (joined_) return -5;
    server_ = server;
    calls.push_back("join " + server.address_text() + ":" + std::to_string(server.port()) + " " + ticket + " " +
                    std::to_string(attempts));
    budget_ = attempts;
    return attempt();
  }
  // A positive count sets a new budget; the -1 that the controller passes on a retry goes on with
  // what is left. An empty budget gives -11 without a send, but the call has been recorded by
  // then.
  int join(int attempts) override {
    if (joined_) return -5;
    calls.push_back("join " + std::to_string(attempts));
    if (attempts > 0) budget_ = attempts;
    if (budget_ < 1) return -11;
    return attempt();
  }
  // Only recorded; joined_ keeps its value until the next raise().
  void quit() override { calls.push_back("quit"); }
  int sendQuitReq() override {
    calls.push_back("quitReq");
    return joined_ ? 0 : -3;
  }
  int sendAudioPacket(audio_packet_t&) override { return 0; }
  int sendVideoPacket(video_packet_t&) override { return 0; }
  int sendVideoRexferReq4(uint32_t uid, uint32_t reqTs, int count, const uint16_t* seqs, uint8_t stream) override {
    return request("video " + std::to_string(uid) + " " + std::to_string(reqTs) + seqText(count, seqs) + " s" +
                   std::to_string(stream));
  }
  int sendAudioRexferReq3(uint32_t uid, uint32_t reqTs, int count, const uint16_t* seqs) override {
    return request("audio " + std::to_string(uid) + " " + std::to_string(reqTs) + seqText(count, seqs));
  }
  int sendStreamMessage(data_stream_packet_t&) override { return 0; }
  // Records how many sequence numbers the NAK holds, not the numbers themselves.
  int sendStreamMessageNak(protocol::PStreamMessageNak& nak) override {
    return request("nak " + std::to_string(nak.peer) + " " + std::to_string(nak.stream) + " " +
                   std::to_string(nak.seqs.size()));
  }
  int sendStreamMessageSync(data_stream_sync_packet_t&) override { return 0; }
  int sendBroadcast(broadcast_packet_t&) override { return 0; }
  int sendBroadcast_compat(std::string&&) override { return 0; }
  int sendTavroRTCPPacket(const std::string&) override { return 0; }
  int sendUserReport(const commons::packet& report) override;
  int sendDownlinkReport(const protocol::PVideoDownlinkStat& stat) override;
  int sendClientRoleChangeRequest() override { return 0; }

  // Raises a VOS event on the call's signal as the real link does.
  void raise(uint32_t code, uint32_t detail = 0);

  std::vector<std::string> calls;
  // Packed bytes of the reports accepted while logged in, one entry per report, for the tests to
  // decode.
  std::vector<std::string> frames;
  // Retransmission requests and NAKs this link sent (a link not logged in refuses them with -3).
  std::vector<std::string> requests;
  // Result of each login send; a bind failure does not use the budget.
  int sendResult = 0;
  // While set, attempts return -13 and leave the budget alone, so the budget cannot end a run of
  // retries; the controller's own repeat limit has to.
  bool bindFails = false;
  // Compared with the call's clock, so tests set it relative to now().
  uint64_t lastRx = 0;
  uint16_t rttMs = 0;
  bool active = true;

 private:
  static std::string seqText(int count, const uint16_t* seqs) {
    std::string out;
    for (int i = 0; i < count; ++i) out += " " + std::to_string(seqs[i]);
    return out;
  }
  int request(std::string what) {
    if (!joined_) return -3;
    requests.push_back(std::move(what));
    return 0;
  }
  // One login try. A send that fails still costs one from the budget, a failed bind does not.
  int attempt() {
    if (bindFails) return -13;
    --budget_;
    return sendResult;
  }

  FakeVosCall& call_;
  const int id_;
  // Only its address matters, see eventSource().
  char token_ = 0;
  sockaddr_t server_;
  bool joined_ = false;
  int budget_ = 0;
};

class VocsDouble : public IVocsClient {
 public:
  // Writes into a list owned by the call, since the client itself goes to the controller and the
  // test has no pointer to it.
  explicit VocsDouble(std::vector<std::string>& calls) : calls_(calls) {}
  void updateWanIp(const std::string& ip, WAN_IP_TYPE) override { calls_.push_back("wan " + ip); }
  bool isRefreshNeeded() const override { return false; }
  int rejoinChannelForMultiIp() override {
    calls_.push_back("rejoin");
    return 0;
  }
  void onDns6Responsed() override { calls_.push_back("dns6"); }

 private:
  std::vector<std::string>& calls_;
};

class FakeVosCall : public IVosControllerCall {
 public:
  // Shared by the call's list and the handle given to the controller, so advance() can still look
  // at a timer whose handle is gone.
  struct Timer {
    std::function<void()> fn;
    uint64_t period = 0;
    uint64_t due = 0;
    bool alive = true;
  };
  // What the controller holds. Cancelling or destroying it marks the shared timer dead; the entry
  // stays in the call's list and is passed over.
  class TimerHandle : public commons::timer_base {
   public:
    explicit TimerHandle(std::shared_ptr<Timer> t) : t_(std::move(t)) {}
    ~TimerHandle() override { t_->alive = false; }
    void schedule(uint64_t) override {}
    void cancel() override { t_->alive = false; }

   private:
    std::shared_ptr<Timer> t_;
  };

  CallSignalCollection& signals() override { return signals_; }
  sigslot::signal<sigslot::thread::st>* ipv6PrefixReady() override { return &prefixReady; }
  uint32_t cid() const override { return cid_; }
  uint32_t uid() const override { return uid_; }
  void setCid(uint32_t cid) override { cid_ = cid; }
  void setUid(uint32_t uid) override { uid_ = uid; }
  void setConnectionState(int state) override { connectionState = state; }
  bool ipv6Only() const override { return false; }
  int channelMode() const override { return channelMode_; }
  void setActiveVosList(const std::string& text) override { activeVosList = text; }
  // Repeating timer, first due one period from now: 500 ms asked for at 1000000 is due at 1000500,
  // then at 1001000.
  std::unique_ptr<commons::timer_base> createTimer(std::function<void()>&& fn, uint64_t ms) override {
    auto t = std::make_shared<Timer>();
    t->fn = std::move(fn);
    t->period = ms;
    t->due = now_ + ms;
    timers_.push_back(t);
    timerPeriods.push_back(ms);
    return std::make_unique<TimerHandle>(t);
  }
  uint64_t nowMs() const override { return now_; }
  void onLinkStatusChanged(int linkId, int code) override { statuses.push_back({linkId, code, now_}); }
  void onJoinChannelSuccess(int linkId) override { joinSuccesses.push_back(linkId); }
  void onConnectionBanned() override { ++banned; }
  void updateVideoStats(const protocol::PRemoteVideoStat& s) override { videoStats.push_back(s.uid); }
  // Derived from the uid, so a test can tell that the value was asked for the right user: uid 3
  // gives 3000.
  uint32_t getVideoReceivedBytes(uint32_t uid) const override { return uid * 1000; }
  // Keeps a copy of the context, which lets a test compare the signal pointers the controller
  // passed in.
  std::unique_ptr<IVocsClient> makeVocsClient(IVocsClient::Context&& c) override {
    vocsContext = c;
    return std::make_unique<VocsDouble>(vocsCalls);
  }
  // The selector reads this call's clock, so its times move with advance(). The raw pointer is for
  // the tests; the controller owns the object.
  std::unique_ptr<IVosSelector> makeVosSelector() override {
    auto s = std::make_unique<VosSelector>([this] { return now_; });
    selector = s.get();
    return s;
  }
  std::unique_ptr<IVosLink> makeVosLink(IVosLinkOwner&, int linkId) override {
    return std::make_unique<LinkDouble>(*this, linkId);
  }

  // Moves the clock to now + ms, firing each live timer as its time comes.
  void advance(uint64_t ms) {
    // Walks from due time to due time instead of jumping, so callbacks see the time they were due.
    // From 1000000 with a 500 ms timer, advance(1200) fires at 1000500 and 1001000 and ends at
    // 1001200. Timers need a period above 0, or the loop would not end.
    const uint64_t end = now_ + ms;
    for (;;) {
      // A copy of the shared pointer, not a reference into the list: the callback may create a
      // timer, and the list may then move its entries.
      std::shared_ptr<Timer> next;
      for (auto& t : timers_) {
        // The earliest due timer wins; on a tie the one created first, because the comparison is
        // strict.
        if (t->alive && t->due <= end && (!next || t->due < next->due)) next = t;
      }
      if (!next) break;
      now_ = next->due;
      // Moved on before the callback runs, so the timer is already set for its next tick whatever
      // the callback does.
      next->due += next->period;
      next->fn();
    }
    now_ = end;
  }
  // Tells whether some timer handle is still held and not cancelled, independently of what the
  // controller says about its join timer.
  bool liveTimer() const {
    return std::any_of(timers_.begin(), timers_.end(), [](const std::shared_ptr<Timer>& t) { return t->alive; });
  }
  uint64_t now() const { return now_; }
  // Codes reported for one link, oldest first; reports with link -1 belong to no single link.
  std::vector<int> statusCodes(int linkId) const {
    std::vector<int> out;
    for (const auto& s : statuses) {
      if (s.link == linkId) out.push_back(s.code);
    }
    return out;
  }

  struct Status {
    int link;
    int code;
    uint64_t at;
  };
  uint32_t cid_ = 0;
  uint32_t uid_ = 0;
  int channelMode_ = 0;
  // Starts at a value other than the 1 that the connection-lost test expects, so that the write
  // shows.
  int connectionState = 2;
  // Lets a test tell an empty list that was written from no write at all.
  std::string activeVosList = "unset";
  std::vector<Status> statuses;
  std::vector<int> joinSuccesses;
  std::vector<uint32_t> videoStats;
  std::vector<uint64_t> timerPeriods;
  int banned = 0;
  std::vector<std::string> vocsCalls;
  IVocsClient::Context vocsContext;
  VosSelector* selector = nullptr;
  // Not owned: a link adds itself when built and removes itself when destroyed.
  std::map<int, LinkDouble*> links;
  sigslot::signal<sigslot::thread::st> prefixReady;

 private:
  CallSignalCollection signals_;
  // Starts far above 0, so tests can subtract from it and a time of 0 can mean that nothing
  // happened.
  uint64_t now_ = 1000000;
  std::vector<std::shared_ptr<Timer>> timers_;
};

LinkDouble::LinkDouble(FakeVosCall& call, int id) : call_(call), id_(id) { call_.links[id] = this; }
// Uses the call's map, so the call must still exist when a link goes.
LinkDouble::~LinkDouble() { call_.links.erase(id_); }

// The joined state changes before the emit, because the controller's handler runs inside the emit
// and may ask joined(). Code 0 logs the link in; any other code logs it out.
void LinkDouble::raise(uint32_t code, uint32_t detail) {
  joined_ = code == 0;
  signal::VosEventData e;
  e.client = const_cast<VosClient*>(eventSource());
  e.code = code;
  e.value = detail;
  call_.signals().vosEventSignal.emit(e);
}

// Packs the report in an envelope with the call's current cid and uid and keeps the result.
// Refused with -3 before login, and with -1 if the envelope does not take the report.
int LinkDouble::sendUserReport(const commons::packet& report) {
  if (!joined_) return -3;
  protocol::PUserReport wrapper;
  wrapper.cid = call_.cid();
  wrapper.uid = call_.uid();
  if (!wrapper.setReport(report)) return -1;
  commons::packer p;
  wrapper.pack(p);
  frames.emplace_back(p.buffer(), p.length());
  return 0;
}

// Packed as it is, without the envelope that sendUserReport adds.
int LinkDouble::sendDownlinkReport(const protocol::PVideoDownlinkStat& stat) {
  if (!joined_) return -3;
  commons::packer p;
  stat.pack(p);
  frames.emplace_back(p.buffer(), p.length());
  return 0;
}

protocol::vos_address_info server(const std::string& ip, uint16_t port, const std::string& ticket = "t") {
  protocol::vos_address_info a;
  a.ip = ip;
  a.port = port;
  a.ticket = ticket;
  return a;
}

// The defaults make a usable answer when the list has servers. Uid 7 is also accepted by a call
// whose uid is still 0, which most tests rely on.
signal::VocsEventData answer(std::vector<protocol::vos_address_info> list, uint32_t uid = 7, uint32_t cid = 500,
                             uint32_t code = 0) {
  signal::VocsEventData e;
  e.cid = cid;
  e.uid = uid;
  e.code = code;
  e.vos_list = std::move(list);
  return e;
}

class VosControllerTest : public ::testing::Test {
 protected:
  VosControllerTest() {
    auto call = std::make_unique<FakeVosCall>();
    // Taken before the move; the controller owns the call from the next line on.
    call_ = call.get();
    controller_ = std::make_unique<VosController>(std::move(call));
    call_->signals().refreshVosListSignal.connect(&refreshes_, [this] { ++refreshCount_; });
  }
  void lookup(std::vector<protocol::vos_address_info> list) { call_->signals().vocsEventSignal.emit(answer(std::move(list))); }
  // The reference is good only while the controller keeps that link, so fetch it again after links
  // have been dropped.
  LinkDouble& link(int id) {
    EXPECT_TRUE(call_->links.count(id)) << "no link " << id;
    return *call_->links[id];
  }
  // Moves the clock on until the link reports code, at most limitMs.
  uint64_t advanceUntilStatus(int linkId, int code, uint64_t limitMs) {
    // Codes reported before this call are skipped, so a second wait for 106 needs a new 106. The
    // result is the clock in 10 ms steps, or 0 if the limit passes first.
    size_t seen = call_->statusCodes(linkId).size();
    for (uint64_t waited = 0; waited < limitMs; waited += 10) {
      call_->advance(10);
      auto codes = call_->statusCodes(linkId);
      for (size_t i = seen; i < codes.size(); ++i) {
        if (codes[i] == code) return call_->now();
      }
    }
    return 0;
  }

  // Declared first, so it is in place before the controller is built and is still there while the
  // controller is destroyed.
  log_capture log_;
  FakeVosCall* call_ = nullptr;
  std::unique_ptr<VosController> controller_;
  // Declared after the controller, so it is destroyed first and disconnects while the call that
  // owns the signal still exists.
  sigslot::has_slots<sigslot::thread::st> refreshes_;
  int refreshCount_ = 0;
};

TEST_F(VosControllerTest, UnusableAnswersChangeNothingAndTheFirstUsableOneStartsLink0) {
  // With a uid set, the answer for uid 8 belongs to someone else and must be ignored.
  call_->setUid(7);
  const signal::VocsEventData unusable[] = {
      answer({server("10.0.0.1", 4001)}, 7, 500, 104),  // an error
      answer({}),                                      // no servers
      answer({server("10.0.0.1", 4001)}, 0),           // uid 0
      answer({server("10.0.0.1", 4001)}, 8),           // another user
  };
  for (const auto& e : unusable) call_->signals().vocsEventSignal.emit(e);
  EXPECT_EQ(0u, controller_->linkCount());
  EXPECT_EQ(0u, call_->selector->knownCount());
  // An ignored answer does not hand over its cid either; the call takes 500 from the first usable
  // one.
  EXPECT_EQ(0u, call_->cid());
  EXPECT_FALSE(controller_->hasJoinTimer());

  lookup({server("10.0.0.1", 4001, "ticket-1"), server("10.0.0.2", 4002)});
  EXPECT_EQ(500u, call_->cid());
  ASSERT_EQ(1u, controller_->linkCount());
  // The link gets the first server of the list, that server's ticket and a budget of two login
  // sends.
  EXPECT_EQ((std::vector<std::string>{"join 10.0.0.1:4001 ticket-1 2"}), link(0).calls);
  EXPECT_TRUE(controller_->hasJoinTimer());
  EXPECT_EQ((std::vector<uint64_t>{500}), call_->timerPeriods);

  // A second answer while the link logs in on a server still in use changes nothing.
  lookup({server("10.0.0.1", 4001, "ticket-1")});
  EXPECT_EQ(1u, link(0).calls.size());
  // The lookup client was given the call's signals.
  EXPECT_EQ(&call_->signals().vocsEventSignal, call_->vocsContext.vocs_event);
  EXPECT_EQ(&call_->signals().startEchoTestSignal, call_->vocsContext.find_vos);
}

TEST_F(VosControllerTest, UnansweredLoginsRetryOnceThenMoveToTheNextServerThenAskForANewList) {
  lookup({server("10.0.0.1", 4001), server("10.0.0.2", 4002)});
  const uint64_t selected = call_->now();
  // The same link object is moved from server to server, so this reference holds for the whole
  // test and calls shows the full history.
  LinkDouble& l = link(0);

  uint64_t first = advanceUntilStatus(0, 106, 5000);
  ASSERT_NE(0u, first);
  // The join timer ticks every 500 ms. The ticks at +500 and +1000 are too early, and +1500 is the
  // only one in this range.
  EXPECT_GE(first - selected, 1500u);
  EXPECT_LT(first - selected, 2000u);
  EXPECT_EQ("join -1", l.calls.back());  // the same server once more
  EXPECT_TRUE(log_.contains("[ch0] join vos timeout: 10.0.0.1:4001"));

  // Next time out: the attempts are used up, the server is disabled and the next one chosen.
  ASSERT_NE(0u, advanceUntilStatus(0, 106, 5000));
  // The budget of 2 covers the first join and one retry. The second "join -1" finds 0 left and
  // gets -11, upon which the controller sends the quit request, disables the server and joins the
  // next one with a new budget of 2.
  EXPECT_EQ((std::vector<std::string>{"join 10.0.0.1:4001 t 2", "join -1", "join -1", "quitReq",
                                      "join 10.0.0.2:4002 t 2"}),
            l.calls);
  EXPECT_EQ(1u, call_->selector->disabled().size());
  EXPECT_EQ(0, refreshCount_);

  // The same on the last server, and then the lookup is asked for a new list.
  ASSERT_NE(0u, advanceUntilStatus(0, 106, 5000));
  ASSERT_NE(0u, advanceUntilStatus(0, 106, 5000));
  EXPECT_EQ(2u, call_->selector->disabled().size());
  EXPECT_EQ(1, refreshCount_);
  // The timer goes on although no server is left, and is still there when the new list comes.
  EXPECT_TRUE(controller_->hasJoinTimer());

  // A login answer ends the timer at its next tick.
  lookup({server("10.0.0.3", 4003)});
  l.raise(0);
  EXPECT_EQ((std::vector<int>{0}), call_->joinSuccesses);
  call_->advance(VosController::kJoinTimerMs);
  EXPECT_FALSE(controller_->hasJoinTimer());
  EXPECT_FALSE(call_->liveTimer());
}

TEST_F(VosControllerTest, RefusalsDisableTheServerAndAskForANewListOrStopOnABan) {
  lookup({server("10.0.0.1", 4001)});
  LinkDouble& l = link(0);

  // 122 with no other server: connection lost, new list asked.
  l.raise(122, 8);
  EXPECT_EQ(1u, call_->selector->disabled().size());
  // The fake starts at 2, so the controller wrote this 1 when no server was left.
  EXPECT_EQ(1, call_->connectionState);
  EXPECT_EQ(1, refreshCount_);

  // 121 always asks for a new list.
  lookup({server("10.0.0.2", 4002)});
  // A new answer puts the existing link on the new server instead of creating another one.
  EXPECT_EQ("join 10.0.0.2:4002 t 2", l.calls.back());
  l.raise(121, 7);
  EXPECT_EQ(2, refreshCount_);
  EXPECT_EQ(2u, call_->selector->disabled().size());

  // 123: the link stops, the join timer goes, the host hears of the ban; nothing rejoins.
  lookup({server("10.0.0.3", 4003)});
  ASSERT_TRUE(controller_->hasJoinTimer());
  size_t before = l.calls.size();
  l.raise(123, 14);
  EXPECT_EQ("quit", l.calls.back());
  // Exactly one more call, the quit: no quit request, no retry and no new join.
  EXPECT_EQ(before + 1, l.calls.size());
  EXPECT_FALSE(controller_->hasJoinTimer());
  EXPECT_EQ(1, call_->banned);
  // Refusal codes reach the host unchanged and in order.
  EXPECT_EQ((std::vector<int>{122, 121, 123}), call_->statusCodes(0));
}

TEST_F(VosControllerTest, AJoinThatKeepsFailingIsRepeatedThreeTimesThenTheServerIsAbandonedOnce) {
  lookup({server("10.0.0.1", 4001), server("10.0.0.2", 4002)});
  LinkDouble& l = link(0);
  // Without budget use the link would accept retries without end, so what is tested is the
  // controller's own limit.
  l.bindFails = true;
  l.raise(106);
  int retries = static_cast<int>(std::count(l.calls.begin(), l.calls.end(), "join -1"));
  // The raised 106 causes one retry, and its failure repeats the event up to kMaxEventRepeats
  // times: with 3 that makes 4 retries and 4 reports of 106.
  EXPECT_EQ(1 + VosController::kMaxEventRepeats, retries);
  EXPECT_EQ(std::vector<int>(1 + VosController::kMaxEventRepeats, 106), call_->statusCodes(0));
  EXPECT_EQ(1, std::count(l.calls.begin(), l.calls.end(), "quitReq"));
  // The bind fails on this server too, yet the join is the last call: the failure does not start
  // another round of repeats or disable the second server.
  EXPECT_EQ("join 10.0.0.2:4002 t 2", l.calls.back());
  EXPECT_EQ(1u, call_->selector->disabled().size());
  EXPECT_EQ(0, refreshCount_);

  // A network-down result keeps the server usable and asks for a new list.
  l.bindFails = false;
  l.sendResult = -99;
  l.raise(106);
  EXPECT_EQ(1u, call_->selector->disabled().size());
  EXPECT_EQ(1u, call_->selector->available().size());
  EXPECT_EQ(1, refreshCount_);
  EXPECT_TRUE(log_.contains("[vos] network is down, err=99"));
}

TEST_F(VosControllerTest, ListenerReportsGoToLoggedInLinksWithEveryServerAddress) {
  call_->setUid(7);
  lookup({server("10.0.0.9", 4009), server("127.0.0.1", 4001)});
  LinkDouble& l = link(0);
  // The refusal makes the controller write the list text while no link is logged in: it changes
  // from "unset" to empty.
  l.raise(121, 7);
  EXPECT_EQ("", call_->activeVosList);  // no link logged in
  lookup({server("127.0.0.1", 4001)});
  ASSERT_EQ("join 127.0.0.1:4001 t 2", l.calls.back());

  // Not logged in: the link refuses (-3) and nothing is sent.
  protocol::simple_receive_stat_data stat;
  stat.startSeq = 11;
  stat.expectedCount = 50;
  stat.bandwidth = 64;
  stat.delay = 40;
  protocol::PListenerAudioReport_v2 bare;
  EXPECT_EQ(-3, controller_->sendUserReport(bare));
  call_->signals().audioListenerStatSignal.emit(55, stat);
  EXPECT_TRUE(l.frames.empty());

  l.raise(0);
  EXPECT_EQ("[\"127.0.0.1:4001\"]", call_->activeVosList);
  EXPECT_TRUE(controller_->joined());

  call_->signals().audioListenerStatSignal.emit(55, stat);
  ASSERT_EQ(1u, l.frames.size());
  commons::unpacker u(l.frames[0].data(), static_cast<uint16_t>(l.frames[0].size()));
  protocol::PUserReport wrapper;
  // Steps over the u16 in front of the message, since unmarshall starts after it.
  u.pop_uint16();
  wrapper.unmarshall(u);
  ASSERT_FALSE(u.failed());
  // Nothing may be left over: bytes after the last field would mean that the packed layout and the
  // parser disagree.
  EXPECT_EQ(0u, u.remaining());
  EXPECT_EQ(34, wrapper.uri);
  EXPECT_EQ(500u, wrapper.cid);
  EXPECT_EQ(7u, wrapper.uid);
  const std::string& inner = wrapper.report;
  // u16 length, u16 server type 1, u16 uri 22, cid, uid, peer, one server, the statistics.
  ASSERT_EQ(6u + 12 + 2 + 6 + 37, inner.size());
  // The size above is three u16 (6), three u32 (12), the server count (2), one address with port
  // (6) and the statistics (37), 63 bytes in all. Integers are little-endian, so 16 00 is 0x16, or
  // 22.
  EXPECT_EQ("01 00 16 00", testing::hexOf(inner.substr(2, 4)));
  // Offset 18 is 6 + 12, just past the peer; 01 00 is a count of one server.
  EXPECT_EQ("01 00", testing::hexOf(inner.substr(18, 2)));
  // Unlike the integers before it, the port is in network order: 0F A1 is 0x0FA1, or 4001.
  EXPECT_EQ("7F 00 00 01 0F A1", testing::hexOf(inner.substr(20, 6)));
  commons::unpacker iu(inner.data(), static_cast<uint16_t>(inner.size()));
  iu.pop_uint16();
  protocol::PListenerAudioReport_v2 report;
  report.unmarshall(iu);
  ASSERT_FALSE(iu.failed());
  EXPECT_EQ(0u, iu.remaining());
  EXPECT_EQ(55u, report.peer);
  EXPECT_EQ(stat, report.stat);

  // Video reports have uri 70; the downlink statistics go bare, one per remote user.
  call_->signals().videoListenerStatSignal.emit(56, stat);
  ASSERT_EQ(2u, l.frames.size());
  protocol::PVideoStats video;
  video.remotes.resize(2);
  video.remotes[0].uid = 3;
  video.remotes[0].value2 = 0x1FF;
  video.remotes[1].uid = 4;
  call_->signals().videoStatSignal.emit(video);
  // One audio and one video report so far, plus one downlink frame for each of the two remotes.
  ASSERT_EQ(4u, l.frames.size());
  EXPECT_EQ((std::vector<uint32_t>{3, 4}), call_->videoStats);
  // Index 2 is the first downlink frame, so it belongs to uid 3, the first remote.
  commons::unpacker du(l.frames[2].data(), static_cast<uint16_t>(l.frames[2].size()));
  du.pop_uint16();
  protocol::PVideoDownlinkStat downlink;
  downlink.unmarshall(du);
  ASSERT_FALSE(du.failed());
  EXPECT_EQ(0u, du.remaining());
  EXPECT_EQ(86, downlink.uri);
  EXPECT_EQ(3u, downlink.peer);
  // The 0x1FF set above arrives as 0xFF.
  EXPECT_EQ(0xFF, downlink.stat);
  // Comes from the call, not from the emitted statistics: getVideoReceivedBytes(3) is 3 * 1000.
  EXPECT_EQ(3000u, downlink.rx_bytes);
}

TEST_F(VosControllerTest, NetworkChangesKeepOrDropTheLinks) {
  lookup({server("10.0.0.1", 4001)});
  LinkDouble& l = link(0);
  l.raise(0);
  // Heard 50 ms ago, inside the 100 ms within which a change between mobile types keeps the links.
  l.lastRx = call_->now() - 50;
  call_->signals().networkChangeSignal.emit(false, 4, 5);  // 3G to 4G, link heard lately
  EXPECT_EQ(1u, controller_->linkCount());
  EXPECT_EQ(1u, call_->selector->knownCount());

  // The link was heard just as lately as before, so it is the change of network type that drops
  // it. The reference l is dead from here on.
  call_->signals().networkChangeSignal.emit(false, 2, 5);  // Wi-Fi to 4G
  EXPECT_EQ(0u, controller_->linkCount());
  EXPECT_EQ(0u, call_->selector->knownCount());
  EXPECT_EQ(20, call_->statuses.back().code);
  // Link id -1: the last report is about the connection as a whole, not about one link.
  EXPECT_EQ(-1, call_->statuses.back().link);

  // A link silent for more than 100 ms drops the links even between mobile types.
  lookup({server("10.0.0.1", 4001)});
  // 150 ms is past the limit. This link never logged in, and being silent is enough to drop it.
  link(0).lastRx = call_->now() - 150;
  call_->signals().networkChangeSignal.emit(false, 4, 5);
  EXPECT_EQ(0u, controller_->linkCount());

  // The NAT64 prefix: everything goes and the lookup starts again.
  lookup({server("10.0.0.1", 4001)});
  call_->prefixReady.emit();
  EXPECT_EQ(0u, controller_->linkCount());
  EXPECT_EQ((std::vector<std::string>{"dns6"}), call_->vocsCalls);

  // Link 7 never existed, so the call returns an error and logs it.
  EXPECT_EQ(-2, controller_->shutdownLink(7));
  EXPECT_TRUE(log_.contains("[vos] cannot find vos 7 to shut down"));
}

TEST_F(VosControllerTest, RetransmissionRequestsAndNaksGoToLoggedInLinksOnly) {
  IVosController& vos = *controller_;
  const uint16_t seqs[] = {7, 9, 65535};
  // One row per kind of request: how to send it through the controller, and the text the link
  // double must record for it.
  struct Case {
    const char* name;
    std::function<int()> send;
    std::string sent;
  };
  const Case cases[] = {
      {"video", [&] { return vos.sendVideoRexferRequest4(42, 123456, 3, seqs, 2); }, "video 42 123456 7 9 65535 s2"},
      {"audio", [&] { return vos.sendAudioRexferReq3(43, 654321, 2, seqs); }, "audio 43 654321 7 9"},
      {"nak",
       [&] {
         protocol::PStreamMessageNak nak;
         nak.peer = 44;
         // The top bit is set to show that the stream id stays unsigned: 0x8001 is recorded as
         // 32769. The 2 after it is the number of sequence numbers.
         nak.stream = 0x8001;
         nak.seqs = {5, 6};
         return vos.sendStreamMessageNak(nak);
       },
       "nak 44 32769 2"},
  };

  // No link at all: refused.
  for (const Case& c : cases) EXPECT_EQ(VosController::kErrNoLink, c.send()) << c.name;

  lookup({server("10.0.0.1", 4001), server("10.0.0.2", 4002)});
  // Raising the limit creates the second link at once, on a server already in the list.
  ASSERT_EQ(0, controller_->setMaxLinkCount(2));
  ASSERT_EQ(2u, controller_->linkCount());
  // Links still logging in refuse it, and so does the controller.
  for (const Case& c : cases) EXPECT_EQ(-3, c.send()) << c.name;
  EXPECT_TRUE(link(0).requests.empty());
  EXPECT_TRUE(link(1).requests.empty());

  // One logged-in link is enough, whatever its place in the list.
  link(0).raise(0);
  for (const Case& c : cases) {
    // Link 1 is still logging in, and its state does not spoil the result as long as one link took
    // the request.
    EXPECT_EQ(0, c.send()) << c.name;
    ASSERT_FALSE(link(0).requests.empty()) << c.name;
    EXPECT_EQ(c.sent, link(0).requests.back()) << c.name;
  }
  EXPECT_TRUE(link(1).requests.empty());

  // Every logged-in link gets each request.
  link(1).raise(0);
  for (const Case& c : cases) {
    EXPECT_EQ(0, c.send()) << c.name;
    EXPECT_EQ(c.sent, link(0).requests.back()) << c.name;
    ASSERT_FALSE(link(1).requests.empty()) << c.name;
    EXPECT_EQ(c.sent, link(1).requests.back()) << c.name;
  }
  // Link 0 took the three requests in both rounds, link 1 only in the second. The refused round
  // before login left nothing behind.
  EXPECT_EQ(6u, link(0).requests.size());
  EXPECT_EQ(3u, link(1).requests.size());
}

TEST_F(VosControllerTest, TheLinkLimitAddsAndRemovesLinks) {
  lookup({server("10.0.0.1", 4001), server("10.0.0.2", 4002), server("10.0.0.3", 4003)});
  ASSERT_EQ(0, controller_->setMaxLinkCount(2));
  ASSERT_EQ(2u, controller_->linkCount());
  EXPECT_EQ("join 10.0.0.2:4002 t 2", link(1).calls.back());
  // Logging link 0 in makes link 1 the one to go when the limit falls.
  link(0).raise(0);

  // Back to one: the last link that is not logged in goes.
  controller_->setMaxLinkCount(1);
  EXPECT_EQ(1u, controller_->linkCount());
  EXPECT_NE(nullptr, controller_->link(0));
  // The removed link reports 20 to the host, the same code as when a network change drops the
  // links.
  EXPECT_EQ((std::vector<int>{20}), call_->statusCodes(1));

  // Shutting a link down lowers the limit to the links left.
  EXPECT_EQ(0, controller_->shutdownLink(0));
  // Goes from 1 to 0, as no link is left after the shutdown.
  EXPECT_EQ(0, controller_->linkLimit());
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
