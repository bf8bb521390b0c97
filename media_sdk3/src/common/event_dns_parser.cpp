#include "common/event_dns_parser.h"

#include <event2/dns.h>
#include <event2/event.h>
#include <event2/util.h>
#include <netdb.h>

#include <cassert>
#include <mutex>

#include "common/event_engine.h"
#include "common/ip.h"
#include "common/log.h"

namespace tavro {
namespace commons {

namespace {
std::mutex g_config_lock;
std::string g_config_file = "/etc/resolv.conf";

std::string config_file() {
  std::lock_guard<std::mutex> lock(g_config_lock);
  return g_config_file;
}
}  // namespace

dns_parser_manager::~dns_parser_manager() {
  // A pending query cannot be deleted: the resolver still has to answer its cancellation.
  std::unordered_map<void*, parser_item> table;
  table.swap(table_);
  for (auto& entry : table) entry.second.parser->cancel();
  for (dns_parser_base* p : retired_) delete p;
  retired_.clear();
  if (purge_) event_free(purge_);
}

bool dns_parser_manager::create_parser(void* requester, callback_type&& callback, io_engine_base* engine,
                                       const std::string& host, const std::vector<std::string>* servers, int family,
                                       int socktype, int protocol, int flags) {
  if (!maker_) return false;
  dns_parser_base* parser = maker_(this, requester);
  if (!parser) return false;
  if (table_.count(requester)) {
    delete parser;  // never started: freed here
    return false;
  }
  table_[requester] = parser_item{parser, std::move(callback)};
  bool ok = parser->query(engine, host, servers, family, socktype, protocol, flags);
  if (!ok) {
    auto it = table_.find(requester);
    if (it != table_.end() && it->second.parser == parser) table_.erase(it);
    delete parser;  // a query that did not start is not answered and would never free itself
  }
  return ok;
}

void dns_parser_manager::erase_handler(void* requester) {
  auto it = table_.find(requester);
  if (it == table_.end()) return;
  dns_parser_base* parser = it->second.parser;
  table_.erase(it);
  parser->cancel();
}

void dns_parser_manager::on_parse(void* requester, int error, const addrinfo* result) {
  auto it = table_.find(requester);
  if (it == table_.end()) return;
  std::vector<std::string> addresses;
  if (error == 0) {
    for (const addrinfo* ai = result; ai; ai = ai->ai_next) {
      ip::sockaddr_t address = ip::from_sockaddr(ai->ai_addr, ai->ai_addrlen);
      std::string text = address.address_text();
      if (address.is_ipv4()) {
        log(log_info, "[dns] parsed ip %s", text.c_str());
        if (!ipv4_2::is_valid(text)) continue;  // the wildcard address is no answer
      }
      if (!text.empty()) addresses.push_back(text);
    }
  }
  // The entry stays while the callback runs, so a new query for the same requester is refused
  // there; the callback is moved out because the callback may drop its handle (and the entry).
  dns_parser_base* parser = it->second.parser;
  callback_type callback = std::move(it->second.callback);
  callback(error, addresses);
  it = table_.find(requester);
  if (it != table_.end() && it->second.parser == parser) table_.erase(it);
}

void dns_parser_manager::retire(dns_parser_base* parser, event_base* base) {
  retired_.push_back(parser);
  if (!purge_ && base) purge_ = event_new(base, -1, 0, &dns_parser_manager::on_purge, this);
  if (purge_) {
    timeval now = {0, 0};
    event_add(purge_, &now);
  }
}

void dns_parser_manager::on_purge(int, short, void* arg) {
  auto* self = static_cast<dns_parser_manager*>(arg);
  std::vector<dns_parser_base*> done;
  done.swap(self->retired_);
  for (dns_parser_base* p : done) delete p;
}

namespace libevent {

void set_dns_config_file(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_config_lock);
  g_config_file = path;
}

dns_parser_base* create_dns_parser(dns_parser_manager* manager, void* requester) {
  return new dns_parser_impl(manager, requester);
}

dns_parser_impl::~dns_parser_impl() {
  if (dns_) evdns_base_free(dns_, 0);
}

bool dns_parser_impl::query(io_engine_base* engine, const std::string& host, const std::vector<std::string>* servers,
                            int family, int socktype, int protocol, int flags) {
  auto* ev_engine = static_cast<event_engine*>(engine);
  loop_ = ev_engine ? ev_engine->base() : nullptr;
  if (loop_) dns_ = evdns_base_new(loop_, 0);
  if (!dns_) {
    log(log_warning, "[dns] cannot create evdns for query");
    return false;
  }
  // The system's name servers, as EVDNS_BASE_INITIALIZE_NAMESERVERS reads them (from a file
  // that tests may replace): without a server there, libevent falls back to 127.0.0.1.
  evdns_base_resolv_conf_parse(dns_, DNS_OPTIONS_ALL, config_file().c_str());
  if (servers) {
    for (const std::string& s : *servers) {
      if (!s.empty()) evdns_base_nameserver_ip_add(dns_, s.c_str());
    }
  }
  if (evdns_base_count_nameservers(dns_) == 0) {
    log(log_warning, "[dns] cannot find dns server");
    return false;
  }
  evutil_addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_flags = flags;
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  hints.ai_protocol = protocol;
  evdns_getaddrinfo_request* r =
      evdns_getaddrinfo(dns_, host.c_str(), nullptr, &hints, &dns_parser_impl::on_answer, this);
  // A numeric host is answered inside that call: nothing is pending then, and the query is
  // already on its way to being freed.
  if (!answered_) request_ = r;
  return true;
}

void dns_parser_impl::cancel() {
  manager_ = nullptr;
  if (!request_) return;
  evdns_getaddrinfo_request* r = request_;
  request_ = nullptr;
  evdns_getaddrinfo_cancel(r);
}

void dns_parser_impl::on_answer(int error, addrinfo* result, void* arg) {
  auto* self = static_cast<dns_parser_impl*>(arg);
  // The resolver hands back the query that started the request.
  assert(self != nullptr);
  self->request_ = nullptr;
  self->answered_ = true;
  // A cancelled query has no manager: its answer goes nowhere.
  if (self->manager_) self->manager_->on_parse(self->requester_, error, result);
  if (result) evutil_freeaddrinfo(result);
  // The callback may have cancelled this query (dropping its handle), which detaches it.
  if (self->manager_) {
    self->manager_->retire(self, self->loop_);
  } else {
    self->free_later();
  }
}

void dns_parser_impl::free_later() {
  timeval now = {0, 0};
  if (loop_ && event_base_once(loop_, -1, EV_TIMEOUT, &dns_parser_impl::on_free, this, &now) == 0)
    return;
  // Out of memory: freeing it here could pull the evdns base from under the resolver's own
  // callback (or under query()), so the query is given up instead.
  log(log_error, "[dns] a finished query cannot be freed");
}

void dns_parser_impl::on_free(int, short, void* arg) { delete static_cast<dns_parser_impl*>(arg); }

}  // namespace libevent
}  // namespace commons
}  // namespace tavro
