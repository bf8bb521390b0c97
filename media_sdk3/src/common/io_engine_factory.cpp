/*
 * Fills an io_engine_factory's table of makers for one engine type. For libevent, the lambdas
 * allocate concrete objects with new and return them as base pointers, so the engine is made first
 * and then passed to the makers of network objects. For another type every maker stays empty or
 * null, which is what callers test for.
 */
#include "common/event_dns_parser.h"
#include "common/event_engine.h"
#include "common/http_client.h"
#include "common/io_engine.h"
#include "common/tcp_client.h"
#include "common/udp_server.h"

namespace tavro {
namespace commons {

io_engine_factory::io_engine_factory(EngineType type) : type_(type) {
  if (type != ENGINE_EVENT) return;  // no other engine has makers
  make_engine = []() -> io_engine_base* { return new libevent::event_engine(false); };
  make_dns_parser = &libevent::create_dns_parser;
  make_udp_server = [](io_engine_base* engine,
                       std::function<void(udp_server_base*, int)>&& on_error) -> udp_server_base* {
    // The cast is unchecked: engine must be non-null and be a libevent event_engine, as
    // make_engine returns. The three makers below rely on the same rule.
    return new libevent::udp_server(*static_cast<libevent::event_engine*>(engine), std::move(on_error));
  };
  make_tcp_client = [](io_engine_base* engine, const ip::sockaddr_t& remote, tcp_client_listener* listener,
                       bool reconnect) -> tcp_client_base* {
    return new libevent::tcp_client(*static_cast<libevent::event_engine*>(engine), remote, listener, reconnect);
  };
  make_http_client = [](io_engine_base* engine, const std::string& url, const std::string& host) -> http_client_base* {
    return new libevent::http_client(*static_cast<libevent::event_engine*>(engine), url, host);
  };
  make_http_client2 = [](io_engine_base* engine, const std::string& host, const std::string& path,
                         uint16_t port) -> http_client_base2* {
    return new libevent::http_client2(*static_cast<libevent::event_engine*>(engine), host, path, port);
  };
}

}  // namespace commons
}  // namespace tavro
