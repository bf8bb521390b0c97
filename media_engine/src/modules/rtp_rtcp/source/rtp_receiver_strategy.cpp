/*
 * Holds what payload strategies have in common: the last media payload, kept under crit_sect_ and
 * exchanged only as whole copies, and defaults for hooks that a format may leave alone.
 */
#include "modules/rtp_rtcp/source/rtp_receiver_strategy.h"

#include <cstring>

namespace TavroRTC {

RTPReceiverStrategy::RTPReceiverStrategy(RtpData* data_callback)
    : crit_sect_(CriticalSectionWrapper::Create()), data_callback_(data_callback) {
  // Clears the union's full storage, so a read before the first SetLastMediaPayload yields zeros.
  memset(&last_payload_, 0, sizeof(last_payload_));
}

void RTPReceiverStrategy::LastMediaPayload(PayloadUnion* payload) const {
  CriticalSectionScoped cs(crit_sect_.get());
  *payload = last_payload_;
}

void RTPReceiverStrategy::SetLastMediaPayload(const PayloadUnion& payload) {
  CriticalSectionScoped cs(crit_sect_.get());
  last_payload_ = payload;
}

void RTPReceiverStrategy::CheckPayloadTypeChange(int8_t /*payload_type*/,
                                              PayloadUnion* /*specific_payload*/,
                                              bool* should_reset_statistics,
                                              bool* should_discard_changes) {
  *should_reset_statistics = false;
  *should_discard_changes = false;
}

// Leaves the array untouched; -1 tells the caller there are no levels.
int RTPReceiverStrategy::Energy(uint8_t /*array_of_energy*/[kRtpCsrcSize]) const { return -1; }

}  // namespace TavroRTC
