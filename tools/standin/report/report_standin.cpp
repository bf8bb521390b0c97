/*
 * Runs one libevent loop on its own thread, serving two loopback UDP sockets and an HTTP listener.
 * start() acquires the resources in order and gives them back through fail() and release() when a
 * step fails; stop() wakes the loop through a pipe, joins the thread and then releases. The
 * receive and upload callbacks recover the Impl from their void pointer and hand the input to a
 * handler, which checks it, answers and logs. The handlers share the receive buffer, the copy
 * counts and the upload counter without a lock, because they run on the loop thread alone.
 */
#include "report/report_standin.h"

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>
#include <unordered_map>

#include "call_engine/report_protocol.h"
#include "common/packer.h"
#include "report/multipart.h"
#include "report/report_decoder.h"

namespace tavro {
namespace standin {

namespace {

using rtc::protocol::PJoinReq;
using rtc::protocol::PJoinRes;
using rtc::protocol::ReportHeader;

constexpr const char* kUploadPath = "/feedback/uploadFeedback";
// More than the largest UDP payload over IPv4 (65507 bytes), so recvfrom() never cuts a datagram
// short.
constexpr size_t kMaxDatagram = 65536;
// 64 MiB; the HTTP server itself turns down a larger body, so handleUpload() can copy a body into
// memory whole.
constexpr size_t kMaxUploadBody = 64u << 20;
// Datagrams handled per wake-up of a socket, so that one busy socket cannot starve the others.
constexpr int kBurst = 64;
// The copy counts of the ack-after-copies mode are forgotten past this many sender and sequence
// number pairs.
constexpr size_t kMaxTrackedSequences = 100000;

std::string errnoText(int err) { return std::strerror(err); }

// Returns a non-blocking socket bound to the loopback address, or -1 with the reason in `error`.
// The receive callbacks read until recvfrom() fails, so a blocking socket would hang the loop
// thread.
int openUdp(uint16_t port, uint16_t& bound, std::string& error) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = "socket: " + errnoText(errno);
    return -1;
  }
  commons::ip::sockaddr_t a = commons::ip::to_address("127.0.0.1", port);
  socklen_t len = a.length();
  // getsockname() overwrites the requested address with the bound one. With port 0 the kernel
  // picks the port, and this is how `bound` learns it.
  if (::bind(fd, &a.sa, len) != 0 || ::getsockname(fd, &a.sa, &len) != 0) {
    // The text is built before close(), which may change errno.
    error = "bind 127.0.0.1:" + std::to_string(port) + ": " + errnoText(errno);
    ::close(fd);
    return -1;
  }
  bound = a.port();
  return fd;
}

// Written under a temporary name and renamed: whoever watches the folder never reads half a file.
bool writeFile(const std::string& path, const char* data, size_t size) {
  // The partial file sits beside the target, hence on the same file system, which rename() needs
  // to replace the target in one step.
  const std::string partial = path + ".partial";
  FILE* f = std::fopen(partial.c_str(), "wb");
  if (!f) return false;
  bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  // fclose() comes first in the expression so that the stream is closed even after a failed write.
  // Its result counts too, since buffered bytes may reach the disk only here.
  ok = std::fclose(f) == 0 && ok;
  ok = ok && std::rename(partial.c_str(), path.c_str()) == 0;
  if (!ok) std::remove(partial.c_str());
  return ok;
}

// Prints each server as its ip followed by its ports: two servers, the first with ports 1 and 2,
// give "[ip:1:2, ip:3]".
std::string serversText(const std::vector<commons::address_info_v2>& servers) {
  std::string text = "[";
  for (size_t i = 0; i < servers.size(); ++i) {
    if (i) text += ", ";
    text += escapeText(servers[i].ip);
    for (uint16_t port : servers[i].ports) text += ":" + std::to_string(port);
  }
  return text + "]";
}

}  // namespace

