/*
 * Runs the GET and POST clients against loopback sockets and checks both the values their
 * callbacks report and the requests the server received. The servers and the clients share one
 * event base, so a test has to pump it with run_until or run_for before a request can move.
 * test_server records a request first and then picks its answer by path, so a test can compare
 * what was sent with what came back. A GET ends in one callback value: 0 for a 200 answer, the
 * HTTP status for another final answer, 14 for a failure. A POST reports pairs of event and value,
 * beginning with the request-made event.
 */
#include "common/http_client.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/event_engine.h"
#include "common/io_engine.h"
#include "log_capture.h"
#include "loop_runner.h"

namespace tavro {
namespace commons {
namespace {

using libevent::event_engine;
using testing::log_capture;
using testing::run_for;
using testing::run_until;

// Time limit in milliseconds given to run_until for a request to finish.
constexpr int kWaitMs = 20000;
// 307200 bytes, above the 256 KiB (262144 bytes) at which the "/big" rows expect a failure. At or
// below that limit those rows would no longer test an over-long body.
constexpr size_t kBigBody = 300 * 1024;

// One request as the server received it. Headers stay a list of pairs, not a map, so a header sent
// twice remains visible as two entries.
struct seen_request {
  std::string method;
  std::string uri;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Counts matches without regard to case, since HTTP header names are case-insensitive: "Host"
  // and "host" together give 2. Each comparison adds 1 or 0.
  size_t header_count(const std::string& name) const {
    size_t n = 0;
    for (const auto& h : headers) n += strcasecmp(h.first.c_str(), name.c_str()) == 0;
    return n;
  }
  // Returns the first match. An absent header and one with an empty value both give "", so use
  // header_count to tell them apart.
  std::string header(const std::string& name) const {
    for (const auto& h : headers) {
      if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
    }
    return std::string();
  }
};

// A loopback evhttp server on the client's own event base. Answers by path.
class test_server {
 public:
  // The address has to be IPv4, because the bound port is read back through a sockaddr_in. The
  // engine must outlive the server, which lives on its base.
  explicit test_server(event_engine& engine, const char* address = "127.0.0.1") : address_(address) {
    http_ = evhttp_new(engine.base());
    // Port 0 lets the system pick a free port, so parallel test runs do not collide. If the bind
    // fails, port_ stays 0 and the callers' assertions on port() catch it.
    evhttp_bound_socket* bound = evhttp_bind_socket_with_handle(http_, address, 0);
    if (bound) {
      sockaddr_in a{};
      socklen_t len = sizeof(a);
      ::getsockname(evhttp_bound_socket_get_fd(bound), reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    }
    // With only GET and POST let through to the handler, answer() can record each command that is
    // not POST as "GET".
    evhttp_set_allowed_methods(http_, EVHTTP_REQ_GET | EVHTTP_REQ_POST);
    // The raw this pointer is kept by libevent, so the server must stay at the same address for
    // its whole life.
    evhttp_set_gencb(http_, &test_server::handle, this);
  }
  // Frees the listening socket and the server's connections, which needs the event base to be
  // alive still.
  ~test_server() { evhttp_free(http_); }

  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://" + address_ + ":" + std::to_string(port_) + path;
  }
  // Where "/redirect-away" sends its client.
  void set_away(const std::string& url) { away_ = url; }
  // This is the live list, in order of arrival. It grows while the event base runs, so a reference
  // to an element may dangle after another request comes in.
  const std::vector<seen_request>& requests() const { return requests_; }

 private:
  // libevent takes a plain function pointer, so this static function turns the registered argument
  // back into the object.
  static void handle(evhttp_request* req, void* arg) { static_cast<test_server*>(arg)->answer(req); }

