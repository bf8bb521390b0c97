/*
 * Grades the path to an echo server with two timers around one UDP socket. A usable lookup answer
 * picks the server, binds the socket and starts the ping timer; echoes come back through onPacket
 * and its handler table to onPong, which feeds m_stat. The report timer runs from construction on,
 * independent of the lookup, and turns m_stat into a level, or reports 6 while the network or a
 * bound socket is lacking. Both timers depend on m_udp, which a network change may close and a
 * later report tick or lookup answer binds again.
 */
#include "call_engine/lastmile_test.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "common/io_engine.h"
#include "common/log.h"
#include "common/packer.h"
#include "common/sys_utils.h"
#include "common/udp_server.h"

namespace tavro {
namespace rtc {

// Before C++17 a static constexpr member needs this definition once it is bound to a reference, as
// std::min and std::max do with the payload limits.
constexpr uint64_t LastMileTest::kPingMs;
constexpr uint64_t LastMileTest::kReportMs;
constexpr uint32_t LastMileTest::kDeferMs;
constexpr uint32_t LastMileTest::kWindowMs;
constexpr size_t LastMileTest::kMinPayload;
constexpr size_t LastMileTest::kMaxPayload;
constexpr int LastMileTest::kDown;

LastMileTest::LastMileTest(ILastMileContext& context, Clock clock)
    : m_context(context), m_clock(std::move(clock)), m_handlers(10), m_stat(kDeferMs) {
  if (commons::io_engine_factory* factory = m_context.ioFactory()) {
    if (factory->make_udp_server && m_context.ioEngine()) {
      m_udp.reset(factory->make_udp_server(m_context.ioEngine(), nullptr));
    }
  }
  commons::log(commons::log_info, "[nettest] last mile test enabled");
  if (m_udp) {
    std::shared_ptr<commons::port_allocator> allocator = m_context.portAllocator();
    m_udp->set_port_allocator(allocator);
    m_udp->set_proxy_server(m_context.proxyServer());
  }
  m_vocs = m_context.makeVocsClient(toVocsContext(m_context));
  // The answer slot is connected before the request is raised, so an answer that arrives during
  // emit() is not lost. The lookup client exists by then too, as it has to hear the request.
  lookupAnswer.connect(this, &LastMileTest::onStartTest);
  findVosRequest.emit();
  if (ILastMileContext::NetworkSignal* changed = m_context.monitorNetworkChanged()) {
    changed->connect(this, &LastMileTest::onNetworkChanged);
  }
  m_handlers[protocol::PPongET::URI] = commons::bind_handler<protocol::PPongET>(
      [this](protocol::PPongET& pong, const commons::ip::sockaddr_t*, bool) { onPong(pong); });
  m_reportTimer = m_context.createTimer([this] { onTimer(); }, kReportMs);
}

LastMileTest::~LastMileTest() {
  commons::log(commons::log_info, "[nettest] last mile test disabled");
  // The timers go first because their callbacks use the members released below. The lookup client
  // goes while the two signals it holds pointers to still exist.
  m_pingTimer.reset();
  m_reportTimer.reset();
  m_vocs.reset();
  m_handlers.clear();
  if (m_udp) m_udp->close();
  m_udp.reset();
  // None of the above raises a signal of ours: the connections are cut last.
  disconnect_all();
}

IVocsClient::Context LastMileTest::toVocsContext(ILastMileContext& context) {
  IVocsClient::Context lookup;
  lookup.vocs_event = &lookupAnswer;
  lookup.find_vos = &findVosRequest;
  lookup.network_changed = context.callNetworkChanged();
  return lookup;
}

uint64_t LastMileTest::now() const { return m_clock ? m_clock() : commons::steady_now_ms(); }

bool LastMileTest::socketBound() const { return m_udp && m_udp->binded(); }

// Loss sets a base level and jitter can only worsen it. Loss 15 gives 2, and jitter 700 raises
// that to 3; loss 35 with the same jitter stays at 4. The limits are exclusive, so loss 10 still
// counts as 1. The result never exceeds 5, as 6 is left to onTimer.
int LastMileTest::qualityOf(int lost800, int jitter95) {
  if (lost800 > 50) return 5;
  int level = lost800 > 30 ? 4 : lost800 > 20 ? 3 : lost800 > 10 ? 2 : 1;
  if (jitter95 > 2000) return 5;
  if (jitter95 > 1000) return 4;
  if (jitter95 > 600) return std::max(level, 3);
  return level;
}

size_t LastMileTest::payloadSizeFor(int videoBitrateKbps) {
  if (videoBitrateKbps < 0) return kMinPayload;
  // kbit/s times ms gives bits, so 400 kbit/s makes 400 x 20 / 8 = 1000 bytes. The limits take
  // hold below 48 and above 480 kbit/s.
  size_t bytes = static_cast<size_t>(videoBitrateKbps) * kPingMs / 8;
  return std::min(std::max(bytes, kMinPayload), kMaxPayload);
}

// Needs a non-null m_udp. The family is read anew at each bind, so a socket closed by
// onNetworkChanged comes back in the family that then applies.
bool LastMileTest::bindSocket() {
  int family = m_context.ipv6Only() ? AF_INET6 : AF_INET;
  return m_udp->bind(
      [this](commons::udp_server_base* s, const commons::ip::sockaddr_t& from, commons::unpacker& u, uint16_t type,
             uint16_t uri) { onPacket(s, from, u, type, uri); },
      family, std::string(), 0, 1);
}

void LastMileTest::onStartTest(const signal::VocsEventData& e) {
  // A failed or empty answer changes nothing: a test already running keeps its server and its ping
  // timer.
  if (e.code != 0 || e.vos_list.empty()) return;
  if (!selectServer(e.vos_list)) return;
  if (!m_udp) return;  // no socket: the report tick says 6
  if (!m_udp->binded() && !bindSocket()) {
    commons::log(commons::log_error, "[nettest] cannot bind to socket, err=%d", errno);
    return;
  }
  trigger(kRunning, 0);
}

bool LastMileTest::selectServer(const protocol::vos_address_list& list) {
  bool wantIpv4 = !m_context.ipv6Only();
  for (const protocol::vos_address_info& server : list) {
    // The first entry of the wanted family wins; the order of the list is the only preference.
    if (commons::ip::is_dotted_ipv4_text(server.ip) != wantIpv4) continue;
    if (server.ip.find(':') != std::string::npos || commons::ipv4_2::is_dotted_quad(server.ip)) {
      m_echoServer = commons::ip::to_address(server.ip, server.port);
    } else {
      m_echoServer = commons::ip::sockaddr_t();
    }
    return true;
  }
  return false;
}

void LastMileTest::trigger(TestState state, uint64_t) {
  m_state = state;
  // A further lookup answer comes through here again; dropping the old timer first keeps the rate
  // at one ping per kPingMs.
  m_pingTimer.reset();
  if (commons::io_engine_base* engine = m_context.ioEngine()) {
    m_pingTimer.reset(engine->create_timer([this](commons::timer_base*) { onPingTimer(); }, kPingMs, true));
  }
}

void LastMileTest::onPingTimer() {
  if (m_state != kIdle) pingEchoTestServer();
}

void LastMileTest::pingEchoTestServer() {
  // The ping timer keeps ticking while the socket is closed; those ticks send nothing and use up
  // no sequence number.
  if (!m_udp || !m_udp->binded()) return;
  protocol::PPing2ET ping;
  uint32_t seq = m_pingSeq++;
  ping.seq = static_cast<uint16_t>(seq);
  // Only the low 16 bits travel: a clock of 70000 is sent as 4464.
  ping.ts = static_cast<uint16_t>(now());
  // Asked for at every ping, so a change of the video bitrate shows in the next payload.
  size_t size = payloadSizeFor(m_context.videoBitrateKbps());
  ping.payload.assign(size, 'a');
  if (commons::debug_log_on() && seq % 10 != 0) {
    commons::log(commons::log_debug, "[nettest] Ping seq:%u echo test: %s:%u payload_size:%u", seq,
                 m_echoServer.address_text().c_str(), static_cast<unsigned>(m_echoServer.port()),
                 static_cast<unsigned>(size));
  }
  m_udp->send_message(m_echoServer, ping);
}

void LastMileTest::onPacket(commons::udp_server_base*, const commons::ip::sockaddr_t& from, commons::unpacker& u,
                            uint16_t, uint16_t uri) {
  // Only the echo server grades the path: a stranger's pongs would fake a good or bad link.
  if (!(from == m_echoServer)) {
    if (m_strangers.count(now())) {
      commons::log(commons::log_debug, "[nettest] dropped uri %d from %s: not the echo server (%llu dropped)",
                   static_cast<int>(uri), commons::ip::to_string(from).c_str(),
                   static_cast<unsigned long long>(m_strangers.since_last_line()));
    }
    return;
  }
  auto it = m_handlers.find(uri);
  if (it == m_handlers.end()) {
    // Counted, with one line per burst: a server (or a forged source) cannot flood the log.
    if (m_unknownUris.count(now())) {
      commons::log(commons::log_warning, "unrecognized uri %d from server %s; %llu dropped since the last line, %llu in all",
                   static_cast<int>(uri), commons::ip::to_string(from).c_str(),
                   static_cast<unsigned long long>(m_unknownUris.since_last_line()),
                   static_cast<unsigned long long>(m_unknownUris.total()));
    }
    return;
  }
  it->second(u, &from, true);
}

void LastMileTest::onPong(protocol::PPongET& pong) {
  uint64_t t = now();
  // The echoed ts is the send time: the jitter measured is the spread of the round trips.
  m_stat.onReceive(pong.seq, pong.ts, t, 0);
  if (commons::debug_log_on()) {
    commons::log(commons::log_debug, "[nettest] recv pong packet:%u ts:%u now:%llu", static_cast<unsigned>(pong.seq),
                 static_cast<unsigned>(pong.ts), static_cast<unsigned long long>(t));
  }
}

// The checks run from the outside in: network, socket, binding, then statistics. Each of the first
// three reports 6 and ends the tick, so old statistics are not graded while the link is known to
// be down.
void LastMileTest::onTimer() {
  uint64_t t = now();
  int type = m_context.networkType();
  if (type == 0 || type == -1) {
    reportQuality(kDown, t);
    return;
  }
  if (!m_udp) {
    reportQuality(kDown, t);
    return;
  }
  if (!m_udp->binded()) {
    reportQuality(kDown, t);
    // Tried after the report, so even a successful bind shows in the level at the next tick at the
    // earliest.
    bindSocket();
    return;
  }
  protocol::simple_receive_stat_data result;
  // Without a computable window nothing is reported, and m_network keeps the previous level and
  // its time.
  if (!m_stat.calculate(t, kWindowMs, result)) return;
  int level = qualityOf(result.lost800, result.jitter95);
  reportQuality(level, t);
  if (commons::debug_log_on()) {
    commons::log(commons::log_debug, "ontimer for report quality:%u, lost:%u jitter:%u delay:%u",
                 static_cast<unsigned>(level), static_cast<unsigned>(result.lost800),
                 static_cast<unsigned>(result.jitter95), static_cast<unsigned>(result.delay));
  }
}

void LastMileTest::reportQuality(int quality, uint64_t nowMs) {
  // Stored before the host is called, so a callback that reads networkState() sees the level it is
  // being told.
  m_network.quality = quality;
  m_network.ts = nowMs;
  m_context.onSignalStrength(quality);
}

void LastMileTest::onNetworkChanged(bool ipv6OnlyChanged, int, int) {
  // Only a change of address family makes the socket useless; other network changes leave it open.
  // The next report tick finds it unbound, reports 6 and binds it again.
  if (ipv6OnlyChanged && m_udp) m_udp->close();
}

}  // namespace rtc
}  // namespace tavro
