/*
 * Runs the lookup server on a thread of its own, with a libevent loop serving UDP and TCP on one
 * loopback port number and a second UDP socket used only for sending. start() builds everything
 * and launches the thread last; from then on the callbacks pass incoming bytes to VocsResponder,
 * record the request and send the answer. Other threads reach the hooks, the records and the
 * connection count through a mutex. stop() wakes the loop through a pipe and joins the thread
 * before anything is freed.
 */
#include "vocs/vocs_standin.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "common/ip.h"
#include "common/packer.h"

namespace tavro {
namespace standin {

namespace {

using commons::ip::sockaddr_t;

constexpr size_t kMaxDatagram = 65536;
// Datagrams handled per wake-up, so that a flood cannot starve the TCP side.
constexpr int kBurst = 64;
// Tries for a port number free for UDP and TCP alike when any number will do.
constexpr int kPortTries = 32;

std::string errnoText(int err) { return std::strerror(err); }

bool isLoopback(const sockaddr_t& a) {
  if (a.is_ipv4()) return (ntohl(a.sin.sin_addr.s_addr) >> 24) == 127;
  if (a.is_ipv6()) return IN6_IS_ADDR_LOOPBACK(&a.sin6.sin6_addr);
  return false;
}

// Returns a non-blocking socket with its real port in bound, or -1 with the reason in error.
int openUdp(const std::string& address, uint16_t port, uint16_t& bound, std::string& error) {
  sockaddr_t a = commons::ip::to_address(address, port);
  int fd = ::socket(a.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = "socket: " + errnoText(errno);
    return -1;
  }
  socklen_t len = a.length();
  // getsockname overwrites the address with the one in use, which is how the number chosen for
  // port 0 becomes known.
  if (::bind(fd, &a.sa, len) != 0 || ::getsockname(fd, &a.sa, &len) != 0) {
    error = "bind udp " + address + ":" + std::to_string(port) + ": " + errnoText(errno);
    ::close(fd);
    return -1;
  }
  bound = a.port();
  return fd;
}

}  // namespace

// Holds the whole server state. start() sets the ports and the key before the thread exists and
// the loop does not change them, so they are read without the mutex. Members outside the mutex's
// list must not be touched from other threads while the loop runs.
class VocsStandin::Impl {
 public:
  explicit Impl(VocsStandinConfig config) : config_(std::move(config)), buffer_(kMaxDatagram) {}
  ~Impl() { stop(); }

  int start(std::string* error);
  void stop();

  VocsStandinConfig config_;
  uint16_t port_ = 0;
  uint16_t secondPort_ = 0;
  mutable std::mutex mutex_;  // guards hooks_, requests_, connectionCount_
  VocsStandinHooks hooks_;
  std::vector<VocsRequestRecord> requests_;
  size_t connectionCount_ = 0;

 private:
  // State of one TCP client. Its address is the single argument libevent hands to the callbacks,
  // so it carries the way back to the server.
  struct Connection {
    Impl* owner;
    bufferevent* bev;
    sockaddr_t peer;
    FrameSplitter splitter;
  };

  int fail(int code, const std::string& reason, std::string* error);
  void release();
  void logLine(const char* format, ...) __attribute__((format(printf, 2, 3)));
  VocsStandinHooks currentHooks() const;
  void record(const VocsResponder::Result& r);

  static void onUdpReadable(evutil_socket_t fd, short what, void* self);
  static void onWake(evutil_socket_t fd, short what, void* self);
  static void onAccept(evconnlistener* listener, evutil_socket_t fd, ::sockaddr* addr, int len, void* self);
  static void onTcpRead(bufferevent* bev, void* conn);
  static void onTcpEvent(bufferevent* bev, short events, void* conn);
  void handleDatagram(const char* data, size_t size, const sockaddr_t& from);
  void handleStream(Connection* c);
  void closeConnection(Connection* c);