  // Records the request before choosing the answer, so requests that end in 404 or 500 are listed
  // too. Paths that match no branch get 404.
  void answer(evhttp_request* req) {
    seen_request seen;
    seen.method = evhttp_request_get_command(req) == EVHTTP_REQ_POST ? "POST" : "GET";
    seen.uri = evhttp_request_get_uri(req);
    for (evkeyval* h = evhttp_request_get_input_headers(req)->tqh_first; h; h = h->next.tqe_next) {
      seen.headers.emplace_back(h->key, h->value);
    }
    evbuffer* in = evhttp_request_get_input_buffer(req);
    // evbuffer_copyout copies without draining the buffer. For an empty body the size is 0 and
    // &seen.body[0] refers to the string's terminator, so nothing is written.
    seen.body.resize(evbuffer_get_length(in));
    evbuffer_copyout(in, &seen.body[0], seen.body.size());
    requests_.push_back(seen);

    // Cuts the query for matching only: "/ok?a=1&b=2" is answered as "/ok" while seen.uri keeps
    // the full text. Without a '?', find gives npos and substr keeps everything.
    std::string path = seen.uri.substr(0, seen.uri.find('?'));
    evbuffer* body = evbuffer_new();
    evkeyvalq* out = evhttp_request_get_output_headers(req);
    if (path == "/ok" || path == "/" || path == "/upload") {
      evbuffer_add(body, "hello", 5);
      evhttp_send_reply(req, 200, "OK", body);
    } else if (path == "/redirect") {
      evhttp_add_header(out, "Location", url("/ok").c_str());
      evhttp_send_reply(req, 302, "Found", body);
    } else if (path == "/redirect-away") {
      evhttp_add_header(out, "Location", away_.c_str());
      evhttp_send_reply(req, 302, "Found", body);
    } else if (path == "/redirect-with-body") {
      evhttp_add_header(out, "Location", url("/ok").c_str());
      evbuffer_add(body, "moved", 5);
      evhttp_send_reply(req, 302, "Found", body);
    } else if (path == "/moved") {
      evhttp_send_reply(req, 301, "Moved", body);  // no Location
    } else if (path == "/loop") {
      // Points back to itself, so a client that follows redirects stops only at its own limit.
      evhttp_add_header(out, "Location", url("/loop").c_str());
      evhttp_send_reply(req, 302, "Found", body);
    } else if (path == "/relative") {
      // A Location with no scheme or host, to show what the client does when the target is not a
      // full URL.
      evhttp_add_header(out, "Location", "/ok");
      evhttp_send_reply(req, 302, "Found", body);
    } else if (path == "/big") {
      std::string big(kBigBody, 'b');
      evbuffer_add(body, big.data(), big.size());
      evhttp_send_reply(req, 200, "OK", body);
    } else if (path == "/error") {
      evhttp_send_reply(req, 500, "Internal", body);
    } else {
      evhttp_send_reply(req, 404, "Not Found", body);
    }
    // evhttp_send_reply moves the content out of the buffer but leaves the buffer itself to the
    // caller, so it is freed here for all branches.
    evbuffer_free(body);
  }

  std::string address_;
  std::string away_;
  evhttp* http_ = nullptr;
  // 0 means the server is not bound.
  uint16_t port_ = 0;
  std::vector<seen_request> requests_;
};

// A port that accepts connections (into the backlog) and never answers.
class silent_listener {
 public:
  // Listens but never calls accept. The kernel still completes the connection, so a client can
  // connect and send, and its request then stays pending.
  silent_listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed sin_port asks bind for any free port, which getsockname reads back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd_, 8);
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~silent_listener() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A port nothing listens on: bound, then closed.
uint16_t closed_port() {
  // The port number is copied into the return value before l is destroyed, so the caller gets a
  // number whose socket is already closed.
  silent_listener l;
  return l.port();
}

class HttpFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A client that gives up on a body closes while the server still writes; the recorder
    // ignores SIGPIPE the same way.
    ::signal(SIGPIPE, SIG_IGN);
    // A failed bind ends the test here, since a fatal failure in SetUp keeps the test body from
    // running.
    ASSERT_NE(server.port(), 0);
  }

