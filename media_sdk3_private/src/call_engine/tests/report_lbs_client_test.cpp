// The report load balancer client when there is no balancer to hear from: nobody listed to ask,
// no socket to ask from, or a list replaced under a request in flight. Each says so in the log.
#include "call_engine/report_lbs_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/io_engine.h"
#include "log_capture.h"
#include "report_test_support.h"

namespace tavro {
namespace rtc {
namespace {

using commons::testing::log_capture;
using commons::testing::temp_dir;
using testing::ReportEngine;
using testing::UdpEndpoint;

class ReportLbsClientTest : public ::testing::Test {
 protected:
  // A client of its own on the engine thread; the service's stays unmade.
  void make(ReportEngine& e) {
    ASSERT_TRUE(e.run([this](RtcContext& c) {
      client_ = std::make_unique<ReportLoadBalancerClient>(c, [](const std::vector<commons::address_info_v2>&) {});
    }));
  }
  void drop(ReportEngine& e) {
    ASSERT_TRUE(e.run([this](RtcContext&) { client_.reset(); }));
  }

  temp_dir data_;
  log_capture log_;
  std::unique_ptr<ReportLoadBalancerClient> client_;
};

// With nothing listed to ask, a request cycle fails with -103 and the selector's line instead of
// waiting silently for a balancer that cannot come.
TEST_F(ReportLbsClientTest, NobodyToAskFailsWithALine) {
  UdpEndpoint lbs(false);
  ReportEngine e(data_.path(), 9, lbs.port());
  ASSERT_TRUE(e.started);
  make(e);
  EXPECT_EQ(-103, e.get<int>([this](RtcContext&) {
    client_->selector().clear();
    return client_->refreshServerList();
  }));
  EXPECT_TRUE(log_.contains("[rlbs] no available candidates to be selected"));
  EXPECT_TRUE(e.get<bool>([this](RtcContext&) { return client_->requesting(); }));
  drop(e);
}

TEST_F(ReportLbsClientTest, NoSocketToAskFromFailsWithALine) {
  UdpEndpoint lbs(false);
  ReportEngine e(data_.path(), 9, lbs.port());
  ASSERT_TRUE(e.started);
  ASSERT_TRUE(e.run([this](RtcContext& c) {
    auto maker = std::move(c.ioEngineFactory()->make_udp_server);
    c.ioEngineFactory()->make_udp_server = nullptr;
    client_ = std::make_unique<ReportLoadBalancerClient>(c, [](const std::vector<commons::address_info_v2>&) {});
    c.ioEngineFactory()->make_udp_server = std::move(maker);
  }));
  EXPECT_EQ(-13, e.get<int>([this](RtcContext&) { return client_->refreshServerList(); }));
  EXPECT_TRUE(log_.contains("[rlbs] no udp endpoint to send on"));
  drop(e);
}

// A new list (the balancer domain's DNS answer) forgets the request in flight: its balancer will
// not be timed out, so the client says which request it stops waiting for.
TEST_F(ReportLbsClientTest, ListReplacedUnderARequestInFlightSaysWhichOneIsNoLongerAwaited) {
  UdpEndpoint lbs(false);
  ReportEngine e(data_.path(), 9, lbs.port());
  ASSERT_TRUE(e.started);
  make(e);
  ASSERT_TRUE(e.get<bool>([this](RtcContext&) { return client_->selector().inUse().size() == 1; }));
  ASSERT_TRUE(e.run([this](RtcContext&) { client_->onParsedDns(0, {"127.0.0.1"}); }));
  EXPECT_TRUE(log_.contains("[rlbs] balancer list replaced: no answer awaited from 127.0.0.1:" +
                            std::to_string(lbs.port())));
  // Nothing is lost: the next tick asks again.
  EXPECT_TRUE(e.get<bool>([this](RtcContext&) { return client_->requesting() && client_->selector().inUse().empty(); }));
  drop(e);
}

// Any host may send to the client's socket: answers from balancers nobody asked and frames of a
// uri the client does not know are dropped and counted, with one line per burst, not per datagram.
TEST_F(ReportLbsClientTest, StrayDatagramsAreCountedWithOneLinePerBurst) {
  UdpEndpoint lbs(false);
  ReportEngine e(data_.path(), 9, lbs.port());
  ASSERT_TRUE(e.started);
  make(e);
  constexpr uint64_t kFlood = 40;
  ASSERT_TRUE(e.run([this](RtcContext&) {
    const commons::ip::sockaddr_t stranger = commons::ip::to_address("127.0.0.9", 4000);
    for (uint64_t i = 0; i < kFlood; ++i) {
      protocol::PJoinRes forged;
      client_->onFindReportServerRes(forged, &stranger, true);
      commons::unpacker empty(nullptr, 0);
      client_->onPacket(nullptr, stranger, empty, 0, 999);
    }
  }));
  EXPECT_EQ(kFlood, e.get<uint64_t>([this](RtcContext&) { return client_->unaskedDrops(); }));
  EXPECT_EQ(kFlood, e.get<uint64_t>([this](RtcContext&) { return client_->unknownUriDrops(); }));
  EXPECT_EQ(1u, log_.count("ignored response from 127.0.0.9:4000: not asked"));
  EXPECT_EQ(1u, log_.count("unrecognized uri 999 from server"));
  drop(e);
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