  // Receives each datagram in turn; used on the loop thread only.
  std::vector<char> buffer_;
  std::unique_ptr<VocsResponder> responder_;
  FILE* log_ = nullptr;
  // False when logging to stdout, which must not be closed here.
  bool ownsLog_ = false;
  event_base* base_ = nullptr;
  event* udpEvent_ = nullptr;
  event* wakeEvent_ = nullptr;
  evconnlistener* listener_ = nullptr;
  int udpFd_ = -1;
  int secondFd_ = -1;
  // The loop watches [0]; stop() writes to [1].
  int wakeFds_[2] = {-1, -1};
  // Owns the Connection objects, but the bufferevents used as keys have to be freed separately.
  std::map<bufferevent*, std::unique_ptr<Connection>> connections_;
  std::thread thread_;
  bool started_ = false;
};

int VocsStandin::Impl::fail(int code, const std::string& reason, std::string* error) {
  // Has to come before release(), which closes the log. log_ is null if the log file itself could
  // not be opened.
  if (log_) logLine("[vocs-standin] cannot start: %s", reason.c_str());
  if (error) *error = reason;
  release();
  return code;
}

void VocsStandin::Impl::logLine(const char* format, ...) {
  if (!log_) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(log_, format, args);
  va_end(args);
  std::fputc('\n', log_);
  std::fflush(log_);
}

int VocsStandin::Impl::start(std::string* error) {
  // Returns without fail(), whose release() would tear down the server that is running.
  if (started_) {
    if (error) *error = "already started";
    return -6;
  }
  if (config_.logPath.empty()) {
    log_ = stdout;
  } else {
    log_ = std::fopen(config_.logPath.c_str(), "a");
    if (!log_) return fail(-1, "log file " + config_.logPath + ": " + errnoText(errno), error);
    ownsLog_ = true;
  }
  if (!isLoopback(commons::ip::to_address(config_.address, 0))) {
    return fail(-7, "address " + config_.address + " is not a loopback address", error);
  }
  // Stored in the config so that ticketKey() returns the key in use and a later start() keeps it.
  // The second check catches a failed generation.
  if (config_.ticketKey.empty()) config_.ticketKey = TicketKey::generate();
  if (config_.ticketKey.empty()) return fail(-8, "cannot make a ticket key", error);
  // A fresh responder on each start, so assigned uids begin at 10001 again.
  responder_.reset(new VocsResponder(config_.vos, config_.ticketKey, config_.reportPublicAddress));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces hooks set before start(); setHooks() has to be called after it to have an effect.
    hooks_ = config_.hooks;
  }

  base_ = event_base_new();
  if (!base_) return fail(-5, "event_base_new failed", error);

  // One port number for UDP and TCP: with any number allowed, try until both take it.
  std::string reason;
  // UDP binds first and settles the number, then TCP tries the same one. If TCP fails, the UDP
  // socket is closed and the next try gets a new number. A configured port gets a single try.
  for (int attempt = 0; attempt < (config_.port == 0 ? kPortTries : 1); ++attempt) {
    udpFd_ = openUdp(config_.address, config_.port, port_, reason);
    if (udpFd_ < 0) return fail(-2, reason, error);
    sockaddr_t tcpAddress = commons::ip::to_address(config_.address, port_);
    // With LEV_OPT_CLOSE_ON_FREE the listener owns its socket, so release() closes no descriptor
    // for it.
    listener_ = evconnlistener_new_bind(base_, &Impl::onAccept, this,
                                        LEV_OPT_CLOSE_ON_FREE | LEV_OPT_CLOSE_ON_EXEC | LEV_OPT_REUSEABLE, 16,
                                        &tcpAddress.sa, static_cast<int>(tcpAddress.length()));
    if (listener_) break;
    reason = "bind tcp " + config_.address + ":" + std::to_string(port_) + ": " + errnoText(errno);
    ::close(udpFd_);
    udpFd_ = -1;
  }
  if (!listener_) return fail(-3, reason, error);

  // No event is registered for this socket, so requests sent to it are not read.
  secondFd_ = openUdp(config_.address, 0, secondPort_, reason);
  if (secondFd_ < 0) return fail(-4, "second port: " + reason, error);

  // Non-blocking, so that onWake() can read until the pipe is empty without getting stuck.
  if (::pipe2(wakeFds_, O_NONBLOCK | O_CLOEXEC) != 0) return fail(-5, "pipe: " + errnoText(errno), error);
  udpEvent_ = event_new(base_, udpFd_, EV_READ | EV_PERSIST, &Impl::onUdpReadable, this);
  wakeEvent_ = event_new(base_, wakeFds_[0], EV_READ | EV_PERSIST, &Impl::onWake, this);
  if (!udpEvent_ || !wakeEvent_ || event_add(udpEvent_, nullptr) != 0 || event_add(wakeEvent_, nullptr) != 0) {
    return fail(-5, "cannot register the sockets with the event loop", error);
  }

  // A client that closes its TCP link early must not end the process.
  struct sigaction current;
  // Replaces only the default action and leaves a handler of the host program alone. The setting
  // holds for the whole process and stop() does not undo it.
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);

  logLine("[vocs-standin] listening udp+tcp %s:%u, second port %u, %zu media servers", config_.address.c_str(), port_,
          secondPort_, config_.vos.size());
  started_ = true;
  // Last step, because the callbacks may run at once and use everything set up above.
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "vocs_standin");
    event_base_dispatch(base_);
  });
  return 0;
}

