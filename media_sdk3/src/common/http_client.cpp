/*
 * Sends HTTP requests through libevent on the engine's event base: a GET client that can follow
 * redirects, a POST client, and a helper that builds a multipart/form-data body and sends it
 * through a POST client's interface. A request is set up in an http_context, handed to
 * evhttp_make_request, and ends in a static callback that turns libevent's result into a number or
 * event for the owner. The owner may delete the client or start another request at that point, so
 * the completion callbacks hold a copy of alive_ and compare generation_ before touching members
 * again. Headers and body parts must be added before the POST is made.
 */
#include "common/http_client.h"

#include <event2/buffer.h>
#include <event2/dns.h>
#include <event2/http.h>
#include <strings.h>

#include <cstdio>
#include <random>

#include "common/event_engine.h"
#include "common/log.h"
#include "common/sys_utils.h"

namespace tavro {
namespace commons {
namespace libevent {

namespace {
constexpr int kFailed = -14;     // the request could not be started
constexpr int kTransport = 14;   // callback value of a transport failure
constexpr int kDefaultPort = 80;
constexpr const char* kPostName = "http_make_post_request";

// evhttp_uri_parse gives null for a malformed URL; unique_ptr does not call the deleter then, so
// callers only test the pointer.
struct uri_deleter {
  void operator()(evhttp_uri* uri) const { evhttp_uri_free(uri); }
};
using uri_ptr = std::unique_ptr<evhttp_uri, uri_deleter>;
}  // namespace

// Freeing the connection also frees a request still queued on it, without calling its callback, so
// req is only forgotten here. The connection goes before the DNS base, which it may still be
// using. A second call finds null pointers and does nothing.
void http_context::close() {
  if (conn) {
    evhttp_connection_free(conn);
    conn = nullptr;
  }
  if (dns) {
    evdns_base_free(dns, 0);
    dns = nullptr;
  }
  req = nullptr;
}

// ---- GET client ----

http_client::http_client(event_engine& engine, const std::string& url, const std::string& host)
    : engine_(engine), host_(host), host_given_(!host.empty()), url_(url),
      alive_(std::make_shared<bool>(true)) {}

// Clearing *alive_ first tells a completion callback further up the stack, through its own copy of
// the pointer, that the members are gone.
http_client::~http_client() {
  *alive_ = false;
  callback_ = nullptr;
  chunk_callback_ = nullptr;
  context_.reset();
}

int http_client::initialize() { return make_get_request(url_); }

// Starts afresh with a new context and a redirect count of zero; redirects call make_request
// directly, so the count lasts over the whole chain. Returns 0 once the request is under way, or
// -14.
int http_client::make_get_request(const std::string& url) {
  context_.reset(new http_context());
  redirects_ = 0;
  uri_ptr uri(evhttp_uri_parse(url.c_str()));
  if (!uri) {
    log(log_error, "malformed url: '%s'", url.c_str());
    return kFailed;
  }
  return make_request(*context_, uri.get());
}

// Also runs for redirects, from inside the old request's callback. The strings read below belong
// to uri, not to the old request, so they stay valid after close().
int http_client::make_request(http_context& context, const evhttp_uri* uri) {
  context.close();
  const char* scheme = evhttp_uri_get_scheme(uri);
  if (!scheme || strcasecmp(scheme, "http") != 0) {
    log(log_error, "url must be http");
    return kFailed;
  }
  const char* host = evhttp_uri_get_host(uri);
  if (!host || !*host) {
    log(log_error, "url must have a host");
    return kFailed;
  }
  int port = evhttp_uri_get_port(uri);
  if (port == -1) port = kDefaultPort;
  const char* path = evhttp_uri_get_path(uri);
  std::string target = (path && *path) ? path : "/";
  const char* query = evhttp_uri_get_query(uri);
  if (query) {
    target += "?";
    target += query;
  }

  // With a null DNS base libevent resolves a host name in a blocking call, which holds up the loop
  // for that time.
  context.conn = evhttp_connection_base_bufferevent_new(engine_.base(), nullptr, nullptr, host,
                                                        static_cast<unsigned short>(port));
  if (!context.conn) {
    log(log_error, "evhttp_connection_base_bufferevent_new() failed");
    return kFailed;
  }
  evhttp_connection_set_max_body_size(context.conn, static_cast<ev_ssize_t>(kHttpMaxBodySize));
  context.req = evhttp_request_new(&http_client::on_done, this);
  if (!context.req) {
    log(log_error, "evhttp_request_new() failed");
    return kFailed;
  }
  // libevent learns of the chunk hook only here, so a chunk callback first set after this point
  // hears nothing of this request.
  if (chunk_callback_) evhttp_request_set_chunked_cb(context.req, &http_client::on_chunk);
  // A redirect may lead to another server: unless the caller named the host, each request names
  // its own URL's.
  if (!host_given_) host_ = host;
  evkeyvalq* headers = evhttp_request_get_output_headers(context.req);
  evhttp_add_header(headers, "Host", host_.c_str());
  evhttp_add_header(headers, "Connection", "close");

  // Raised before the request is made, so an outer on_done sees that a redirect replaced its
  // request. Otherwise it would clear the new req, and the new answer would be taken for a stale
  // one and reported as 14.
  ++generation_;
  // Kept in a local because a callback run inside the call below may already have cleared
  // context.req.
  evhttp_request* req = context.req;
  // A connection that fails at once completes the request (and calls back) inside this call.
  if (evhttp_make_request(context.conn, req, EVHTTP_REQ_GET, target.c_str()) != 0) {
    // libevent hands a request it could not queue back to the caller.
    evhttp_request_free(req);
    context.req = nullptr;
    log(log_error, "evhttp_make_request() failed");
    return kFailed;
  }
  return 0;
}

// Takes bytes out of the response buffer, so repeated calls walk through the body: 3000 bytes read
// with a 1024-byte buffer give 1024, 1024, 952, then 0. Once on_done has finished with the request
// there is nothing to read and the result is -14.
int http_client::get_data(char* buffer, size_t size) {
  if (!context_ || !context_->req) return kFailed;
  int n = evbuffer_remove(evhttp_request_get_input_buffer(context_->req), buffer, size);
  return n < 0 ? 0 : n;
}

// Maps an outcome to the owner's number: 200 gives 0, another status such as 404 is passed as it
// is, and a failure without a status gives 14.
void http_client::call_sink(evhttp_request* req, bool chunk) {
  // A copy is called, so the owner may replace the callback or delete the client while it runs.
  std::function<void(int)> sink = chunk ? chunk_callback_ : callback_;
  if (!sink) return;
  if (!req) {
    int err = socket_error();
    log(log_error, "some request failed - no idea which one though!");
    log(log_error, "socket error = %s (%d)", socket_error_to_string(err).c_str(), err);
    sink(kTransport);
    return;
  }
  // A request that is no longer the context's current one is reported as failed, without reading
  // its status.
  if (!context_ || req != context_->req) {
    sink(kTransport);
    return;
  }
  int status = evhttp_request_get_response_code(req);
  if ((status == 301 || status == 302) && follow_redirects_) {
    const char* location = evhttp_find_header(evhttp_request_get_input_headers(req), "Location");
    uri_ptr uri(location ? evhttp_uri_parse(location) : nullptr);
    if (!uri) {
      sink(kTransport);
      return;
    }
    // The count is tested before it is raised: with a limit of N, N redirects are followed and the
    // next one ends with 14.
    if (redirects_ >= kHttpMaxRedirects) {
      log(log_error, "too many redirects (%d), giving up", redirects_);
      sink(kTransport);
      return;
    }
    ++redirects_;
    // make_request may complete the new request at once, and its callback may delete this client;
    // the copy can still be read afterwards.
    std::shared_ptr<bool> alive = alive_;
    // The redirect replaces this request; its own outcome is what the callback hears.
    int rc = make_request(*context_, uri.get());
    if (rc != 0 && *alive) sink(kTransport);  // a redirect that cannot be followed ends the request
    return;
  }
  // A connection that could not be made still comes back with a request, but its response code is
  // 0.
  if (status == 0) {
    sink(kTransport);
  } else {
    sink(status == 200 ? 0 : status);
  }
}

void http_client::on_done(evhttp_request* req, void* arg) {
  auto* self = static_cast<http_client*>(arg);
  std::shared_ptr<bool> alive = self->alive_;
  uint64_t generation = self->generation_;
  self->call_sink(req, false);
  if (!*alive) return;
  // libevent frees the request when this returns (a failed one before the call): forget it,
  // unless the callback or a redirect made a new one.
  if (self->generation_ == generation && self->context_) self->context_->req = nullptr;
}

// libevent empties the input buffer when this returns, so the owner has to call get_data inside
// the chunk callback to keep the bytes.
void http_client::on_chunk(evhttp_request* req, void* arg) { static_cast<http_client*>(arg)->call_sink(req, true); }

// ---- POST client ----

http_client2::http_client2(event_engine& engine, const std::string& host, const std::string& path, uint16_t port)
    : engine_(engine),
      context_(new http_context()),
      host_(host),
      path_(path),
      port_(port),
      alive_(std::make_shared<bool>(true)) {}

http_client2::~http_client2() {
  *alive_ = false;
  body_.clear();
  headers_.clear();
  callback_ = nullptr;
  context_.reset();
}

// A second value for the same name replaces the first.
int http_client2::http_add_header(const std::string& name, const std::string& value) {
  headers_[name] = value;
  return 0;
}

// Parts are sent in the order added. Making the request does not clear them, so a later request on
// this client sends them again.
int http_client2::http_add_body_buff(const std::string& text) {
  body_.push_back(text);
  return 0;
}

void http_client2::deliver(http_client_event event, int value) {
  std::function<void(http_client_event, int)> fn = callback_;
  if (fn) fn(event, value);
}

// Returns -14 when the request could not be started, with no error event from this method;
// otherwise 0, with the outcome delivered through the callback.
int http_client2::http_make_post_request() {
  context_->close();
  context_->conn = evhttp_connection_base_new(engine_.base(), nullptr, host_.c_str(), port_);
  if (!context_->conn) {
    log(log_error, "%s, evhttp_connection_base_new() failed.", kPostName);
    return kFailed;
  }
  evhttp_connection_set_max_body_size(context_->conn, static_cast<ev_ssize_t>(kHttpMaxBodySize));
  context_->req = evhttp_request_new(&http_client2::on_http_done, this);
  if (!context_->req) {
    log(log_error, "%s, evhttp_request_new failed.", kPostName);
    return kFailed;
  }
  evkeyvalq* headers = evhttp_request_get_output_headers(context_->req);
  evhttp_add_header(headers, "host", host_.c_str());
  for (const auto& h : headers_) {
    if (evhttp_add_header(headers, h.first.c_str(), h.second.c_str()) != 0) {
      // libevent refuses names and values that would break the header block (CR, LF).
      log(log_warning, "%s, header %s refused.", kPostName, h.first.c_str());
    }
  }
  evbuffer* out = evhttp_request_get_output_buffer(context_->req);
  if (!out) {
    log(log_error, "%s, evhttp_request_get_output_buffer failed.", kPostName);
    return kFailed;
  }
  // evbuffer_add copies the bytes. The whole body must be in place before the request is made,
  // because libevent takes Content-Length from this buffer's size.
  for (const std::string& part : body_) evbuffer_add(out, part.data(), part.size());

  // Both values are taken before the call, since a request that fails inside it runs the callback,
  // which may delete the client or start another POST.
  std::shared_ptr<bool> alive = alive_;
  uint64_t generation = ++generation_;
  evhttp_request* req = context_->req;
  if (evhttp_make_request(context_->conn, req, EVHTTP_REQ_POST, path_.c_str()) != 0) {
    evhttp_request_free(req);
    context_->req = nullptr;
    log(log_error, "%s, evhttp_make_request fail", kPostName);
    return kFailed;
  }
  // A request that already failed inside the call above has had its error callback; announcing it
  // as made after that would contradict it.
  if (*alive && generation_ == generation && context_->req == req) deliver(http_event_request_made, 0);
  return 0;
}

// A null or outdated request gives http_event_error with 0, one without a response code gives
// http_event_error with 1. Any real status, 404 or 302 included, is delivered as
// http_event_response; redirects are not followed here.
void http_client2::on_http_done(evhttp_request* req, void* arg) {
  auto* self = static_cast<http_client2*>(arg);
  std::shared_ptr<bool> alive = self->alive_;
  uint64_t generation = self->generation_;
  bool current = req && self->context_ && req == self->context_->req;
  if (self->callback_) {
    if (!current) {
      self->deliver(http_event_error, 0);
    } else {
      int status = evhttp_request_get_response_code(req);
      if (status != 0) {
        self->deliver(http_event_response, status);
      } else {
        self->deliver(http_event_error, 1);
      }
    }
  }
  if (!*alive) return;
  if (self->generation_ == generation && self->context_) self->context_->req = nullptr;
}

}  // namespace libevent

// ---- multipart/form-data ----

http_multipart_helper::http_multipart_helper(http_client_base2* client) : client_(client), boundary_("====TavroLab") {}

// Kept as a list and passed on in order when the request is made; http_client2 then keeps the last
// value given for a name.
int http_multipart_helper::http_add_header(const std::string& name, const std::string& value) {
  headers_.emplace_back(name, value);
  return 0;
}

int http_multipart_helper::http_add_multipart(const std::string& name, const std::string& value) {
  parts_.emplace_back(name, value);
  return 0;
}

int http_multipart_helper::http_add_file_multipart(const std::string& name, const std::string& file_name,
                                                   const std::string& content) {
  files_.push_back({name, file_name, content});
  return 0;
}

// Looks for the delimiter anywhere in names, file names and contents, not only at the start of a
// line, so it may report a harmless match but misses none within a string.
bool http_multipart_helper::boundary_occurs() const {
  const std::string mark = "--" + boundary_;
  for (const auto& p : parts_) {
    if (p.first.find(mark) != std::string::npos || p.second.find(mark) != std::string::npos) return true;
  }
  for (const auto& f : files_) {
    if (f.name.find(mark) != std::string::npos || f.file_name.find(mark) != std::string::npos ||
        f.content.find(mark) != std::string::npos) {
      return true;
    }
  }
  return false;
}

int http_multipart_helper::http_make_post_request() {
  if (!client_) return -1;
  // A part that holds the boundary line (a log can hold any text) would end early at the server:
  // the boundary then gets a random tail until no part holds it.
  if (boundary_occurs()) {
    std::random_device random;
    // Each try starts from the same base, so a new tail replaces the last one instead of growing
    // the boundary. The tail is a dash and eight hex digits, 10 bytes with the terminator.
    const std::string base = boundary_;
    do {
      char tail[18];
      snprintf(tail, sizeof(tail), "-%08x", static_cast<unsigned>(random()));
      boundary_ = base + tail;
    } while (boundary_occurs());
  }
  for (const auto& h : headers_) client_->http_add_header(h.first, h.second);
  // Comes after the boundary is settled, as the header and the body must carry the same one, and
  // after the caller's headers, so that in http_client2 it replaces a Content-Type they set.
  client_->http_add_header("Content-Type", "multipart/form-data; boundary=" + boundary_);
  // A field a=1 becomes the delimiter line, its Content-Disposition line, an empty line, "1" and a
  // line break. That last break belongs to the next delimiter, not to the value.
  for (const auto& p : parts_) {
    client_->http_add_body_buff("--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + p.first +
                                "\"\r\n\r\n");
    client_->http_add_body_buff(p.second);
    client_->http_add_body_buff("\r\n");
  }
  for (const auto& f : files_) {
    client_->http_add_body_buff("--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + f.name +
                                "\"; filename=\"" + f.file_name +
                                "\"\r\nContent-Type: application/octet-stream\r\n\r\n");
    client_->http_add_body_buff(f.content);
    client_->http_add_body_buff("\r\n");
  }
  // The two dashes at the end mark the last delimiter; it is added even when there are no parts.
  client_->http_add_body_buff("--" + boundary_ + "--\r\n");
  return client_->http_make_post_request();
}

}  // namespace commons
}  // namespace tavro
