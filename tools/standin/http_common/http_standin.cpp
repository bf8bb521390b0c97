/*
 * Runs an HTTP listener on loopback and keeps what it is asked. start() binds the socket and then
 * launches the loop thread, where on_request() records a request, logs it and passes it to the
 * derived class's answer(), which can respond through reply(). stop() ends that thread before it
 * frees the listener. The two free functions at the end pick decoded parameters out of a request
 * target.
 */
#include "http_common/http_standin.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/http.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <fstream>

namespace tavro {
namespace standin {

// Only the pointer in name is kept, so the text must outlive this object.
HttpStandin::HttpStandin(uint16_t port, const std::string& logPath, const char* name)
    : port_(port), logPath_(logPath), name_(name) {}

HttpStandin::~HttpStandin() { stop(); }

int HttpStandin::start() {
  if (!engine_.valid() || http_) return -1;
  // A client that gives up on a long answer closes while the listener still writes: the write
  // fails instead of the process ending (the stand-ins run inside test programs too).
  ::signal(SIGPIPE, SIG_IGN);
  http_ = engine_.http_listen(port_, this, htonl(INADDR_LOOPBACK));
  if (!http_) return -1;
  uint16_t bound = 0;
  // With port 0 the system picks the port, so the real one is read back from the socket; the
  // captureless lambda hands it out through arg.
  evhttp_foreach_bound_socket(
      http_,
      [](evhttp_bound_socket* s, void* arg) {
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        if (::getsockname(evhttp_bound_socket_get_fd(s), reinterpret_cast<sockaddr*>(&a), &len) == 0) {
          *static_cast<uint16_t*>(arg) = ntohs(a.sin_port);
        }
      },
      &bound);
  port_ = bound;
  // A keep-alive timer holds the loop open while no request is in flight.
  loop_ = std::thread([this] {
    struct Idle : base::net_timer_listener {
      void on_timer(short) override {}
    } idle;
    // idle lives on this thread's stack, so the timer is removed before the lambda returns.
    event* timer = engine_.add_timer(3600ull * 1000000, &idle);
    engine_.run();
    engine_.remove_timer(timer);
  });
  return 0;
}

// A second call does nothing, since the thread is no longer joinable and http_ is null.
void HttpStandin::stop() {
  if (loop_.joinable()) {
    engine_.stop(nullptr);
    loop_.join();
  }
  if (http_) {
    evhttp_free(http_);
    http_ = nullptr;
  }
}

std::vector<SeenHttpRequest> HttpStandin::requests() const {
  std::lock_guard<std::mutex> g(lock_);
  return requests_;
}

size_t HttpStandin::requestCount() const {
  std::lock_guard<std::mutex> g(lock_);
  return requests_.size();
}

void HttpStandin::logLine(const std::string& line) {
  if (logPath_.empty()) {
    std::printf("%s %s\n", name_, line.c_str());
    std::fflush(stdout);
    return;
  }
  // The temporary stream closes at the end of the statement, so each line is flushed to the file
  // at once.
  std::ofstream(logPath_, std::ios::app) << name_ << " " << line << "\n";
}

void HttpStandin::reply(evhttp_request* request, int code, const std::string& body, const char* contentType) {
  if (contentType) evhttp_add_header(evhttp_request_get_output_headers(request), "Content-Type", contentType);
  engine_.http_reply(request, body.empty() ? nullptr : body.data(), static_cast<int>(body.size()), code,
                     code == 200 ? "OK" : "Status");
}

void HttpStandin::on_request(evhttp_request* request) {
  SeenHttpRequest seen;
  const char* uri = evhttp_request_get_uri(request);
  seen.uri = uri ? uri : "";
  const char* host = evhttp_find_header(evhttp_request_get_input_headers(request), "Host");
  seen.host = host ? host : "";
  {
    // Recorded before answering, so a client that has its reply finds its request in requests().
    // The lock ends with this block, so answer() may call requests() without deadlock.
    std::lock_guard<std::mutex> g(lock_);
    requests_.push_back(seen);
  }
  logLine("GET " + seen.uri + " Host: " + seen.host);
  answer(request, seen.uri);
}

// "%2F" gives 2 * 16 + 15 = 47, a slash. A '+' stays as it is, and out is untouched on failure.
bool percentDecode(const std::string& text, std::string& out) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string decoded;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int high = hex(text[i + 1]), low = hex(text[i + 2]);
    if (high < 0 || low < 0) return false;
    decoded.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  out = decoded;
  return true;
}

// The first pair with the name decides, even if its value is malformed; a name without '=' is
// passed over. For y in "/a?x=1&y=%20", start goes from 3 to 7 and out becomes one space.
bool queryValue(const std::string& uri, const std::string& name, std::string& out) {
  const size_t q = uri.find('?');
  if (q == std::string::npos) return false;
  size_t start = q + 1;
  while (start <= uri.size()) {
    size_t end = uri.find('&', start);
    if (end == std::string::npos) end = uri.size();
    const std::string pair = uri.substr(start, end - start);
    const size_t eq = pair.find('=');
    if (eq != std::string::npos && pair.compare(0, eq, name) == 0 && eq == name.size()) {
      return percentDecode(pair.substr(eq + 1), out);
    }
    start = end + 1;
  }
  return false;
}

}  // namespace standin
}  // namespace tavro
