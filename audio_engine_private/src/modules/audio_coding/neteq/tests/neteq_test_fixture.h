// The NetEq suites' shared pieces (neteq_test.cpp, neteq_decode_test.cpp): the payload types
// and a NetEq on a 10 ms virtual clock that plays a packet script. Internal linkage, as in the
// suites' own files: a unity batch puts them beside other suites' helpers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "modules/audio_coding/neteq/neteq_impl.h"
#include "modules/audio_coding/neteq/sync_buffer.h"
#include "modules/audio_coding/neteq/tests/neteq_stream_util.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/tests/test_helpers.h"

namespace TavroRTC {
namespace {

using test::ScriptPacket;
using test::TraceLines;

constexpr uint8_t kOpusPt = 111;
constexpr uint8_t kPcm16Pt = 94;
constexpr uint8_t kCngPt = 98;
constexpr uint8_t kG722StereoPt = 119;

struct NetEqFixture {
  explicit NetEqFixture(int rate = 16000) : clock(0) {
    NetEq::Config config;
    config.sample_rate_hz = rate;
    config.clock = &clock;
    neteq.reset(static_cast<NetEqImpl*>(NetEq::Create(config)));
  }

  // Plays the script on a 10 ms virtual clock for the given number of blocks, the first of
  // them at first_block * 10 ms.
  // after_block, when given, runs after every block.
  test::PlayResult Play(const std::vector<ScriptPacket>& script, int blocks,
                        int first_block = 0,
                        const std::function<void()>& after_block = nullptr) {
    test::PlayResult r;
    size_t next = 0;
    std::vector<int16_t> out(5760 * 2);
    for (int b = 0; b < blocks; ++b) {
      const int64_t now = static_cast<int64_t>(first_block + b) * 10;
      while (next < script.size() && script[next].arrival_ms <= now) {
        const ScriptPacket& p = script[next++];
        const TavroRtcRTPHeader h = test::HeaderOf(p);
        const uint8_t none = 0;  // an empty payload still needs a pointer
        if (neteq->InsertPacket(h, p.payload.empty() ? &none : p.payload.data(),
                                static_cast<int>(p.payload.size()),
                                static_cast<uint32_t>(now * 48), false) >= 0) {
          ++r.inserted;
        }
      }
      int samples = 0, channels = 0, flag_change = 0;
      NetEqOutputType type = kOutputSpeech;
      const int ret = neteq->GetAudio(out.size(), out.data(), &samples, &channels, &type,
                                      flag_change);
      if (ret != 0) ++r.failures;
      if (samples != neteq->fs_hz() / 100) ++r.wrong_lengths;
      r.audio.insert(r.audio.end(), out.begin(), out.begin() + samples * channels);
      r.types.push_back(type);
      r.operations.push_back(neteq->last_operation());
      r.modes.push_back(neteq->last_mode());
      r.sync_lengths.push_back(neteq->GetSyncBuffer()->Size());
      uint32_t ts = 0;
      r.playout_timestamps.push_back(neteq->GetPlayoutTimestamp(&ts) ? ts : 0);
      if (after_block) after_block();
      clock.AdvanceMs(10);
    }
    return r;
  }

  ManualClock clock;
  std::unique_ptr<NetEqImpl> neteq;
};

}  // namespace
}  // namespace TavroRTC
