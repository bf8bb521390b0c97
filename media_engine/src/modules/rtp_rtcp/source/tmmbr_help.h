// Temporary maximum media bitrate requests (RFC 5104): the tuple set that carries them, and the
// reduction of the live tuples to the bounding set announced back as TMMBN.
//
// TMMBRHelp guards its three sets and the two rate arrays with its own lock; every public
// operation takes it. The RTCP receiver derives from it (input path and process thread), the
// RTCP sender holds one (module callers). Destroyed by its owner after those calls stopped.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace TavroRTC {

class CriticalSectionWrapper;

class TMMBRSet {
 public:
  TMMBRSet();
  ~TMMBRSet();

  // Grows the size to n when smaller, clears every entry and sets the length to 0.
  void VerifyAndAllocateSet(uint32_t n);
  // Grows the size to n when smaller, keeping the entries.
  void VerifyAndAllocateSetKeepingData(uint32_t n);
  // i below the size (a fatal check); the length becomes i + 1 when i was at or past it.
  void SetEntry(uint32_t i, uint32_t tmmbr_kbps, uint32_t packet_oh, uint32_t ssrc);
  void ClearEntry(uint32_t i) { SetEntry(i, 0, 0, 0); }
  // At the length, which must be below the size (a fatal check).
  void AddEntry(uint32_t tmmbr_kbps, uint32_t packet_oh, uint32_t ssrc);
  // i below the length (a fatal check); later entries move down, the size is kept.
  void RemoveEntry(uint32_t i);

  uint32_t Tmmbr(uint32_t i) const { return data_[i].tmmbr; }
  uint32_t PacketOH(uint32_t i) const { return data_[i].packet_oh; }
  uint32_t Ssrc(uint32_t i) const { return data_[i].ssrc; }
  uint32_t sizeOfSet() const { return size_; }
  uint32_t lengthOfSet() const { return length_; }

 private:
  struct Entry {
    uint32_t tmmbr = 0;
    uint32_t packet_oh = 0;
    uint32_t ssrc = 0;
  };
  std::vector<Entry> data_;
  uint32_t size_;
  uint32_t length_;
};

class TMMBRHelp {
 public:
  TMMBRHelp();
  virtual ~TMMBRHelp();

  TMMBRHelp(const TMMBRHelp&) = delete;
  TMMBRHelp& operator=(const TMMBRHelp&) = delete;

  TMMBRSet* BoundingSet();  // the last result; valid while the owner does not search again
  TMMBRSet* CandidateSet();
  TMMBRSet* BoundingSetToSend();

  TMMBRSet* VerifyAndAllocateCandidateSet(uint32_t n);
  // Number of bounding tuples, 0 without a candidate, -1 on failure; on success
  // *bounding_set points at this object's bounding set.
  int32_t FindTMMBRBoundingSet(TMMBRSet*& bounding_set);
  // False when the candidate set has no size; else the smallest max(bitrate, 30) kbit/s over
  // the candidates, 0xFFFFFFFF without any.
  bool CalcMinBitRate(uint32_t* min_bitrate_kbit);
  // Null empties the set to send; a maximum of 0 leaves the bitrates uncapped.
  int32_t SetTMMBRBoundingSetToSend(const TMMBRSet* bounding_set_to_send,
                                    uint32_t max_bitrate_kbit);

 protected:
  TMMBRSet* VerifyAndAllocateBoundingSet(uint32_t n);
  int32_t FindTMMBRBoundingSet(int32_t num_candidates, TMMBRSet& candidate_set);

 private:
  // Declared so that destruction frees the two rate arrays, then the lock, then the sets.
  TMMBRSet candidate_set_;
  TMMBRSet bounding_set_;
  TMMBRSet bounding_set_to_send_;
  std::unique_ptr<CriticalSectionWrapper> crit_;
  std::vector<float> ptr_intersection_bounding_set_;
  std::vector<float> ptr_max_pr_bounding_set_;
};

}  // namespace TavroRTC
