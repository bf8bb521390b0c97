// The VOS controller over real links (VosClient behind VosClientLink) and a loopback media
// server: a lookup answer ends in a logged-in link, and the listener reports reach the server.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "call_engine/tests/fake_vos_call_context.h"
#include "call_engine/vos_client_link.h"
#include "call_engine/vos_controller.h"
#include "call_engine/vos_selector.h"
#include "common/packer.h"
#include "common/sys_utils.h"
#include "common/tests/loop_runner.h"
#include "vocs/vocs_ticket.h"
#include "vos/vos_standin.h"

namespace tavro {
namespace rtc {
namespace {

using commons::testing::run_until;
using testing::FakeVosCallContext;

// Runs a VosController against a VosStandin server on loopback. The test emits a hand-made lookup
// answer on the signal bus, the controller builds a VosClientLink through LinkedCall, and
// run_until turns the engine until the login and then a listener report have gone through.
// LinkedCall and the link share one FakeVosCallContext, so ids, state and signals set on one side
// are seen on the other. The server has to start first, because its port goes into both the ticket
// and the answer. The constant bounds each wait; a wait ends as soon as its condition holds.
constexpr int kLinkDeadlineMs = 20000;

// The controller's call: the thin link call's signals and engine, ids and values of its own.
class LinkedCall : public IVosControllerCall {
 public:
  // Keeps only a reference, so the context must outlive the controller that owns this call. In the
  // test links is declared before controller and is therefore destroyed after it.
  explicit LinkedCall(FakeVosCallContext& links) : links_(links) {}
  CallSignalCollection& signals() override { return links_.signalBus; }
  sigslot::signal<sigslot::thread::st>* ipv6PrefixReady() override { return nullptr; }
  uint32_t cid() const override { return links_.cidValue; }
  uint32_t uid() const override { return links_.uidValue; }
  void setCid(uint32_t cid) override { links_.cidValue = cid; }
  void setUid(uint32_t uid) override { links_.uidValue = uid; }
  void setConnectionState(int state) override { links_.state = state; }
  bool ipv6Only() const override { return false; }
  int channelMode() const override { return 0; }
  void setActiveVosList(const std::string& text) override { activeVosList = text; }
  std::unique_ptr<commons::timer_base> createTimer(std::function<void()>&& fn, uint64_t ms) override {
    return links_.createTimer(std::move(fn), ms);
  }
  // Real time, not a test clock: the test has to wait for timers instead of moving them on.
  uint64_t nowMs() const override { return commons::steady_now_ms(); }
  void onLinkStatusChanged(int linkId, int code) override { statuses.push_back({linkId, code}); }
  void onJoinChannelSuccess(int linkId) override { joinSuccesses.push_back(linkId); }
  void onConnectionBanned() override {}
  void updateVideoStats(const protocol::PRemoteVideoStat&) override {}
  uint32_t getVideoReceivedBytes(uint32_t) const override { return 0; }
  // The controller gets no lookup client, so the only answer it sees is the one the test emits.
  std::unique_ptr<IVocsClient> makeVocsClient(IVocsClient::Context&&) override { return nullptr; }
  std::unique_ptr<IVosSelector> makeVosSelector() override { return std::make_unique<VosSelector>(); }
  // The link gets the same context whose signal bus signals() hands to the controller.
  std::unique_ptr<IVosLink> makeVosLink(IVosLinkOwner& owner, int linkId) override {
    return std::make_unique<VosClientLink>(links_, owner, linkId);
  }

  std::string activeVosList;
  // Link id first, then the reported code.
  std::vector<std::pair<int, int>> statuses;
  std::vector<int> joinSuccesses;

 private:
  FakeVosCallContext& links_;
};

TEST(VosControllerOverVosClient, AnAnswerEndsInALoggedInLinkThatCarriesTheListenerReports) {
  standin::TicketKey key = standin::TicketKey::generate();
  standin::VosStandinConfig config;
  config.ticketKey = key;
  config.logPath = "/dev/null";
  standin::VosStandin server(config);
  ASSERT_EQ(0, server.start());
  FakeVosCallContext links;
  auto call = std::make_unique<LinkedCall>(links);
  // Taken before the call is moved away; it stays good as long as the controller keeps the call.
  LinkedCall& c = *call;
  VosController controller(std::move(call));

  // The ticket carries the same cid, uid and port as the answer built below it.
  standin::TicketClaims claims;
  claims.joinInfoId = 1;
  claims.cid = links.cidValue;
  claims.uid = links.uidValue;
  claims.issued = 1;
  claims.vosPort = server.address().port();
  claims.channelName = links.channel;
  signal::VocsEventData answer;
  answer.cid = links.cidValue;
  answer.uid = links.uidValue;
  answer.vos_list.push_back({0, "127.0.0.1", server.address().port(), standin::issueTicket(key, claims)});
  links.signalBus.vocsEventSignal.emit(answer);
  // No engine turn is needed up to here: the emit itself makes the controller create its link. The
  // login does need the engine, hence the wait that follows.
  ASSERT_EQ(1u, controller.linkCount());

  ASSERT_TRUE(run_until(links.engine, [&] { return controller.joined(); }, kLinkDeadlineMs));
  EXPECT_EQ((std::vector<int>{0}), c.joinSuccesses);
  std::string active = "[\"127.0.0.1:" + std::to_string(server.address().port()) + "\"]";
  EXPECT_EQ(active, c.activeVosList);
  // The timer goes at a tick after the login, not with it, so its end is waited for as well.
  ASSERT_TRUE(run_until(links.engine, [&] { return !controller.hasJoinTimer(); }, kLinkDeadlineMs));

  protocol::simple_receive_stat_data stat;
  stat.startSeq = 3;
  stat.expectedCount = 9;
  links.signalBus.audioListenerStatSignal.emit(99, stat);
  ASSERT_TRUE(run_until(links.engine, [&] { return server.count(protocol::PUserReport::URI) >= 1; }, kLinkDeadlineMs));
  std::string wrapped;
  // Each match overwrites the one before, so the last report received is the one decoded.
  for (const auto& r : server.received()) {
    if (r.uri == protocol::PUserReport::URI) wrapped = r.bytes;
  }
  commons::unpacker u(wrapped.data(), static_cast<uint16_t>(wrapped.size()), 2);
  protocol::PUserReport report;
  report.unmarshall(u);
  ASSERT_FALSE(u.failed());
  // The user report is an envelope: its report string holds a second packed message, which needs
  // an unpacker of its own.
  commons::unpacker iu(report.report.data(), static_cast<uint16_t>(report.report.size()), 2);
  protocol::PListenerAudioReport_v2 listener;
  listener.unmarshall(iu);
  ASSERT_FALSE(iu.failed());
  EXPECT_EQ(99u, listener.peer);
  ASSERT_EQ(1u, listener.links.size());
  // The test emitted only the peer and the statistics, so the server address was filled in on the
  // way out.
  EXPECT_EQ(protocol::link_address_item::of(server.address()), listener.links[0]);
  EXPECT_EQ(stat, listener.stat);
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
