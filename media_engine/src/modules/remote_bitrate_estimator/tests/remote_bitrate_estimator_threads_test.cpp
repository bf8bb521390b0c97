// The estimator's one lock under its three callers: packets on the receive thread, Process on
// the process thread, estimate queries and RTT updates from the channel group.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "modules/remote_bitrate_estimator/interface/remote_bitrate_estimator.h"
#include "system_wrappers/interface/clock.h"

namespace TavroRTC {
namespace {

class CountingRemoteObserver : public RemoteBitrateObserver {
 public:
  void OnReceiveBitrateChanged(const std::vector<unsigned int>& ssrcs, unsigned int) override {
    if (!ssrcs.empty()) calls.fetch_add(1);
  }
  std::atomic<int> calls{0};
};

TEST(RemoteBitrateEstimatorThreads, IncomingPacketAgainstProcessAndLatestEstimate) {
  Clock* clock = Clock::GetSystemClock();
  CountingRemoteObserver observer;
  std::unique_ptr<RemoteBitrateEstimator> estimator(
      RemoteBitrateEstimatorFactory::Create(&observer, clock));
  std::atomic<bool> receiving{true};
  std::atomic<int> packets{0};
  // 3000 packets of three streams with a delay that keeps growing, so over-use updates in the
  // packet path meet the process thread's updates.
  std::thread receive([&] {
    uint32_t timestamp = 0;
    int64_t delay = 0;
    for (int i = 0; i < 3000; ++i) {
      RTPHeader header;
      header.ssrc = 1 + i % 3;
      header.timestamp = timestamp;
      if (i % 3 == 2) timestamp += 3000;
      if (i % 30 == 0) delay += 3;
      estimator->IncomingPacket(clock->NowMs() + delay, 1000, header);
      packets.fetch_add(1);
      if (i % 10 == 0) std::this_thread::yield();
    }
    receiving = false;
  });
  std::thread process([&] {
    while (receiving) {
      estimator->TimeUntilNextProcess();
      estimator->Process();
      std::this_thread::yield();
    }
  });
  while (receiving) {
    std::vector<unsigned int> ssrcs;
    unsigned int bitrate = 0;
    if (estimator->LatestEstimate(&ssrcs, &bitrate) && !ssrcs.empty()) EXPECT_GT(bitrate, 0u);
    estimator->OnRttUpdate(50);
    std::this_thread::yield();
  }
  receive.join();
  process.join();
  EXPECT_EQ(3000, packets.load());
}

}  // namespace
}  // namespace TavroRTC