  // Declared before the server so that it is destroyed after it: members go in reverse order, and
  // the server's destructor still uses this base.
  event_engine engine{false};
  io_engine_factory factory{io_engine_factory::ENGINE_EVENT};
  test_server server{engine};
};

// Runs one GET and returns the callback values it produced (and the body read in the callback).
struct get_result {
  // What initialize() returned: 0 when the request was started, negative when the URL was refused.
  int started = 0;
  // A list and not a single value, so that "no callback" differs from "callback with 0".
  std::vector<int> codes;
  std::string body;
};

class HttpClient : public HttpFixture {
 protected:
  // Reads the body inside the callback, because get_data fails once the request is complete. An
  // empty host leaves the Host header to be taken from the URL.
  get_result get(const std::string& url, const std::string& host = "") {
    get_result r;
    // Declared after r, so the client is destroyed first and its callback cannot outlive the
    // result it writes to.
    std::unique_ptr<http_client_base> client(factory.make_http_client(&engine, url, host));
    client->set_request_callback([&](int code) {
      r.codes.push_back(code);
      char buf[4096];
      int n;
      while ((n = client->get_data(buf, sizeof(buf))) > 0) r.body.append(buf, static_cast<size_t>(n));
    });
    r.started = client->initialize();
    // A refused URL gives no callback, so waiting for one would only use up the whole time limit.
    if (r.started == 0) run_until(engine, [&] { return !r.codes.empty(); }, kWaitMs);
    return r;
  }

  // Runs one GET with a chunk callback that drains each chunk: the chunk callbacks' codes, the
  // completion codes and the body. Waits a little past completion for late callbacks.
  struct chunked_result {
    std::vector<int> chunks;
    std::vector<int> done;
    std::string body;
  };
  // The completion callback stores just the code, so whatever is in body came through the chunk
  // callback. It uses EXPECT because ASSERT cannot be used in a function that returns a value.
  chunked_result get_chunked(const std::string& url) {
    chunked_result r;
    std::unique_ptr<http_client_base> client(factory.make_http_client(&engine, url, ""));
    client->set_request_chunked_callback([&](int code) {
      r.chunks.push_back(code);
      // Small on purpose of the loop: a chunk longer than 64 bytes takes several reads, and
      // reading stops when get_data returns 0 or less.
      char buf[64];
      int n;
      while ((n = client->get_data(buf, sizeof(buf))) > 0) r.body.append(buf, static_cast<size_t>(n));
    });
    client->set_request_callback([&](int code) { r.done.push_back(code); });
    EXPECT_EQ(client->initialize(), 0);
    EXPECT_TRUE(run_until(engine, [&] { return !r.done.empty(); }, kWaitMs));
    run_for(engine, 100);
    return r;
  }
};

// The 302 answer shows up in the server's list but not in the codes: two requests, one callback
// with 0.
TEST_F(HttpClient, RedirectIsFollowedAndOnlyTheFinalResultIsReported) {
  get_result r = get(server.url("/redirect"));
  ASSERT_EQ(r.started, 0);
  EXPECT_EQ(r.codes, std::vector<int>{0});
  EXPECT_EQ(r.body, "hello");
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[0].uri, "/redirect");
  EXPECT_EQ(server.requests()[1].uri, "/ok");
  for (const seen_request& q : server.requests()) {
    EXPECT_EQ(q.method, "GET");
    // The Host value carries no port, though the server's port is one the system picked. Both hops
    // must send it exactly once.
    EXPECT_EQ(q.header("Host"), "127.0.0.1");
    EXPECT_EQ(q.header_count("Host"), 1u);
    EXPECT_EQ(q.header("Connection"), "close");
  }
}

