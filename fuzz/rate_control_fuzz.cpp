// Rate control on outside input: byte 0 picks the receive-side estimator (received RTP headers,
// parsed with the transmission time offset bound, with their arrival times and sizes, the
// process thread's runs and the channel group's calls in between) or the bitrate controller
// with or without enforced minima (receiver report blocks and REMB values through its RTCP
// observer, encoders registering, the process thread's runs). The rest is a script of
// operations, each an op byte and its fields.
// Must hold: no abort; the estimator's SSRC lists are ascending and within its stream bound, an
// empty list comes with bitrate 0; an encoder is never given more than the larger of its
// configured minimum and maximum.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "modules/bitrate_controller/interface/bitrate_controller.h"
#include "modules/remote_bitrate_estimator/interface/remote_bitrate_estimator.h"
#include "modules/remote_bitrate_estimator/source/remote_bitrate_estimator_single_stream.h"
#include "modules/rtp_rtcp/interface/rtp_header_parser.h"
#include "system_wrappers/interface/clock.h"

namespace {

using namespace TavroRTC;

const uint8_t kRateFuzzToffsetId = 3;

void CheckSsrcs(const std::vector<unsigned int>& ssrcs) {
  FUZZ_CHECK(ssrcs.size() <= RemoteBitrateEstimatorSingleStream::kMaxStreams, "%zu streams",
             ssrcs.size());
  for (size_t i = 1; i < ssrcs.size(); ++i) {
    FUZZ_CHECK(ssrcs[i - 1] < ssrcs[i], "SSRCs not ascending at %zu", i);
  }
}

class CheckingRemoteObserver : public RemoteBitrateObserver {
 public:
  void OnReceiveBitrateChanged(const std::vector<unsigned int>& ssrcs, unsigned int) override {
    FUZZ_CHECK(!ssrcs.empty(), "a notification without streams");
    CheckSsrcs(ssrcs);
  }
};

std::vector<uint8_t> RateFuzzRtp(uint32_t ssrc, uint16_t seq, uint32_t timestamp, int32_t toffset,
                                 size_t payload) {
  std::vector<uint8_t> p = {0x90, 96, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq),
                            static_cast<uint8_t>(timestamp >> 24),
                            static_cast<uint8_t>(timestamp >> 16),
                            static_cast<uint8_t>(timestamp >> 8), static_cast<uint8_t>(timestamp),
                            static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16),
                            static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc),
                            0xBE, 0xDE, 0x00, 0x01,
                            static_cast<uint8_t>(kRateFuzzToffsetId << 4 | 2),
                            static_cast<uint8_t>(toffset >> 16), static_cast<uint8_t>(toffset >> 8),
                            static_cast<uint8_t>(toffset)};
  p.resize(p.size() + payload, 0);
  return p;
}

void RunEstimator(tavro::fuzz::input_reader& in) {
  ManualClock clock(int64_t{1000000} * 1000);
  CheckingRemoteObserver observer;
  std::unique_ptr<RtpHeaderParser> parser(RtpHeaderParser::Create());
  parser->RegisterExtension(kRtpExtensionTransmissionTimeOffset, kRateFuzzToffsetId);
  const uint8_t kind = in.u8();
  std::unique_ptr<RemoteBitrateEstimator> estimator(
      kind & 1 ? RemoteBitrateEstimatorFactory::Create(&observer, &clock, kMimdControl,
                                                       in.u16() * 10u)
               : AbsoluteSendTimeRemoteBitrateEstimatorFactory::Create(&observer, &clock));
  uint16_t seq = 0;
  int ops = 0;
  while (!in.empty() && ++ops < 4000) {
    const uint8_t op = in.u8();
    switch (op % 5) {
      case 0:
      case 1: {
        // A packet: the receiver's clock moves on; arrival may lag it a little (a queue).
        clock.AdvanceMs(in.u8());
        const int64_t arrival = clock.NowMs() - (in.u8() % 64);
        const uint32_t ssrc = op & 0x80 ? in.u32() : in.u8() % 4;
        const uint32_t timestamp = in.u32();
        const int32_t toffset = static_cast<int32_t>(in.u32() << 8) >> 8;  // 24-bit signed
        const size_t payload = in.u16() % 1500;
        const std::vector<uint8_t> bytes = RateFuzzRtp(ssrc, seq++, timestamp, toffset, payload);
        RTPHeader header;
        if (!parser->Parse(bytes.data(), static_cast<int>(bytes.size()), &header)) break;
        estimator->IncomingPacket(arrival, static_cast<int>(bytes.size() - header.headerLength),
                                  header);
        break;
      }
      case 2:
        clock.AdvanceMs(in.u16());
        if (estimator->TimeUntilNextProcess() <= 0) estimator->Process();
        break;
      case 3: {
        std::vector<unsigned int> ssrcs;
        unsigned int bitrate = 12345;
        if (estimator->LatestEstimate(&ssrcs, &bitrate)) {
          CheckSsrcs(ssrcs);
          if (ssrcs.empty()) FUZZ_CHECK(bitrate == 0, "bitrate %u without streams", bitrate);
        }
        break;
      }
      case 4:
        if (op & 0x80) {
          estimator->RemoveStream(in.u8() % 4);
        } else {
          estimator->OnRttUpdate(in.u16());
        }
        break;
    }
  }
}

