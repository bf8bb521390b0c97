/*
 * Keeps the pool of media servers and moves each between lists as links take and give them up.
 * updateVosList puts new servers at the front of the available list, select hands out the first
 * one that fits and stamps the time, and reportFailure returns it to the available list or parks
 * it as disabled. Calls about a server in use find it by its stored address, and timedout measures
 * from the stamp. The working lists hold raw pointers into m_known, so a server must leave them
 * before it is destroyed.
 */
#include "call_engine/vos_selector.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "common/ip.h"
#include "common/json_wrapper.h"
#include "common/log.h"
#include "common/sys_utils.h"

namespace tavro {
namespace rtc {

namespace {

using commons::log;
using commons::log_error;
using commons::log_info;
using commons::log_warning;
using commons::ip::sockaddr_t;

// The well-known NAT64 prefix 64:ff9b::/96, used while no prefix was learnt.
const unsigned char kWellKnownPrefix[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};

}  // namespace

bool VosSelector::sameAddress(const sockaddr_t& a, const sockaddr_t& b) {
  if (a.family() != b.family()) return false;
  if (a.is_ipv4()) return a.sin.sin_addr.s_addr == b.sin.sin_addr.s_addr && a.sin.sin_port == b.sin.sin_port;
  if (a.is_ipv6()) {
    return std::memcmp(&a.sin6.sin6_addr, &b.sin6.sin6_addr, sizeof(in6_addr)) == 0 &&
           a.sin6.sin6_flowinfo == b.sin6.sin6_flowinfo && a.sin6.sin6_port == b.sin6.sin6_port;
  }
  // Because these match, all unparsable entries share a single record in the pool instead of
  // filling it.
  return true;  // two unusable addresses
}

sockaddr_t VosSelector::parseAddress(const std::string& text, uint16_t port) {
  sockaddr_t a;
  if (text.find(':') != std::string::npos) {
    if (inet_pton(AF_INET6, text.c_str(), &a.sin6.sin6_addr) == 1) {
      // The family is set only after a successful parse, so a failed one leaves it unset and
      // select passes the server over.
      a.sin6.sin6_family = AF_INET6;
      a.sin6.sin6_port = htons(port);
    }
  } else if (commons::ipv4_2::is_dotted_quad(text)) {
    if (inet_pton(AF_INET, text.c_str(), &a.sin.sin_addr) == 1) {
      a.sin.sin_family = AF_INET;
      a.sin.sin_port = htons(port);
    }
  }
  return a;
}

VosSelector::ServerList::iterator VosSelector::find(ServerList& list, const sockaddr_t& address) {
  return std::find_if(list.begin(), list.end(), [&](const Server* s) { return sameAddress(s->address, address); });
}

VosSelector::ServerList::const_iterator VosSelector::find(const ServerList& list, const sockaddr_t& address) {
  return std::find_if(list.begin(), list.end(), [&](const Server* s) { return sameAddress(s->address, address); });
}

void VosSelector::countDropped(const char* what, const sockaddr_t& address) {
  // Every call adds to the totals, but a line is written only when the counter says one is due.
  if (m_dropped.count(m_clock())) {
    log(log_warning, "[vos] at most %u servers kept: %s %s; %llu dropped since the last line, %llu in all",
        static_cast<unsigned>(kMaxKnownServers), what, commons::ip::to_string(address).c_str(),
        static_cast<unsigned long long>(m_dropped.since_last_line()),
        static_cast<unsigned long long>(m_dropped.total()));
  }
}

void VosSelector::touch(Server* s) {
  // Listed again: the server is as new as the answer, so the ones no answer lists any more go first.
  // The known list keeps the order of adding.
  auto it = std::find(m_listed.begin(), m_listed.end(), s);
  // splice relinks the node in place, so nothing is allocated and iterators stay valid.
  if (it != m_listed.end()) m_listed.splice(m_listed.begin(), m_listed, it);
}

// Walks from the back of m_listed, where the servers unlisted for longest are, and skips those in
// use.
bool VosSelector::evictOldest() {
  for (auto it = m_listed.end(); it != m_listed.begin();) {
    --it;
    Server* s = *it;
    if (std::find(m_inuse.begin(), m_inuse.end(), s) != m_inuse.end()) continue;
    m_available.remove(s);
    m_disabled.remove(s);
    countDropped("forgot", s->address);
    m_listed.erase(it);
    // This destroys the server, so its address is logged and its raw pointers are removed from the
    // other lists first.
    m_known.remove_if([s](const std::unique_ptr<Server>& k) { return k.get() == s; });
    return true;
  }
  return false;
}

void VosSelector::updateVosList(const protocol::vos_address_list& list) {
  // Only the head of an oversized answer: the servers it prefers, and what would be left after
  // evicting for the rest anyway.
  auto end = list.end();
  if (list.size() > kMaxKnownServers) {
    end = list.begin() + kMaxKnownServers;
    // An answer of 70 entries has its first 64 processed and the last 6 counted; parsing these
    // serves just the log text.
    for (auto it = end; it != list.end(); ++it) countDropped("ignored", parseAddress(it->ip, it->port));
  }
  // Backwards, each to the front: the answer ends up in its own order ahead of older servers.
  for (auto it = std::make_reverse_iterator(end); it != list.rend(); ++it) {
    sockaddr_t address = parseAddress(it->ip, it->port);
    auto disabled = find(m_disabled, address);
    // Being listed again is what lifts a disabled server's ban, short of recycleAll. Clearing
    // selectedAt makes it selectable at once.
    if (disabled != m_disabled.end()) {
      Server* s = *disabled;
      m_disabled.erase(disabled);
      s->selectedAt = 0;
      m_available.push_front(s);
      log(log_info, "[vos] recycle server: %s", commons::ip::to_string(s->address).c_str());
      touch(s);
      continue;
    }
    auto available = find(m_available, address);
    // Only the listing order changes; the server keeps its place among the available ones. This
    // also absorbs duplicates within one answer.
    if (available != m_available.end()) {
      touch(*available);
      continue;
    }
    auto inuse = find(m_inuse, address);
    if (inuse != m_inuse.end()) {
      touch(*inuse);
      continue;
    }
    // With 64 known, two of them in use, and 64 new entries, the 62 idle servers go first. The
    // last two steps then evict the answer's own tail, which was added first, so its preferred
    // head survives.
    if (m_known.size() >= kMaxKnownServers && !evictOldest()) {
      countDropped("ignored", address);
      continue;
    }
    auto server = std::make_unique<Server>();
    server->address = address;
    server->ticket = it->ticket;
    m_available.push_front(server.get());
    log(log_info, "[vos] added server: %s", commons::ip::to_string(address).c_str());
    m_listed.push_front(server.get());
    // The move comes last because server.get() would be null after it; the Server stays at the
    // same heap address, so the pointers stored above remain valid.
    m_known.push_front(std::move(server));
  }
}

bool VosSelector::select(sockaddr_t& out, std::string& ticketOut, bool ipv4) {
  uint64_t now = m_clock();
  const int wanted = ipv4 ? AF_INET : AF_INET6;
  for (auto it = m_available.begin(); it != m_available.end(); ++it) {
    Server* s = *it;
    if (ipv4 && !s->address.is_ipv4()) continue;
    // Passes over a server already handed out in this same millisecond, so one that fails at once
    // is not picked again until the clock advances. At now = 5000 a stamp of 5000 is skipped and
    // 4999 is accepted.
    if (s->selectedAt != 0 && s->selectedAt >= now) {
      log(log_info, "[vos] %s not selected, ts=%u", commons::ip::to_string(s->address).c_str(), static_cast<unsigned>(s->selectedAt));
      continue;
    }
    sockaddr_t candidate = s->address;
    // An IPv6 request can use an IPv4 server through NAT64: 12 prefix bytes followed by the 4
    // address bytes. The port is already in network order and is copied as is.
    if (!ipv4 && s->address.is_ipv4()) {
      const unsigned char* prefix = commons::network::getIpv6Prefix();
      sockaddr_t v6;
      v6.sin6.sin6_family = AF_INET6;
      v6.sin6.sin6_port = s->address.sin.sin_port;
      std::memcpy(v6.sin6.sin6_addr.s6_addr, prefix ? prefix : kWellKnownPrefix, 12);
      std::memcpy(v6.sin6.sin6_addr.s6_addr + 12, &s->address.sin.sin_addr, 4);
      candidate = v6;
    }
    // Also rejects entries whose address could not be parsed.
    if (candidate.family() != wanted) continue;
    out = candidate;
    ticketOut = s->ticket;
    s->selectedAt = now;
    // The erase invalidates the loop iterator, so the function must return without advancing it.
    m_available.erase(it);
    m_inuse.push_back(s);
    log(log_info, "[vos] selected: %s", commons::ip::to_string(candidate).c_str());
    return true;
  }
  log(log_error, "[vos] No available vos can be selected. %d in list", static_cast<int>(m_available.size()));
  return false;
}

void VosSelector::reportFailure(const sockaddr_t& address, int reason) {
  auto it = find(m_inuse, address);
  if (it == m_inuse.end()) {
    log(log_warning, "[vos] reportFailure: cannot find in inuse list: %s", commons::ip::to_string(address).c_str());
    return;
  }
  Server* s = *it;
  m_inuse.erase(it);
  std::string text = commons::ip::to_string(s->address);
  switch (reason) {
    case kFailedToJoin:
      log(log_info, "[vos] VOS %s is disabled due to failing to join", text.c_str());
      // Out of reach of select until an answer lists it again or recycleAll runs.
      m_disabled.push_back(s);
      break;
    case kShutDown:
      log(log_info, "[vos] VOS %s shuts down", text.c_str());
      // At the front, so the next select tries this server before the others; unlisted reasons go
      // to the back instead.
      m_available.push_front(s);
      break;
    case kBroken:
      log(log_info, "[vos] VOS %s broken", text.c_str());
      m_available.push_front(s);
      break;
    case kNetworkDown:
      log(log_info, "[vos] VOS %s broken, network is down", text.c_str());
      m_available.push_front(s);
      break;
    default:
      m_available.push_back(s);
      break;
  }
}

bool VosSelector::timedout(const sockaddr_t& address, uint64_t now, uint64_t timeoutMs, bool touch) {
  auto it = find(m_inuse, address);
  if (it == m_inuse.end()) return false;
  // The first test keeps the unsigned subtraction from wrapping when the stamp is newer than the
  // caller's now. With a stamp of 10000 and a timeout of 5000, 14999 is still in time and 15000 is
  // not.
  if (now < (*it)->selectedAt || now - (*it)->selectedAt < timeoutMs) return false;
  // Here touch is the parameter, which hides the method. Restamping starts a new period, so the
  // same server is not reported again until another timeoutMs has passed.
  if (touch) (*it)->selectedAt = m_clock();
  return true;
}

bool VosSelector::isInuse(const sockaddr_t& address) const { return find(m_inuse, address) != m_inuse.end(); }

bool VosSelector::getInuseAddresses(commons::cjson::JsonWrapper& out) const {
  // On false, out is left untouched.
  if (m_inuse.empty()) {
    log(log_warning, "Failed to getInuseAddresses, there's no inuse server");
    return false;
  }
  out.setArrayType();
  for (const Server* s : m_inuse) {
    std::string item = s->address.address_text() + ":" + std::to_string(s->address.port());
    out.addStringValueToArray(item.c_str());
  }
  return true;
}

// Makes every known server available again, newest first, including disabled ones. Servers in use
// leave that list too, so timedout and reportFailure no longer find them. m_listed stays, as the
// set of known servers does not change.
void VosSelector::recycleAll() {
  m_available.clear();
  m_disabled.clear();
  m_inuse.clear();
  for (auto& s : m_known) {
    s->selectedAt = 0;
    m_available.push_back(s.get());
  }
}

void VosSelector::clearAll() {
  m_available.clear();
  m_disabled.clear();
  m_inuse.clear();
  m_listed.clear();
  // The owner is cleared after the lists that point into it. The drop totals are kept.
  m_known.clear();
}

}  // namespace rtc
}  // namespace tavro
