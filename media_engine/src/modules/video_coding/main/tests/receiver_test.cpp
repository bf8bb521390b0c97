// The frame receiver with a manual clock: waiting for a frame that is not yet due, the delay
// bounds, the early key-frame rule of the timing, the feedback road's first frame, NACK list
// delivery, and destruction while the decoding thread waits.
#include "modules/video_coding/main/source/receiver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "h264_packets_testing.h"
#include "modules/video_coding/main/source/encoded_frame.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/tests/test_helpers.h"

namespace TavroRTC {
namespace test {
namespace {

// Platform events that tell when somebody waits on one.
class WatchedEvent : public EventWrapper {
 public:
  // Takes ownership of the event, which is deleted with this wrapper, but only borrows the
  // counter, so the counter must outlive the wrapper.
  WatchedEvent(EventWrapper* event, std::atomic<int>* waiting) : event_(event), waiting_(waiting) {}
  bool Set() override { return event_->Set(); }
  bool Reset() override { return event_->Reset(); }
  EventWaitResult Wait(uint64_t max_time_ms) override {
    // Raised before the blocking call and lowered after it whatever the result, so a count above
    // zero means a thread is inside the wait or just about to enter it.
    ++*waiting_;
    const EventWaitResult result = event_->Wait(max_time_ms);
    --*waiting_;
    return result;
  }
  bool StartTimer(bool periodic, uint64_t time_ms) override {
    return event_->StartTimer(periodic, time_ms);
  }
  bool StopTimer() override { return event_->StopTimer(); }

 private:
  std::unique_ptr<EventWrapper> event_;
  std::atomic<int>* waiting_;
};

class WatchedEventFactory : public EventFactory {
 public:
  // Events from one factory share one counter: it tells how many threads wait, not on which event.
  EventWrapper* CreateEvent() override { return new WatchedEvent(EventWrapper::Create(), &waiting); }
  std::atomic<int> waiting{0};
};


class VCMReceiverTest : public ::testing::Test {
 protected:
  // The clock takes microseconds, so the tests start at 1,000,000 ms. It moves only when a test
  // advances it.
  VCMReceiverTest()
      : clock_(1000000000),
        timing_(&clock_),
        receiver_(new VCMReceiver(&timing_, &clock_, &events_, 0, 1, true)) {
    receiver_->Initialize();
  }

  // One packet makes up the whole frame. Sequence numbers run on from call to call, so a test
  // creates a loss by raising seq_ between two calls.
  int32_t InsertFrame(uint32_t timestamp, FrameType type, int32_t frame_number) {
    return receiver_->InsertPacket(
        SingleUnitPacket(seq_++, timestamp, type, frame_number).ToVcmPacket(), 0, 0);
  }

  int32_t RenderDelay() const {
    int32_t d[7];
    timing_.GetTimings(&d[0], &d[1], &d[2], &d[3], &d[4], &d[5], &d[6]);
    return d[6];
  }

