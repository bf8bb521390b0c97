// The part the loopback HTTP stand-ins share: a net_engine with an HTTP listener on 127.0.0.1,
// run on its own thread, that writes down each request (target and Host header) and hands it
// to the stand-in's answer.
//
// Threads: answer() runs on the stand-in's loop thread; start, stop, requests() and the hooks of
// the stand-ins are called from any other thread. lock_ guards requests_ only; the log file is
// written without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/net_engine/net_engine.h"

namespace tavro {
namespace standin {

struct SeenHttpRequest {
  std::string uri;   // the request target as sent (path and query)
  std::string host;  // the Host header, empty when none
};

class HttpStandin : public base::net_http_handler {
 public:
  // logPath: each request is appended there as one line; empty: standard output.
  HttpStandin(uint16_t port, const std::string& logPath, const char* name);
  ~HttpStandin() override;
  HttpStandin(const HttpStandin&) = delete;
  HttpStandin& operator=(const HttpStandin&) = delete;

  // Binds 127.0.0.1:port (0: any free port) and starts the loop thread; 0 or -1. Ignores SIGPIPE
  // for the whole process.
  int start();
  // Ends the loop and joins it; requests left unanswered are dropped. Called by the destructor.
  void stop();
  uint16_t port() const { return port_; }
  std::vector<SeenHttpRequest> requests() const;
  size_t requestCount() const;

 protected:
  // Replies to (or keeps silent on) one request, on the loop thread.
  virtual void answer(evhttp_request* request, const std::string& uri) = 0;
  void reply(evhttp_request* request, int code, const std::string& body, const char* contentType = nullptr);
  void logLine(const std::string& line);

  base::net_engine engine_{true};

 private:
  void on_request(evhttp_request* request) override;

  uint16_t port_;
  std::string logPath_;
  const char* name_;
  evhttp* http_ = nullptr;
  std::thread loop_;
  mutable std::mutex lock_;
  std::vector<SeenHttpRequest> requests_;
};

// Percent-decoding of one query or path component; false for a malformed escape.
bool percentDecode(const std::string& text, std::string& out);
// The value of name in a query text, decoded; false when absent or malformed.
bool queryValue(const std::string& uri, const std::string& name, std::string& out);

}  // namespace standin
}  // namespace tavro
