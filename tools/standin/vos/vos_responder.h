// The answering logic of the loopback media server, apart from its sockets so that tests and the
// fuzz target drive it with plain datagrams.
//
// Sessions are kept by source address {cid, uid, last receive, sync version, counters} and
// dropped after 10 s of silence. A login is answered always: refused with code 7 when the ticket
// does not verify under the lookup stand-in's key or names another cid or uid, with the hook's
// code when one is set, else accepted with detail 1 = the lookup stand-in's public-address text.
// Pongs echo the ping's ts and the last synced data-set version. Media, broadcast and
// stream-message packets are relayed to the other members of the cid, never back to the sender,
// with the sender's own uid written into their uid field as the service does (a member cannot
// speak for another); the rest of the frame is relayed as it came, and one too short to carry a
// uid is dropped. A datagram without a session is dropped; PQuitVos ends the session. A user
// report is read by the uri of the frame it wraps (uri 125 there is the client's billing report)
// and logged; a malformed one is dropped.
//
// Retransmission: the last 300 relayed audio packets and the last 300 video packets of each
// stream type are kept per sender; PVideoRexferReq4 is answered with one PVideoRexferRes4 per
// kept number, PAudioRexferReq_v3 with one PAudioRexferRes_v3 carrying every kept number, and
// PAudioRexferReq_v2 with one PAudioRexferRes_v2 per kept number. A test may have chosen
// sequence numbers dropped from the relay (kept all the same, so that a request fills the gap):
// each chosen number is dropped once per sender and stream.
//
// Uplink requests: a test may also choose numbers this server "misses" from a sender's uplink:
// such a packet is neither relayed nor kept, and the sender is asked for it (PVideoRexferReq4,
// PAudioRexferReq_v2, PStreamMessageNak), once per sender and stream; a video request lists every
// number of that stream still unanswered, as a server asks for its whole gap. The sender's answers
// (PVideoRexferRes4, PAudioRexferRes_v2, and PStreamMessageRexferred for an asked number) are
// kept and relayed to the others as the original kinds (PVideoData3, PAudioData_v2,
// PStreamMessage), each arrival logged.
//
// Not thread-safe: its owner calls it from one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/ip.h"
#include "vocs/vocs_ticket.h"

namespace tavro {
namespace standin {

struct VosDatagram {
  commons::ip::sockaddr_t to;
  std::string bytes;
};

struct VosSession {
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint64_t lastRxMs = 0;
  uint32_t syncVersion = 0;
  uint16_t role = 1;
  uint64_t joinedMs = 0;
  // What this server counted of and for the client, echoed in pongs.
  uint32_t audioRx = 0, audioTx = 0, videoRx = 0, videoTx = 0;
};

class VosResponder {
 public:
  static constexpr uint64_t kSessionTimeoutMs = 10000;

  explicit VosResponder(TicketKey key) : key_(std::move(key)) {}

  static constexpr size_t kRelayHistory = 300;

  // 0 accepts logins; anything else refuses every login with it.
  void setRefuseCode(uint32_t code) { refuseCode_ = code; }
  // Audio (PAudioData_v2) and video (PVideoData3, any stream type) numbers to drop from the relay.
  void setDropSeqs(const std::set<uint16_t>& audio, const std::set<uint16_t>& video) {
    dropAudio_ = audio;
    dropVideo_ = video;
  }

  // Numbers to miss from every sender's uplink and ask for (audio, video, reliable stream messages).
  void setAskSeqs(const std::set<uint16_t>& audio, const std::set<uint16_t>& video, const std::set<uint32_t>& stream) {
    askAudio_ = audio;
    askVideo_ = video;
    askStream_ = stream;
  }

  // Not 0: of each sender's video stream, the frame whose first packet comes atMs or more after
  // the stream's first packet is dropped whole (each of its packets, by frame number) and not
  // kept, so no retransmission request repairs it; logged once.
  void setDropVideoFrameAtMs(uint32_t atMs) { dropFrameAtMs_ = atMs; }