  // The order of these members matters: the receiver is declared after the clock, timing and event
  // factory it points to, so it is built after them and destroyed before them.
  ManualClock clock_;
  VCMTiming timing_;
  WatchedEventFactory events_;
  std::unique_ptr<VCMReceiver> receiver_;
  uint16_t seq_ = 100;
};

TEST_F(VCMReceiverTest, AFrameNotDueInTheTimeAllowedWaitsThatTimeAndStays) {
  ASSERT_EQ(0, receiver_->SetMinReceiverDelay(300));
  ASSERT_EQ(0, InsertFrame(3000, kVideoFrameKey, 0));
  int64_t render_ms = 0;
  const auto start = std::chrono::steady_clock::now();
  // The manual clock stands still during this call, so the 100 ms pass in real time and are
  // measured with the steady clock. The render time is filled in even though no frame is returned.
  EXPECT_EQ(nullptr, receiver_->FrameForDecoding(100, render_ms, false));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(95));
  EXPECT_GE(render_ms - clock_.NowMs(), 250);
  // Once due, the same frame comes out.
  clock_.AdvanceMs(300);
  VCMEncodedFrame* frame = receiver_->FrameForDecoding(100, render_ms, false);
  ASSERT_NE(nullptr, frame);
  EXPECT_EQ(3000u, frame->TimeStamp());
  EXPECT_EQ(render_ms, frame->RenderTimeMs());
  receiver_->ReleaseFrame(frame);
}

TEST_F(VCMReceiverTest, AFrameOutOfTheDelayBoundsFlushesAndResetsTheTiming) {
  ASSERT_EQ(0, InsertFrame(3000, kVideoFrameKey, 0));
  // Any value other than the default will do: it lets the check below tell a reset timing from an
  // untouched one.
  timing_.SetRenderDelay(50);
  clock_.AdvanceMs(15000);
  int64_t render_ms = 0;
  EXPECT_EQ(nullptr, receiver_->FrameForDecoding(0, render_ms, true));
  EXPECT_EQ(static_cast<int32_t>(VCMTiming::kDefaultRenderDelayMs), RenderDelay());
  uint32_t timestamp = 0;
  EXPECT_FALSE(receiver_->jitter_buffer()->NextCompleteTimestamp(0, &timestamp)) << "flushed";
}

TEST_F(VCMReceiverTest, MinimumDelayBounds) {
  EXPECT_EQ(0, receiver_->SetMinReceiverDelay(10000));
  EXPECT_EQ(-1, receiver_->SetMinReceiverDelay(10001));
  EXPECT_EQ(-1, receiver_->SetMinReceiverDelay(-1));
}

TEST_F(VCMReceiverTest, EarlyKeyFramesMoreThan36000TicksApartResetTheTiming) {
  const uint32_t t0 = 90000;
  timing_.SetRenderDelay(50);
  ASSERT_EQ(0, InsertFrame(t0, kVideoFrameKey, 0));
  ASSERT_EQ(0, InsertFrame(t0 + 36000, kVideoFrameKey, 1));
  EXPECT_EQ(50, RenderDelay()) << "36000 ticks is no restart";
  // The previous key frame is at 126000 and this one at 162001, a gap of 36001 ticks, just one
  // over the limit tested above.
  ASSERT_EQ(0, InsertFrame(t0 + 36000 + 36001, kVideoFrameKey, 2));
  EXPECT_EQ(static_cast<int32_t>(VCMTiming::kDefaultRenderDelayMs), RenderDelay());
  // The check has ended: later key frames far apart leave the timing alone.
  timing_.SetRenderDelay(50);
  ASSERT_EQ(0, InsertFrame(t0 + 500000, kVideoFrameKey, 3));
  EXPECT_EQ(50, RenderDelay());
}

TEST_F(VCMReceiverTest, FeedbackRoadHandsOutTheFirstFrameAtOnceAndHoldsLaterOnes) {
  ASSERT_EQ(0, receiver_->SetMinReceiverDelay(300));
  ASSERT_EQ(0, InsertFrame(3000, kVideoFrameKey, 0));
  ASSERT_EQ(0, InsertFrame(6000, kVideoFrameDelta, 1));
  int64_t render_ms = 0;
  VCMEncodedFrame* first = receiver_->FrameForFeedbackRoad(0, render_ms);
  ASSERT_NE(nullptr, first);
  EXPECT_GT(render_ms - clock_.NowMs(), 50);
  receiver_->ReleaseFrame(first);
  // With no waiting time allowed, a null result here means the second frame is held until due; the
  // first was handed out more than 50 ms early.
  EXPECT_EQ(nullptr, receiver_->FrameForFeedbackRoad(0, render_ms));
  // The second frame is 3000 ticks, about 33 ms, behind the first, so with the 300 ms delay an
  // advance of 400 ms makes it due.
  clock_.AdvanceMs(400);
  VCMEncodedFrame* second = receiver_->FrameForFeedbackRoad(0, render_ms);
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(6000u, second->TimeStamp());
  receiver_->ReleaseFrame(second);
}

TEST_F(VCMReceiverTest, NackListTooLongForTheCallerIsNotDelivered) {
  receiver_->SetNackMode(kNack, -1, -1);
  receiver_->SetNackSettings(100, 1000, 0);
  ASSERT_EQ(0, InsertFrame(3000, kVideoFrameKey, 0));
  // The key frame took 100, so the next packet gets 106 and the five numbers 101 to 105 are
  // missing.
  seq_ += 5;
  ASSERT_EQ(0, InsertFrame(6000, kVideoFrameDelta, 1));
  uint16_t list[5];
  uint16_t length = 99;
  // Room for four of five numbers yields none at all, and the length is overwritten with 0. The
  // list is not used up: the next call, with room for five, gets it whole.
  EXPECT_EQ(VCMReceiver::kNackNeedMoreMemory, receiver_->NackList(list, 4, &length));
  EXPECT_EQ(0, length);
  EXPECT_EQ(VCMReceiver::kNackOk, receiver_->NackList(list, 5, &length));
  ASSERT_EQ(5, length);
  EXPECT_EQ(101, list[0]);
  EXPECT_EQ(105, list[4]);
}

// The API's thread changes the delay bounds while the decoding thread selects frames: the
// selection reads them under the receiver's lock.
TEST_F(VCMReceiverTest, DelayBoundsChangeWhileTheDecoderSelectsFrames) {
  std::atomic<bool> done(false);
  std::thread api([&] {
    for (int i = 0; !done; ++i) receiver_->SetMinReceiverDelay(i % 2 == 0 ? 0 : 100);
  });
  int handed_out = 0;
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(0, InsertFrame(3000 + 3000 * static_cast<uint32_t>(i),
                             i == 0 ? kVideoFrameKey : kVideoFrameDelta, i));
    clock_.AdvanceMs(33);
    int64_t render_ms = 0;
    // Null is a valid result here, since the changing delay can leave a frame not yet due. That is
    // why only a count above zero is required at the end.
    if (VCMEncodedFrame* frame = receiver_->FrameForDecoding(0, render_ms, true)) {
      ++handed_out;
      receiver_->ReleaseFrame(frame);
    }
  }
  done = true;
  api.join();
  EXPECT_GT(handed_out, 0);
}

TEST_F(VCMReceiverTest, DestroyingTheReceiverReleasesAWaitingDecoder) {
  struct Case {
    const char* name;
    bool with_frame;  // waits on the render wait event; else on the buffer's frame event
  };
  for (const Case& c : {Case{"empty buffer", false}, Case{"frame not yet due", true}}) {
    receiver_.reset(new VCMReceiver(&timing_, &clock_, &events_, 0, 1, true));
    receiver_->Initialize();
    if (c.with_frame) {
      // The largest delay accepted, with a clock that never advances, keeps the frame from falling
      // due while the decoder waits.
      ASSERT_EQ(0, receiver_->SetMinReceiverDelay(10000));
      ASSERT_EQ(0, InsertFrame(3000 + seq_ * 3000, kVideoFrameKey, 0));
    }
    std::atomic<bool> returned(false);
    std::thread decoder([&] {
      int64_t render_ms = 0;
      // The wait allowed is 60 s and the test demands a return within 30 s, so a wait that merely
      // runs out cannot pass.
      EXPECT_EQ(nullptr, receiver_->FrameForDecoding(60000, render_ms, false)) << c.name;
      returned = true;
    });
    // Destruction must not begin before the decoder has reached its wait, or the test would not
    // exercise the release of a waiting thread.
    ASSERT_TRUE(test::WaitUntil([&] { return events_.waiting.load() > 0; })) << c.name;
    const auto start = std::chrono::steady_clock::now();
    receiver_.reset();
    decoder.join();
    EXPECT_TRUE(returned);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << c.name;
    // The timing outlives each receiver, so its state is cleared before the next case.
    timing_.Reset();
  }
}

}  // namespace
}  // namespace test
}  // namespace TavroRTC