struct FuzzEncoder : public BitrateObserver {
  void OnNetworkChanged(uint32_t bitrate, uint8_t, uint32_t) override {
    FUZZ_CHECK(registered, "a removed encoder was notified");
    FUZZ_CHECK(bitrate <= std::max(min, max), "given %u, min %u, max %u", bitrate, min, max);
  }
  bool registered = false;
  uint32_t min = 0;
  uint32_t max = 0;
};

void RunController(tavro::fuzz::input_reader& in, bool enforce) {
  ManualClock clock(int64_t{1000000} * 1000);
  std::unique_ptr<BitrateController> controller(
      BitrateController::CreateBitrateController(&clock, enforce));
  std::unique_ptr<RtcpBandwidthObserver> rtcp(controller->CreateRtcpBandwidthObserver());
  FuzzEncoder encoders[3];
  int ops = 0;
  while (!in.empty() && ++ops < 4000) {
    const uint8_t op = in.u8();
    switch (op % 4) {
      case 0: {
        ReportBlockList blocks;
        const int count = in.u8() % 5;
        for (int i = 0; i < count; ++i) {
          RTCPReportBlock block;
          block.sourceSSRC = op & 0x80 ? in.u32() : in.u8() % 4;
          block.extendedHighSeqNum = in.u32();
          block.fractionLost = in.u8();
          blocks.push_back(block);
        }
        const uint16_t rtt = in.u16();
        clock.AdvanceMs(in.u8());
        rtcp->OnReceivedRtcpReceiverReport(blocks, rtt, clock.NowMs());
        break;
      }
      case 1:
        rtcp->OnReceivedEstimatedBitrate(in.u32());
        break;
      case 2:
        clock.AdvanceMs(in.u16() % 2000);
        if (controller->TimeUntilNextProcess() <= 0) controller->Process();
        break;
      case 3: {
        FuzzEncoder& encoder = encoders[in.u8() % 3];
        if (op & 0x80) {
          controller->RemoveBitrateObserver(&encoder);
          encoder.registered = false;
        } else {
          const uint32_t start = in.u32() % 50000000;
          encoder.min = in.u32() % 5000000;
          encoder.max = in.u32() % 50000000;
          encoder.registered = true;
          controller->SetBitrateObserver(&encoder, start, encoder.min, encoder.max);
        }
        break;
      }
    }
    uint32_t available = 0;
    controller->AvailableBandwidth(&available);
  }
  for (FuzzEncoder& encoder : encoders) controller->RemoveBitrateObserver(&encoder);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavro::fuzz::input_reader in(data, size);
  const uint8_t pick = in.u8();
  switch (pick % 3) {
    case 0:
      RunEstimator(in);
      break;
    case 1:
      RunController(in, true);
      break;
    case 2:
      RunController(in, false);
      break;
  }
  return 0;
}

namespace {

void Put(std::string* s, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s->push_back(static_cast<char>(v >> (8 * i)));
}

}  // namespace

std::vector<std::string> tavroFuzzSeeds() {
  std::vector<std::string> seeds;
  // Estimator: 3 s of a 30 fps stream of two packets a frame with a process run a second, then
  // a delay growing 3 ms a frame, then an estimate query.
  for (int growing = 0; growing < 2; ++growing) {
    std::string s(1, '\0');
    s.push_back('\0');  // the plain factory
    uint32_t ts = 0xFFFF0000u;
    for (int frame = 0; frame < 150; ++frame) {
      for (int packet = 0; packet < 2; ++packet) {
        s.push_back('\0');
        Put(&s, packet == 0 ? 33 : 0, 1);
        Put(&s, growing && frame > 90 ? (frame - 90) * 3 % 64 : 0, 1);
        Put(&s, 1 + (frame % 50 == 0 ? 1 : 0), 1);
        Put(&s, ts, 4);
        Put(&s, 0, 4);
        Put(&s, 1200, 2);
      }
      ts += 3000;
      if (frame % 30 == 0) {
        s.push_back('\2');
        Put(&s, 0, 2);
      }
    }
    s.push_back('\3');
    seeds.push_back(s);
  }
  // Controller (enforced and not): three encoders, reports with rising loss, REMB values.
  for (char pick : {'\1', '\2'}) {
    std::string s(1, pick);
    for (int e = 0; e < 3; ++e) {
      s.push_back('\3');
      Put(&s, e, 1);
      Put(&s, e == 0 ? 600000 : 0, 4);
      Put(&s, 100000 * (e + 1), 4);
      Put(&s, 1000000 * (e + 1), 4);
    }
    uint32_t seq = 100;
    for (int r = 0; r < 20; ++r) {
      s.push_back('\0');
      Put(&s, 2, 1);
      for (int b = 0; b < 2; ++b) {
        Put(&s, b, 1);
        Put(&s, seq + b * 7, 4);
        Put(&s, r * 6, 1);
      }
      seq += 50;
      Put(&s, 80, 2);
      Put(&s, 200, 1);
      s.push_back('\2');
      Put(&s, 25, 2);
      if (r % 5 == 4) {
        s.push_back('\1');
        Put(&s, r == 9 ? 0 : 400000, 4);
      }
    }
    seeds.push_back(s);
  }
  return seeds;
}
