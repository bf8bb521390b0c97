#include "talker_call.h"

#include <cstdio>
#include <random>

#include "common/event_dns_parser.h"
#include "common/sys_utils.h"

namespace tavro {
namespace talker {

TalkerCall::TalkerCall(std::string appId, std::string channelName, uint32_t uid)
    : engine_(false),
      factory_(commons::io_engine_factory::ENGINE_EVENT),
      appId_(std::move(appId)),
      channelName_(std::move(channelName)),
      uid_(uid),
      joinStart_(static_cast<uint32_t>(commons::steady_now_ms())) {
  std::random_device random;
  char text[33];
  std::snprintf(text, sizeof(text), "%08X%08X%08X%08X", random(), random(), random(), random());
  callId_ = text;
}

TalkerCall::~TalkerCall() = default;

void TalkerCall::changeDataSet(uint32_t subscribedStreams) {
  subscribedStreams_ = subscribedStreams;
  ++dataSetVersion_;
  signals_.dataSetChangedSignal.emit();
}

std::unique_ptr<commons::dns_parser> TalkerCall::queryDns(void* owner, const std::string&, DnsCallback&&, bool) {
  return std::unique_ptr<commons::dns_parser>(new commons::dns_parser(nullptr, owner));
}

std::unique_ptr<commons::timer_base> TalkerCall::createTimer(std::function<void()>&& fn, uint64_t ms) {
  return std::unique_ptr<commons::timer_base>(
      engine_.create_timer([f = std::move(fn)](commons::timer_base*) { f(); }, ms, true));
}

std::string TalkerCall::generateDataset(uint32_t* flags) const {
  if (flags) *flags = 1;
  return "{\"streamType\":" + std::to_string(subscribedStreams_) + "}";
}

void TalkerCall::updateWanIp(const std::string& ip, rtc::IVocsClient::WAN_IP_TYPE type) {
  if (lookup_) lookup_->updateWanIp(ip, type);
}

}  // namespace talker
}  // namespace tavro