TEST_F(HttpClient, RedirectToAnotherHostNamesThatHostUnlessTheCallerGaveOne) {
  // Every 127/8 address is this machine's, so a second server on 127.0.0.2 is another host.
  test_server other(engine, "127.0.0.2");
  ASSERT_NE(other.port(), 0);
  server.set_away(other.url("/ok"));
  get_result r = get(server.url("/redirect-away"));
  EXPECT_EQ(r.codes, std::vector<int>{0});
  r = get(server.url("/redirect-away"), "records.example");
  EXPECT_EQ(r.codes, std::vector<int>{0});
  ASSERT_EQ(server.requests().size(), 2u);
  ASSERT_EQ(other.requests().size(), 2u);
  // Each get() reaches both servers once, so index 0 is the run without a given host and index 1
  // the run with "records.example".
  EXPECT_EQ(server.requests()[0].header("Host"), "127.0.0.1");
  EXPECT_EQ(other.requests()[0].header("Host"), "127.0.0.2");
  EXPECT_EQ(other.requests()[0].header_count("Host"), 1u);
  // A host the caller gave is the name it wants every request to carry.
  EXPECT_EQ(server.requests()[1].header("Host"), "records.example");
  EXPECT_EQ(other.requests()[1].header("Host"), "records.example");
}

TEST_F(HttpClient, RedirectNotFollowedWhenSwitchedOffEndsWithItsStatus) {
  std::vector<int> codes;
  std::unique_ptr<http_client_base> client(factory.make_http_client(&engine, server.url("/redirect"), ""));
  // Set before initialize(), which sends the request. This is why the test builds its own client
  // instead of using get().
  client->set_follow_redirects(false);
  client->set_request_callback([&](int code) { codes.push_back(code); });
  ASSERT_EQ(0, client->initialize());
  run_until(engine, [&] { return !codes.empty(); }, kWaitMs);
  // The unfollowed redirect is the final answer, so its status 302 is the callback value, and the
  // server sees one request.
  EXPECT_EQ(codes, std::vector<int>{302});
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].uri, "/redirect");
}

// An answer with a status reports that status, while a failure reports 14. The refused connection
// also starts normally with 0 and fails only through the callback.
TEST_F(HttpClient, CallbackValuesFollowTheStatusOrTheFailure) {
  struct row {
    std::string url;
    int code;
  };
  const std::vector<row> rows = {
      {server.url("/missing"), 404},
      {server.url("/error"), 500},
      {server.url("/moved"), 14},     // a redirect without Location
      {server.url("/relative"), 14},  // a Location that is not an http URL cannot be followed
      {server.url("/big"), 14},       // a body over 256 KiB
      {"http://127.0.0.1:" + std::to_string(closed_port()) + "/ok", 14},
  };
  for (const row& r : rows) {
    // Adds the URL to failure messages, since the rows share the same assertions.
    SCOPED_TRACE(r.url);
    get_result got = get(r.url);
    ASSERT_EQ(got.started, 0);
    EXPECT_EQ(got.codes, std::vector<int>{r.code});
  }
}

TEST_F(HttpClient, RedirectLoopEndsAfterFiveRedirects) {
  get_result r = get(server.url("/loop"));
  ASSERT_EQ(r.started, 0);
  // The sixth 302 is not followed, and it ends as failure 14 rather than as status 302.
  EXPECT_EQ(r.codes, std::vector<int>{14});
  EXPECT_EQ(server.requests().size(), 6u);  // the request and 5 redirects
}

TEST_F(HttpClient, TargetIsThePathAndQueryAndTheHostHeaderCanBeGiven) {
  get_result r = get("http://127.0.0.1:" + std::to_string(server.port()), "records.example");
  EXPECT_EQ(r.codes, std::vector<int>{0});
  r = get(server.url("/ok?a=1&b=2"));
  EXPECT_EQ(r.codes, std::vector<int>{0});
  ASSERT_EQ(server.requests().size(), 2u);
  // A URL that stops after the port has an empty path, which is sent as "/".
  EXPECT_EQ(server.requests()[0].uri, "/");
  EXPECT_EQ(server.requests()[0].header("Host"), "records.example");
  EXPECT_EQ(server.requests()[1].uri, "/ok?a=1&b=2");
}

