// Loopback stand-in of the service's report servers, report load balancer and log upload host,
// for tests and demos. Everything listens on 127.0.0.1 only.
//
// - Report server (UDP): takes report datagrams of up to 64 KiB, writes one log line per
//   datagram (sequence, flags, uri, printed ReportItem; or a bad-datagram / bad-report line)
//   and answers the 20-byte acknowledgement to reports whose flags ask for one, as the ack
//   mode says. A payload that does not decode is still acknowledged: the header arrived whole,
//   and a client would otherwise resend and cache a report that can never be read.
// - Load balancer (UDP): answers PJoinReq with PJoinRes as the balancer mode says.
// - Upload sink (HTTP POST "/feedback/uploadFeedback"): keeps each multipart/form-data body as
//   upload_<n>.body in the upload folder, each file part as upload_<n>_part<k>.bin, and logs
//   the form's text fields and file names.
//
// Threads: start() binds and runs one libevent loop on the thread "report_standin"; every
// callback runs there. stop() (any other thread) ends the loop and joins it. The log lines
// are written and flushed by that thread only. start() sets SIGPIPE to be ignored when it is
// at its default, since a client closing an HTTP connection early must not end the process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/ip.h"

namespace tavro {
namespace standin {

struct ReportStandinConfig {
  enum class AckMode {
    kAll,          // every report that asks for an acknowledgement
    kNone,         // none
    kAfterCopies,  // only from the ackAfterCopies-th copy of a sender's sequence number on
  };
  enum class LbsMode {
    kServers,  // code 0 with lbsServers (this stand-in's report server when the list is empty)
    kCode,     // lbsCode, no servers
    kEmpty,    // code 0, no servers
    kSilent,   // no answer
  };

  // 0 takes a free port; the running stand-in tells which.
  uint16_t reportPort = 8000;
  uint16_t lbsPort = 9700;
  uint16_t uploadPort = 8080;
  std::string logPath;  // empty: standard output
  std::string uploadDir = ".";
  AckMode ackMode = AckMode::kAll;
  uint32_t ackAfterCopies = 1;
  LbsMode lbsMode = LbsMode::kServers;
  std::vector<commons::address_info_v2> lbsServers;
  int32_t lbsCode = 0;
};

class ReportStandin {
 public:
  explicit ReportStandin(ReportStandinConfig config);
  ~ReportStandin();  // stops
  ReportStandin(const ReportStandin&) = delete;
  ReportStandin& operator=(const ReportStandin&) = delete;

  // Opens the log, binds the three listeners and starts the loop thread. 0, or a negative
  // code with the reason in `error`: -1 log file, -2 report socket, -3 balancer socket,
  // -4 upload listener or folder, -5 event loop, -6 already started.
  int start(std::string* error = nullptr);
  void stop();

  // Bound ports, valid after a successful start().
  uint16_t reportPort() const;
  uint16_t lbsPort() const;
  uint16_t uploadPort() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace standin
}  // namespace tavro
