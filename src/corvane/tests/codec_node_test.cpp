// AVIO and AVIOHandle: push, output, start and close rules of the processing
// nodes.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include "codec_test_nodes.h"

using tavro::Ostrel2::AVData;
using tavro::Ostrel2::AVIO;
using tavro::Ostrel2::AVIOHandle;

namespace corvane_test {
namespace {

// Counts its Process calls, yields `repeats` extra results per input through
// result 1, reports its own destruction, and can inspect its stream table.
class CountingNode : public AVIO {
 public:
  explicit CountingNode(std::vector<std::string>* deaths = nullptr, std::string name = "")
      : deaths_(deaths), name_(std::move(name)) {}
  ~CountingNode() override {
    if (deaths_ != nullptr) deaths_->push_back(name_);
  }
  std::atomic<int> calls{0};
  int repeats = 0;
  bool throws = false;

  // Kinds of the user's entries, empty when the user has none.
  std::vector<int> kinds(uint32_t uid) {
    std::vector<int> k;
    auto it = streams.find(uid);
    if (it != streams.end()) {
      for (const auto& s : it->second) k.push_back(s->kind);
    }
    return k;
  }

 protected:
  int Process(tavro::Ostrel2::StreamInfo& stream, const AVData& in, AVData& out) override {
    ++calls;
    if (throws) throw std::runtime_error("boom");
    out.type = in.type;
    // Per-stream state: count the results handed out for this input.
    ++stream.context;
    return stream.context <= repeats ? 1 : (stream.context = 0, 0);
  }

 private:
  std::vector<std::string>* deaths_;
  std::string name_;
};

void push(AVIO& node, int type, uint32_t uid) {
  AVData d;
  d.type = type;
  d.uid = uid;
  node.Push(&d);
}

TEST(AVIO, PushesAreIgnoredUntilStartAndNegativeTypesAlways) {
  CountingNode node;
  push(node, 1, 5);
  EXPECT_EQ(0, node.calls);
  EXPECT_TRUE(node.kinds(5).empty());

  node.Start();
  push(node, -1, 5);
  push(node, -7, 5);
  EXPECT_EQ(0, node.calls);
  EXPECT_TRUE(node.kinds(5).empty());

  // A node without outputs still processes; the first video record of a user
  // makes both of the user's entries.
  push(node, 1, 5);
  EXPECT_EQ(1, node.calls);
  EXPECT_EQ((std::vector<int>{0, 1}), node.kinds(5));
  push(node, 100, 6);
  EXPECT_EQ((std::vector<int>{0, 1}), node.kinds(6));
}

TEST(AVIO, ResultsGoToEveryOutputWithTheInputsUserAndRepeatOnOne) {
  auto* first = new RecordingNode;
  auto* second = new RecordingNode;
  CountingNode root;
  root.repeats = 2;
  ASSERT_EQ(0, root.AddOutput(first));
  ASSERT_EQ(0, root.AddOutput(second));
  EXPECT_EQ(-1, root.AddOutput(first));  // already there
  EXPECT_EQ(-1, root.AddOutput(&root));
  first->Start();
  second->Start();
  root.Start();

  std::unique_ptr<RecordingNode> late(new RecordingNode);
  EXPECT_EQ(-1, root.AddOutput(late.get()));

  push(root, 1, 42);
  EXPECT_EQ(3, root.calls);  // results 1, 1, 0
  for (RecordingNode* node : {first, second}) {
    const auto seen = node->seen();
    ASSERT_EQ(3u, seen.size());
    for (const auto& r : seen) {
      EXPECT_EQ(42u, r.uid);
      EXPECT_EQ(1, r.type);
    }
  }
  late->Start();
  push(root, 1, 42);
  EXPECT_TRUE(late->seen().empty());
}

TEST(AVIO, CloseDeletesOutputsDepthFirstAndLaterPushesForwardNothing) {
  std::vector<std::string> deaths;
  auto* child = new CountingNode(&deaths, "child");
  auto* grandchild = new CountingNode(&deaths, "grandchild");
  ASSERT_EQ(0, child->AddOutput(grandchild));
  CountingNode root(&deaths, "root");
  ASSERT_EQ(0, root.AddOutput(child));
  grandchild->Start();
  child->Start();
  root.Start();

  push(root, 1, 1);
  EXPECT_EQ(1, child->calls);
  EXPECT_EQ(1, grandchild->calls);

  root.Push(nullptr);
  EXPECT_EQ((std::vector<std::string>{"grandchild", "child"}), deaths);
  root.Push(nullptr);  // nothing left to close
  EXPECT_EQ(2u, deaths.size());

  push(root, 1, 1);
  EXPECT_EQ(2, root.calls);
}

TEST(AVIO, AnExceptionInProcessIsLoggedAndStaysInTheNode) {
  CodecLog log;
  CountingNode node;
  node.throws = true;
  node.Start();
  EXPECT_NO_THROW(push(node, 1, 77));
  EXPECT_EQ(1, node.calls);
  EXPECT_EQ(1, log.count("uid 77: snapshot stage failed (boom), record dropped"));
}

TEST(AVIO, UsersArrivingOnManyThreadsEachGetTheirOwnEntries) {
  CountingNode node;
  node.Start();
  constexpr int kThreads = 4;
  constexpr int kUsers = 50;
  constexpr int kRounds = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&node, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (int u = 0; u < kUsers; ++u) push(node, round % 2 == 0 ? 1 : 100, t * 1000 + u);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(kThreads * kUsers * kRounds, node.calls);
  for (int t = 0; t < kThreads; ++t) {
    for (int u = 0; u < kUsers; ++u) EXPECT_EQ(2u, node.kinds(t * 1000 + u).size());
  }
}

TEST(AVIOHandle, AnOutputHandleGivesItsNodeAwayOnce) {
  AVIOHandle decoder;
  AVIOHandle capturer("/nonexistent/", "jpg", 5);
  AVIOHandle other;
  ASSERT_NE(nullptr, decoder.node());
  ASSERT_NE(nullptr, capturer.node());
  EXPECT_EQ(0, decoder.AddOutput(capturer));
  // The capturer belongs to the decoder now.
  EXPECT_EQ(-1, other.AddOutput(capturer));
  decoder.Start();
  capturer.Start();
  EXPECT_EQ(-1, decoder.AddOutput(other));
  decoder.Close();
  decoder.Close();
  // The handles' destructors release the rest; the sanitizer checks the
  // ownership.
}

}  // namespace
}  // namespace corvane_test
