// Loopback configuration server of the policy service: serves the ".apf" documents below
// /profile/policy/ from JSON files under a root folder (the ".apf" path with ".json" in place of
// ".apf"), encoded by the client's own encoder; 404 when a file is missing. Logs each request
// with its Host header.
//
// Hooks (any thread): a status code for every answer, silence (requests are kept unanswered until
// the stand-in stops), and a 300 KiB body of noise in place of the document.
#pragma once

#include <atomic>
#include <string>

#include "http_common/http_standin.h"

namespace tavro {
namespace standin {

class PolicyStandin : public HttpStandin {
 public:
  static constexpr size_t kOversizedBody = 300 * 1024;

  PolicyStandin(uint16_t port, const std::string& root, const std::string& logPath = std::string());
  ~PolicyStandin() override;

  void setStatus(int code) { status_ = code; }  // 0: answer normally
  void setSilent(bool on) { silent_ = on; }
  void setOversized(bool on) { oversized_ = on; }

  // The answer for a request target: status and body. Paths outside /profile/policy/, not ending
  // in ".apf" or with a ".." component are 404.
  static int document(const std::string& root, const std::string& uri, std::string& body);

 private:
  void answer(evhttp_request* request, const std::string& uri) override;

  std::string root_;
  std::atomic<int> status_{0};
  std::atomic<bool> silent_{false};
  std::atomic<bool> oversized_{false};
};

}  // namespace standin
}  // namespace tavro
