/*
 * Keeps the load balancer addresses and decides which one is asked next. An update filters the
 * texts, turns them into addresses with their twins, and fills servers_, which owns the entries,
 * and available_, which points into it. select moves an entry from available_ to inUse_; a
 * success, a failure or a timeout moves it back, to the front or to the back. stampMs changes
 * meaning on the way: end of the back-off while available, time of selection while in use.
 */
#include "call_engine/report_server_selector.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "call_engine/report_endpoints.h"
#include "common/log.h"

namespace tavro {
namespace rtc {

using commons::log;
using commons::ip::sockaddr_t;

namespace {

// Shuffles with the C library's generator, which the report service seeds once per process.
void shuffle(std::vector<std::string>& v) {
  for (size_t i = 1; i < v.size(); ++i) std::swap(v[i], v[static_cast<size_t>(std::rand()) % (i + 1)]);
}

// The twin of an address in the other family, or an all-zero address.
sockaddr_t twinOf(const sockaddr_t& a) {
  sockaddr_t out;
  if (a.is_ipv4()) return commons::ip::to_ipv6_address(a);
  if (a.is_ipv6() && commons::ipv6::is_ipv4_compatible(a.sin6)) {
    out.sin.sin_family = AF_INET;
    out.sin.sin_port = a.sin6.sin6_port;
    std::memcpy(&out.sin.sin_addr, a.sin6.sin6_addr.s6_addr + 12, 4);
  }
  return out;
}

}  // namespace

ReportServerSelector::Server::Server(const std::string& text, uint16_t port)
    : addr(commons::ip::to_address(text, port)) {}

ReportServerSelector::Server::Server(const sockaddr_t& address) : addr(address) {}

ReportServerSelector::ReportServerSelector() { reinitialize(); }

bool ReportServerSelector::usable(const std::string& text) {
  // The shape alone: a text that names no address still takes one of the three places.
  return text.find(':') != std::string::npos || commons::ipv4_2::is_dotted_quad(text);
}

std::string ReportServerSelector::serverText(const sockaddr_t& a) {
  if (a.is_ipv6() && commons::ipv6::is_ipv4_compatible(a.sin6)) return twinOf(a).address_text();
  return a.address_text();
}

void ReportServerSelector::reinitialize() {
  // The clear has to come first: filterServerList tops a short list up from servers_, so old
  // balancers would otherwise survive next to the built-in one.
  clear();
  updateServerList(std::list<std::string>{reportEndpoints().lbsAddress});
  recycleAll();
}

void ReportServerSelector::updateServerList(const std::vector<std::string>& servers) {
  updateServerList(std::list<std::string>(servers.begin(), servers.end()));
}

void ReportServerSelector::updateServerList(const std::list<std::string>& servers) {
  std::list<std::string> chosen;
  filterServerList(servers, chosen);
  std::list<Server2> list;
  generateServer2List(chosen, list);
  updateServerList2(list);
}

void ReportServerSelector::filterServerList(const std::list<std::string>& in, std::list<std::string>& out) {
  std::vector<std::string> usableTexts;
  for (const std::string& t : in) {
    if (usable(t) && std::find(usableTexts.begin(), usableTexts.end(), t) == usableTexts.end())
      usableTexts.push_back(t);
  }
  const size_t n = usableTexts.size();
  if (n > kMaxServers) {
    shuffle(usableTexts);
    out.insert(out.end(), usableTexts.begin(), usableTexts.begin() + kMaxServers);
  } else {
    out.insert(out.end(), in.begin(), in.end());
    if (n < kMaxServers) {
      std::vector<std::string> current;
      for (const auto& s : servers_) {
        // An IPv4 server and its IPv6 twin give the same text here, so the pair counts as one
        // candidate.
        std::string t = serverText(s->addr);
        if (usable(t) && std::find(usableTexts.begin(), usableTexts.end(), t) == usableTexts.end() &&
            std::find(current.begin(), current.end(), t) == current.end())
          current.push_back(t);
      }
      shuffle(current);
      // With one usable new text and four current candidates, min(3 - 1, 4) takes two of them.
      size_t want = std::min(kMaxServers - n, current.size());
      out.insert(out.end(), current.begin(), current.begin() + want);
    }
  }
  // Only now, because the top-up above reads servers_. Answers from servers that were in use find
  // nothing afterwards, and kept addresses start again without a back-off.
  clear();
}

void ReportServerSelector::generateServer2List(const std::list<std::string>& texts, std::list<Server2>& out) {
  for (const std::string& t : texts) out.push_back(Server2{t, reportEndpoints().lbsPort});
}

void ReportServerSelector::addServer(const sockaddr_t& address) {
  servers_.push_front(std::make_unique<Server>(address));
  available_.push_front(servers_.front().get());
}

void ReportServerSelector::updateServerList2(const std::list<Server2>& servers) {
  for (const Server2& s : servers) {
    sockaddr_t a = commons::ip::to_address(s.text, s.port);
    // Adding at the front reverses the order: A then B leaves twin of B, B, twin of A, A, so
    // select takes B before A within a family.
    addServer(a);
    sockaddr_t twin = twinOf(a);
    if (twin.is_ipv4() || twin.is_ipv6()) addServer(twin);
  }
}

bool ReportServerSelector::select(sockaddr_t& out, bool ipv4) {
  const uint64_t now = report_clock::steadyMs();
  for (auto it = available_.begin(); it != available_.end(); ++it) {
    Server* s = *it;
    if (s->addr.is_ipv4() != ipv4) continue;
    // A failure at 10000 with a 4000 ms back-off sets 14000, and the equal case is still skipped,
    // so the server is eligible from 14001.
    if (s->stampMs != 0 && s->stampMs >= now) continue;
    out = s->addr;
    s->stampMs = now;
    available_.erase(it);
    // Appending keeps inUse_ sorted by selection time, which checkTimeout relies on to stop early.
    inUse_.push_back(s);
    log(commons::log_info, "[rlbs] selected: %s", commons::ip::to_string(out).c_str());
    return true;
  }
  log(commons::log_error, "[rlbs] No available RLBS can be selected. %d in list", static_cast<int>(available_.size()));
  return false;
}

// The server must already be out of inUse_, as it is appended to available_ without a check.
// Repeated bad answers from a server that has not succeeded give 4000, 8000, 16000 and then 30000
// ms, as 32000 is capped.
void ReportServerSelector::reportFailure(Server* server, int code) {
  if (code != 0) {
    uint32_t backoff = (server->backoffMs == 0 || server->succeeded)
                           ? kFirstBackoffMs
                           : std::min<uint32_t>(server->backoffMs * 2, kMaxBackoffMs);
    server->backoffMs = backoff;
    server->stampMs = report_clock::steadyMs() + backoff;
    log(commons::log_info, "[rlbs] %s is reported failure, and will be disabled for %d ms",
        commons::ip::to_string(server->addr).c_str(), static_cast<int>(backoff));
  } else {
    server->backoffMs = 0;
    server->stampMs = 0;
  }
  available_.push_back(server);
}

void ReportServerSelector::reportSuccess(Server* server) {
  server->backoffMs = 0;
  server->stampMs = 0;
  server->succeeded = true;
  available_.push_front(server);
}

void ReportServerSelector::reportFailure(const sockaddr_t& address, int code) {
  auto it = find(inUse_, address);
  // An answer that comes after checkTimeout has put the server back finds nothing in inUse_ and
  // changes nothing.
  if (it == inUse_.end()) return;
  Server* s = *it;
  inUse_.erase(it);
  reportFailure(s, code);
}

void ReportServerSelector::reportSuccess(const sockaddr_t& address) {
  auto it = find(inUse_, address);
  if (it == inUse_.end()) return;
  Server* s = *it;
  inUse_.erase(it);
  reportSuccess(s);
}

ReportServerSelector::ServerList::iterator ReportServerSelector::find(ServerList& list, const sockaddr_t& a) {
  return std::find_if(list.begin(), list.end(), [&a](const Server* s) {
    const sockaddr_t& b = s->addr;
    if (b.family() != a.family()) return false;
    if (a.is_ipv4()) return a.sin.sin_addr.s_addr == b.sin.sin_addr.s_addr && a.sin.sin_port == b.sin.sin_port;
    if (a.is_ipv6())
      return a.sin6.sin6_flowinfo == b.sin6.sin6_flowinfo && a.sin6.sin6_port == b.sin6.sin6_port &&
             std::memcmp(&a.sin6.sin6_addr, &b.sin6.sin6_addr, sizeof(in6_addr)) == 0;
    return true;
  });
}

int ReportServerSelector::checkTimeout(int timeoutMs, std::list<sockaddr_t>* expired) {
  const uint64_t now = report_clock::steadyMs();
  int count = 0;
  while (!inUse_.empty()) {
    Server* s = inUse_.front();
    // The list is oldest first, so one entry that is too young ends the scan. A timeout of -1
    // becomes 4294967295 ms, about 49 days; zero returns everything in use.
    if (now - s->stampMs < static_cast<uint64_t>(static_cast<uint32_t>(timeoutMs))) break;
    if (expired) expired->push_back(s->addr);
    inUse_.pop_front();
    reportFailure(s, 0);
    ++count;
  }
  return count;
}

void ReportServerSelector::recycleAll() {
  available_.clear();
  inUse_.clear();
  for (const auto& s : servers_) available_.push_back(s.get());
}

void ReportServerSelector::clear() {
  // The pointer lists go first, because servers_ owns what they point to; a Server pointer kept by
  // a caller dangles after this.
  available_.clear();
  inUse_.clear();
  servers_.clear();
}

}  // namespace rtc
}  // namespace tavro
