#include "common/sigslot.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using sig_int = sigslot::signal<sigslot::thread::st, int>;

struct recorder : sigslot::has_slots<sigslot::thread::st> {
  recorder(std::vector<std::string>* log, std::string name) : log(log), name(std::move(name)) {}
  void on_value(int v) { log->push_back(name + std::to_string(v)); }
  std::vector<std::string>* log;
  std::string name;
};

struct stats {
  int filled = 0;
};

TEST(Sigslot, EmitsInConnectionOrder) {
  std::vector<std::string> log;
  sig_int s;
  s.emit(1);  // no connections: nothing
  recorder a(&log, "a"), b(&log, "b");
  s.connect(&a, &recorder::on_value);
  s.connect(&b, &recorder::on_value);
  s.connect(&a, [&](int v) { log.push_back("la" + std::to_string(v)); });
  s(7);
  EXPECT_EQ(log, (std::vector<std::string>{"a7", "b7", "la7"}));
  EXPECT_EQ(a.connected_signals(), 1u);  // the set holds the signal once

  log.clear();
  s.disconnect(&a);  // both of a's connections go
  s(8);
  EXPECT_EQ(log, (std::vector<std::string>{"b8"}));
  EXPECT_EQ(a.connected_signals(), 0u);

  recorder never(&log, "n");
  s.disconnect(&never);
  EXPECT_EQ(never.connected_signals(), 0u);
  EXPECT_EQ(s.size(), 1u);
}

TEST(Sigslot, DestroyedListenerIsNeverCalled) {
  std::vector<std::string> log;
  sig_int s;
  recorder keep(&log, "k");
  auto gone = std::make_unique<recorder>(&log, "g");
  s.connect(gone.get(), &recorder::on_value);
  s.connect(&keep, &recorder::on_value);
  gone.reset();  // ASan reports any later call into the freed listener
  s(1);
  EXPECT_EQ(log, (std::vector<std::string>{"k1"}));
  EXPECT_EQ(s.size(), 1u);
}

TEST(Sigslot, SignalDestroyedBeforeListener) {
  std::vector<std::string> log;
  recorder r(&log, "r");
  {
    std::vector<std::unique_ptr<sig_int>> signals;
    for (int i = 0; i < 5; ++i) {
      signals.push_back(std::make_unique<sig_int>());
      signals.back()->connect(&r, &recorder::on_value);
    }
    EXPECT_EQ(r.connected_signals(), 5u);
  }
  EXPECT_EQ(r.connected_signals(), 0u);  // r's destructor then touches nothing freed
}

TEST(Sigslot, ListenerOfFiveSignalsLeavesAllOfThem) {
  std::vector<std::string> log;
  sig_int signals[5];
  {
    recorder r(&log, "r");
    for (auto& s : signals) s.connect(&r, &recorder::on_value);
  }
  for (auto& s : signals) {
    EXPECT_TRUE(s.empty());
    s(1);
  }
  EXPECT_TRUE(log.empty());
}

TEST(Sigslot, ReferenceArgumentsAndConnectDuringEmit) {
  sigslot::signal<sigslot::thread::st, stats&> s;
  sigslot::has_slots<> a, b;
  s.connect(&a, [&](stats& st) {
    ++st.filled;
    if (st.filled == 1) s.connect(&b, [](stats& inner) { inner.filled += 10; });  // runs in this emission
  });
  stats st;
  s(st);
  EXPECT_EQ(st.filled, 11);
}

TEST(Sigslot, SlotDuplicateCopiesConnections) {
  std::vector<std::string> log;
  sig_int s;
  recorder a(&log, "a"), b(&log, "b");
  s.connect(&a, &recorder::on_value);
  s.slot_duplicate(&a, &b);
  s(2);
  EXPECT_EQ(log, (std::vector<std::string>{"a2", "b2"}));  // the copy calls the new listener
  EXPECT_EQ(s.size(), 2u);
}

// A slot that destroys its own listener (or another one) while the emission runs: the
// running callable and the list stay valid, and a destroyed listener is not called again.
TEST(Sigslot, SlotMayDestroyListenersDuringEmit) {
  std::vector<std::string> log;
  sig_int s;
  auto self = std::make_unique<recorder>(&log, "s");
  auto later = std::make_unique<recorder>(&log, "l");
  recorder keep(&log, "k");
  // The captured text lives in the running callable: freeing the connection would free it.
  s.connect(self.get(), [&, text = std::string(64, 't')](int v) {
    self.reset();
    later.reset();
    log.push_back(text.substr(0, 1) + std::to_string(v));
  });
  s.connect(later.get(), &recorder::on_value);
  s.connect(&keep, &recorder::on_value);
  s.connect(&keep, [&](int v) { s.disconnect(&keep); log.push_back("d" + std::to_string(v)); });
  s(1);
  EXPECT_EQ(log, (std::vector<std::string>{"t1", "k1", "d1"}));
  EXPECT_EQ(s.size(), 0u);
  EXPECT_EQ(keep.connected_signals(), 0u);
  log.clear();
  s(2);
  EXPECT_TRUE(log.empty());

  // Nested emission: the inner one must not free what the outer one still walks.
  sig_int n;
  auto inner = std::make_unique<recorder>(&log, "i");
  int depth = 0;
  n.connect(inner.get(), [&](int v) {
    if (++depth == 1) n(v + 1);
    inner.reset();
  });
  n.connect(&keep, &recorder::on_value);
  n(5);
  EXPECT_EQ(log, (std::vector<std::string>{"k6", "k5"}));
  EXPECT_EQ(n.size(), 1u);
}

}  // namespace
