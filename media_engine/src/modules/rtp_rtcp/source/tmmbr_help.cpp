/*
 * Reduces bitrate requests, each a bitrate in kbit/s with a per-packet overhead, to a bounding set
 * by comparing the packet rates at which tuples cross. The public FindTMMBRBoundingSet copies the
 * live candidates into a scratch set; the protected overload sorts that copy, strips tuples that
 * cannot bound and builds bounding_set_ by rising overhead, with the two rate arrays running
 * parallel to it. Throughout the search a bitrate of 0 marks an empty slot. A set has to be sized
 * by a VerifyAndAllocate call before entries are written.
 */
#include "modules/rtp_rtcp/source/tmmbr_help.h"

#include <limits>

#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/critical_section_wrapper.h"

namespace TavroRTC {

namespace {
// The smallest bitrate a TMMBR may hold the stream to, in kbit/s.
const uint32_t kMinVideoBwManagementBitrateKbit = 30;

// Packets per second at which a tuple's overhead eats its whole bitrate; a tuple without
// overhead never reaches it.
float MaxPacketRate(uint32_t bitrate_kbit, uint32_t overhead) {
  if (overhead == 0) return std::numeric_limits<float>::infinity();
  // Overhead is in bytes, hence the 8: 100 kbit/s with 40 bytes gives 100000 / 320 = 312.5 packets
  // per second.
  return static_cast<float>(bitrate_kbit) * 1000.0f / static_cast<float>(8 * overhead);
}
}  // namespace

TMMBRSet::TMMBRSet() : size_(0), length_(0) {}
TMMBRSet::~TMMBRSet() {}

void TMMBRSet::VerifyAndAllocateSet(uint32_t n) {
  if (n > size_) {
    data_.resize(n);
    size_ = n;
  }
  // The size never shrinks, so this also clears slots beyond a smaller n.
  for (Entry& e : data_) e = Entry();
  length_ = 0;
}

void TMMBRSet::VerifyAndAllocateSetKeepingData(uint32_t n) {
  if (n > size_) {
    data_.resize(n);
    size_ = n;
  }
}

void TMMBRSet::SetEntry(uint32_t i, uint32_t tmmbr_kbps, uint32_t packet_oh, uint32_t ssrc) {
  TAVRO_CHECK(i < size_) << "i < _sizeOfSet";
  data_[i].tmmbr = tmmbr_kbps;
  data_[i].packet_oh = packet_oh;
  data_[i].ssrc = ssrc;
  if (i >= length_) length_ = i + 1;
}

void TMMBRSet::AddEntry(uint32_t tmmbr_kbps, uint32_t packet_oh, uint32_t ssrc) {
  TAVRO_CHECK(length_ < size_) << "_lengthOfSet < _sizeOfSet";
  SetEntry(length_, tmmbr_kbps, packet_oh, ssrc);
}

void TMMBRSet::RemoveEntry(uint32_t i) {
  TAVRO_CHECK(i < length_) << "sourceIdx < _lengthOfSet";
  for (uint32_t j = i; j + 1 < length_; ++j) data_[j] = data_[j + 1];
  // The vacated slot is zeroed so that loops going by size rather than length see it as empty.
  data_[length_ - 1] = Entry();
  --length_;
}

TMMBRHelp::TMMBRHelp() : crit_(CriticalSectionWrapper::Create()) {}
TMMBRHelp::~TMMBRHelp() {}

TMMBRSet* TMMBRHelp::BoundingSet() { return &bounding_set_; }
TMMBRSet* TMMBRHelp::CandidateSet() { return &candidate_set_; }
TMMBRSet* TMMBRHelp::BoundingSetToSend() { return &bounding_set_to_send_; }

TMMBRSet* TMMBRHelp::VerifyAndAllocateCandidateSet(uint32_t n) {
  CriticalSectionScoped lock(crit_.get());
  candidate_set_.VerifyAndAllocateSet(n);
  return &candidate_set_;
}

TMMBRSet* TMMBRHelp::VerifyAndAllocateBoundingSet(uint32_t n) {
  CriticalSectionScoped lock(crit_.get());
  const uint32_t old_size = bounding_set_.sizeOfSet();
  bounding_set_.VerifyAndAllocateSet(n);
  // The rate arrays need one slot per tuple. Without growth they keep old values, but the search
  // writes a slot before it reads it.
  if (bounding_set_.sizeOfSet() > old_size) {
    ptr_intersection_bounding_set_.assign(bounding_set_.sizeOfSet(), 0.0f);
    ptr_max_pr_bounding_set_.assign(bounding_set_.sizeOfSet(), 0.0f);
  }
  return &bounding_set_;
}

int32_t TMMBRHelp::SetTMMBRBoundingSetToSend(const TMMBRSet* bounding_set_to_send,
                                             uint32_t max_bitrate_kbit) {
  CriticalSectionScoped lock(crit_.get());
  if (bounding_set_to_send == nullptr) {
    bounding_set_to_send_.VerifyAndAllocateSet(0);
    return 0;
  }
  bounding_set_to_send_.VerifyAndAllocateSet(bounding_set_to_send->sizeOfSet());
  // Runs over the size, not the length, so empty slots are copied too and the copy's length ends
  // up equal to the source's size.
  for (uint32_t i = 0; i < bounding_set_to_send->sizeOfSet(); ++i) {
    uint32_t bitrate = bounding_set_to_send->Tmmbr(i);
    if (max_bitrate_kbit != 0 && bitrate > max_bitrate_kbit) bitrate = max_bitrate_kbit;
    bounding_set_to_send_.SetEntry(i, bitrate, bounding_set_to_send->PacketOH(i),
                                   bounding_set_to_send->Ssrc(i));
  }
  return 0;
}

int32_t TMMBRHelp::FindTMMBRBoundingSet(TMMBRSet*& bounding_set) {
  // Stays held while the overload and VerifyAndAllocateBoundingSet take crit_ again on the same
  // thread, so the lock has to be re-entrant.
  CriticalSectionScoped lock(crit_.get());
  // The search clears entries as it consumes them; working on a copy keeps candidate_set_ intact.
  TMMBRSet candidates;
  candidates.VerifyAndAllocateSet(candidate_set_.sizeOfSet());
  int32_t num_candidates = 0;
  for (uint32_t i = 0; i < candidate_set_.sizeOfSet(); ++i) {
    if (candidate_set_.Tmmbr(i) != 0) {
      candidates.AddEntry(candidate_set_.Tmmbr(i), candidate_set_.PacketOH(i),
                          candidate_set_.Ssrc(i));
      ++num_candidates;
    } else {
      TAVRO_CHECK(candidate_set_.PacketOH(i) == 0) << "_candidateSet.PacketOH(i) == 0";
    }
  }
  // The caller's pointer is left untouched, and bounding_set_ still holds the previous result.
  if (num_candidates == 0) return 0;
  const int32_t result = FindTMMBRBoundingSet(num_candidates, candidates);
  if (result < 1 || static_cast<uint32_t>(result) > candidate_set_.sizeOfSet()) return -1;
  bounding_set = &bounding_set_;
  return result;
}

int32_t TMMBRHelp::FindTMMBRBoundingSet(int32_t num_candidates, TMMBRSet& w) {
  CriticalSectionScoped lock(crit_.get());
  VerifyAndAllocateBoundingSet(w.sizeOfSet());
  const uint32_t size = w.sizeOfSet();

  // A lone candidate bounds by itself. The count passed in has to agree with the entries that have
  // a bitrate, else the result is -1.
  if (num_candidates == 1) {
    int32_t added = 0;
    for (uint32_t i = 0; i < size; ++i) {
      if (w.Tmmbr(i) != 0) {
        bounding_set_.AddEntry(w.Tmmbr(i), w.PacketOH(i), w.Ssrc(i));
        ++added;
      }
    }
    return added == 1 ? 1 : -1;
  }

  // Increasing overhead; equal overheads keep their order.
  for (int64_t i = static_cast<int64_t>(size) - 1; i >= 0; --i) {
    for (uint32_t j = 1; j <= static_cast<uint32_t>(i); ++j) {
      if (w.PacketOH(j) < w.PacketOH(j - 1)) {
        const uint32_t t = w.Tmmbr(j), o = w.PacketOH(j), s = w.Ssrc(j);
        w.SetEntry(j, w.Tmmbr(j - 1), w.PacketOH(j - 1), w.Ssrc(j - 1));
        w.SetEntry(j - 1, t, o, s);
      }
    }
  }

  // Of tuples with the same overhead only the lowest bitrate can bound. Cleared entries are
  // not candidates: they must not win the minimum over a real tuple of overhead 0.
  for (uint32_t i = 0; i < size; ++i) {
    if (w.Tmmbr(i) == 0) continue;
    const uint32_t oh = w.PacketOH(i);
    uint32_t min_bitrate = w.Tmmbr(i);
    uint32_t min_index = i;
    for (uint32_t j = i + 1; j < size; ++j) {
      if (w.Tmmbr(j) != 0 && w.PacketOH(j) == oh && w.Tmmbr(j) < min_bitrate) {
        min_bitrate = w.Tmmbr(j);
        min_index = j;
      }
    }
    for (uint32_t j = 0; j < size; ++j) {
      if (j != min_index && w.Tmmbr(j) != 0 && w.PacketOH(j) == oh) {
        w.ClearEntry(j);
        --num_candidates;
      }
    }
  }

  // Tuple 0: the smallest bitrate, the last (largest overhead) of equals.
  uint32_t min_bitrate = 0;
  uint32_t min_index = 0;
  bool found = false;
  for (uint32_t i = 0; i < size; ++i) {
    if (w.Tmmbr(i) != 0 && (!found || w.Tmmbr(i) <= min_bitrate)) {
      min_bitrate = w.Tmmbr(i);
      min_index = i;
      found = true;
    }
  }
  if (!found) return -1;
  bounding_set_.SetEntry(0, w.Tmmbr(min_index), w.PacketOH(min_index), w.Ssrc(min_index));
  ptr_intersection_bounding_set_[0] = 0;
  ptr_max_pr_bounding_set_[0] = MaxPacketRate(bounding_set_.Tmmbr(0), bounding_set_.PacketOH(0));
  w.ClearEntry(min_index);
  --num_candidates;

  // A tuple with less overhead than tuple 0 and a larger bitrate never bounds.
  for (uint32_t i = 0; i < size; ++i) {
    // The remaining candidates have more overhead than tuple 0 and differ from one another in
    // overhead, which keeps the divisor in the loop below above zero.
    if (w.Tmmbr(i) != 0 && w.PacketOH(i) < bounding_set_.PacketOH(0)) {
      w.ClearEntry(i);
      --num_candidates;
    }
  }

  if (num_candidates == 0) {
    TAVRO_CHECK(bounding_set_.lengthOfSet() == 1u) << "_boundingSet.lengthOfSet() == numBoundingSet";
    return 1;
  }

  uint32_t k = 1;
  bool get_new_candidate = true;
  uint32_t cand_bitrate = 0, cand_oh = 0, cand_ssrc = 0;
  do {
    if (get_new_candidate) {
      bool taken = false;
      for (uint32_t i = 0; i < size; ++i) {
        if (w.Tmmbr(i) != 0) {
          cand_bitrate = w.Tmmbr(i);
          cand_oh = w.PacketOH(i);
          cand_ssrc = w.Ssrc(i);
          w.ClearEntry(i);
          taken = true;
          break;
        }
      }
      if (!taken) break;  // the count always matches the entries left; kept as a guard
    }
    // Packet rate at which both tuples leave the same media bitrate: the bitrate gap over the gap
    // in overhead bits. With 100 kbit/s at 20 bytes as tuple 0 and a candidate of 200 at 60 bytes,
    // it is 100000 / 320 = 312.5.
    const float packet_rate =
        static_cast<float>(cand_bitrate - bounding_set_.Tmmbr(k - 1)) * 1000.0f /
        static_cast<float>(8 * (cand_oh - bounding_set_.PacketOH(k - 1)));
    // Continuing the example, a next candidate of 220 kbit/s at 100 bytes crosses the 200 tuple at
    // 20000 / 320 = 62.5, below 312.5, so the 200 tuple is dropped. The k > 1 test keeps tuple 0
    // in place.
    if (ptr_intersection_bounding_set_[k - 1] >= packet_rate && k > 1) {
      // The candidate bounds from a lower packet rate than the last tuple: that tuple goes.
      bounding_set_.ClearEntry(k - 1);
      ptr_intersection_bounding_set_[k - 1] = 0;
      ptr_max_pr_bounding_set_[k - 1] = 0;
      --k;
      // The same candidate is tried again against the tuple that is now last: 120000 / 640 = 187.5
      // against tuple 0.
      get_new_candidate = false;
    } else {
      // From its maximum packet rate on, the last tuple leaves nothing for media, so a candidate
      // crossing there or later is discarded. Tuple 0 reaches that point at 100000 / 160 = 625, so
      // 187.5 is accepted.
      if (packet_rate < ptr_max_pr_bounding_set_[k - 1]) {
        bounding_set_.SetEntry(k, cand_bitrate, cand_oh, cand_ssrc);
        ptr_intersection_bounding_set_[k] = packet_rate;
        ptr_max_pr_bounding_set_[k] = MaxPacketRate(cand_bitrate, cand_oh);
        ++k;
      }
      --num_candidates;
      get_new_candidate = true;
    }
  } while (num_candidates > 0);
  return static_cast<int32_t>(k);
}

bool TMMBRHelp::CalcMinBitRate(uint32_t* min_bitrate_kbit) {
  CriticalSectionScoped lock(crit_.get());
  if (candidate_set_.sizeOfSet() == 0) return false;
  *min_bitrate_kbit = 0xFFFFFFFFu;
  for (uint32_t i = 0; i < candidate_set_.lengthOfSet(); ++i) {
    uint32_t bitrate = candidate_set_.Tmmbr(i);
    // The floor is applied before the comparison, so requests of 20 and 500 give 30.
    if (bitrate < kMinVideoBwManagementBitrateKbit) bitrate = kMinVideoBwManagementBitrateKbit;
    if (bitrate < *min_bitrate_kbit) *min_bitrate_kbit = bitrate;
  }
  return true;
}

}  // namespace TavroRTC