void VocsStandin::Impl::stop() {
  if (started_) {
    char b = 1;
    // The byte makes the loop thread break its own loop. Calling libevent directly from here would
    // need its thread support to be switched on.
    ssize_t ignored = ::write(wakeFds_[1], &b, 1);
    (void)ignored;
    // The callbacks use what release() frees, so the thread has to be gone first. For the same
    // reason stop() must not be called on the loop thread, which cannot join itself.
    if (thread_.joinable()) thread_.join();
    started_ = false;
    logLine("[vocs-standin] stopped");
  }
  release();
}

// Frees whatever exists and resets it, so it works after a start that failed halfway, after a
// normal stop and when called twice. The order matters: bufferevents, listener and events go
// before their descriptors are closed, and the event base goes after everything attached to it.
void VocsStandin::Impl::release() {
  for (auto& c : connections_) bufferevent_free(c.first);
  connections_.clear();
  if (listener_) evconnlistener_free(listener_);
  listener_ = nullptr;
  if (udpEvent_) event_free(udpEvent_);
  if (wakeEvent_) event_free(wakeEvent_);
  udpEvent_ = wakeEvent_ = nullptr;
  for (int* fd : {&udpFd_, &secondFd_, &wakeFds_[0], &wakeFds_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (base_) event_base_free(base_);
  base_ = nullptr;
  if (ownsLog_ && log_) std::fclose(log_);
  log_ = nullptr;
  ownsLog_ = false;
}

VocsStandinHooks VocsStandin::Impl::currentHooks() const {
  // Returns a copy, so one request sees one consistent set of hooks even if setHooks() runs
  // meanwhile.
  std::lock_guard<std::mutex> lock(mutex_);
  return hooks_;
}

void VocsStandin::Impl::record(const VocsResponder::Result& r) {
  // Each request is logged, but only decoded ones are kept. The line is written first, so whoever
  // sees the new record also finds it in the log.
  logLine("%s", r.logLine.c_str());
  if (!r.handled) return;
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back(r.request);
}

void VocsStandin::Impl::onWake(evutil_socket_t fd, short, void* self) {
  char b[16];
  // Ends when the non-blocking pipe is empty and read returns -1.
  while (::read(fd, b, sizeof(b)) > 0) {
  }
  event_base_loopbreak(static_cast<Impl*>(self)->base_);
}

void VocsStandin::Impl::onUdpReadable(evutil_socket_t fd, short, void* arg) {
  Impl* self = static_cast<Impl*>(arg);
  // Datagrams left after a full burst keep the socket readable, so the event fires again once
  // other events had their turn.
  for (int i = 0; i < kBurst; ++i) {
    sockaddr_t from;
    socklen_t len = sizeof(from);
    ssize_t n = ::recvfrom(fd, self->buffer_.data(), self->buffer_.size(), 0, &from.sa, &len);
    // Usually the queue is simply empty. A datagram of 0 bytes is not an error and goes on to be
    // logged as a bad frame.
    if (n < 0) return;
    self->handleDatagram(self->buffer_.data(), static_cast<size_t>(n), from);
  }
}

void VocsStandin::Impl::handleDatagram(const char* data, size_t size, const sockaddr_t& from) {
  VocsStandinHooks hooks = currentHooks();
  VocsAnswerBehaviour behaviour{hooks.answerCode, hooks.withoutVos};
  VocsResponder::Result r = responder_->handle(data, size, from, 'u', behaviour);
  // The request is still processed and recorded, only marked as unanswered, so tests can see that
  // it arrived.
  if (!r.answer.empty() && hooks.silentUdp) {
    r.answer.clear();
    r.request.answered = false;
    r.logLine += " (silent: not sent)";
  }
  if (r.answer.empty()) {
    record(r);
    return;
  }
  int fd = hooks.answerFromSecondPort ? secondFd_ : udpFd_;
  if (hooks.answerFromSecondPort) r.logLine += " (sent from second port " + std::to_string(secondPort_) + ")";
  // Recorded before the answer leaves: whoever has the answer finds its request recorded.
  record(r);
  if (::sendto(fd, r.answer.data(), r.answer.size(), 0, &from.sa, from.length()) < 0) {
    std::string reason = errnoText(errno);
    logLine("[vocs-standin] udp %s answer not sent: %s", commons::ip::to_string(from).c_str(), reason.c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    // The last record is this request's own: record() has just added it, and only the loop thread
    // adds any.
    if (r.handled && !requests_.empty()) requests_.back().answered = false;
  }
}

void VocsStandin::Impl::onAccept(evconnlistener*, evutil_socket_t fd, ::sockaddr* addr, int len, void* arg) {
  Impl* self = static_cast<Impl*>(arg);
  // From here the bufferevent owns fd and closes it when freed; only if it could not be made is fd
  // closed by hand.
  bufferevent* bev = bufferevent_socket_new(self->base_, fd, BEV_OPT_CLOSE_ON_FREE);
  if (!bev) {
    ::close(fd);
    return;
  }
  auto c = std::make_unique<Connection>();
  c->owner = self;
  c->bev = bev;
  c->peer = commons::ip::from_sockaddr(addr, static_cast<socklen_t>(len));
  // Stays valid after the move because the map owns the object until closeConnection() erases it.
  Connection* raw = c.get();
  self->connections_[bev] = std::move(c);
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    ++self->connectionCount_;
  }
  self->logLine("[vocs-standin] tcp connection from %s", commons::ip::to_string(raw->peer).c_str());
  // No write callback is needed: libevent sends what bufferevent_write() queues.
  bufferevent_setcb(bev, &Impl::onTcpRead, nullptr, &Impl::onTcpEvent, raw);
  bufferevent_enable(bev, EV_READ | EV_WRITE);
}

void VocsStandin::Impl::onTcpRead(bufferevent* bev, void* arg) {
  Connection* c = static_cast<Connection*>(arg);
  evbuffer* input = bufferevent_get_input(bev);
  char chunk[4096];
  int n;
  while ((n = evbuffer_remove(input, chunk, sizeof(chunk))) > 0) c->splitter.append(chunk, static_cast<size_t>(n));
  // Must stay the last statement, since handleStream() may free c and bev.
  c->owner->handleStream(c);
}

void VocsStandin::Impl::handleStream(Connection* c) {
  std::string frame;
  // One read can complete several frames or none. The hooks are fetched per frame, so a change
  // applies even between two frames of one read.
  while (c->splitter.next(frame)) {
    VocsStandinHooks hooks = currentHooks();
    VocsAnswerBehaviour behaviour{hooks.answerCode, hooks.withoutVos};
    VocsResponder::Result r = responder_->handle(frame.data(), frame.size(), c->peer, 't', behaviour);
    if (!r.answer.empty() && hooks.silentTcp) {
      r.answer.clear();
      r.request.answered = false;
      r.logLine += " (silent: not sent)";
    }
    record(r);
    // Copies the answer into the output buffer, so r may go away before the bytes are sent.
    if (!r.answer.empty()) bufferevent_write(c->bev, r.answer.data(), r.answer.size());
  }
  if (c->splitter.broken()) {
    logLine("[vocs-standin] tcp %s sent a frame length below the header, closing",
            commons::ip::to_string(c->peer).c_str());
    // c is gone after this call and must not be used again.
    closeConnection(c);
  }
}

void VocsStandin::Impl::onTcpEvent(bufferevent*, short events, void* arg) {
  Connection* c = static_cast<Connection*>(arg);
  if (events & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) {
    c->owner->logLine("[vocs-standin] tcp %s closed", commons::ip::to_string(c->peer).c_str());
    c->owner->closeConnection(c);
  }
}

void VocsStandin::Impl::closeConnection(Connection* c) {
  // Saved first, because erasing the map entry destroys c and the pointer in it.
  bufferevent* bev = c->bev;
  connections_.erase(bev);  // frees c
  bufferevent_free(bev);
}

VocsStandin::VocsStandin(VocsStandinConfig config) : impl_(new Impl(std::move(config))) {}
// ~Impl() calls stop(), so destroying a running server ends its thread and frees its ports.
VocsStandin::~VocsStandin() = default;

int VocsStandin::start(std::string* error) { return impl_->start(error); }
void VocsStandin::stop() { impl_->stop(); }
// Meaningful once start() has returned 0; the number stays readable after stop().
uint16_t VocsStandin::port() const { return impl_->port_; }
uint16_t VocsStandin::secondPort() const { return impl_->secondPort_; }
// A generated key exists only after start().
const TicketKey& VocsStandin::ticketKey() const { return impl_->config_.ticketKey; }

void VocsStandin::setHooks(const VocsStandinHooks& hooks) {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->hooks_ = hooks;
}

VocsStandinHooks VocsStandin::hooks() const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  return impl_->hooks_;
}

std::vector<VocsRequestRecord> VocsStandin::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  // A copy, so the caller can walk through it while new requests are being added.
  return impl_->requests_;
}

size_t VocsStandin::requestCount(uint16_t uri, char transport) const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  size_t n = 0;
  for (const auto& r : impl_->requests_) {
    // 0 matches anything for either argument: (0, 't') counts all TCP requests, (28, 'u') only
    // those with URI 28 over UDP.
    if ((uri == 0 || r.uri == uri) && (transport == 0 || r.transport == transport)) ++n;
  }
  return n;
}

size_t VocsStandin::tcpConnections() const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  // Counts connections accepted so far; closing one does not lower it.
  return impl_->connectionCount_;
}

}  // namespace standin
}  // namespace tavro