// These URLs fail inside initialize() with -14. The caller learns of it from the return value and
// the log, and must not wait for a callback.
TEST_F(HttpClient, UnusableUrlsAreRefusedWithoutCallback) {
  log_capture logs;
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"https://127.0.0.1/ok", "url must be http"},
      {"ftp://127.0.0.1/ok", "url must be http"},
      {"http:///ok", "url must have a host"},
      {"http://bad host/", "malformed url: 'http://bad host/'"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.first);
    // The first two rows expect the same text, so without clearing, the first row's message would
    // satisfy the second.
    logs.clear();
    get_result got = get(r.first);
    EXPECT_EQ(got.started, -14);
    EXPECT_TRUE(got.codes.empty());
    EXPECT_TRUE(logs.contains(r.second));
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClient, DestroyedWithARequestPendingNeverCallsBack) {
  // Declared outside the inner block so the port stays open while the client is destroyed with its
  // request still unanswered.
  silent_listener silent;
  int calls = 0;
  {
    std::unique_ptr<http_client_base> client(
        factory.make_http_client(&engine, "http://127.0.0.1:" + std::to_string(silent.port()) + "/", ""));
    client->set_request_callback([&](int) { ++calls; });
    ASSERT_EQ(client->initialize(), 0);
    // Gives the client time to connect and send, so that it is destroyed in the middle of a
    // request and not before one.
    run_for(engine, 100);
  }
  // Runs the base after the client is gone, so an event left behind by it would fire now.
  run_for(engine, 300);
  EXPECT_EQ(calls, 0);
}

TEST_F(HttpClient, CallbackMayDeleteTheClientOrStartANewRequest) {
  // Deleting inside the callback.
  std::vector<int> codes;
  // A raw pointer, because the callback itself deletes the client. An owning pointer here would
  // delete it a second time.
  http_client_base* client = factory.make_http_client(&engine, server.url("/ok"), "");
  client->set_request_callback([&](int code) {
    // Recorded before the delete, so the callback uses nothing it captured once the client is
    // gone.
    codes.push_back(code);
    delete client;
  });
  ASSERT_EQ(client->initialize(), 0);
  ASSERT_TRUE(run_until(engine, [&] { return !codes.empty(); }, kWaitMs));
  // Lets the base run on after the delete, so that a second callback would be recorded.
  run_for(engine, 100);
  EXPECT_EQ(codes, std::vector<int>{0});

  // A new request from inside the callback gets its own callback.
  codes.clear();
  std::unique_ptr<libevent::http_client> again(new libevent::http_client(engine, server.url("/missing"), ""));
  again->set_request_callback([&](int code) {
    codes.push_back(code);
    // Only the first completion starts another request. Without this test each completion would
    // start the next and the requests would never end.
    if (codes.size() == 1) {
      EXPECT_EQ(again->make_get_request(server.url("/ok")), 0);
    }
  });
  ASSERT_EQ(again->initialize(), 0);
  ASSERT_TRUE(run_until(engine, [&] { return codes.size() == 2; }, kWaitMs));
  // 404 belongs to "/missing" and 0 to the "/ok" request made from inside its callback.
  EXPECT_EQ(codes, (std::vector<int>{404, 0}));
  char buf[8];
  EXPECT_EQ(again->get_data(buf, sizeof(buf)), -14);  // no request after completion
}

