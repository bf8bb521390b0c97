#include "common/event_dns_parser.h"

#include <event2/dns.h>
#include <event2/event.h>
#include <event2/util.h>
#include <netdb.h>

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
  for (auto& entry : table_) delete entry.second.parser;
  table_.clear();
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
    if (it != table_.end() && it->second.parser == parser) {
      table_.erase(it);
      delete parser;  // a query that did not start is not answered and would never free itself
    }
  }
  return ok;
}

void dns_parser_manager::erase_handler(void* requester) {
  auto it = table_.find(requester);
  if (it == table_.end()) return;
  dns_parser_base* parser = it->second.parser;
  table_.erase(it);
  // The resolver's late answer to the cancelled request finds nobody; the query can go now.
  parser->cancel();
  delete parser;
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
  // The entry goes before the callback runs, so the callback may drop its handle or start a new
  // query for the same requester.
  callback_type callback = std::move(it->second.callback);
  table_.erase(it);
  callback(error, addresses);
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

struct dns_parser_impl::ticket {
  dns_parser_impl* owner;
};

void set_dns_config_file(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_config_lock);
  g_config_file = path;
}

dns_parser_base* create_dns_parser(dns_parser_manager* manager, void* requester) {
  return new dns_parser_impl(manager, requester);
}

dns_parser_impl::~dns_parser_impl() {
  cancel();
  delete ticket_;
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
  // The system's name servers; with none configured only the caller's servers are asked.
  evdns_base_resolv_conf_parse(dns_, DNS_OPTIONS_ALL | DNS_OPTION_NAMESERVERS_NO_DEFAULT, config_file().c_str());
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
  ticket_ = new ticket{this};
  evdns_getaddrinfo_request* r =
      evdns_getaddrinfo(dns_, host.c_str(), nullptr, &hints, &dns_parser_impl::on_answer, ticket_);
  // A numeric host is answered inside that call; this query is then retired, not yet deleted.
  if (r && manager_ && manager_->has_parser(requester_)) request_ = r;
  return true;
}

void dns_parser_impl::cancel() {
  if (!request_) return;
  // The resolver answers a cancelled request later; the ticket, now its own, takes that answer.
  ticket_->owner = nullptr;
  ticket_ = nullptr;
  evdns_getaddrinfo_request* r = request_;
  request_ = nullptr;
  evdns_getaddrinfo_cancel(r);
}

void dns_parser_impl::on_answer(int error, addrinfo* result, void* arg) {
  auto* t = static_cast<ticket*>(arg);
  dns_parser_impl* self = t ? t->owner : nullptr;
  if (!self) {
    delete t;  // the query is gone; nobody waits for this answer
    if (result) evutil_freeaddrinfo(result);
    return;
  }
  self->request_ = nullptr;
  dns_parser_manager* manager = self->manager_;
  if (manager) {
    manager->on_parse(self->requester_, error, result);
    manager->retire(self, self->loop_);
  }
  if (result) evutil_freeaddrinfo(result);
}

}  // namespace libevent
}  // namespace commons
}  // namespace tavro
