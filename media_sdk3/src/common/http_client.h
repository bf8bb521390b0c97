// HTTP/1.1 clients of the RTC stack on libevent's evhttp, run on the engine thread: a GET client
// that fetches one URL (policy documents), a POST client that sends headers and a body assembled
// from buffers (log upload), and a multipart/form-data formatter over any POST client.
//
// Re-entry contract (as libevent documents for its own objects): any callback may delete the
// client, or start a new request on it. A client serves one request at a time; a new request closes
// the previous connection first, and a closed or destroyed client's request never calls back.
// Callbacks may also run inside the call that starts a request, when the connection fails at once
// (a host name that does not resolve). Connection and read time-outs are libevent's defaults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>

struct evdns_base;
struct evhttp_connection;
struct evhttp_request;
struct evhttp_uri;

namespace tavro {
namespace commons {

class http_client_base {
 public:
  virtual ~http_client_base() = default;
  virtual int initialize() = 0;
  // The int is 0 for success (200), 14 for a transport failure, or the HTTP status.
  virtual void set_request_callback(std::function<void(int)>&& fn) = 0;
  virtual void set_request_chunked_callback(std::function<void(int)>&& fn) = 0;
  virtual int get_data(char* buffer, size_t size) = 0;
  // Whether the next requests follow 301 and 302 answers (the default). Without following, such an
  // answer ends the request with its status: a caller that hands a secret to the server it asked
  // does not let that server send it elsewhere.
  virtual void set_follow_redirects(bool) {}
};

class http_client_base2 {
 public:
  enum http_client_event {
    http_event_request_made = 0,  // handed to the connection
    http_event_response = 1,      // the int is the status code
    http_event_error = 2,         // 1: ended without a status code; 0: no known request
  };
  virtual ~http_client_base2() = default;
  virtual int http_add_header(const std::string& name, const std::string& value) = 0;
  virtual int http_add_body_buff(const std::string& text) = 0;
  virtual void set_request_callback(std::function<void(http_client_event, int)>&& fn) = 0;
  virtual int http_make_post_request() = 0;
};

namespace libevent {

class event_engine;

// The libevent objects of one request.
struct http_context {
  evdns_base* dns = nullptr;  // never created by the clients; released when present
  evhttp_connection* conn = nullptr;
  evhttp_request* req = nullptr;  // owned by the connection until it completes

  http_context() = default;
  ~http_context() { close(); }
  http_context(const http_context&) = delete;
  http_context& operator=(const http_context&) = delete;
  // Frees the connection and with it any pending request (whose callback then never runs).
  void close();
};

// Limits that keep a misbehaving server from holding a client: redirects followed per request and
// the largest response body accepted. Beyond either the request ends with 14.
constexpr int kHttpMaxRedirects = 5;
constexpr size_t kHttpMaxBodySize = 256 * 1024;

class http_client : public http_client_base {
 public:
  // host is the Host header to send; empty means the URL's host.
  http_client(event_engine& engine, const std::string& url, const std::string& host);
  ~http_client() override;
  http_client(const http_client&) = delete;
  http_client& operator=(const http_client&) = delete;

  int initialize() override;
  // 0 when started; -14 when the URL is not usable or the request could not be made.
  int make_get_request(const std::string& url);
  void set_request_callback(std::function<void(int)>&& fn) override { callback_ = std::move(fn); }
  void set_request_chunked_callback(std::function<void(int)>&& fn) override { chunk_callback_ = std::move(fn); }
  // Moves up to size bytes of the current response body into buffer; meant for the callbacks.
  int get_data(char* buffer, size_t size) override;
  void set_follow_redirects(bool follow) override { follow_redirects_ = follow; }

 private:
  int make_request(http_context& context, const evhttp_uri* uri);
  // Delivers a completion (chunk false) or a body chunk to its callback; follows redirects.
  void call_sink(evhttp_request* req, bool chunk);
  static void on_done(evhttp_request* req, void* arg);
  static void on_chunk(evhttp_request* req, void* arg);

  event_engine& engine_;
  std::unique_ptr<http_context> context_;
  std::function<void(int)> callback_;
  std::function<void(int)> chunk_callback_;
  std::string host_;
  bool host_given_;
  std::string url_;
  int redirects_ = 0;
  bool follow_redirects_ = true;
  // Counts requests made, so a callback that started a new one is told from the one that ended.
  uint64_t generation_ = 0;
  // Cleared by the destructor; paths that call out check it before touching the client again.
  std::shared_ptr<bool> alive_;
};

class http_client2 : public http_client_base2 {
 public:
  http_client2(event_engine& engine, const std::string& host, const std::string& path, uint16_t port);
  ~http_client2() override;
  http_client2(const http_client2&) = delete;
  http_client2& operator=(const http_client2&) = delete;

  // A later value for the same name replaces the earlier one.
  int http_add_header(const std::string& name, const std::string& value) override;
  int http_add_body_buff(const std::string& text) override;
  void set_request_callback(std::function<void(http_client_event, int)>&& fn) override { callback_ = std::move(fn); }
  // 0 when started, -14 when it could not be.
  int http_make_post_request() override;

 private:
  static void on_http_done(evhttp_request* req, void* arg);
  void deliver(http_client_event event, int value);

  event_engine& engine_;
  std::unique_ptr<http_context> context_;
  std::function<void(http_client_event, int)> callback_;
  std::string host_;
  std::string path_;
  uint16_t port_;
  std::map<std::string, std::string> headers_;  // byte-wise ascending by name
  std::list<std::string> body_;
  uint64_t generation_ = 0;
  std::shared_ptr<bool> alive_;
};

}  // namespace libevent

// Formats a multipart/form-data body into a POST client (not owned): text parts first, then file
// parts, each closed by "\r\n", then the closing boundary line. The boundary is "====TavroLab",
// with a random tail when a part holds it.
class http_multipart_helper {
 public:
  explicit http_multipart_helper(http_client_base2* client);

  void set_boundary(const std::string& boundary) { boundary_ = boundary; }
  int http_add_header(const std::string& name, const std::string& value);
  int http_add_multipart(const std::string& name, const std::string& value);
  int http_add_file_multipart(const std::string& name, const std::string& file_name, const std::string& content);
  // -1 without a client; else the client's own result.
  int http_make_post_request();

 private:
  struct file_part {
    std::string name;
    std::string file_name;
    std::string content;
  };

  bool boundary_occurs() const;  // whether "--" + boundary_ is in a name or a value

  http_client_base2* client_;
  std::string boundary_;
  std::list<std::pair<std::string, std::string>> headers_;
  std::list<std::pair<std::string, std::string>> parts_;
  std::list<file_part> files_;
};

}  // namespace commons
}  // namespace tavro
