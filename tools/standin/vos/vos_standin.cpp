#include "vos/vos_standin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "call_engine/vos_protocol.h"
#include "common/packer.h"
#include "common/sys_utils.h"
#include "vos/vos_responder.h"

namespace tavro {
namespace standin {

namespace {
using commons::ip::sockaddr_t;
constexpr size_t kMaxDatagram = 65536;
constexpr int kPollMs = 100;
// How often the reader looks whether the stand-in stops.
constexpr int kReaderPollMs = 20;
// The inbox holds a minute of a flooding member's datagrams at least.
constexpr size_t kInboxBytes = 64u << 20;
// Datagrams handled between two looks at the timers.
constexpr size_t kHandledPerPass = 64;

uint16_t uriOf(const std::string& bytes) {
  return bytes.size() < commons::frame_header::kSize ? 0 : commons::frame_header::read(bytes.data()).uri;
}

bool isRelayedMedia(const std::string& bytes) {
  uint16_t uri = uriOf(bytes);
  return uri == rtc::protocol::PAudioData_v2::URI || uri == rtc::protocol::PVideoData3::URI;
}

bool isLoopback(const sockaddr_t& a) {
  if (a.is_ipv4()) return (ntohl(a.sin.sin_addr.s_addr) >> 24) == 127;
  if (a.is_ipv6()) return IN6_IS_ADDR_LOOPBACK(&a.sin6.sin6_addr);
  return false;
}
}  // namespace

class VosStandin::Impl {
 public:
  explicit Impl(VosStandinConfig config) : config_(std::move(config)), responder_(config_.ticketKey) {}
  ~Impl() { stop(); }

  int start(std::string* error);
  void stop();
  void loop();
  // The reader thread: the socket into the inbox.
  void readLoop();
  void readAll();
  // One datagram off the inbox, on the loop thread.
  struct Arrival;
  void handle(Arrival& a);
  void sendAll(const std::vector<VosDatagram>& out);
  // Under mutex_: the impairments of one relayed packet; what goes at once is added to now.
  void impair(VosDatagram d, uint64_t nowMs, std::vector<VosDatagram>& now);
  struct Window;
  void releaseWindow(Window& window, uint64_t nowMs, std::vector<VosDatagram>& now);
  // Relayed signalling (a member's quit broadcast, say) goes after the media this relay still
  // holds for the same receiver, as on one network path: a quit must not overtake the member's
  // last frame. Under mutex_.
  void holdBehindMedia(VosDatagram d, uint64_t nowMs, std::vector<VosDatagram>& now);
  void hold(VosDatagram d, uint64_t nowMs, uint32_t delayMs, std::vector<VosDatagram>& now);
  // Under mutex_: full windows past their flush time and due timers, in due order.
  void collectDue(uint64_t nowMs, std::vector<VosDatagram>& out);
  int pollTimeout(uint64_t nowMs);
  void reseed() { rng_.seed(config_.hooks.seed); }
  void logLine(const char* format, ...) __attribute__((format(printf, 2, 3)));

  VosStandinConfig config_;
  mutable std::mutex mutex_;  // guards hooks_, responder_, received_, pendingNotify_
  VosResponder responder_;
  std::vector<VosReceived> received_;
  std::vector<uint32_t> pendingNotify_;
  std::vector<std::string> pendingFrames_;
  // Held datagrams (delayed answers, jittered media) by due steady ms, equal times in arrival order.
  std::multimap<uint64_t, VosDatagram> timers_;
  // Reorder windows by receiver: the first packet's steady ms and the packets in arrival order.
  struct Window {
    uint64_t openedMs = 0;
    std::vector<VosDatagram> packets;
    // Signalling for the same receiver, sent once the window's media is on its way.
    std::vector<VosDatagram> after;
  };
  std::map<std::string, Window> windows_;
  std::mt19937_64 rng_;
  size_t relayLost_ = 0;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  sockaddr_t local_;
  FILE* log_ = nullptr;
  bool ownsLog_ = false;
  std::atomic<bool> running_{false};
  std::thread thread_;
  std::thread reader_;

