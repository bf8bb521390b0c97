// What the bridge shares with its worker tasks (see chat_engine_bridge.h, "Ownership of worker
// tasks"). Internal to the bridge's sources.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "call_engine/chat_engine_bridge.h"

namespace tavro {
namespace rtc {
namespace che {

// Return codes and host warning shared by the bridge's sources.
constexpr int kNotLoaded = -7;     // the media engine or the engine an operation needs is absent
constexpr int kNotConnected = -3;  // no call to act on
constexpr int kWarningVideo = 16;

struct ChatEngine::Shared {
  explicit Shared(ChatEngine* owner) : bridge(owner) {}

  // Held by a worker task for the whole of its work, and by the bridge while it takes the
  // engines away; never while the bridge waits for a worker.
  std::mutex lock;
  bool alive = true;
  ChatEngine* bridge;
  media::AudioEngineWrapper* audio = nullptr;
  media::VideoEngine* video = nullptr;
  // The call's channel profile as the encoder's thread reads it.
  std::atomic<int> channelProfile{0};

  // The call's packet filter as the media threads and the workers take it when they run: set on
  // "RtcEngineThread" from the call manager, cleared when the call leaves. The copy keeps the
  // filter alive while its thread is inside it.
  std::shared_ptr<IPacketObserverFilter> currentFilter() {
    std::lock_guard<std::mutex> g(filterLock_);
    return filter_;
  }
  void setFilter(std::shared_ptr<IPacketObserverFilter> f) {
    std::shared_ptr<IPacketObserverFilter> old;
    std::lock_guard<std::mutex> g(filterLock_);
    old.swap(filter_);
    filter_ = std::move(f);
    // old is released after the guard: a filter that ends here ends with the slot unlocked.
  }

  void retire() {
    {
      std::lock_guard<std::mutex> g(lock);
      alive = false;
      bridge = nullptr;
      audio = nullptr;
      video = nullptr;
    }
    setFilter(nullptr);
  }

 private:
  // Guards filter_ only: held for a copy, never while a filter runs; may be taken inside lock.
  std::mutex filterLock_;
  std::shared_ptr<IPacketObserverFilter> filter_;
};

}  // namespace che
}  // namespace rtc
}  // namespace tavro
