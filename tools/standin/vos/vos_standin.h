// Loopback stand-in of the service's media servers (VOS), for tests and demos: one UDP socket on
// a loopback address, answered by VosResponder with the lookup stand-in's ticket key.
//
// Hooks for tests, changeable while running: go silent (receive and record, answer nothing),
// refuse logins with a code, send PUserNotificationRes to every session, drop chosen sequence
// numbers of relayed audio and video (answered again on a retransmission request), miss chosen
// numbers of a sender's uplink and ask the sender for them (its answers relayed on), and impair the
// relayed audio and video the way a poor network would: random loss, reordering in windows, and
// added random delay (jitter). Loss, order and delay come from one generator seeded by the hooks'
// seed, so one seed gives one run of decisions for the same packets. Answers of this server and
// retransmissions are never impaired.
//
// Threads: start() binds and runs two threads. "vos_rx" only takes datagrams off the socket into
// an inbox (up to 64 MB; what it must drop past that, and what the kernel dropped, is counted and
// logged), so that a loaded machine that leaves the stand-in unscheduled for a while delays its
// relay instead of losing what members sent. The loop on "vos_standin" handles every datagram of
// the inbox, and only that thread writes the log. The inbox and its counts are guarded by a mutex
// of their own, taken by both threads for a push or a swap and never held around anything else;
// the records, the hooks and the responder are guarded by the other mutex. stop() (any other
// thread) ends both threads and joins them.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/ip.h"
#include "vocs/vocs_ticket.h"

namespace tavro {
namespace standin {

struct VosStandinHooks {
  bool silent = false;
  uint32_t refuseCode = 0;  // non-zero: refuse every login with it
  uint32_t answerDelayMs = 0;  // answers (not relayed media) leave this much later
  // Numbers dropped once per sender from the relay (kept for retransmission requests).
  std::set<uint16_t> dropAudioSeqs;
  std::set<uint16_t> dropVideoSeqs;
  // Numbers missed from every sender's uplink and asked of it (VosResponder::setAskSeqs).
  std::set<uint16_t> askAudioSeqs;
  std::set<uint16_t> askVideoSeqs;
  std::set<uint32_t> askStreamSeqs;
  // Not 0: of each sender's video stream, the frame whose first packet comes this many ms or
  // more after the stream's first packet is dropped whole and kept for no retransmission, a
  // loss no request repairs (VosResponder::setDropVideoFrameAtMs).
  uint32_t dropVideoFrameAtMs = 0;
  // Impairments of relayed audio and video, applied in this order: loss, then reordering, then
  // jitter. Packets wait on the loop thread's timer queue; the receive loop never blocks.
  double lossPercent = 0;       // each packet lost with this chance (0..100)
  uint32_t reorderWindow = 0;   // > 1: each receiver's packets are released in shuffled windows
  uint32_t reorderFlushMs = 20;  // a window not full this long after its first packet goes as is
  uint32_t jitterMs = 0;        // each packet held a further uniform 0..jitterMs ms
  uint64_t seed = 1;            // the generator is seeded at start() and by every setHooks()
};

struct VosStandinConfig {
  std::string address = "127.0.0.1";  // a loopback address
  uint16_t port = 0;                   // 0: any free port
  std::string logPath;                 // empty: standard output
  TicketKey ticketKey;                 // the lookup stand-in's key; required
  VosStandinHooks hooks;
};

// One received datagram, whether answered or not.
struct VosReceived {
  uint16_t uri = 0;
  commons::ip::sockaddr_t from;
  uint64_t atMs = 0;  // steady ms
  std::string bytes;
};

class VosStandin {
 public:
  explicit VosStandin(VosStandinConfig config);
  ~VosStandin();
  VosStandin(const VosStandin&) = delete;
  VosStandin& operator=(const VosStandin&) = delete;

  // 0, or a negative code with the reason: -1 log file, -2 socket, -5 loop, -6 already started,
  // -7 address not loopback, -8 no ticket key.
  int start(std::string* error = nullptr);
  void stop();

  uint16_t port() const;
  commons::ip::sockaddr_t address() const;

  void setHooks(const VosStandinHooks& hooks);
  // Sends PUserNotificationRes with code to every session, from the loop thread.
  void notifyAll(uint32_t code);
  // Sends one frame to every session, from the loop thread.
  void sendToSessions(const std::string& frame);

  std::vector<VosReceived> received() const;
  size_t count(uint16_t uri) const;
  size_t sessionCount() const;
  // Relayed audio and video packets lost to lossPercent so far.
  size_t relayLost() const;
  // Datagrams lost on arrival so far: dropped by the kernel (the socket's buffer was full) or
  // past the inbox's bound.
  size_t arrivalDrops() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace standin
}  // namespace tavro