  struct Arrival {
    sockaddr_t from;
    uint64_t arrivedMs = 0;  // the kernel's arrival stamp, steady ms
    std::string bytes;
  };
  std::mutex inboxMutex_;  // guards inbox_, inboxBytes_, inboxDrops_, kernelDrops_
  std::deque<Arrival> inbox_;
  size_t inboxBytes_ = 0;   // what the inbox and the loop thread's arrivals hold
  size_t inboxDrops_ = 0;   // past kInboxBytes
  size_t kernelDrops_ = 0;  // the kernel's count for the socket (SO_RXQ_OVFL)
  size_t loggedDrops_ = 0;     // loop thread only: the drops already logged
  uint64_t dropsLoggedMs_ = 0;  // loop thread only: when, steady ms
  std::vector<char> buffer_ = std::vector<char>(kMaxDatagram);
};

void VosStandin::Impl::logLine(const char* format, ...) {
  if (!log_) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(log_, format, args);
  va_end(args);
  std::fputc('\n', log_);
  std::fflush(log_);
}

int VosStandin::Impl::start(std::string* error) {
  auto fail = [&](int code, const std::string& reason) {
    if (error) *error = reason;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return code;
  };
  if (running_) return fail(-6, "already started");
  if (config_.ticketKey.empty()) return fail(-8, "no ticket key");
  sockaddr_t bindTo = commons::ip::to_address(config_.address, config_.port);
  if (!isLoopback(bindTo)) return fail(-7, "address " + config_.address + " is not a loopback address");
  if (config_.logPath.empty()) {
    log_ = stdout;
  } else {
    log_ = std::fopen(config_.logPath.c_str(), "a");
    if (!log_) return fail(-1, "log file " + config_.logPath);
    ownsLog_ = true;
  }
  fd_ = ::socket(bindTo.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::bind(fd_, &bindTo.sa, bindTo.length()) != 0) return fail(-2, std::strerror(errno));
  // Datagrams are stamped with their kernel arrival: a loaded test machine may read several at
  // once, and what tests judge is when they came.
  const int stamps = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &stamps, sizeof(stamps));
  // A media server reads a busy socket late now and then; with the default buffer a loaded test
  // machine made this stand-in drop thousands of a flooding user's datagrams, and the talker's
  // frames among them. Ask for what the recorder's link asks for (the kernel may grant less).
  const int receiveBuffer = 1 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
  // The kernel's count of what it dropped comes with each datagram: a lost member's packet then
  // shows in the log instead of only as a gap at the receivers.
  ::setsockopt(fd_, SOL_SOCKET, SO_RXQ_OVFL, &stamps, sizeof(stamps));
  socklen_t len = sizeof(local_);
  ::getsockname(fd_, &local_.sa, &len);
  if (::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) return fail(-5, "pipe");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    responder_.setRefuseCode(config_.hooks.refuseCode);
    responder_.setDropSeqs(config_.hooks.dropAudioSeqs, config_.hooks.dropVideoSeqs);
    responder_.setAskSeqs(config_.hooks.askAudioSeqs, config_.hooks.askVideoSeqs, config_.hooks.askStreamSeqs);
    responder_.setDropVideoFrameAtMs(config_.hooks.dropVideoFrameAtMs);
    reseed();
  }
  logLine("[vos-standin] listening udp %s", commons::ip::to_string(local_).c_str());
  {
    std::lock_guard<std::mutex> g(inboxMutex_);
    inboxDrops_ = kernelDrops_ = 0;
  }
  loggedDrops_ = 0;
  dropsLoggedMs_ = 0;
  running_ = true;
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "vos_standin");
    loop();
  });
  reader_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "vos_rx");
    readLoop();
  });
  return 0;
}

