/*
 * Keeps a pool of servers and decides which is asked next. A host list is narrowed, combined with
 * the default ports and turned into servers that servers_ owns, while idle_ and pending_ hold
 * plain pointers into it. select moves a server from idle to pending; a success puts it back at
 * the front, a failure or timeout at the end. Both states share the stamp field with different
 * meanings, so a server belongs in one of the two lists at a time, and a report has an effect only
 * after a select.
 */
#include "call_engine/vocs_selector.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include "common/log.h"
#include "common/sys_utils.h"

namespace tavro {
namespace rtc {

namespace {

using commons::ip::sockaddr_t;

// A host text that names an address: a dotted IPv4 text or anything with ":".
bool isAddressText(const std::string& host) {
  return commons::ipv4_2::is_valid(host) || host.find(':') != std::string::npos;
}

// Uniform shuffle driven by the C library's rand(): position i swaps with one of 0..i.
void shuffle(std::vector<std::string>& items) {
  for (size_t i = 1; i < items.size(); ++i) {
    size_t j = static_cast<size_t>(std::rand()) % (i + 1);
    std::swap(items[i], items[j]);
  }
}

// The IPv4 address inside an IPv4-mapped or NAT64 IPv6 address, with the same port.
sockaddr_t embeddedIpv4(const sockaddr_t& a) {
  sockaddr_t out;
  out.sin.sin_family = AF_INET;
  out.sin.sin_port = a.sin6.sin6_port;
  // The IPv4 address is the last four of the sixteen bytes: 64:ff9b::c000:20a gives 192.0.2.10.
  // Port and address are already in network order, so neither is converted.
  std::memcpy(&out.sin.sin_addr, a.sin6.sin6_addr.s6_addr + 12, 4);
  return out;
}

// The server's twin in the other family, when it has one.
bool twinOf(const sockaddr_t& a, sockaddr_t& twin) {
  if (a.is_ipv4()) {
    twin = commons::ip::to_ipv6_address(a);
    return true;
  }
  if (a.is_ipv6() && commons::ipv6::is_ipv4_compatible(a.sin6)) {
    twin = embeddedIpv4(a);
    return true;
  }
  return false;
}

// For IPv6 the flow info counts too, so a report must carry it just as select handed it out.
bool sameServer(const sockaddr_t& a, const sockaddr_t& b) {
  if (a.family() != b.family()) return false;
  if (a.is_ipv4()) return a.sin.sin_addr.s_addr == b.sin.sin_addr.s_addr && a.sin.sin_port == b.sin.sin_port;
  if (a.is_ipv6()) {
    return a.sin6.sin6_flowinfo == b.sin6.sin6_flowinfo &&
           std::memcmp(&a.sin6.sin6_addr, &b.sin6.sin6_addr, sizeof(in6_addr)) == 0 &&
           a.sin6.sin6_port == b.sin6.sin6_port;
  }
  return true;  // servers without an address match any of their family
}

// An idle server that select may take at time t: of the wanted family and not backed off.
bool selectableAt(const VocsSelector::Server& s, bool ipv4, uint64_t t) {
  bool familyFits = ipv4 ? s.address.is_ipv4() : !s.address.is_ipv4();
  // The comparison is strict: a server disabled until 9000 can be taken at 9001, not at 9000.
  return familyFits && (s.stamp == 0 || s.stamp < t);
}

}  // namespace

constexpr uint16_t VocsSelector::kDefaultPorts[3];

const std::vector<std::string>& VocsSelector::builtInList() {
  static const std::vector<std::string> kList = {"192.0.2.10", "192.0.2.20", "198.51.100.10", "198.51.100.20",
                                                 "203.0.113.10"};
  return kList;
}

VocsSelector::VocsSelector(Clock clock) : clock_(std::move(clock)) { reinitialize(); }

uint64_t VocsSelector::now() const { return clock_ ? clock_() : commons::steady_now_ms(); }

void VocsSelector::reinitialize() {
  // Clearing first keeps servers from an earlier list out of the top-up in filterServerList.
  clear();
  updateServerList(builtInList());
  recycleAll();
}

VocsSelector::Server VocsSelector::makeServer(const std::string& host, uint16_t port) {
  Server s;
  // Host names are not resolved here; such a host keeps family 0 and gets no twin.
  if (host.find(':') != std::string::npos || commons::ipv4_2::is_valid(host)) {
    s.address = commons::ip::to_address(host, port);
  }
  return s;
}

std::list<std::string> VocsSelector::filterServerList(const std::list<std::string>& hosts) const {
  std::vector<std::string> candidates;
  for (const auto& h : hosts) {
    if (isAddressText(h) && std::find(candidates.begin(), candidates.end(), h) == candidates.end()) {
      candidates.push_back(h);
    }
  }
  if (candidates.size() > kMaxHosts) {
    shuffle(candidates);
    return std::list<std::string>(candidates.begin(), candidates.begin() + kMaxHosts);
  }

  // With three or fewer usable addresses the caller's list is kept whole, including texts that are
  // no address; those do not count towards the limit.
  std::list<std::string> out(hosts.begin(), hosts.end());
  if (candidates.size() < kMaxHosts) {
    std::vector<std::string> held;
    for (const auto& s : servers_) {
      const sockaddr_t& a = s->address;
      std::string text;
      // An IPv6 twin is reduced to its IPv4 text, so a host held in both families and on several
      // ports is offered once.
      if (a.is_ipv6() && commons::ipv6::is_ipv4_compatible(a.sin6)) {
        text = commons::ip::set_address_text(embeddedIpv4(a));
      } else {
        text = commons::ip::set_address_text(a);
      }
      if (text.empty()) continue;
      if (std::find(held.begin(), held.end(), text) != held.end()) continue;
      if (std::find(candidates.begin(), candidates.end(), text) != candidates.end()) continue;
      held.push_back(text);
    }
    shuffle(held);
    // With two usable hosts given, one random held host fills the third place.
    size_t wanted = kMaxHosts - candidates.size();
    for (size_t i = 0; i < held.size() && i < wanted; ++i) out.push_back(held[i]);
  }
  return out;
}

std::list<VocsSelector::Server2> VocsSelector::generateServer2List(const std::list<std::string>& hosts) {
  std::list<Server2> out;
  for (uint16_t port : kDefaultPorts) {
    for (const auto& h : hosts) out.push_back(Server2{h, port});
  }
  return out;
}

void VocsSelector::updateServerList(const std::vector<std::string>& hosts) {
  updateServerList(std::list<std::string>(hosts.begin(), hosts.end()));
}

void VocsSelector::updateServerList(const std::list<std::string>& hosts) {
  // The filter reads servers_ for its top-up, so it has to run before clear.
  std::list<std::string> chosen = filterServerList(hosts);
  clear();
  updateServerList2(generateServer2List(chosen));
}

void VocsSelector::updateServerList2(const std::list<Server2>& servers) {
  std::set<std::pair<std::string, uint16_t>> held;
  for (const auto& s : servers_) held.emplace(commons::ip::set_address_text(s->address), s->address.port());

  auto add = [this](const Server& s) {
    // Adding at the front reverses the input: hosts A and B on 8000, 1080, 25000 leave the entries
    // for 25000 first in line, B before A, and each twin ahead of its original.
    servers_.push_front(std::make_unique<Server>(s));
    idle_.push_front(servers_.front().get());
  };
  for (const auto& entry : servers) {
    // A list may name an entry twice; it is added once.
    if (!held.emplace(entry.host, entry.port).second) continue;
    Server s = makeServer(entry.host, entry.port);
    add(s);
    Server twin;
    if (twinOf(s.address, twin.address)) add(twin);
  }
}

bool VocsSelector::selectable(bool ipv4) const {
  uint64_t t = now();
  for (const Server* s : idle_) {
    if (selectableAt(*s, ipv4, t)) return true;
  }
  return false;
}

bool VocsSelector::select(sockaddr_t& out, bool ipv4) {
  uint64_t t = now();
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    Server* s = *it;
    if (!selectableAt(*s, ipv4, t)) continue;
    out = s->address;
    // From here the stamp is the send time. Appending to pending_ at the same moment keeps that
    // list ordered by age, which checkTimeout relies on.
    s->stamp = t;
    idle_.erase(it);
    pending_.push_back(s);
    noneSelectableSaid_ = false;
    commons::log(commons::log_info, "[vocs] selected: %s", commons::ip::to_string(out).c_str());
    return true;
  }
  // The lookup waits for a back-off to end (or for an answer): no error until the join itself
  // fails, which is reported as such.
  if (!noneSelectableSaid_) {
    noneSelectableSaid_ = true;
    commons::log(commons::log_warning, "[vocs] No available VOCS can be selected. %d in list",
                 static_cast<int>(idle_.size()));
  }
  return false;
}

void VocsSelector::reportSuccess(Server* s) {
  s->backoff = 0;
  s->stamp = 0;
  s->succeeded = true;
  // The front position makes this server the next choice for its family.
  idle_.push_front(s);
}

void VocsSelector::reportFailure(Server* s, int code) {
  if (code != 0) {
    // Repeated failures give 4000, 8000, 16000, then 30000 ms instead of 32000. Since succeeded is
    // not reset, a server that has answered once gets 4000 on each later failure.
    if (s->backoff == 0 || s->succeeded) {
      s->backoff = kFirstBackoffMs;
    } else {
      s->backoff = std::min(s->backoff * 2, kMaxBackoffMs);
    }
    s->stamp = now() + s->backoff;
    commons::log(commons::log_info, "[vocs] %s is reported failure, and will be disabled for %d ms",
                 commons::ip::to_string(s->address).c_str(), static_cast<int>(s->backoff));
  } else {
    // Code 0 marks a timeout: the server may be chosen again at once, but only after those ahead
    // of it, and its next real failure starts from 4000.
    s->backoff = 0;
    s->stamp = 0;
  }
  idle_.push_back(s);
}

std::list<VocsSelector::Server*>::iterator VocsSelector::find(const sockaddr_t& address) {
  return std::find_if(pending_.begin(), pending_.end(), [&](Server* s) { return sameServer(s->address, address); });
}

std::list<VocsSelector::Server*>::const_iterator VocsSelector::find(const sockaddr_t& address) const {
  return std::find_if(pending_.begin(), pending_.end(), [&](Server* s) { return sameServer(s->address, address); });
}

bool VocsSelector::isPending(const sockaddr_t& address) const { return find(address) != pending_.end(); }

void VocsSelector::reportSuccess(const sockaddr_t& address) {
  auto it = find(address);
  // An answer that arrives after its request timed out normally ends here, because the server has
  // already left pending_.
  if (it == pending_.end()) return;
  Server* s = *it;
  pending_.erase(it);
  reportSuccess(s);
}

void VocsSelector::reportFailure(const sockaddr_t& address, int code) {
  auto it = find(address);
  if (it == pending_.end()) return;
  Server* s = *it;
  pending_.erase(it);
  reportFailure(s, code);
}

int VocsSelector::checkTimeout(int ms, std::list<sockaddr_t>* out) {
  uint64_t t = now();
  int count = 0;
  // The pending list is in send order: the scan ends at the first request young enough.
  while (!pending_.empty()) {
    Server* s = pending_.front();
    // The first test stops the unsigned subtraction from wrapping if the stamp lies ahead of the
    // clock. With ms 3000 at time 4000, a request sent at 1000 expires and one sent at 2500 ends
    // the scan.
    if (t < s->stamp || t - s->stamp < static_cast<uint64_t>(ms < 0 ? 0 : ms)) break;
    if (out) out->push_back(s->address);
    pending_.pop_front();
    reportFailure(s, 0);
    ++count;
  }
  return count;
}

// Back-offs survive this, as stamps are left alone. A server that was pending keeps its send time,
// which selectableAt reads as a deadline already past once the clock moves on.
void VocsSelector::recycleAll() {
  idle_.clear();
  pending_.clear();
  for (const auto& s : servers_) idle_.push_back(s.get());
}

void VocsSelector::clear() {
  // The pointer lists are emptied before their owner, so they never refer to destroyed servers.
  idle_.clear();
  pending_.clear();
  servers_.clear();
}

}  // namespace rtc
}  // namespace tavro