  // Answers one datagram. Returns a log line (empty for pings and relayed media). A relayed
  // broadcast that carries a receiver's video feedback for another member is logged too: a
  // key-frame request or loss report always, a good/bad report when it reports a bad frame.
  std::string handle(const commons::ip::sockaddr_t& from, const char* data, size_t length, uint64_t nowMs,
                     std::vector<VosDatagram>& out);
  // Drops sessions silent for more than 10 s; returns how many.
  size_t expire(uint64_t nowMs);
  // A PUserNotificationRes with code to every session, which it ends.
  void notifyAll(uint32_t code, std::vector<VosDatagram>& out);

  const std::map<std::string, VosSession>& sessions() const { return sessions_; }
  commons::ip::sockaddr_t addressOf(const std::string& sessionKey) const { return addresses_.at(sessionKey); }

 private:
  static std::string keyOf(const commons::ip::sockaddr_t& a);
  void relay(const std::string& fromKey, const VosSession& sender, const char* data, size_t length, bool audio,
             bool video, std::vector<VosDatagram>& out);
  // The log line of a PUserReport's wrapped report, read by its uri (125: the billing report).
  static std::string userReportLine(const VosSession& s, const std::string& report);
  // Stamps the session's uid, keeps media for retransmission and relays; returns the log line.
  std::string relayFromSession(const std::string& key, VosSession& s, uint16_t uri, const char* data, size_t length,
                               std::vector<VosDatagram>& out);

  // The history of one sender's stream: 0 audio, 1 + stream type for video.
  struct History {
    std::deque<std::pair<uint16_t, std::string>> frames;  // relay order, oldest first
    std::set<uint16_t> dropped;                           // chosen numbers already dropped
    const std::string* find(uint16_t seq) const;
  };
  // Keeps the frame; true when the relay is to drop it.
  bool keep(uint32_t uid, int stream, uint16_t seq, const char* data, size_t length, const std::set<uint16_t>& drop);
  // Relays a sender's answer to an uplink request as the kind it stands for; the log line.
  std::string relayAnswer(const std::string& key, VosSession& s, uint16_t uri, const char* data, size_t length,
                          std::vector<VosDatagram>& out);
  std::string answerRexfer(const commons::ip::sockaddr_t& from, const VosSession& s, uint16_t uri, const char* data,
                           size_t length, std::vector<VosDatagram>& out);

  // The log line of a broadcast payload that carries a receiver's video feedback (empty for any
  // other payload and for a good/bad report without a bad frame).
  static std::string videoFeedbackLine(uint32_t from, const std::string& payload);
  // The one frame of a sender's stream to drop: true for its packets (a log line in *line for
  // its first).
  bool dropsVideoFrame(uint32_t uid, int stream, uint32_t frameNumber, std::string* line);
  struct FrameDrop {
    uint64_t firstMs = 0;
    bool chosen = false;
    uint32_t frame = 0;
  };

  TicketKey key_;
  uint32_t refuseCode_ = 0;
  uint32_t dropFrameAtMs_ = 0;
  uint64_t nowMs_ = 0;  // of the datagram being handled
  std::map<std::pair<uint32_t, int>, FrameDrop> frameDrops_;  // by (sender uid, stream)
  std::set<uint16_t> dropAudio_;
  std::set<uint16_t> dropVideo_;
  std::set<uint16_t> askAudio_;
  std::set<uint16_t> askVideo_;
  std::set<uint32_t> askStream_;
  // Uplink numbers already asked for, by (sender uid, stream: 0 audio, 1 + video stream type,
  // 0x10000 + data stream id).
  std::map<std::pair<uint32_t, uint32_t>, std::set<uint32_t>> asked_;
  // Asked video numbers not answered yet, by (sender uid, 1 + stream type).
  std::map<std::pair<uint32_t, uint32_t>, std::set<uint16_t>> unanswered_;
  std::map<std::pair<uint32_t, int>, History> history_;  // by (cid-member uid, stream)
  std::map<std::string, VosSession> sessions_;  // by "address:port"
  std::map<std::string, commons::ip::sockaddr_t> addresses_;
};

}  // namespace standin
}  // namespace tavro
