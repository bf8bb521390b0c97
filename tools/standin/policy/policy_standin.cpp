/*
 * Answers a request for an encoded policy file by reading its JSON counterpart from disk and
 * encoding it for that request, so an edited JSON file shows in the next answer. answer() takes
 * code and body from document() and then lets the hooks override them. The hooks are atomics, so
 * they can change while requests are served.
 */
#include "policy/policy_standin.h"

#include <fstream>
#include <sstream>

#include "call_engine/policy_document.h"

namespace tavro {
namespace standin {

namespace {
constexpr const char kPolicyPrefix[] = "/profile/policy/";
constexpr const char kSuffix[] = ".apf";
}  // namespace

PolicyStandin::PolicyStandin(uint16_t port, const std::string& root, const std::string& logPath)
    : HttpStandin(port, logPath, "policy_standin"), root_(root) {}

// Serving ends here because root_ and the hooks are already destroyed when the base destructor
// runs.
PolicyStandin::~PolicyStandin() { stop(); }

int PolicyStandin::document(const std::string& root, const std::string& uri, std::string& body) {
  body.clear();
  const std::string path = uri.substr(0, uri.find('?'));
  const size_t suffix = sizeof(kSuffix) - 1;
  if (path.compare(0, sizeof(kPolicyPrefix) - 1, kPolicyPrefix) != 0 || path.size() <= suffix ||
      path.compare(path.size() - suffix, suffix, kSuffix) != 0 || path.find("..") != std::string::npos) {
    return 404;
  }
  // "/profile/policy/a.apf" reads root + "/profile/policy/a.json".
  std::ifstream in(root + path.substr(0, path.size() - suffix) + ".json", std::ios::binary);
  if (!in) return 404;
  std::ostringstream text;
  text << in.rdbuf();
  if (!rtc::policy::encodePolicyFile(text.str(), body)) return 500;
  return 200;
}

void PolicyStandin::answer(evhttp_request* request, const std::string& uri) {
  if (silent_) return;
  std::string body;
  int code = document(root_, uri, body);
  if (oversized_) {
    body.assign(kOversizedBody, 'x');
    code = 200;
  }
  // A set status also wins over the oversized body, since any code but 200 is sent with an empty
  // body.
  if (status_ != 0) code = status_;
  reply(request, code, code == 200 ? body : std::string(), "application/octet-stream");
}

}  // namespace standin
}  // namespace tavro