class ReportStandin::Impl {
 public:
  explicit Impl(ReportStandinConfig config) : config_(std::move(config)), buffer_(kMaxDatagram) {}
  ~Impl() { stop(); }

  int start(std::string* error);
  void stop();

  // Written by start() before the loop thread exists. release() leaves them alone, so they keep
  // their last values after stop().
  uint16_t reportPort_ = 0;
  uint16_t lbsPort_ = 0;
  uint16_t uploadPort_ = 0;

 private:
  int fail(int code, const std::string& reason, std::string* error);
  void release();
  // The format is argument 2 for the attribute because the implicit `this` counts as argument 1.
  void logLine(const char* format, ...) __attribute__((format(printf, 2, 3)));

  static void onReportReadable(evutil_socket_t fd, short what, void* self);
  static void onLbsReadable(evutil_socket_t fd, short what, void* self);
  static void onWake(evutil_socket_t fd, short what, void* self);
  static void onUpload(evhttp_request* request, void* self);
  static void onOtherPath(evhttp_request* request, void* self);

  void handleReport(const char* data, size_t size, const commons::ip::sockaddr_t& from);
  void handleLbs(const char* data, size_t size, const commons::ip::sockaddr_t& from);
  void handleUpload(evhttp_request* request);
  bool shouldAck(const ReportHeader& header, const std::string& sender, uint32_t& copy);
  void sendTo(int fd, const commons::packer& p, const commons::ip::sockaddr_t& to, const char* what);

  ReportStandinConfig config_;
  std::vector<char> buffer_;
  FILE* log_ = nullptr;
  // True only for a file that start() opened; standard output belongs to the program and must stay
  // open.
  bool ownsLog_ = false;
  event_base* base_ = nullptr;
  event* reportEvent_ = nullptr;
  event* lbsEvent_ = nullptr;
  event* wakeEvent_ = nullptr;
  evhttp* http_ = nullptr;
  int reportFd_ = -1;
  int lbsFd_ = -1;
  // Read end, watched by the loop, and write end, used by stop().
  int wakeFds_[2] = {-1, -1};
  std::thread thread_;
  bool started_ = false;
  // Copies seen per sender and sequence number ("address/seq"): every client numbers its own.
  std::unordered_map<std::string, uint32_t> copies_;
  // Numbers the saved files. It runs on across stop() and start(), but begins at 0 in a new
  // object, whose upload_1 files then replace earlier ones in the same folder.
  uint64_t uploads_ = 0;
};

// Common exit for a failed start(). The reason is logged before release() closes the log, and
// release() copes with whatever subset was opened, so start() can be called again.
int ReportStandin::Impl::fail(int code, const std::string& reason, std::string* error) {
  if (log_) logLine("[standin] cannot start: %s", reason.c_str());
  if (error) *error = reason;
  release();
  return code;
}

