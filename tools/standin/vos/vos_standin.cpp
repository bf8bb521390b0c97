#include "vos/vos_standin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/sys_utils.h"
#include "vos/vos_responder.h"

namespace tavro {
namespace standin {

namespace {
using commons::ip::sockaddr_t;
constexpr size_t kMaxDatagram = 65536;
constexpr int kPollMs = 100;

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
  void onReadable();
  void sendAll(const std::vector<VosDatagram>& out);
  void logLine(const char* format, ...) __attribute__((format(printf, 2, 3)));

  VosStandinConfig config_;
  mutable std::mutex mutex_;  // guards hooks_, responder_, received_, pendingNotify_
  VosResponder responder_;
  std::vector<VosReceived> received_;
  std::vector<uint32_t> pendingNotify_;
  std::vector<std::string> pendingFrames_;
  // Delayed answers with their due steady ms; only the loop thread touches them.
  std::vector<std::pair<uint64_t, VosDatagram>> delayed_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  sockaddr_t local_;
  FILE* log_ = nullptr;
  bool ownsLog_ = false;
  std::atomic<bool> running_{false};
  std::thread thread_;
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
  socklen_t len = sizeof(local_);
  ::getsockname(fd_, &local_.sa, &len);
  if (::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) return fail(-5, "pipe");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    responder_.setRefuseCode(config_.hooks.refuseCode);
    responder_.setDropSeqs(config_.hooks.dropAudioSeqs, config_.hooks.dropVideoSeqs);
  }
  logLine("[vos-standin] listening udp %s", commons::ip::to_string(local_).c_str());
  running_ = true;
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "vos_standin");
    loop();
  });
  return 0;
}

void VosStandin::Impl::stop() {
  if (running_) {
    running_ = false;
    char b = 1;
    ssize_t ignored = ::write(wake_[1], &b, 1);
    (void)ignored;
    if (thread_.joinable()) thread_.join();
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
  while (running_) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int timeout = kPollMs;
    uint64_t now = commons::steady_now_ms();
    for (const auto& d : delayed_) timeout = std::min<int>(timeout, d.first > now ? static_cast<int>(d.first - now) : 0);
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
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
    }
    sendAll(out);
    now = commons::steady_now_ms();
    for (auto it = delayed_.begin(); it != delayed_.end();) {
      if (it->first <= now) {
        ::sendto(fd_, it->second.bytes.data(), it->second.bytes.size(), 0, &it->second.to.sa, it->second.to.length());
        it = delayed_.erase(it);
      } else {
        ++it;
      }
    }
    if (fds[0].revents & POLLIN) onReadable();
  }
}

void VosStandin::Impl::onReadable() {
  for (int i = 0; i < 64; ++i) {
    sockaddr_t from;
    socklen_t len = sizeof(from);
    ssize_t n = ::recvfrom(fd_, buffer_.data(), buffer_.size(), 0, &from.sa, &len);
    if (n < 0) return;
    uint64_t now = commons::steady_now_ms();
    std::vector<VosDatagram> out;
    std::string line;
    uint32_t delay = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      VosReceived r;
      r.from = from;
      r.atMs = now;
      r.bytes.assign(buffer_.data(), static_cast<size_t>(n));
      if (n >= 6) r.uri = static_cast<uint16_t>(static_cast<unsigned char>(buffer_[4]) |
                                                (static_cast<unsigned char>(buffer_[5]) << 8));
      received_.push_back(std::move(r));
      if (config_.hooks.silent) continue;
      delay = config_.hooks.answerDelayMs;
      line = responder_.handle(from, buffer_.data(), static_cast<size_t>(n), now, out);
    }
    if (!line.empty()) logLine("[vos-standin] %s", line.c_str());
    if (delay == 0) {
      sendAll(out);
      continue;
    }
    // Relayed media goes at once; only this server's own answers wait.
    std::vector<VosDatagram> relayed;
    for (auto& d : out) {
      bool isAnswer = commons::ip::to_string(d.to) == commons::ip::to_string(from);
      if (isAnswer) {
        delayed_.push_back({now + delay, std::move(d)});
      } else {
        relayed.push_back(std::move(d));
      }
    }
    sendAll(relayed);
  }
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

}  // namespace standin
}  // namespace tavro
