/*
 * Checks event_queue, which carries elements from any pushing thread to a handler on the loop's
 * thread, and the async_queue class on its own. Each packet counts itself in g_alive, so the tests
 * can tell whether refused, delivered and left-over elements are destroyed. Elements are
 * unique_ptrs: push() takes them over, and the handler either moves them out or leaves them to the
 * queue. Both full and closed queues refuse a push, and the log lines for these cases are checked
 * too.
 */
#include "base/event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "base/packer.h"
#include "syslog_capture.h"

namespace tavro {
namespace base {
namespace {

// Atomic because producer threads create and destroy packets while the loop's thread runs. Each
// test has to bring it back to 0, as the next one relies on that.
std::atomic<int> g_alive{0};

struct queued_packet : packet {
  queued_packet(int t, int s) : packet(1), thread(t), seq(s) { ++g_alive; }
  ~queued_packet() override { --g_alive; }
  int thread;
  int seq;
};

typedef std::unique_ptr<packet> element;

class collector : public async_event_handler<element> {
 public:
  explicit collector(event_loop* loop, size_t stop_after = 0)
      : loop_(loop), stop_after_(stop_after) {}
  void on_async_event(element& e) override {
    ++callbacks;
    if (keep) {
      // The element comes by reference, so moving it out is what keeps it alive; one left in place
      // is destroyed by the queue.
      received.push_back(std::move(e));  // takes ownership
    } else {
      ++seen;
    }
    // Kept and merely counted elements are added up, so the stop works in both modes; with 0 the
    // handler never stops the loop.
    if (stop_after_ && received.size() + seen == stop_after_) loop_->stop();
  }
  std::vector<element> received;
  size_t seen = 0;
  size_t callbacks = 0;
  bool keep = true;

 private:
  event_loop* loop_;
  size_t stop_after_;
};

void stop_queue_loop(int, void* ctx) { static_cast<event_loop*>(ctx)->stop(); }

TEST(EventQueue, RefusesThe2049thPushUntilTaken) {
  testing::syslog_capture logs;
  event_loop loop;
  collector sink(&loop);
  {
    event_queue<element> queue(&loop, &sink);
    for (int i = 0; i < 2048; ++i) ASSERT_TRUE(queue.push(element(new queued_packet(0, i))));
    element extra(new queued_packet(0, 2048));
    EXPECT_FALSE(queue.push(std::move(extra)));
    // The push took the pointer even though it refused the packet, so a caller cannot offer the
    // same element again.
    EXPECT_EQ(extra, nullptr);
    EXPECT_EQ(g_alive.load(), 2048);  // the refused element was destroyed
    // A run of refusals (a consumer that fell behind) is one line, not one
    // per refused packet, and its count is given when the run ends.
    for (int i = 0; i < 99; ++i) EXPECT_FALSE(queue.push(element(new queued_packet(0, 0))));
    EXPECT_EQ(logs.count("Too many packets in queue: 2048"), 1u);
    EXPECT_EQ(g_alive.load(), 2048);

    std::vector<element> taken;
    EXPECT_EQ(queue.take_all(taken), 2048u);
    // The packets were numbered from 0, so 2047 at the end shows that the refused number 2048 did
    // not slip in.
    EXPECT_EQ(static_cast<queued_packet*>(taken.back().get())->seq, 2047);
    EXPECT_TRUE(queue.push(element(new queued_packet(0, 0))));
    // One refusal for extra and 99 in the loop make 100. The line appears with the first push
    // accepted after the run.
    EXPECT_TRUE(logs.contains("refused 100 packets in a row, 100 in all"));
    taken.clear();
    // Takes the last packet out before the queue goes out of scope, since closing a queue that
    // still holds elements logs a complaint.
    queue.take_all(taken);
  }
  EXPECT_EQ(g_alive.load(), 0);
}

TEST(EventQueue, FourProducersEachArriveOnceInTheirOrder) {
  const int kThreads = 4, kPushes = 1000;
  event_loop loop;
  collector sink(&loop, kThreads * kPushes);
  event_queue<element> queue(&loop, &sink);
  timer_event* guard = loop.add_timer(60000, &stop_queue_loop, &loop);
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&queue, t] {
      // A refused push destroys its packet, so each attempt builds a new one with the same number.
      // The producer moves on only after success, which keeps its numbers in order even when the
      // queue was full.
      for (int i = 0; i < kPushes; ++i) {
        // A full queue refuses; the producer here simply offers it again.
        while (!queue.push(element(new queued_packet(t, i)))) std::this_thread::yield();
      }
    });
  }
  EXPECT_EQ(loop.run(false), 0);
  for (std::thread& th : producers) th.join();
  loop.remove_timer(guard);

  ASSERT_EQ(sink.received.size(), static_cast<size_t>(kThreads * kPushes));
  std::map<int, int> next;
  for (const element& e : sink.received) {
    const queued_packet* p = static_cast<const queued_packet*>(e.get());
    // A new map entry starts at 0, so this expects 0, 1, 2 and so on for each thread, which
    // catches losses, duplicates and swaps. The order between threads is left open.
    EXPECT_EQ(p->seq, next[p->thread]++) << "thread " << p->thread;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPushes);
}

TEST(EventQueue, OneWakeUpDeliversTheWholeBatchAndDestroysLeftovers) {
  event_loop loop;
  collector sink(&loop, 3);
  sink.keep = false;  // elements the consumer leaves are destroyed by the queue
  event_queue<element> queue(&loop, &sink);
  for (int i = 0; i < 3; ++i) queue.push(element(new queued_packet(0, i)));
  timer_event* guard = loop.add_timer(10000, &stop_queue_loop, &loop);
  EXPECT_EQ(loop.run(false), 0);
  // The handler is called once per element, not once per batch.
  EXPECT_EQ(sink.callbacks, 3u);
  EXPECT_EQ(g_alive.load(), 0);
  loop.remove_timer(guard);
}

TEST(EventQueue, EmptyWakeUpAndClosingAreLogged) {
  testing::syslog_capture logs;
  event_loop loop;
  collector sink(&loop);
  {
    event_queue<element> queue(&loop, &sink);
    EXPECT_TRUE(logs.contains("event base: "));
    // Called without a push before it, so the event descriptor has nothing to read; the queue must
    // log this and not call the handler.
    queue.on_readable();  // nothing counted
    EXPECT_TRUE(logs.contains("Failed to read the event fd"));
    EXPECT_EQ(sink.callbacks, 0u);
    queue.push(element(new queued_packet(0, 0)));
    // Two packets are left in on purpose. Destroying the queue must log one line for both and free
    // them without passing them to the handler.
    queue.push(element(new queued_packet(0, 1)));
  }
  EXPECT_EQ(logs.count("You should close this queue after taking all the elements!"), 1u);
  EXPECT_EQ(sink.callbacks, 0u);
  EXPECT_EQ(g_alive.load(), 0);

  async_queue<element> q;
  q.close_queue();
  // After closing, a push is refused and its packet destroyed, and taking gives 0 elements; both
  // leave a log line.
  EXPECT_FALSE(q.push(element(new queued_packet(0, 0))));
  EXPECT_TRUE(logs.contains("You should not push an element after this queue was closed!"));
  std::vector<element> out;
  EXPECT_EQ(q.take_all(out), 0u);
  EXPECT_TRUE(logs.contains("This queue has been closed."));
  EXPECT_EQ(g_alive.load(), 0);
}

}  // namespace
}  // namespace base
}  // namespace tavro