int ReportStandin::Impl::start(std::string* error) {
  // Returns directly instead of through fail(), whose release() would free the event base under
  // the running thread.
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

  struct stat st;
  // mkdir() creates only the last component of the path; a missing parent folder ends in the
  // error.
  if (::stat(config_.uploadDir.c_str(), &st) != 0 && ::mkdir(config_.uploadDir.c_str(), 0755) != 0) {
    return fail(-4, "upload folder " + config_.uploadDir + ": " + errnoText(errno), error);
  }
  // The second look catches a path that exists but is a plain file: the first stat() succeeds for
  // it and mkdir() is skipped.
  if (::stat(config_.uploadDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(-4, "upload folder " + config_.uploadDir + " is not a folder", error);
  }

  base_ = event_base_new();
  if (!base_) return fail(-5, "event_base_new failed", error);

  std::string reason;
  reportFd_ = openUdp(config_.reportPort, reportPort_, reason);
  if (reportFd_ < 0) return fail(-2, "report server: " + reason, error);
  lbsFd_ = openUdp(config_.lbsPort, lbsPort_, reason);
  if (lbsFd_ < 0) return fail(-3, "load balancer: " + reason, error);

  http_ = evhttp_new(base_);
  if (!http_) return fail(-4, "evhttp_new failed", error);
  evhttp_set_max_body_size(http_, kMaxUploadBody);
  evhttp_set_timeout(http_, 30);
  // The variant with a handle is needed because the handle gives access to the listening socket,
  // from which the actual port is read below.
  evhttp_bound_socket* listener = evhttp_bind_socket_with_handle(http_, "127.0.0.1", config_.uploadPort);
  if (!listener) {
    return fail(-4, "upload sink: bind 127.0.0.1:" + std::to_string(config_.uploadPort) + ": " + errnoText(errno),
                error);
  }
  commons::ip::sockaddr_t bound;
  socklen_t len = sizeof(bound);
  if (::getsockname(evhttp_bound_socket_get_fd(listener), &bound.sa, &len) != 0) {
    return fail(-4, "upload sink: getsockname: " + errnoText(errno), error);
  }
  uploadPort_ = bound.port();
  // The exact path gets its own callback; the general callback takes the requests that match no
  // registered path.
  evhttp_set_cb(http_, kUploadPath, &Impl::onUpload, this);
  evhttp_set_gencb(http_, &Impl::onOtherPath, this);

  // Non-blocking, so that the draining loop in onWake() ends when the pipe is empty instead of
  // blocking the thread.
  if (::pipe2(wakeFds_, O_NONBLOCK | O_CLOEXEC) != 0) return fail(-5, "pipe: " + errnoText(errno), error);
  // Without EV_PERSIST an event would fire once and then have to be added again.
  reportEvent_ = event_new(base_, reportFd_, EV_READ | EV_PERSIST, &Impl::onReportReadable, this);
  lbsEvent_ = event_new(base_, lbsFd_, EV_READ | EV_PERSIST, &Impl::onLbsReadable, this);
  wakeEvent_ = event_new(base_, wakeFds_[0], EV_READ | EV_PERSIST, &Impl::onWake, this);
  if (!reportEvent_ || !lbsEvent_ || !wakeEvent_ || event_add(reportEvent_, nullptr) != 0 ||
      event_add(lbsEvent_, nullptr) != 0 || event_add(wakeEvent_, nullptr) != 0) {
    return fail(-5, "cannot register the sockets with the event loop", error);
  }

  // Only the default action is replaced, so a handler installed by the program stays. The setting
  // holds for the whole process and stop() does not undo it.
  struct sigaction current;
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);

  logLine("[standin] listening report=127.0.0.1:%u lbs=127.0.0.1:%u upload=127.0.0.1:%u%s", reportPort_,
          lbsPort_, uploadPort_, kUploadPath);
  started_ = true;
  // Nothing that the callbacks use may be set up after this point. The thread name has 14
  // characters; Linux allows 15.
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "report_standin");
    event_base_dispatch(base_);
  });
  return 0;
}