TEST_F(HttpClient, ChunkCallbackSeesTheBodyAsItArrives) {
  chunked_result r = get_chunked(server.url("/ok"));
  EXPECT_EQ(r.done, std::vector<int>{0});
  EXPECT_EQ(r.body, "hello");
  // How a body is split into chunks is not fixed, so the test asks only for at least one chunk and
  // for the joined text.
  ASSERT_FALSE(r.chunks.empty());
  for (int code : r.chunks) EXPECT_EQ(code, 0);
}

TEST_F(HttpClient, ChunkCallbackHearsOnlyTheBodyOfTheFinalAnswer) {
  // The redirect is followed from its first chunk (its body is not the document), which frees
  // the connection inside libevent's chunk callback; only the final body reaches the caller.
  chunked_result r = get_chunked(server.url("/redirect-with-body"));
  EXPECT_EQ(r.done, std::vector<int>{0});
  // If the redirect's own body were passed on as well, this would read "movedhello".
  EXPECT_EQ(r.body, "hello");
  for (int code : r.chunks) EXPECT_EQ(code, 0);
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].uri, "/ok");
}

using event2 = http_client_base2::http_client_event;

// Adds no helper of its own, as these tests need the full sequence of events and not a single
// code.
class HttpClient2 : public HttpFixture {};

// Compares the body byte for byte. The two events come in order: request made with value 0, then
// the response with its HTTP status.
TEST_F(HttpClient2, MultipartPostArrivesAsExactBytesWithEachHeaderOnce) {
  std::unique_ptr<http_client_base2> client(factory.make_http_client2(&engine, "127.0.0.1", "/upload", server.port()));
  std::vector<std::pair<event2, int>> events;
  client->set_request_callback([&](event2 e, int v) { events.emplace_back(e, v); });
  http_multipart_helper form(client.get());
  // The same name twice must give one header with the later value.
  form.http_add_header("X", "first");
  form.http_add_header("X", "last");
  // The file part is added first; text parts are still sent before it.
  form.http_add_file_multipart("log", "tavrosdk.log", "content");
  form.http_add_multipart("uid", "1");
  form.http_add_multipart("type", "2");
  ASSERT_EQ(form.http_make_post_request(), 0);
  ASSERT_TRUE(run_until(engine, [&] { return events.size() == 2; }, kWaitMs));
  EXPECT_EQ(events[0], std::make_pair(http_client_base2::http_event_request_made, 0));
  EXPECT_EQ(events[1], std::make_pair(http_client_base2::http_event_response, 200));

  ASSERT_EQ(server.requests().size(), 1u);
  const seen_request& q = server.requests()[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.uri, "/upload");
  EXPECT_EQ(q.header_count("X"), 1u);
  EXPECT_EQ(q.header("X"), "last");
  EXPECT_EQ(q.header_count("Host"), 1u);
  EXPECT_EQ(q.header("Host"), "127.0.0.1");
  // The boundary is "====TavroLab", so its four equals signs follow the one after "boundary". In
  // the body each delimiter adds "--" in front, and the last one adds "--" behind as well.
  EXPECT_EQ(q.header("Content-Type"), "multipart/form-data; boundary=====TavroLab");
  const std::string expected =
      "--====TavroLab\r\n"
      "Content-Disposition: form-data; name=\"uid\"\r\n\r\n"
      "1\r\n"
      "--====TavroLab\r\n"
      "Content-Disposition: form-data; name=\"type\"\r\n\r\n"
      "2\r\n"
      "--====TavroLab\r\n"
      "Content-Disposition: form-data; name=\"log\"; filename=\"tavrosdk.log\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n"
      "content\r\n"
      "--====TavroLab--\r\n";
  EXPECT_EQ(q.body, expected);
  // The length covers the whole body, including the closing delimiter and its line break.
  EXPECT_EQ(q.header("Content-Length"), std::to_string(expected.size()));
}