void VosStandin::Impl::stop() {
  if (running_) {
    running_ = false;
    char b = 1;
    ssize_t ignored = ::write(wake_[1], &b, 1);
    (void)ignored;
    if (reader_.joinable()) reader_.join();
    if (thread_.joinable()) thread_.join();
    if (relayLost_) logLine("[vos-standin] %zu relayed media packets lost on purpose", relayLost_);
    {
      std::lock_guard<std::mutex> g(inboxMutex_);
      if (kernelDrops_ + inboxDrops_ > 0) {
        logLine("[vos-standin] %zu datagrams lost on arrival in all: %zu by the kernel, %zu past the inbox",
                kernelDrops_ + inboxDrops_, kernelDrops_, inboxDrops_);
      }
      inbox_.clear();
      inboxBytes_ = 0;
    }
    logLine("[vos-standin] stopped");
  }
  for (int* fd : {&fd_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (ownsLog_ && log_) std::fclose(log_);
  log_ = nullptr;
  ownsLog_ = false;
}

void VosStandin::Impl::loop() {
  std::deque<Arrival> arrivals;
  size_t handledBytes = 0;  // handled since the inbox's count was last lowered
  while (running_) {
    pollfd fds[1] = {{wake_[0], POLLIN, 0}};
    int timeout;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      timeout = pollTimeout(commons::steady_now_ms());
    }
    if (!arrivals.empty()) timeout = 0;
    int n = ::poll(fds, 1, timeout);
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      char b[16];
      while (::read(wake_[0], b, sizeof(b)) > 0) {
      }
    }
    std::vector<VosDatagram> out;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      size_t dropped = responder_.expire(commons::steady_now_ms());
      if (dropped) logLine("[vos-standin] %zu silent sessions dropped", dropped);
      for (uint32_t code : pendingNotify_) {
        logLine("[vos-standin] notification %u to %zu sessions", code, responder_.sessions().size());
        responder_.notifyAll(code, out);
      }
      pendingNotify_.clear();
      for (const auto& frame : pendingFrames_) {
        for (const auto& s : responder_.sessions()) out.push_back({responder_.addressOf(s.first), frame});
      }
      pendingFrames_.clear();
      collectDue(commons::steady_now_ms(), out);
    }
    sendAll(out);
    size_t drops = 0;
    {
      std::lock_guard<std::mutex> g(inboxMutex_);
      // Everything of the inbox, each pass: a wake-up comes only when the inbox was empty.
      if (arrivals.empty()) {
        arrivals.swap(inbox_);
      } else {
        for (Arrival& a : inbox_) arrivals.push_back(std::move(a));
        inbox_.clear();
      }
      inboxBytes_ -= handledBytes;
      drops = kernelDrops_ + inboxDrops_;
    }
    // Once a second at most while they go on.
    const uint64_t nowMs = commons::steady_now_ms();
    if (drops != loggedDrops_ && (dropsLoggedMs_ == 0 || nowMs - dropsLoggedMs_ >= 1000)) {
      logLine("[vos-standin] %zu datagrams lost on arrival", drops - loggedDrops_);
      loggedDrops_ = drops;
      dropsLoggedMs_ = nowMs;
    }
    handledBytes = 0;
    for (size_t i = 0; i < kHandledPerPass && !arrivals.empty(); ++i) {
      handle(arrivals.front());
      handledBytes += arrivals.front().bytes.size();
      arrivals.pop_front();
    }
  }
}

void VosStandin::Impl::readLoop() {
  while (running_) {
    pollfd fd{fd_, POLLIN, 0};
    if (::poll(&fd, 1, kReaderPollMs) > 0 && (fd.revents & POLLIN)) readAll();
  }
}

