#include "modules/rtp_rtcp/interface/rtp_header_parser.h"

#include <atomic>
#include <memory>

#include "modules/rtp_rtcp/source/rtp_header_extension.h"
#include "modules/rtp_rtcp/source/rtp_utility.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

class RtpHeaderParserImpl : public RtpHeaderParser {
 public:
  RtpHeaderParserImpl() : lock_(CriticalSectionWrapper::Create()) {}

  bool Parse(const uint8_t* packet, int length, RTPHeader* header) const override {
    *header = RTPHeader();
    // A missing packet or a negative length is as invalid as a malformed header.
    if (packet != nullptr && length >= 0) {
      // The parse runs on a snapshot of the bindings, so registration never waits for it
      // and the parse takes no lock.
      // Only a packet with an extension block (X bit) needs the bindings.
      const bool has_extension = length > 0 && (packet[0] & 0x10) != 0;
      const RtpHeaderExtensionMap map =
          has_extension ? RtpHeaderExtensionMap::Unpack(snapshot_.load(std::memory_order_acquire))
                        : RtpHeaderExtensionMap();
      RtpUtility::RTPHeaderParser parser(packet, static_cast<size_t>(length));
      if (parser.Parse(header, &map)) return true;
    }
    Trace::Add(kTraceDebug, kTraceRtpRtcp, -1, "IncomingPacket invalid RTP header");
    return false;
  }

  bool RegisterExtension(RTPExtensionType type, uint8_t id) override {
    CriticalSectionScoped cs(lock_.get());
    const bool registered = extension_map_.Register(type, id) == 0;
    snapshot_.store(extension_map_.Pack(), std::memory_order_release);
    return registered;
  }

  bool DeregisterExtension(RTPExtensionType type) override {
    CriticalSectionScoped cs(lock_.get());
    const bool deregistered = extension_map_.Deregister(type) == 0;
    snapshot_.store(extension_map_.Pack(), std::memory_order_release);
    return deregistered;
  }

 private:
  std::unique_ptr<CriticalSectionWrapper> lock_;  // serialises changes of the map
  RtpHeaderExtensionMap extension_map_;
  std::atomic<uint64_t> snapshot_{0};  // extension_map_, packed
};

}  // namespace

RtpHeaderParser* RtpHeaderParser::Create() { return new RtpHeaderParserImpl; }

bool RtpHeaderParser::LooksLikeRtcp(const uint8_t* packet, size_t length) {
  if (packet == nullptr) return false;
  return RtpUtility::RTPHeaderParser(packet, length).RTCP();
}

}  // namespace TavroRTC
