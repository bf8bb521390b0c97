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
  // Cancels every pending query without a callback; each frees itself once the resolver has
  // answered its cancellation, on a later turn of the loop (the event engine's end gives it that
  // turn when the loop has stopped).
  ~dns_parser_manager();
  dns_parser_manager(const dns_parser_manager&) = delete;
  dns_parser_manager& operator=(const dns_parser_manager&) = delete;

  void set_parser_maker(parser_maker maker) { maker_ = maker; }
  bool create_parser(void* requester, callback_type&& callback, io_engine_base* engine, const std::string& host,
                     const std::vector<std::string>* servers, int family, int socktype, int protocol, int flags);
  // Cancels the requester's query: no callback follows. The query itself lives on until the
  // resolver has answered the cancellation.
  void erase_handler(void* requester);
  void on_parse(void* requester, int error, const addrinfo* result);
  bool has_parser(void* requester) const { return table_.count(requester) != 0; }
  // A query whose answer has been delivered is deleted on the next loop turn, not inside the
  // resolver's callback; the manager's end deletes what is still waiting.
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

// One query on an evdns base of its own. Ownership: until query() has started a request the
// creator deletes it; from then on the resolver answers exactly once (with
// EVUTIL_EAI_CANCEL after a cancel) and the query must outlive that answer, because libevent
// still reaches the evdns base when it delivers it. After the answer the query is retired to
// its manager, or, once cancelled and detached from it, deletes itself on the next loop turn.
class dns_parser_impl : public dns_parser_base {
 public:
  dns_parser_impl(dns_parser_manager* manager, void* requester) : manager_(manager), requester_(requester) {}
  // Only for a query without an outstanding request (see above).
  ~dns_parser_impl() override;
  bool query(io_engine_base* engine, const std::string& host, const std::vector<std::string>* servers, int family,
             int socktype, int protocol, int flags) override;
  // Detaches the query from its manager and cancels its request; it frees itself after the
  // cancellation's answer.
  void cancel() override;

 private:
  static void on_answer(int error, addrinfo* result, void* arg);
  static void on_free(int fd, short what, void* arg);
  void free_later();

  evdns_base* dns_ = nullptr;
  evdns_getaddrinfo_request* request_ = nullptr;
  dns_parser_manager* manager_;
  void* requester_;
  event_base* loop_ = nullptr;
  bool answered_ = false;
};

dns_parser_base* create_dns_parser(dns_parser_manager* manager, void* requester);

// The resolver configuration read for the system's name servers ("/etc/resolv.conf").
void set_dns_config_file(const std::string& path);

}  // namespace libevent
}  // namespace commons
}  // namespace tavro