// A file that holds the boundary line (a log can hold any text) is sent under another boundary,
// so the server reads it whole.
TEST_F(HttpClient2, MultipartBoundaryIsNeverInsideAPart) {
  std::unique_ptr<http_client_base2> client(factory.make_http_client2(&engine, "127.0.0.1", "/upload", server.port()));
  std::vector<std::pair<event2, int>> events;
  client->set_request_callback([&](event2 e, int v) { events.emplace_back(e, v); });
  http_multipart_helper form(client.get());
  // Holds the closing delimiter of the usual boundary. Under that boundary a reader would end the
  // file after "line" and lose "more".
  const std::string content = "line\r\n--====TavroLab--\r\nmore";
  form.http_add_multipart("uid", "1");
  form.http_add_file_multipart("log", "tavrosdk.log", content);
  ASSERT_EQ(form.http_make_post_request(), 0);
  ASSERT_TRUE(run_until(engine, [&] { return events.size() == 2; }, kWaitMs));
  ASSERT_EQ(server.requests().size(), 1u);
  const seen_request& q = server.requests()[0];
  const std::string type = q.header("Content-Type");
  const std::string prefix = "multipart/form-data; boundary=";
  // Must hold before the substr below, which throws if the header is shorter than the prefix.
  ASSERT_EQ(type.compare(0, prefix.size(), prefix), 0) << type;
  const std::string boundary = type.substr(prefix.size());
  EXPECT_NE(boundary, "====TavroLab");
  // The replacement is read from the header, not fixed in the test. What counts is that its
  // delimiter does not occur in the content.
  EXPECT_EQ(content.find("--" + boundary), std::string::npos);
  EXPECT_EQ(q.body,
            "--" + boundary + "\r\nContent-Disposition: form-data; name=\"uid\"\r\n\r\n1\r\n--" + boundary +
                "\r\nContent-Disposition: form-data; name=\"log\"; filename=\"tavrosdk.log\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n" +
                content + "\r\n--" + boundary + "--\r\n");
}

// Each row must give exactly two events, request made and then the outcome. Even a refused
// connection reports the request as made first.
TEST_F(HttpClient2, OutcomesOfAPost) {
  struct row {
    std::string path;
    uint16_t port;
    std::pair<event2, int> last;
  };
  const std::vector<row> rows = {
      {"/error", server.port(), {http_client_base2::http_event_response, 500}},
      // libevent ends an over-long body without naming the request...
      {"/big", server.port(), {http_client_base2::http_event_error, 0}},
      // ...and a refused connection with the request, which never got a status.
      {"/ok", closed_port(), {http_client_base2::http_event_error, 1}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path + " on " + std::to_string(r.port));
    libevent::http_client2 client(engine, "127.0.0.1", r.path, r.port);
    std::vector<std::pair<event2, int>> events;
    client.set_request_callback([&](event2 e, int v) { events.emplace_back(e, v); });
    client.http_add_body_buff("x=1");
    ASSERT_EQ(client.http_make_post_request(), 0);
    // Waits for both events, since the first one alone says nothing about the outcome.
    ASSERT_TRUE(run_until(engine, [&] { return events.size() == 2; }, kWaitMs));
    EXPECT_EQ(events[0].first, http_client_base2::http_event_request_made);
    EXPECT_EQ(events[1], r.last);
  }
  // Without a helper client the multipart request is refused.
  http_multipart_helper none(nullptr);
  EXPECT_EQ(none.http_make_post_request(), -1);
}

TEST_F(HttpClient2, DestroyedWithARequestPendingNeverCallsBack) {
  silent_listener silent;
  int calls = 0;
  {
    libevent::http_client2 client(engine, "127.0.0.1", "/", silent.port());
    client.set_request_callback([&](event2 e, int) {
      // The request-made event is expected while the client is alive, so only a response or an
      // error counts as a call.
      if (e != http_client_base2::http_event_request_made) {
        ++calls;
      }
    });
    ASSERT_EQ(client.http_make_post_request(), 0);
    run_for(engine, 100);
  }
  run_for(engine, 300);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace commons
}  // namespace tavro
