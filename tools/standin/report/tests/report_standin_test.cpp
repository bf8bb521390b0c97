/*
 * Drives a ReportStandin inside the test process over loopback sockets and checks its three
 * services: acknowledging report datagrams, answering load balancer requests and storing uploads.
 * The fixture's start() puts free ports and temporary paths into the test's config, and the tests
 * then ask the running object for the ports it got. Results are checked from two sides, the bytes
 * that come back and the lines in the log. A log line is the sign that a datagram has been
 * handled, so tests wait for it before they claim that no answer came.
 */
#include "report/report_standin.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "call_engine/report_protocol.h"
#include "standin_test_util.h"

namespace tavro {
namespace standin {
namespace {

using rtc::protocol::PJoinReq;
using rtc::protocol::ReportHeader;
using testing::bytes;
using testing::hexOf;
using testing::TempDir;
using testing::UdpPeer;
using testing::waitForLine;

// Ten bytes that the server logs as uri=1005 with a trelmQuit of dnsParsedTime 7; behind the
// 20-byte header they make a datagram of 30 bytes.
const std::string kQuitPayload = bytes("15 DA 0F 0C DA 0F 25 0E 00 00");

std::string reportDatagram(uint8_t flags, uint32_t seq, const std::string& payload, uint32_t joinId = 5) {
  ReportHeader h;
  h.flags = flags;
  h.seq = seq;
  h.joinId = joinId;
  h.cid = 6;
  commons::packer p;
  // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void.
  EXPECT_TRUE(rtc::protocol::packReportDatagram(p, h, payload.data(), payload.size()));
  // Built with an explicit length, since the packed bytes contain zeros.
  return std::string(p.buffer(), p.length());
}

std::string joinRequest() {
  PJoinReq req;
  // The load balancer's log line shows this value as ts=1234, which is how a test finds its
  // request.
  req.ts = 1234;
  commons::packer p;
  req.pack(p);
  return std::string(p.buffer(), p.length());
}

class ReportStandinTest : public ::testing::Test {
 protected:
  // Every port is taken free at run time: suites run in parallel.
  void start(ReportStandinConfig config) {
    // These fields are overwritten whatever the test has set, so a test chooses behaviour only and
    // learns the ports from the running object.
    config.reportPort = 0;
    config.lbsPort = 0;
    config.uploadPort = 0;
    config.logPath = dir_.file("standin.log");
    config.uploadDir = dir_.file("uploads");
    standin_ = std::make_unique<ReportStandin>(config);
    std::string error;
    ASSERT_EQ(standin_->start(&error), 0) << error;
  }
  std::string log() const { return dir_.file("standin.log"); }

