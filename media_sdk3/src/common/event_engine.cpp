#include "common/event_engine.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <event2/thread.h>
#include <event2/util.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "common/ip.h"
#include "common/log.h"
#include "common/packer.h"
#include "common/sys_utils.h"

namespace tavro {
namespace commons {
namespace libevent {

namespace {

// Last turns of a loop about to be freed. A non-blocking turn runs only the highest priority
// that has work; a few turns let lower priorities and the steps they schedule run too.
constexpr int kFinalTurns = 4;

void connect_callback(bufferevent* bev, short events, void* arg) {
  static_cast<connect_listener*>(arg)->on_connect(bev, events);
  if (events & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) bufferevent_free(bev);
}

void read_callback(bufferevent* bev, void* arg) { static_cast<tcp_listener*>(arg)->on_read(bev); }
void write_callback(bufferevent* bev, void* arg) { static_cast<tcp_listener*>(arg)->on_write(bev); }
void event_callback(bufferevent* bev, short events, void* arg) {
  static_cast<tcp_listener*>(arg)->on_event(bev, events);
  if (events & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) bufferevent_free(bev);
}

void accept_callback(evconnlistener* listener, evutil_socket_t fd, ::sockaddr* addr, int len, void* arg) {
  static_cast<bind_listener*>(arg)->on_accept(listener, fd, addr, len);
}

// Address literals only: a dotted IPv4 text (not "0.0.0.0") or a text with ':' for IPv6. A
// text with ':' that does not parse gives no address: taken as "::" it would listen on every
// interface or dial this host.
ip::sockaddr_t literal_address(const std::string& host, uint16_t port) {
  if (host.find(':') == std::string::npos) {
    if (!ipv4_2::is_valid(host)) return ip::sockaddr_t();
  } else {
    in6_addr parsed;
    if (inet_pton(AF_INET6, host.c_str(), &parsed) != 1) return ip::sockaddr_t();
  }
  return ip::to_address(host, port);
}

int64_t steady_now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void add_after(event* ev, int64_t us) {
  // libevent counts a timeout from the time it cached when this turn of the loop began; a timer
  // scheduled late in a long turn (a read window after its datagrams were handled) would fall
  // due early by the turn's length.
  event_base_update_cache_time(event_get_base(ev));
  timeval tv;
  if (us < 0) us = 0;
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  event_add(ev, &tv);
}

}  // namespace

event_timer::event_timer(std::function<void(timer_base*)>&& fn, event_engine& engine, uint64_t ms, bool repeat)
    : engine_(engine),
      fn_(std::make_shared<std::function<void(timer_base*)>>(std::move(fn))),
      repeat_(repeat),
      period_ms_(ms) {
  ev_ = event_new(engine.base(), -1, repeat ? EV_PERSIST : 0, &event_timer::on_fire, this);
  if (repeat) schedule(ms);
}

event_timer::~event_timer() {
  if (lax_id_) engine_.remove_lax(lax_id_);
  if (ev_) event_free(ev_);
}

void event_timer::schedule(uint64_t ms) {
  if (!ev_) return;
  if (lax_id_) {
    if (repeat_) period_ms_ = ms;
    const int64_t now = steady_now_us();
    due_us_ = now + static_cast<int64_t>(ms) * 1000;
    arm_lax(now);
    return;
  }
  add_after(ev_, static_cast<int64_t>(ms) * 1000);
}

void event_timer::cancel() {
  if (ev_) event_del(ev_);
  due_us_ = deadline_us_ = -1;
}

void event_timer::make_lax() {
  if (!ev_ || lax_id_) return;
  // Lax repeats are armed one turn at a time, from the time each turn fell due.
  event_del(ev_);
  event_assign(ev_, engine_.base(), -1, 0, &event_timer::on_fire, this);
  lax_id_ = engine_.add_lax(this);
  if (repeat_) schedule(period_ms_);
}

void event_timer::arm_lax(int64_t now_us) {
  deadline_us_ = due_us_ + engine_.lax_slack_us(now_us);
  add_after(ev_, deadline_us_ - now_us);
}

void event_timer::run_lax(int64_t now_us) {
  if (repeat_) {
    const int64_t period_us = static_cast<int64_t>(period_ms_) * 1000;
    due_us_ += period_us;
    // A loop held up for longer than a period runs the timer once, not once per missed turn.
    if (due_us_ <= now_us) due_us_ = now_us + period_us;
    arm_lax(now_us);
  } else {
    event_del(ev_);
    due_us_ = deadline_us_ = -1;
  }
  // The callback may delete the timer; this reference keeps the running function alive.
  std::shared_ptr<std::function<void(timer_base*)>> keep = fn_;
  if (*keep) (*keep)(this);
}

void event_timer::on_fire(int, short, void* arg) {
  auto* self = static_cast<event_timer*>(arg);
  if (self->lax_id_) {
    self->run_lax(steady_now_us());
    return;
  }
  // The callback may delete the timer; this reference keeps the running function alive.
  std::shared_ptr<std::function<void(timer_base*)>> keep = self->fn_;
  if (*keep) (*keep)(self);
}

event_udp::event_udp(event_udp&& other) noexcept
    : ev_(other.ev_), fd_(other.fd_), error_(other.error_), cb_(std::move(other.cb_)) {
  other.ev_ = nullptr;
  other.fd_ = -1;
}

event_udp& event_udp::operator=(event_udp&& other) noexcept {
  if (this != &other) {
    reset();
    ev_ = other.ev_;
    fd_ = other.fd_;
    error_ = other.error_;
    cb_ = std::move(other.cb_);
    other.ev_ = nullptr;
    other.fd_ = -1;
  }
  return *this;
}

event_udp::~event_udp() { reset(); }

void event_udp::reset() {
  if (ev_) {
    event_free(ev_);
    ev_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  cb_.reset();
}

bool event_udp::open(event_base* base, int fd, std::function<void(int)>&& fn) {
  reset();
  fd_ = fd;
  cb_.reset(new callback(std::make_shared<std::function<void(int)>>(std::move(fn))));
  ev_ = event_new(base, fd, EV_READ | EV_PERSIST, &event_udp::on_event, cb_.get());
  if (!ev_) return false;
  if (event_add(ev_, nullptr) != 0) {
    event_free(ev_);
    ev_ = nullptr;
    return false;
  }
  return true;
}

void event_udp::pause() {
  if (ev_) event_del(ev_);
}

bool event_udp::resume() { return ev_ && event_add(ev_, nullptr) == 0; }

void event_udp::on_event(int fd, short what, void* arg) {
  if (!(what & EV_READ)) {
    log(log_warning, "event_udp_callback, unexpected event %x", static_cast<unsigned>(what));
    return;
  }
  // The read callback may destroy this event_udp; keep the function alive until it returns.
  callback keep = *static_cast<callback*>(arg);
  if (keep && *keep) (*keep)(fd);
}

event_engine::event_engine(bool threadsafe) {
  bev_options_ = threadsafe ? BEV_OPT_THREADSAFE : 0;
  if (::signal(SIGHUP, SIG_IGN) == SIG_ERR) log(log_error, "ignore SIGHUP failed.");
  evthread_use_pthreads();
  // The precise monotonic clock: with the coarse one (4 ms steps) a timer's wake-up finds its time
  // not yet come and the loop sleeps again for a millisecond or two before running it.
  if (event_config* config = event_config_new()) {
    event_config_set_flag(config, EVENT_BASE_FLAG_PRECISE_TIMER);
    base_ = event_base_new_with_config(config);
    event_config_free(config);
  }
  if (!base_) {
    int err = socket_error();
    log(log_fatal, "cannot initialize network engine, err=%d '%s'", err, socket_error_to_string(err).c_str());
  }
}

event_engine::~event_engine() {
  if (!base_) return;
  for (int turn = 0; turn < kFinalTurns; ++turn) event_base_loop(base_, EVLOOP_NONBLOCK);
  event_base_free(base_);
}

int event_engine::run() { return base_ ? event_base_loop(base_, 0) : -1; }

void event_engine::break_loop() {
  if (base_) event_base_loopbreak(base_);
}

int event_engine::stop(const timeval* delay) { return base_ ? event_base_loopexit(base_, delay) : -1; }

int event_engine::set_priorities(int n) {
  if (base_ && n > 1) return event_base_priority_init(base_, n);
  return 0;
}

timer_base* event_engine::create_timer(std::function<void(timer_base*)>&& fn, uint64_t ms, bool repeat) {
  return new event_timer(std::move(fn), *this, ms, repeat);
}

uint64_t event_engine::add_lax(event_timer* timer) {
  const uint64_t id = next_lax_id_++;
  lax_timers_[id] = timer;
  return id;
}

void event_engine::note_batched_read(uint32_t window_ms) {
  read_window_ms_ = window_ms;
  next_read_us_ = steady_now_us() + static_cast<int64_t>(window_ms) * 1000;
}

int64_t event_engine::lax_slack_us(int64_t now_us) const {
  // Reads flow while the next one noted is still ahead (or only a margin behind).
  if (read_window_ms_ == 0 || now_us > next_read_us_ + kLaxMarginUs) return 0;
  return static_cast<int64_t>(read_window_ms_) * 1000 + kLaxMarginUs;
}

void event_engine::read_wakeup() {
  if (lax_timers_.empty()) return;
  const int64_t now = steady_now_us();
  std::vector<uint64_t> due;
  for (const auto& entry : lax_timers_) {
    if (entry.second->due_us_ >= 0 && entry.second->due_us_ <= now) due.push_back(entry.first);
  }
  // A callback may delete or make timers: each one is looked up again before it runs.
  for (uint64_t id : due) {
    auto it = lax_timers_.find(id);
    if (it == lax_timers_.end()) continue;
    event_timer* t = it->second;
    if (t->due_us_ >= 0 && t->due_us_ <= now) t->run_lax(now);
  }
  // Timers armed while no reads flowed would still wake the loop on their own.
  const int64_t slack = lax_slack_us(steady_now_us());
  if (slack == 0) return;
  for (const auto& entry : lax_timers_) {
    event_timer* t = entry.second;
    if (t->due_us_ >= 0 && t->deadline_us_ < t->due_us_ + slack) t->arm_lax(steady_now_us());
  }
}

void event_engine::reset_bytes() {
  tx_bytes_ = rx_bytes_ = tx_packets_ = rx_packets_ = 0;
  last_rx_bytes_ = 0;
}

void event_engine::inc_tx_bytes(uint64_t n) {
  tx_bytes_ += n;
  ++tx_packets_;
}

void event_engine::inc_rx_bytes(uint64_t n) {
  rx_bytes_ += n;
  ++rx_packets_;
  last_rx_bytes_ = static_cast<uint16_t>(n);
}

std::unique_ptr<event_udp> event_engine::udp_bind(std::function<void(int fd)>&& fn, int family, std::string& ip,
                                                  uint16_t& port, size_t tries) {
  std::unique_ptr<event_udp> out(new event_udp());
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int err = socket_error();
    log(log_error, "create socket failed, err=%d '%s'", err, socket_error_to_string(err).c_str());
    out->set_error(err);
    return out;
  }
  evutil_make_socket_nonblocking(fd);
  if (tries == 0) {
    ::close(fd);
    return out;
  }
  bool bound = false;
  int last_error = 0;
  for (size_t left = tries; left > 0; --left) {
    ip::sockaddr_t local;
    local.sa.sa_family = static_cast<sa_family_t>(family);
    local.set_port(port);
    socklen_t len = local.length() ? local.length() : static_cast<socklen_t>(sizeof(::sockaddr_in));
    if (::bind(fd, &local.sa, len) == 0) {
      bound = true;
      break;
    }
    int err = socket_error();
    last_error = err;
    log(log_warning, "try %u to bind on port %u failed, err=%d '%s'", static_cast<unsigned>(left),
        static_cast<unsigned>(port), err, socket_error_to_string(err).c_str());
    port = static_cast<uint16_t>(port + 1);
  }
  if (!bound) {
    ::close(fd);
    out->set_error(last_error);
    return out;
  }
  ip::sockaddr_t actual;
  socklen_t alen = sizeof(actual);
  if (::getsockname(fd, &actual.sa, &alen) == 0) {
    port = actual.port();
    bool wildcard = actual.is_ipv4() ? actual.sin.sin_addr.s_addr == 0
                                     : IN6_IS_ADDR_UNSPECIFIED(&actual.sin6.sin6_addr);
    ip = wildcard ? std::string() : actual.address_text();
  }
  out->open(base_, fd, std::move(fn));
  return out;
}

bufferevent* event_engine::tcp_connect(const ip::sockaddr_t& addr, connect_listener* listener) {
  if (!base_) return nullptr;
  bufferevent* bev = bufferevent_socket_new(base_, -1, bev_options_ | BEV_OPT_CLOSE_ON_FREE);
  if (!bev) return nullptr;
  // Callbacks are set after the call: a connect that fails at once is reported only by the result.
  if (bufferevent_socket_connect(bev, &addr.sa, static_cast<int>(addr.length())) != 0) {
    bufferevent_free(bev);
    return nullptr;
  }
  bufferevent_setcb(bev, nullptr, nullptr, connect_callback, listener);
  return bev;
}

bufferevent* event_engine::tcp_connect(const std::string& host, uint16_t port, connect_listener* listener) {
  return tcp_connect(literal_address(host, port), listener);
}

evconnlistener* event_engine::tcp_bind(uint16_t port, bind_listener* listener, const std::string& local_ip) {
  if (!base_) return nullptr;
  ip::sockaddr_t addr = literal_address(local_ip, port);
  if (addr.length() == 0) return nullptr;
  return evconnlistener_new_bind(base_, accept_callback, listener, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE, -1,
                                 &addr.sa, static_cast<int>(addr.length()));
}

int event_engine::set_tcp_listener(bufferevent* bev, tcp_listener* listener) {
  bufferevent_setcb(bev, read_callback, write_callback, event_callback, listener);
  return bufferevent_enable(bev, EV_READ | EV_WRITE);
}

bufferevent* event_engine::set_tcp_listener(int fd, tcp_listener* listener) {
  bufferevent* bev = bufferevent_socket_new(base_, fd, bev_options_ | BEV_OPT_CLOSE_ON_FREE);
  if (bev) set_tcp_listener(bev, listener);
  return bev;
}

int event_engine::send_buffer(bufferevent* bev, const char* data, size_t length) {
  if (!bev || length == 0) return -14;
  if (bufferevent_write(bev, data, length) != 0) return -14;
  return static_cast<int>(length);
}

int event_engine::send_message(bufferevent* bev, const packet& p) {
  packer pk;
  p.pack(pk);
  return send_buffer(bev, pk.buffer(), pk.length());
}

int event_engine::send_message(bufferevent* bev, const unpacker& u) { return send_buffer(bev, u.data(), u.length()); }

int event_engine::sendto(int fd, const ip::sockaddr_t& to, const char* data, size_t length) {
  ssize_t n = ::sendto(fd, data, length, 0, &to.sa, to.length());
  if (n > 0) return static_cast<int>(n);
  int err = n < 0 ? socket_error() : 0;
  if (n < 0 && (log_config::enabled_filters & log_debug)) {
    log(log_debug, "send datagram failed %d on socket %u to %s", err, static_cast<unsigned>(fd),
        ip::to_string(to).c_str());
  }
  errno = err;  // the caller maps the socket error
  return -14;
}

void event_engine::close(event* ev) {
  if (!ev) return;
  int fd = event_get_fd(ev);
  event_free(ev);
  if (fd >= 0) ::close(fd);
}

void event_engine::close(bufferevent* bev) {
  if (bev) bufferevent_free(bev);
}

}  // namespace libevent
}  // namespace commons
}  // namespace tavro