// Also runs from the destructor and after a failed or repeated call: without a joinable thread
// only release() remains, and it skips what is already gone. Called from the loop thread it would
// try to join itself.
void ReportStandin::Impl::stop() {
  if (thread_.joinable()) {
    char byte = 1;
    // Only an interrupted write is retried. If the pipe were full, the write would fail with
    // EAGAIN, but the bytes already in it wake the loop just as well.
    while (::write(wakeFds_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    // Logged after the join, so no handler can write a later line, and before release() lets go of
    // the log.
    logLine("[standin] stopped");
  }
  release();
}

// The order matters: the HTTP server and the events refer to the base and must be freed before it,
// and the sockets are closed only when no event watches them. Each handle is reset, which makes a
// second call harmless.
void ReportStandin::Impl::release() {
  if (http_) evhttp_free(http_);
  http_ = nullptr;
  for (event** e : {&reportEvent_, &lbsEvent_, &wakeEvent_}) {
    if (*e) event_free(*e);
    *e = nullptr;
  }
  if (base_) event_base_free(base_);
  base_ = nullptr;
  for (int* fd : {&reportFd_, &lbsFd_, &wakeFds_[0], &wakeFds_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (log_) std::fflush(log_);
  if (ownsLog_) std::fclose(log_);
  log_ = nullptr;
  ownsLog_ = false;
  started_ = false;
}

void ReportStandin::Impl::logLine(const char* format, ...) {
  if (!log_) return;
  // One lock over the whole line: the log may be standard output, shared with the program.
  flockfile(log_);
  // The stream lock is recursive, so the stdio calls below can take it again on the same thread.
  va_list args;
  va_start(args, format);
  std::vfprintf(log_, format, args);
  va_end(args);
  std::fputc('\n', log_);
  // Flushing each line lets a test or a person following the log file see it at once.
  std::fflush(log_);
  funlockfile(log_);
}

// Ends the loop on request of stop(). Breaking takes effect once this callback returns; events
// still pending are not handled.
void ReportStandin::Impl::onWake(evutil_socket_t fd, short, void* self) {
  char drain[16];
  while (::read(fd, drain, sizeof(drain)) > 0) {
  }
  event_base_loopbreak(static_cast<Impl*>(self)->base_);
}

// Reads until the socket is empty or the burst is used up. Datagrams left over make the socket
// readable again on the next pass of the loop, after the other events had their turn.
void ReportStandin::Impl::onReportReadable(evutil_socket_t fd, short, void* self) {
  Impl* impl = static_cast<Impl*>(self);
  for (int i = 0; i < kBurst; ++i) {
    commons::ip::sockaddr_t from;
    socklen_t len = sizeof(from);
    ssize_t n = ::recvfrom(fd, impl->buffer_.data(), impl->buffer_.size(), 0, &from.sa, &len);
    // Only a negative result ends the burst. A result of 0 is an empty datagram, which goes on to
    // be logged as a bad one.
    if (n < 0) return;
    impl->handleReport(impl->buffer_.data(), static_cast<size_t>(n), from);
  }
}

void ReportStandin::Impl::onLbsReadable(evutil_socket_t fd, short, void* self) {
  Impl* impl = static_cast<Impl*>(self);
  for (int i = 0; i < kBurst; ++i) {
    commons::ip::sockaddr_t from;
    socklen_t len = sizeof(from);
    ssize_t n = ::recvfrom(fd, impl->buffer_.data(), impl->buffer_.size(), 0, &from.sa, &len);
    if (n < 0) return;
    // The handler must be done with the bytes when it returns, as the next recvfrom() overwrites
    // the same buffer.
    impl->handleLbs(impl->buffer_.data(), static_cast<size_t>(n), from);
  }
}

// A failed send is logged and not repeated; to the client it looks like a lost datagram.
void ReportStandin::Impl::sendTo(int fd, const commons::packer& p, const commons::ip::sockaddr_t& to,
                                 const char* what) {
  if (::sendto(fd, p.buffer(), p.length(), 0, &to.sa, to.length()) != static_cast<ssize_t>(p.length())) {
    logLine("[standin] cannot send %s to %s: %s", what, commons::ip::to_string(to).c_str(), errnoText(errno).c_str());
  }
}

// Counts the copies of a report and decides on the answer. `copy` stays 0 for a report that asks
// for no acknowledgement and is 1 for the first copy of one that does. Counting happens in every
// mode, so the log shows resends even when nothing is answered.
bool ReportStandin::Impl::shouldAck(const ReportHeader& header, const std::string& sender, uint32_t& copy) {
  copy = 0;
  if (!header.ackWanted()) return false;
  const std::string key = sender + "/" + std::to_string(header.seq);
  // Only a new key can trigger the clearing; a known one is still counted at the limit. Clearing
  // drops all counts, so a sender in the middle of its resends starts again at 1.
  if (copies_.size() >= kMaxTrackedSequences && copies_.find(key) == copies_.end()) copies_.clear();
  copy = ++copies_[key];
  switch (config_.ackMode) {
    case ReportStandinConfig::AckMode::kAll:
      return true;
    case ReportStandinConfig::AckMode::kNone:
      return false;
    case ReportStandinConfig::AckMode::kAfterCopies:
      // With ackAfterCopies = 3, copies 1 and 2 go unanswered, and copy 3 and later ones are
      // acknowledged.
      return copy >= config_.ackAfterCopies;
  }
  return false;
}

void ReportStandin::Impl::handleReport(const char* data, size_t size, const commons::ip::sockaddr_t& from) {
  std::string sender = commons::ip::to_string(from);
  ReportHeader header;
  if (!rtc::protocol::readReportHeader(data, size, header)) {
    logLine("[report] bad datagram from=%s bytes=%zu: %s", sender.c_str(), size,
            size < ReportHeader::kSize ? "shorter than the report header" : "length field out of range");
    return;
  }
  if (header.format != ReportHeader::kFormat) {
    logLine("[report] bad datagram from=%s bytes=%zu: format %u", sender.c_str(), size, header.format);
    return;
  }
  uint32_t copy = 0;
  bool ack = shouldAck(header, sender, copy);
  // The acknowledgement leaves before the line is written: once a reader sees the line, any
  // answer to that datagram is already on its way.
  if (ack) {
    // The acknowledgement is a header without payload. It repeats the sequence number and both ids
    // of the report, so the client can match it, and carries this side's time in seconds.
    ReportHeader answer;
    answer.seq = header.seq;
    answer.ts = static_cast<uint32_t>(std::time(nullptr));
    answer.joinId = header.joinId;
    answer.cid = header.cid;
    commons::packer p;
    rtc::protocol::packReportDatagram(p, answer, nullptr, 0);
    sendTo(reportFd_, p, from, "acknowledgement");
  }

  const char* payload = data + ReportHeader::kSize;
  // The length field counts the header as well: with a 20-byte header, a length of 32 leaves 12
  // payload bytes, and an item of 10 bytes is logged with trailing=2.
  size_t payloadSize = header.length - ReportHeader::kSize;
  io::tavro::wexil::ReportItem item;
  size_t consumed = 0;
  std::string error;
  if (decodeReportItem(payload, payloadSize, item, consumed, error)) {
    std::string trailing =
        consumed < payloadSize ? " trailing=" + std::to_string(payloadSize - consumed) : std::string();
    logLine("[report] seq=%u flags=%u uri=%d copy=%u ack=%d join=%u cid=%u bytes=%u from=%s%s %s", header.seq,
            header.flags, item.uri, copy, ack ? 1 : 0, header.joinId, header.cid, header.length, sender.c_str(),
            trailing.c_str(), printReportItem(item).c_str());
  } else {
    logLine("[report] bad report seq=%u flags=%u copy=%u ack=%d join=%u cid=%u bytes=%u from=%s: %s", header.seq,
            header.flags, copy, ack ? 1 : 0, header.joinId, header.cid, header.length, sender.c_str(),
            escapeText(error).c_str());
  }
}

// Validates from the outside in: the size before the frame header is read, the frame length before
// the body is unpacked, and the packet type before it is taken for a PJoinReq. A datagram that
// fails a check is logged and gets no answer.
void ReportStandin::Impl::handleLbs(const char* data, size_t size, const commons::ip::sockaddr_t& from) {
  std::string sender = commons::ip::to_string(from);
  if (size < commons::frame_header::kSize) {
    logLine("[lbs] bad datagram from=%s bytes=%zu: shorter than a frame header", sender.c_str(), size);
    return;
  }
  commons::frame_header frame = commons::frame_header::read(data);
  // Bounding the length by the received size keeps the unpacker inside the datagram; bytes after
  // the frame are ignored.
  if (frame.length < commons::frame_header::kSize || frame.length > size) {
    logLine("[lbs] bad datagram from=%s bytes=%zu: length field %u", sender.c_str(), size, frame.length);
    return;
  }
  if (frame.server_type != rtc::protocol::kReportLbsServerType || frame.uri != PJoinReq::URI) {
    logLine("[lbs] unexpected packet %u/%u from=%s bytes=%zu", frame.server_type, frame.uri, sender.c_str(), size);
    return;
  }
  commons::unpacker u(data, frame.length, 2);
  PJoinReq request;
  request.unmarshall(u);
  // Checked once after all fields were read, and before any of them is used.
  if (u.failed()) {
    logLine("[lbs] bad request from=%s bytes=%zu: truncated", sender.c_str(), size);
    return;
  }

  PJoinRes answer;
  switch (config_.lbsMode) {
    case ReportStandinConfig::LbsMode::kSilent:
      logLine("[lbs] request ts=%" PRId64 " from=%s: silent", request.ts, sender.c_str());
      return;
    case ReportStandinConfig::LbsMode::kCode:
      answer.code = config_.lbsCode;
      break;
    case ReportStandinConfig::LbsMode::kEmpty:
      break;
    case ReportStandinConfig::LbsMode::kServers:
      answer.servers = config_.lbsServers;
      if (answer.servers.empty()) {
        commons::address_info_v2 self;
        self.ip = "127.0.0.1";
        // The bound port, not the configured one, which may be 0.
        self.ports.push_back(reportPort_);
        answer.servers.push_back(self);
      }
      break;
  }
  commons::packer p;
  answer.pack(p);
  // A long configured server list can get here. Nothing is sent, so the client sees the same as in
  // silent mode.
  if (p.overflow()) {
    logLine("[lbs] request ts=%" PRId64 " from=%s: answer does not fit in one datagram", request.ts, sender.c_str());
    return;
  }
  // Answer first, line second, as for reports.
  sendTo(lbsFd_, p, from, "load balancer answer");
  logLine("[lbs] request ts=%" PRId64 " from=%s: code=%d servers=%s", request.ts, sender.c_str(), answer.code,
          serversText(answer.servers).c_str());
}

void ReportStandin::Impl::onOtherPath(evhttp_request* request, void* self) {
  Impl* impl = static_cast<Impl*>(self);
  const char* uri = evhttp_request_get_uri(request);
  impl->logLine("[upload] not found: %s", escapeText(uri ? uri : "").c_str());
  evhttp_send_error(request, HTTP_NOTFOUND, nullptr);
}

void ReportStandin::Impl::onUpload(evhttp_request* request, void* self) {
  static_cast<Impl*>(self)->handleUpload(request);
}

// Saves the raw body first and parses it afterwards, so a malformed upload can still be examined
// on disk. Every path sends exactly one reply, which hands the request back to libevent; a new
// early return must do the same.
void ReportStandin::Impl::handleUpload(evhttp_request* request) {
  if (evhttp_request_get_command(request) != EVHTTP_REQ_POST) {
    logLine("[upload] refused: method is not POST");
    evhttp_send_error(request, 405, "Method Not Allowed");
    return;
  }
  std::string sender = "?";
  if (evhttp_connection* connection = evhttp_request_get_connection(request)) {
    char* host = nullptr;
    uint16_t port = 0;
    evhttp_connection_get_peer(connection, &host, &port);
    if (host) sender = std::string(host) + ":" + std::to_string(port);
  }
  const char* contentType = evhttp_find_header(evhttp_request_get_input_headers(request), "Content-Type");
  std::string boundary = multipartBoundary(contentType ? contentType : "");
  // A missing Content-Type header arrives here as an empty string and is refused in the same way.
  if (boundary.empty()) {
    logLine("[upload] refused from=%s: content type is not multipart/form-data with a boundary (%s)", sender.c_str(),
            escapeText(contentType ? contentType : "none").c_str());
    evhttp_send_error(request, HTTP_BADREQUEST, "multipart/form-data expected");
    return;
  }

  evbuffer* input = evhttp_request_get_input_buffer(request);
  // The length comes from the buffer and the copy is binary, so null bytes in the body survive.
  // evbuffer_copyout() leaves the input buffer unchanged.
  std::string body(evbuffer_get_length(input), '\0');
  if (!body.empty()) evbuffer_copyout(input, &body[0], body.size());

  // Taken before the write, so a failed write uses up its number, while a request refused above
  // does not.
  uint64_t n = ++uploads_;
  std::string base = "upload_" + std::to_string(n);
  std::string bodyPath = config_.uploadDir + "/" + base + ".body";
  if (!writeFile(bodyPath, body.data(), body.size())) {
    logLine("[upload] #%" PRIu64 " cannot write %s: %s", n, bodyPath.c_str(), errnoText(errno).c_str());
    evhttp_send_error(request, HTTP_INTERNAL, nullptr);
    return;
  }
  logLine("[upload] #%" PRIu64 " from=%s bytes=%zu saved=%s.body", n, sender.c_str(), body.size(), base.c_str());

  std::vector<FormPart> parts;
  std::string error;
  // The result is acted on only after the loop, so the parts read before a fault are still logged
  // and saved.
  bool whole = parseMultipart(body, boundary, parts, error);
  for (size_t k = 0; k < parts.size(); ++k) {
    const FormPart& part = parts[k];
    if (!part.isFile) {
      logLine("[upload] #%" PRIu64 " field %s=%s", n, escapeText(part.name).c_str(), escapeText(part.content).c_str());
      continue;
    }
    // The number is the position among all parts, text fields included: a field followed by a file
    // gives upload_1_part2.bin. The client's file name is only logged and never becomes part of a
    // path.
    std::string name = base + "_part" + std::to_string(k + 1) + ".bin";
    std::string path = config_.uploadDir + "/" + name;
    if (!writeFile(path, part.content.data(), part.content.size())) {
      logLine("[upload] #%" PRIu64 " cannot write %s: %s", n, path.c_str(), errnoText(errno).c_str());
      evhttp_send_error(request, HTTP_INTERNAL, nullptr);
      return;
    }
    logLine("[upload] #%" PRIu64 " file %s filename=\"%s\" bytes=%zu saved=%s", n, escapeText(part.name).c_str(),
            escapeText(part.fileName).c_str(), part.content.size(), name.c_str());
  }
  if (!whole) {
    logLine("[upload] #%" PRIu64 " bad multipart body: %s", n, error.c_str());
    evhttp_send_error(request, HTTP_BADREQUEST, "bad multipart body");
    return;
  }
  // Without a buffer the reply still goes out, with an empty body. Sending moves the bytes out but
  // leaves the buffer itself to be freed here.
  evbuffer* reply = evbuffer_new();
  if (reply) evbuffer_add(reply, "ok\n", 3);
  evhttp_send_reply(request, HTTP_OK, "OK", reply);
  if (reply) evbuffer_free(reply);
}

// Only stores the configuration; no file or socket is opened before start().
ReportStandin::ReportStandin(ReportStandinConfig config) : impl_(new Impl(std::move(config))) {}
// Defined here because unique_ptr needs the complete Impl to delete it; the header only declares
// that class.
ReportStandin::~ReportStandin() = default;
int ReportStandin::start(std::string* error) { return impl_->start(error); }
void ReportStandin::stop() { impl_->stop(); }
uint16_t ReportStandin::reportPort() const { return impl_->reportPort_; }
uint16_t ReportStandin::lbsPort() const { return impl_->lbsPort_; }
uint16_t ReportStandin::uploadPort() const { return impl_->uploadPort_; }

}  // namespace standin
}  // namespace tavro