  // Declared before standin_ and so destroyed after it: the server is gone before the folder with
  // its log and uploads is removed.
  TempDir dir_;
  std::unique_ptr<ReportStandin> standin_;
};

TEST_F(ReportStandinTest, AcknowledgesTrackedReportsAndLogsEveryReport) {
  start(ReportStandinConfig());
  UdpPeer peer;
  ASSERT_TRUE(peer.sendTo(standin_->reportPort(), reportDatagram(21, 7, kQuitPayload)));
  std::string ack = peer.receive();
  ASSERT_EQ(ack.size(), 20u);
  // In little endian words: total length 20, format 3 and sequence number 7, the number of the
  // report being acknowledged.
  EXPECT_EQ(hexOf(ack.substr(0, 8)), "14 00 03 00 07 00 00 00");
  ReportHeader h;
  // The acknowledgement is itself a report header that carries back the sender's joinId and cid.
  ASSERT_TRUE(rtc::protocol::readReportHeader(ack.data(), ack.size(), h));
  EXPECT_EQ(h.joinId, 5u);
  EXPECT_EQ(h.cid, 6u);
  std::string line = waitForLine(log(), {"seq=7 flags=21 uri=1005 "});
  EXPECT_NE(line.find("trelmQuit=TrelmQuit(header=<null>, dnsParsedTime=7)"), std::string::npos) << line;
  // The 30 bytes are the 20 of the header plus the 10 of kQuitPayload.
  EXPECT_NE(line.find(" copy=1 ack=1 join=5 cid=6 bytes=30 "), std::string::npos) << line;

  // Flags 0: logged, never answered (the answer would leave before the line).
  ASSERT_TRUE(peer.sendTo(standin_->reportPort(), reportDatagram(0, 0, kQuitPayload)));
  EXPECT_FALSE(waitForLine(log(), {"seq=0 flags=0 uri=1005 ", "ack=0"}).empty());
  EXPECT_TRUE(peer.receiveNow().empty());
}

TEST_F(ReportStandinTest, BadDatagramsAreLoggedAndServingGoesOn) {
  start(ReportStandinConfig());
  UdpPeer peer;
  const std::string shortString = bytes("15 D2 0F 0C D2 0F 58 64 61 62");  // vk of 100 bytes, 2 present
  std::string wrongFormat = reportDatagram(0, 0, kQuitPayload);
  // Byte 2 is the low byte of the format field, which is 3 in a good datagram.
  wrongFormat[2] = 4;
  // The first two cases have a good header and a body that cannot be decoded, so their lines can
  // still name sequence number and flags. The others fail at the header. In the fourth, the length
  // field is replaced by 0x0040, which is 64, while the datagram still has 30 bytes.
  const struct {
    std::string datagram;
    const char* line;
  } cases[] = {
      {reportDatagram(21, 8, shortString), "[report] bad report seq=8 flags=21 copy=1 ack=1"},
      {reportDatagram(0, 0, std::string(4000, '\x1C')), "[report] bad report seq=0 flags=0 copy=0 ack=0"},
      {std::string(12, '\x01'), "[report] bad datagram from=127.0.0.1:"},
      {std::string("\x40\x00", 2) + reportDatagram(0, 0, kQuitPayload).substr(2), "length field out of range"},
      {wrongFormat, ": format 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // One datagram at a time, each awaited in the log, so that after the loop all five have been
    // handled and the silence checked below means something.
    ASSERT_TRUE(peer.sendTo(standin_->reportPort(), c.datagram));
    EXPECT_FALSE(waitForLine(log(), {c.line}).empty());
  }
  // The corrupt but tracked report was acknowledged; nothing else was.
  std::string ack = peer.receive();
  ASSERT_EQ(ack.size(), 20u);
  // Sequence number 8, the first case: a report with flags 21 is acknowledged even when its body
  // is corrupt.
  EXPECT_EQ(hexOf(ack.substr(4, 4)), "08 00 00 00");
  EXPECT_TRUE(peer.receiveNow().empty());

  // A good report after the bad ones shows that the receiving side is still running.
  ASSERT_TRUE(peer.sendTo(standin_->reportPort(), reportDatagram(21, 9, kQuitPayload)));
  EXPECT_EQ(peer.receive().size(), 20u);
  EXPECT_FALSE(waitForLine(log(), {"seq=9 flags=21 uri=1005 "}).empty());
}

TEST_F(ReportStandinTest, AckModes) {
  struct Case {
    ReportStandinConfig::AckMode mode;
    uint32_t copies;
    std::vector<int> acked;  // per copy of one sequence number: 1 answered, 0 not
  };
  // With kAfterCopies and 3, copies 1 and 2 stay unanswered, and copies 3 and 4 are both answered:
  // the threshold opens the answers for good and not for a single copy.
  const Case cases[] = {
      {ReportStandinConfig::AckMode::kAll, 1, {1, 1, 1}},
      {ReportStandinConfig::AckMode::kNone, 1, {0, 0, 0}},
      {ReportStandinConfig::AckMode::kAfterCopies, 3, {0, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.copies);
    ReportStandinConfig config;
    config.ackMode = c.mode;
    config.ackAfterCopies = c.copies;
    start(config);
    UdpPeer peer;
    for (size_t i = 0; i < c.acked.size(); ++i) {
      // The same datagram is sent again each time; the repeated sequence number 40 is what makes
      // it a further copy.
      ASSERT_TRUE(peer.sendTo(standin_->reportPort(), reportDatagram(21, 40, kQuitPayload)));
      std::string copy = "copy=" + std::to_string(i + 1) + " ack=" + std::to_string(c.acked[i]);
      ASSERT_FALSE(waitForLine(log(), {"seq=40 ", copy}).empty()) << copy;
      // Reading without a wait is enough, since the server sends its answer before it writes the
      // log line found above.
      std::string ack = peer.receiveNow();
      EXPECT_EQ(ack.size(), c.acked[i] ? 20u : 0u) << copy;
    }
    // The next round uses the same log path, sequence number and copy counts. The server is
    // therefore stopped and its log removed first, or the next search would match a line left from
    // this round.
    standin_.reset();
    std::remove(log().c_str());
  }
}

// Every client numbers its reports from the same start: a second client's first copy of a
// number is its first, not another copy of the first client's.
TEST_F(ReportStandinTest, CopiesAreCountedPerClient) {
  ReportStandinConfig config;
  config.ackMode = ReportStandinConfig::AckMode::kAfterCopies;
  config.ackAfterCopies = 2;
  start(config);
  // The two clients differ in both socket and joinId, so the test does not tell which of the two
  // the server counts by.
  UdpPeer first, second;
  ASSERT_TRUE(first.sendTo(standin_->reportPort(), reportDatagram(21, 40, kQuitPayload, 1)));
  ASSERT_FALSE(waitForLine(log(), {"seq=40 ", "copy=1 ack=0 join=1 "}).empty());
  ASSERT_TRUE(second.sendTo(standin_->reportPort(), reportDatagram(21, 40, kQuitPayload, 2)));
  // The search leaves out the copy count, so a wrong count fails at once and prints the line
  // instead of waiting 20 s for one that never comes.
  std::string line = waitForLine(log(), {"seq=40 ", " join=2 "});
  EXPECT_NE(line.find(" copy=1 ack=0 "), std::string::npos) << line;
  EXPECT_TRUE(second.receiveNow().empty());
  // Only now has the first client sent two copies. A count shared between the clients would have
  // reached 2 with the second client's datagram.
  ASSERT_TRUE(first.sendTo(standin_->reportPort(), reportDatagram(21, 40, kQuitPayload, 1)));
  EXPECT_FALSE(waitForLine(log(), {"seq=40 ", "copy=2 ack=1 join=1 "}).empty());
  EXPECT_EQ(first.receive().size(), 20u);
}

TEST_F(ReportStandinTest, LoadBalancerModes) {
  struct Case {
    const char* name;
    ReportStandinConfig::LbsMode mode;
    int32_t code;
    const char* answer;  // hex, or empty for silence
  };
  const Case cases[] = {
      {"server list", ReportStandinConfig::LbsMode::kServers, 0,
       "1B 00 31 01 04 00 00 00 00 00 01 00 09 00 31 32 37 2E 30 2E 30 2E 31 01 00 40 1F"},
      {"code", ReportStandinConfig::LbsMode::kCode, 7, "0C 00 31 01 04 00 07 00 00 00 00 00"},
      {"empty list", ReportStandinConfig::LbsMode::kEmpty, 0, "0C 00 31 01 04 00 00 00 00 00 00 00"},
      {"silent", ReportStandinConfig::LbsMode::kSilent, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportStandinConfig config;
    config.lbsMode = c.mode;
    config.lbsCode = c.code;
    commons::address_info_v2 server;
    server.ip = "127.0.0.1";
    server.ports = {8000};
    // The server is configured in every mode, so an answer without servers comes from the mode and
    // not from an empty configuration.
    config.lbsServers = {server};
    start(config);
    UdpPeer peer;
    ASSERT_TRUE(peer.sendTo(standin_->lbsPort(), joinRequest()));
    ASSERT_FALSE(waitForLine(log(), {"[lbs] request ts=1234 from=127.0.0.1:"}).empty());
    // Silence gives an empty datagram, which hexOf turns into the empty text of the last case.
    EXPECT_EQ(hexOf(peer.receiveNow()), c.answer);
    standin_.reset();
    std::remove(log().c_str());
  }
}

TEST_F(ReportStandinTest, LoadBalancerNamesItsOwnReportServerByDefault) {
  start(ReportStandinConfig());
  UdpPeer peer;
  ASSERT_TRUE(peer.sendTo(standin_->lbsPort(), joinRequest()));
  std::string answer = peer.receive();
  ASSERT_FALSE(answer.empty());
  commons::unpacker u(answer.data(), static_cast<uint16_t>(answer.size()), 2);
  rtc::protocol::PJoinRes res;
  res.unmarshall(u);
  ASSERT_FALSE(u.failed());
  ASSERT_EQ(res.servers.size(), 1u);
  EXPECT_EQ(res.servers[0].ip, "127.0.0.1");
  // The answer must name the port actually bound, not the 0 that stood in the configuration.
  EXPECT_EQ(res.servers[0].ports, std::vector<uint16_t>{standin_->reportPort()});

  // Other packets and truncated requests are logged and left unanswered.
  ASSERT_TRUE(peer.sendTo(standin_->lbsPort(), bytes("06 00 31 01 05 00")));
  EXPECT_FALSE(waitForLine(log(), {"[lbs] unexpected packet 305/5 from=127.0.0.1:"}).empty());
  // The length of 10 agrees with the datagram, so this one gets past the header and fails in its
  // body, which has only 4 bytes.
  ASSERT_TRUE(peer.sendTo(standin_->lbsPort(), bytes("0A 00 31 01 03 00 01 02 03 04")));
  EXPECT_FALSE(waitForLine(log(), {"[lbs] bad request from=127.0.0.1:", "truncated"}).empty());
  // Here the length field says 0x20, or 32, but 6 bytes arrive, so it is refused before its body
  // is read.
  ASSERT_TRUE(peer.sendTo(standin_->lbsPort(), bytes("20 00 31 01 03 00")));
  EXPECT_FALSE(waitForLine(log(), {"[lbs] bad datagram", "length field 32"}).empty());
  // One check covers all three datagrams, because their log lines have been seen by now.
  EXPECT_TRUE(peer.receiveNow().empty());
}

TEST_F(ReportStandinTest, UploadSinkKeepsMultipartBodies) {
  start(ReportStandinConfig());
  // The length is explicit because the data contains a zero byte. It ends in CRLF on purpose: the
  // parser may strip only the line break that belongs to the next boundary.
  const std::string archive("PK\x03\x04\x00\xFF log bytes\r\n", 18);
  // Spaces and colons in the client's name must survive into the log, while the file on disk gets
  // a name of the sink's own.
  const std::string fileName = "tavro_Fri Mar  3 14:05:09 2017_tavrolog.zip";
  std::string body;
  // Seven plain fields come before the file, which makes the file part number 8 and gives it the
  // name upload_1_part8.bin.
  for (const char* field : {"uid=666666", "type=1", "platform=2", "appVersion=1.0", "network=WIFI",
                            "signalLevel=3", "appName=tavro"}) {
    std::string f = field;
    size_t eq = f.find('=');
    body += "--B0undary\r\nContent-Disposition: form-data; name=\"" + f.substr(0, eq) + "\"\r\n\r\n" +
            f.substr(eq + 1) + "\r\n";
  }
  body += "--B0undary\r\nContent-Disposition: form-data; name=\"log\"; filename=\"" + fileName +
          "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + archive + "\r\n--B0undary--\r\n";

  testing::HttpReply reply = testing::httpRequest(standin_->uploadPort(), "POST", "/feedback/uploadFeedback",
                                                  "multipart/form-data; boundary=B0undary", body);
  EXPECT_EQ(reply.status, 200);
  // The whole request body is kept as received, beside the file cut out of it.
  EXPECT_EQ(testing::readFile(dir_.file("uploads/upload_1.body")), body);
  EXPECT_EQ(testing::readFile(dir_.file("uploads/upload_1_part8.bin")), archive);
  EXPECT_FALSE(waitForLine(log(), {"[upload] #1 field uid=666666"}).empty());
  EXPECT_FALSE(waitForLine(log(), {"[upload] #1 field appName=tavro"}).empty());
  EXPECT_FALSE(
      waitForLine(log(), {"[upload] #1 file log filename=\"" + fileName + "\" bytes=18 saved=upload_1_part8.bin"})
          .empty());

  // What the sink refuses, with the status it answers.
  EXPECT_EQ(testing::httpRequest(standin_->uploadPort(), "POST", "/feedback/uploadFeedback", "text/plain", "x").status,
            400);
  EXPECT_EQ(testing::httpRequest(standin_->uploadPort(), "GET", "/feedback/uploadFeedback", "", "").status, 405);
  EXPECT_EQ(testing::httpRequest(standin_->uploadPort(), "POST", "/other", "text/plain", "x").status, 404);
  // The boundary is never closed. This request is logged as #2, so the three refused before it did
  // not use up an upload number.
  EXPECT_EQ(testing::httpRequest(standin_->uploadPort(), "POST", "/feedback/uploadFeedback",
                                 "multipart/form-data; boundary=B0undary", "--B0undary\r\nno end")
                .status,
            400);
  EXPECT_FALSE(waitForLine(log(), {"[upload] #2 bad multipart body"}).empty());
}

TEST_F(ReportStandinTest, StartFailsCleanlyOnATakenPort) {
  start(ReportStandinConfig());
  ReportStandinConfig second;
  // Only the report port collides; the other two are free, so the failure can be put down to this
  // one.
  second.reportPort = standin_->reportPort();
  second.lbsPort = 0;
  second.uploadPort = 0;
  second.logPath = dir_.file("second.log");
  second.uploadDir = dir_.path();
  ReportStandin other(second);
  std::string error;
  // The caller gets the code -2 and a text naming the server that could not bind, and the same
  // cause also goes to the second log.
  EXPECT_EQ(other.start(&error), -2);
  EXPECT_NE(error.find("report server: bind 127.0.0.1:"), std::string::npos) << error;
  EXPECT_FALSE(waitForLine(dir_.file("second.log"), {"[standin] cannot start: report server"}).empty());
}

}  // namespace
}  // namespace standin
}  // namespace tavro
