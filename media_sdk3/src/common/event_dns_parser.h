// Asynchronous name resolution on the event loop: at most one pending query per requester, the
// answer delivered as a list of address texts. Everything runs on the loop thread.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

struct addrinfo;
struct event;
struct event_base;
struct evdns_base;
struct evdns_getaddrinfo_request;

namespace tavro {
namespace commons {

class io_engine_base;
class dns_parser_manager;

class dns_parser_base {
 public:
  virtual ~dns_parser_base() = default;
  virtual bool query(io_engine_base* engine, const std::string& host, const std::vector<std::string>* servers,
                     int family, int socktype, int protocol, int flags) = 0;
  virtual void cancel() = 0;
};

class dns_parser_manager {
 public:
  using callback_type = std::function<void(int error, const std::vector<std::string>& addresses)>;
  using parser_maker = dns_parser_base* (*)(dns_parser_manager*, void* requester);

  struct parser_item {
    dns_parser_base* parser = nullptr;
    callback_type callback;
  };

  dns_parser_manager() = default;
  ~dns_parser_manager();
  dns_parser_manager(const dns_parser_manager&) = delete;
  dns_parser_manager& operator=(const dns_parser_manager&) = delete;

  void set_parser_maker(parser_maker maker) { maker_ = maker; }
  bool create_parser(void* requester, callback_type&& callback, io_engine_base* engine, const std::string& host,
                     const std::vector<std::string>* servers, int family, int socktype, int protocol, int flags);
  void erase_handler(void* requester);
  void on_parse(void* requester, int error, const addrinfo* result);
  bool has_parser(void* requester) const { return table_.count(requester) != 0; }
  // A finished query is deleted on the next loop turn, not inside the resolver's callback.
  void retire(dns_parser_base* parser, event_base* base);

 private:
  static void on_purge(int fd, short what, void* arg);

  parser_maker maker_ = nullptr;
  std::unordered_map<void*, parser_item> table_;
  std::vector<dns_parser_base*> retired_;
  event* purge_ = nullptr;
};

// The requester's handle: destroying it cancels the query without a callback.
class dns_parser {
 public:
  dns_parser(dns_parser_manager* manager, void* requester) : manager_(manager), requester_(requester) {}
  ~dns_parser() {
    if (manager_) manager_->erase_handler(requester_);
  }
  dns_parser(const dns_parser&) = delete;
  dns_parser& operator=(const dns_parser&) = delete;

 private:
  dns_parser_manager* manager_;
  void* requester_;
};

namespace libevent {

class dns_parser_impl : public dns_parser_base {
 public:
  dns_parser_impl(dns_parser_manager* manager, void* requester) : manager_(manager), requester_(requester) {}
  ~dns_parser_impl() override;
  bool query(io_engine_base* engine, const std::string& host, const std::vector<std::string>* servers, int family,
             int socktype, int protocol, int flags) override;
  void cancel() override;

 private:
  struct ticket;
  static void on_answer(int error, addrinfo* result, void* arg);

  evdns_base* dns_ = nullptr;
  evdns_getaddrinfo_request* request_ = nullptr;
  dns_parser_manager* manager_;
  void* requester_;
  event_base* loop_ = nullptr;
  // The resolver's callback argument; outlives this query when a cancelled answer comes late.
  ticket* ticket_ = nullptr;
};

dns_parser_base* create_dns_parser(dns_parser_manager* manager, void* requester);

// The resolver configuration read for the system's name servers ("/etc/resolv.conf").
void set_dns_config_file(const std::string& path);

}  // namespace libevent
}  // namespace commons
}  // namespace tavro