void VosStandin::Impl::readAll() {
  std::deque<Arrival> batch;
  uint32_t kernelCount = 0;
  bool counted = false;
  for (;;) {
    Arrival a;
    iovec vector{buffer_.data(), buffer_.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(uint32_t)) + 64];
    msghdr message{};
    message.msg_name = &a.from.sa;
    message.msg_namelen = sizeof(a.from);
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t n = ::recvmsg(fd_, &message, 0);
    if (n < 0) break;
    const uint64_t nowMs = commons::steady_now_ms();
    a.arrivedMs = std::min(
        static_cast<uint64_t>(
            commons::datagram_arrival_steady_us(message, commons::wall_and_steady_us::now()) / 1000),
        nowMs);
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL && c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
        std::memcpy(&kernelCount, CMSG_DATA(c), sizeof(kernelCount));
        counted = true;
      }
    }
    a.bytes.assign(buffer_.data(), static_cast<size_t>(n));
    batch.push_back(std::move(a));
    if (batch.size() >= 256) break;
  }
  if (batch.empty()) return;
  bool wake = false;
  {
    std::lock_guard<std::mutex> g(inboxMutex_);
    if (counted) kernelDrops_ = std::max(kernelDrops_, static_cast<size_t>(kernelCount));
    wake = inbox_.empty();
    for (Arrival& a : batch) {
      if (inboxBytes_ + a.bytes.size() > kInboxBytes) {
        ++inboxDrops_;
        continue;
      }
      inboxBytes_ += a.bytes.size();
      inbox_.push_back(std::move(a));
    }
  }
  if (wake) {
    char b = 1;
    ssize_t ignored = ::write(wake_[1], &b, 1);
    (void)ignored;
  }
}

int VosStandin::Impl::pollTimeout(uint64_t nowMs) {
  uint64_t next = nowMs + kPollMs;
  if (!timers_.empty()) next = std::min(next, timers_.begin()->first);
  for (const auto& w : windows_) next = std::min(next, w.second.openedMs + config_.hooks.reorderFlushMs);
  return next > nowMs ? static_cast<int>(next - nowMs) : 0;
}

void VosStandin::Impl::collectDue(uint64_t nowMs, std::vector<VosDatagram>& out) {
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (it->second.openedMs + config_.hooks.reorderFlushMs <= nowMs) {
      Window window = std::move(it->second);
      it = windows_.erase(it);
      releaseWindow(window, nowMs, out);
    } else {
      ++it;
    }
  }
  while (!timers_.empty() && timers_.begin()->first <= nowMs) {
    out.push_back(std::move(timers_.begin()->second));
    timers_.erase(timers_.begin());
  }
}

void VosStandin::Impl::impair(VosDatagram d, uint64_t nowMs, std::vector<VosDatagram>& now) {
  const VosStandinHooks& h = config_.hooks;
  if (h.lossPercent > 0 && std::uniform_real_distribution<double>(0, 100)(rng_) < h.lossPercent) {
    ++relayLost_;
    return;
  }
  if (h.reorderWindow > 1) {
    const std::string to = commons::ip::to_string(d.to);
    Window& w = windows_[to];
    if (w.packets.empty()) w.openedMs = nowMs;
    w.packets.push_back(std::move(d));
    if (w.packets.size() >= h.reorderWindow) {
      Window window = std::move(w);
      windows_.erase(to);
      releaseWindow(window, nowMs, now);
    }
    return;
  }
  hold(std::move(d), nowMs, 0, now);
}

void VosStandin::Impl::releaseWindow(Window& window, uint64_t nowMs, std::vector<VosDatagram>& now) {
  // Fisher-Yates with the seeded generator, so a seed gives the same order on every library.
  std::vector<VosDatagram>& packets = window.packets;
  for (size_t i = packets.size(); i > 1; --i) {
    size_t j = static_cast<size_t>(rng_() % i);
    std::swap(packets[i - 1], packets[j]);
  }
  for (auto& d : packets) hold(std::move(d), nowMs, 0, now);
  // The media is now held or sent: the signalling goes behind it.
  for (auto& d : window.after) holdBehindMedia(std::move(d), nowMs, now);
}

void VosStandin::Impl::holdBehindMedia(VosDatagram d, uint64_t nowMs, std::vector<VosDatagram>& now) {
  if (!windows_.empty()) {
    auto w = windows_.find(commons::ip::to_string(d.to));
    if (w != windows_.end() && !w->second.packets.empty()) {
      w->second.after.push_back(std::move(d));
      return;
    }
  }
  uint64_t due = 0;
  for (const auto& t : timers_) {
    if (t.first >= due && t.second.to == d.to) due = t.first + 1;
  }
  if (due <= nowMs) {
    now.push_back(std::move(d));
  } else {
    timers_.emplace(due, std::move(d));
  }
}

