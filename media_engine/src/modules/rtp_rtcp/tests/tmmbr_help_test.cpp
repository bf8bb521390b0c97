// The TMMBR bounding set: the reduction of request tuples to the ones that bound the stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/rtp_rtcp/source/tmmbr_help.h"

namespace TavroRTC {
namespace {

// Sending p packets a second leaves kbps - p * overhead * 8 / 1000 for payload, so a tuple is a
// falling line. The lowest line at a given p is the one that bounds the stream there.
struct TmmbrTuple {
  uint32_t kbps;
  uint32_t overhead;
  uint32_t ssrc;
};

// The bounding set's SSRCs in order, as text, with the search's result.
std::string BoundingOf(const std::vector<TmmbrTuple>& tuples) {
  TMMBRHelp help;
  TMMBRSet* candidates = help.VerifyAndAllocateCandidateSet(static_cast<uint32_t>(tuples.size()));
  for (size_t i = 0; i < tuples.size(); ++i)
    candidates->SetEntry(static_cast<uint32_t>(i), tuples[i].kbps, tuples[i].overhead,
                         tuples[i].ssrc);
  TMMBRSet* bounding = nullptr;
  const int32_t n = help.FindTMMBRBoundingSet(bounding);
  std::string out = std::to_string(n) + ":";
  // The SSRC doubles as the letter: 0, 1 and 2 print as A, B and C, so two entries with SSRCs 0
  // and 2 read "2:AC".
  for (int32_t i = 0; bounding != nullptr && i < n; ++i)
    out += static_cast<char>('A' + bounding->Ssrc(static_cast<uint32_t>(i)));
  return out;
}

// In the "2:AC" row A leaves 100 - 0.16p, B 150 - 0.32p and C 200 - 0.64p. A and C cross near p =
// 208, where both leave about 67 while B still leaves 83. B is the lowest line nowhere and drops
// out.
TEST(TMMBRHelp, BoundingSetExamples) {
  const uint32_t A = 0, B = 1, C = 2;
  struct {
    std::vector<TmmbrTuple> tuples;
    const char* expected;
  } cases[] = {
      {{{200, 40, A}}, "1:A"},
      {{{300, 40, A}, {200, 40, B}}, "1:B"},
      {{{100, 20, A}, {500, 60, B}}, "1:A"},
      {{{100, 60, A}, {300, 20, B}}, "1:A"},
      {{{100, 20, A}, {150, 40, B}, {200, 80, C}}, "2:AC"},
      {{{500, 40, A}, {600, 40, B}}, "1:A"},
      {{{100, 0, A}, {200, 40, B}}, "2:AB"},  // no overhead: A never meets its packet limit
      {{}, "0:"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, BoundingOf(c.tuples));
  }
}

TEST(TMMBRHelp, MinimumBitrateAndSetToSend) {
  TMMBRHelp help;
  uint32_t min_kbit = 0;
  EXPECT_FALSE(help.CalcMinBitRate(&min_kbit));
  TMMBRSet* candidates = help.VerifyAndAllocateCandidateSet(2);
  candidates->SetEntry(0, 10, 40, 1);
  candidates->SetEntry(1, 50, 40, 2);
  ASSERT_TRUE(help.CalcMinBitRate(&min_kbit));
  // The smallest candidate is 10, yet 30 is expected: the result is not the plain minimum of the
  // entries.
  EXPECT_EQ(30u, min_kbit);

  TMMBRSet to_send;
  to_send.VerifyAndAllocateSet(2);
  to_send.AddEntry(200, 40, 1);
  to_send.AddEntry(100, 40, 2);
  // The second argument caps the entries: 200 is lowered to 150, while 100 is already below it and
  // stays.
  EXPECT_EQ(0, help.SetTMMBRBoundingSetToSend(&to_send, 150));
  EXPECT_EQ(150u, help.BoundingSetToSend()->Tmmbr(0));
  EXPECT_EQ(100u, help.BoundingSetToSend()->Tmmbr(1));
  EXPECT_EQ(0, help.SetTMMBRBoundingSetToSend(nullptr, 0));
  EXPECT_EQ(0u, help.BoundingSetToSend()->lengthOfSet());
}

TEST(TMMBRSet, RemoveKeepsSizeAndOrder) {
  TMMBRSet set;
  set.VerifyAndAllocateSet(3);
  set.AddEntry(1, 1, 1);
  set.AddEntry(2, 2, 2);
  set.AddEntry(3, 3, 3);
  set.RemoveEntry(0);
  EXPECT_EQ(2u, set.lengthOfSet());
  EXPECT_EQ(3u, set.sizeOfSet());
  EXPECT_EQ(2u, set.Ssrc(0));
  EXPECT_EQ(3u, set.Ssrc(1));
  // Index 2 is past the two entries left but still inside the size of 3. It must read 0, so no
  // stale copy of the last entry remains.
  EXPECT_EQ(0u, set.Tmmbr(2));
  set.VerifyAndAllocateSetKeepingData(5);
  EXPECT_EQ(2u, set.lengthOfSet());
  EXPECT_EQ(3u, set.Ssrc(1));
}

}  // namespace
}  // namespace TavroRTC
