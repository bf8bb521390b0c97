/*
 * Runs a libevent engine and its timers in real time, mostly on the test's own thread, and checks
 * what the callbacks leave in local variables. Timer cases turn the loop with run_for to show that
 * nothing fires and with run_until to wait for something that must. Time checks are lower bounds
 * or scale with the time measured, and the 30000 ms limits only stop a hang. The other tests cover
 * byte counters, ending the loop from a second thread, address parsing and the makers offered for
 * each engine type.
 */
#include "common/event_engine.h"

#include <event2/bufferevent.h>
#include <event2/listener.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/io_engine.h"
#include "common/udp_server.h"
#include "loop_runner.h"

namespace tavro {
namespace commons {
namespace {

using libevent::event_engine;
using testing::elapsed_ms;
using testing::run_for;
using testing::run_until;

// Without batched reads a lax timer keeps a strict one's times: every case runs both kinds.
std::unique_ptr<timer_base> make_timer(event_engine& engine, bool lax, std::function<void(timer_base*)>&& fn,
                                       uint64_t ms, bool repeat) {
  // create_timer hands over a raw pointer that the caller owns. Callers declare the engine before
  // the timer, so the timer is destroyed first.
  std::unique_ptr<timer_base> t(engine.create_timer(std::move(fn), ms, repeat));
  if (lax) t->make_lax();
  return t;
}

TEST(EventTimer, OneShotIsSilentUntilScheduledThenFiresOnce) {
  for (bool lax : {false, true}) {
    event_engine engine(false);
    ASSERT_TRUE(engine.is_valid());
    int fired = 0;
    auto fired_at = std::chrono::steady_clock::now();
    std::unique_ptr<timer_base> t = make_timer(
        engine, lax,
        [&](timer_base*) {
          ++fired;
          fired_at = std::chrono::steady_clock::now();
        },
        300, false);
    run_for(engine, 700);  // the 300 ms given at creation are not used
    EXPECT_EQ(fired, 0) << lax;

    auto start = std::chrono::steady_clock::now();
    // Uses a delay other than the 300 ms from creation, so a timer that wrongly kept the old value
    // would fail the 950 ms check below.
    t->schedule(1000);
    EXPECT_TRUE(run_until(engine, [&] { return fired > 0; }, 30000)) << lax;
    int64_t took = std::chrono::duration_cast<std::chrono::milliseconds>(fired_at - start).count();
    EXPECT_GE(took, 950) << lax;  // never early; how late depends on the machine's load
    // Long enough for a wrong repeat at the 300 ms creation period to show.
    run_for(engine, 400);
    EXPECT_EQ(fired, 1) << lax;
  }
}

TEST(EventTimer, RepeatingTimerFiresUntilCancelled) {
  for (bool lax : {false, true}) {
    event_engine engine(false);
    int fired = 0;
    auto start = std::chrono::steady_clock::now();
    // No schedule call follows: a repeating timer is armed by its creation, unlike a one-shot.
    std::unique_ptr<timer_base> t = make_timer(engine, lax, [&](timer_base*) { ++fired; }, 500, true);
    EXPECT_TRUE(run_until(engine, [&] { return fired >= 5; }, 30000)) << lax;
    // Never faster than its period: five firings take at least 2.5 s, however loaded the machine.
    EXPECT_GE(elapsed_ms(start), 2400) << lax;
    // Bounds the count by elapsed periods plus one: at 2600 ms, 2600 / 500 + 1 allows 6 firings.
    EXPECT_LE(fired, elapsed_ms(start) / 500 + 1) << lax;
    t->cancel();
    int at_cancel = fired;
    // Spans two full periods, so a timer still armed would raise the count.
    run_for(engine, 1200);
    EXPECT_EQ(fired, at_cancel) << lax;
    t->schedule(100);  // a cancelled timer may be armed again
    EXPECT_TRUE(run_until(engine, [&] { return fired > at_cancel; }, 30000)) << lax;
  }
}

TEST(EventTimer, DeletedInsideItsOwnCallback) {
  event_engine engine(false);
  for (bool lax : {false, true}) {
    for (bool repeat : {false, true}) {
      // Declared before the timer is made because the callback captures it by reference and resets
      // it.
      std::unique_ptr<timer_base> t;
      bool done = false;
      // The captured string lives in the callback: destroying the running function would free it.
      t = make_timer(
          engine, lax,
          [&t, &done, text = std::string(64, 'x')](timer_base* self) {
            EXPECT_EQ(self, t.get());
            t.reset();
            EXPECT_EQ(text.size(), 64u);
            done = true;
          },
          20, repeat);
      if (!repeat) t->schedule(20);
      // Waits on the flag, which is set last, so the callback has used its captures after the
      // deletion.
      EXPECT_TRUE(run_until(engine, [&] { return done; }, 30000));
      EXPECT_EQ(t, nullptr);
    }
  }
}

TEST(EventEngine, CountersAndPriorities) {
  event_engine engine(true);
  EXPECT_EQ(engine.bufferevent_options(), 2);
  engine.inc_rx_bytes(70000);
  engine.inc_rx_bytes(100);
  engine.inc_tx_bytes(50);
  EXPECT_EQ(engine.rx_bytes(), 70100u);
  EXPECT_EQ(engine.rx_packets(), 2u);
  EXPECT_EQ(engine.last_rx_bytes(), 100);
  engine.inc_rx_bytes(70000);
  // 70000 - 65536 = 4464.
  EXPECT_EQ(engine.last_rx_bytes(), 4464);  // cut to 16 bits
  EXPECT_EQ(engine.tx_bytes(), 50u);
  EXPECT_EQ(engine.tx_packets(), 1u);
  engine.reset_bytes();
  EXPECT_EQ(engine.rx_bytes() + engine.tx_bytes() + engine.rx_packets() + engine.tx_packets(), 0u);
  EXPECT_EQ(engine.last_rx_bytes(), 0);

  EXPECT_EQ(engine.set_priorities(1), 0);
  EXPECT_EQ(engine.set_priorities(4), 0);
  EXPECT_EQ(event_engine(false).bufferevent_options(), 0);
}

TEST(EventEngine, BreakLoopFromAnotherThread) {
  event_engine engine(false);
  // Keeps an event pending, since a libevent loop by default ends by itself when none is left.
  std::unique_ptr<timer_base> keep(engine.create_timer([](timer_base*) {}, 1000, true));
  std::atomic<bool> returned{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A break that comes before run() has started is lost: repeat it until the loop returns.
    while (!returned) {
      engine.break_loop();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  auto start = std::chrono::steady_clock::now();
  engine.run();
  // Must come before join: the stopper loops until it sees this flag.
  returned = true;
  stopper.join();
  EXPECT_LT(elapsed_ms(start), 30000);
}

struct NoAccept : libevent::bind_listener {
  // Closes the accepted descriptor, which would otherwise leak.
  void on_accept(evconnlistener*, int fd, const ::sockaddr*, int) override { ::close(fd); }
};
struct NoConnect : libevent::connect_listener {
  void on_connect(bufferevent*, short) override {}
};

// Only address literals are listened on or dialled: a garbled text with ':' must not turn into
// the IPv6 wildcard (every interface, or this host when dialled).
TEST(EventEngine, TextAddressesMustBeLiterals) {
  event_engine engine(false);
  NoAccept acceptor;
  NoConnect connector;
  for (const char* text :
       {"", "0.0.0.0", "localhost", "1.2.3", "::zz", "not:an:address", "1.2.3.4:80"}) {
    SCOPED_TRACE(text);
    evconnlistener* listener = engine.tcp_bind(0, &acceptor, text);
    EXPECT_EQ(listener, nullptr);
    // EXPECT does not stop the test, so a listener made by mistake is still freed before the
    // engine goes.
    if (listener) evconnlistener_free(listener);
    bufferevent* bev = engine.tcp_connect(text, 9, &connector);
    EXPECT_EQ(bev, nullptr);
    if (bev) bufferevent_free(bev);
  }
  for (const char* text : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(text);
    // Port 0 lets the system pick a free port, so the test cannot clash with one in use.
    evconnlistener* listener = engine.tcp_bind(0, &acceptor, text);
    EXPECT_NE(listener, nullptr);
    if (listener) evconnlistener_free(listener);
  }
}

TEST(IoEngineFactory, MakersByEngineType) {
  io_engine_factory uv(io_engine_factory::ENGINE_UV);
  EXPECT_FALSE(uv.make_engine);
  EXPECT_EQ(uv.make_dns_parser, nullptr);
  EXPECT_FALSE(uv.make_udp_server);
  EXPECT_FALSE(uv.make_tcp_client);
  EXPECT_FALSE(uv.make_http_client);
  EXPECT_FALSE(uv.make_http_client2);

  io_engine_factory ev(io_engine_factory::ENGINE_EVENT);
  // ASSERT, not EXPECT, because the maker is called on the next line.
  ASSERT_TRUE(ev.make_engine);
  std::unique_ptr<io_engine_base> engine(ev.make_engine());
  EXPECT_TRUE(engine->is_valid());
  ASSERT_TRUE(ev.make_udp_server);
  // Making the server does not bind it, so binded() is still false.
  std::unique_ptr<udp_server_base> udp(ev.make_udp_server(engine.get(), nullptr));
  EXPECT_FALSE(udp->binded());
  EXPECT_NE(ev.make_dns_parser, nullptr);
  EXPECT_TRUE(ev.make_tcp_client);
}

}  // namespace
}  // namespace commons
}  // namespace tavro