void VosStandin::Impl::hold(VosDatagram d, uint64_t nowMs, uint32_t delayMs, std::vector<VosDatagram>& now) {
  if (config_.hooks.jitterMs > 0 && isRelayedMedia(d.bytes)) {
    delayMs += static_cast<uint32_t>(rng_() % (uint64_t{config_.hooks.jitterMs} + 1));
  }
  if (delayMs == 0) {
    now.push_back(std::move(d));
  } else {
    timers_.emplace(nowMs + delayMs, std::move(d));
  }
}

void VosStandin::Impl::handle(Arrival& a) {
  // Only the record of what came takes the arrival: the responder runs on the handling time.
  const uint64_t nowMs = commons::steady_now_ms();
  std::vector<VosDatagram> out;
  std::vector<VosDatagram> now;
  std::string line;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    VosReceived r;
    r.from = a.from;
    r.atMs = a.arrivedMs;
    r.bytes = a.bytes;
    r.uri = uriOf(r.bytes);
    received_.push_back(std::move(r));
    if (config_.hooks.silent) return;
    line = responder_.handle(a.from, a.bytes.data(), a.bytes.size(), nowMs, out);
    for (auto& d : out) {
      if (d.to == a.from) {
        // This server's own answer: only the answer delay applies.
        hold(std::move(d), nowMs, config_.hooks.answerDelayMs, now);
      } else if (isRelayedMedia(d.bytes)) {
        impair(std::move(d), nowMs, now);
      } else {
        holdBehindMedia(std::move(d), nowMs, now);
      }
    }
  }
  if (!line.empty()) logLine("[vos-standin] %s", line.c_str());
  sendAll(now);
}

void VosStandin::Impl::sendAll(const std::vector<VosDatagram>& out) {
  for (const auto& d : out) {
    ::sendto(fd_, d.bytes.data(), d.bytes.size(), 0, &d.to.sa, d.to.length());
  }
}

VosStandin::VosStandin(VosStandinConfig config) : impl_(new Impl(std::move(config))) {}
VosStandin::~VosStandin() { impl_->stop(); }
int VosStandin::start(std::string* error) { return impl_->start(error); }
void VosStandin::stop() { impl_->stop(); }
uint16_t VosStandin::port() const { return impl_->local_.port(); }
sockaddr_t VosStandin::address() const { return impl_->local_; }

void VosStandin::setHooks(const VosStandinHooks& hooks) {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->config_.hooks = hooks;
  impl_->responder_.setRefuseCode(hooks.refuseCode);
  impl_->responder_.setDropSeqs(hooks.dropAudioSeqs, hooks.dropVideoSeqs);
  impl_->responder_.setAskSeqs(hooks.askAudioSeqs, hooks.askVideoSeqs, hooks.askStreamSeqs);
  impl_->responder_.setDropVideoFrameAtMs(hooks.dropVideoFrameAtMs);
  impl_->reseed();
}

void VosStandin::notifyAll(uint32_t code) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->pendingNotify_.push_back(code);
  }
  char b = 1;
  ssize_t ignored = ::write(impl_->wake_[1], &b, 1);
  (void)ignored;
}

void VosStandin::sendToSessions(const std::string& frame) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->pendingFrames_.push_back(frame);
  }
  char b = 1;
  ssize_t ignored = ::write(impl_->wake_[1], &b, 1);
  (void)ignored;
}

std::vector<VosReceived> VosStandin::received() const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  return impl_->received_;
}

size_t VosStandin::count(uint16_t uri) const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  size_t n = 0;
  for (const auto& r : impl_->received_) n += r.uri == uri;
  return n;
}

size_t VosStandin::sessionCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  return impl_->responder_.sessions().size();
}

size_t VosStandin::arrivalDrops() const {
  std::lock_guard<std::mutex> lock(impl_->inboxMutex_);
  return impl_->kernelDrops_ + impl_->inboxDrops_;
}

size_t VosStandin::relayLost() const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  return impl_->relayLost_;
}

}  // namespace standin
}  // namespace tavro
