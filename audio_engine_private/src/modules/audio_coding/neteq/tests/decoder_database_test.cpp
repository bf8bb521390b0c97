/*
 * Checks the table that maps RTP payload types to decoders: the result codes of registration, the
 * lookups by type and by kind, and the lifetime of the decoder objects. Decoders of built-in kinds
 * belong to the database, which deletes the old one when another type becomes active and creates
 * it again on request. An external decoder stays the caller's and has to survive switching and
 * Reset. Speech and comfort noise have separate active decoders, tested separately. FakeDecoder
 * counts its Init calls to show when the database initialises it.
 */
#include "modules/audio_coding/neteq/decoder_database.h"

#include <gtest/gtest.h>

#include "neteq_test_util.h"

namespace TavroRTC {
namespace {

// An external decoder that records its Init calls.
class FakeDecoder : public AudioDecoder {
 public:
  FakeDecoder() : AudioDecoder(kDecoderExternal) {}
  int Decode(const uint8_t*, size_t, int16_t*, SpeechType*) override { return 0; }
  // Returns the running count, so a later direct call also tells how many calls came before it.
  // InsertExternal is expected to return 0 even though this gives 1.
  int Init() override { return ++init_calls; }
  int init_calls = 0;
};

TEST(DecoderDatabase, RegistrationCodes) {
  DecoderDatabase db;
  struct Case {
    int pt;
    int kind;
    int expected;
  };
  // The rows share one database and their order matters: the second row for type 0 is a duplicate
  // only because the first succeeded. Types 127 and 128 lie on either side of the upper limit.
  const Case cases[] = {
      {128, kDecoderPCMu, DecoderDatabase::kInvalidRtpPayloadType},
      {0, kDecoderPCMu, DecoderDatabase::kOK},
      {0, kDecoderPCMu, DecoderDatabase::kDecoderExists},
      {1, 24, DecoderDatabase::kCodecNotSupported},
      {2, 5, DecoderDatabase::kCodecNotSupported},
      {3, 47, DecoderDatabase::kCodecNotSupported},
      {127, kDecoderRED, DecoderDatabase::kOK},
  };
  for (const Case& c : cases)
    EXPECT_EQ(db.RegisterPayload(static_cast<uint8_t>(c.pt), static_cast<NetEqDecoder>(c.kind)),
              c.expected)
        << c.pt << "/" << c.kind;
  // Only types 0 and 127 were accepted; refused rows must leave no entry behind.
  EXPECT_EQ(db.Size(), 2);
  EXPECT_EQ(db.GetDecoderInfo(0)->fs_hz, 8000);
  EXPECT_EQ(db.Remove(55), DecoderDatabase::kDecoderNotFound);
}

TEST(DecoderDatabase, LookupsAndComfortNoiseType) {
  DecoderDatabase db;
  EXPECT_EQ(db.GetRtpPayloadType(kDecoderCNG16kHz), DecoderDatabase::kRtpPayloadTypeError);
  db.RegisterPayload(105, kDecoderCNG16kHz);
  db.RegisterPayload(98, kDecoderCNG16kHz);
  db.RegisterPayload(127, kDecoderRED);
  db.RegisterPayload(101, kDecoderTelephoneEvent);
  db.RegisterPayload(110, kDecoderHALC);
  db.RegisterPayload(111, kDecoderPESK);
  // Two types carry this kind, and 98 is returned although 105 was registered first, so
  // registration order does not decide.
  EXPECT_EQ(db.GetRtpPayloadType(kDecoderCNG16kHz), 98);
  EXPECT_TRUE(db.IsComfortNoise(98));
  EXPECT_FALSE(db.IsComfortNoise(127));
  EXPECT_TRUE(db.IsRed(127));
  EXPECT_TRUE(db.IsDtmf(101));
  EXPECT_TRUE(db.IsHalc(110));
  EXPECT_TRUE(db.IsHalc(111));
  EXPECT_FALSE(db.IsHalc(98));
  // RED and telephone events are registered but have no decoder object, so they give null just as
  // the unknown type 50 does.
  EXPECT_EQ(db.GetDecoder(127), nullptr);
  EXPECT_EQ(db.GetDecoder(101), nullptr);
  EXPECT_EQ(db.GetDecoder(50), nullptr);

  PacketList list = {test::MakePacket(98, 1, 1), test::MakePacket(127, 2, 2)};
  EXPECT_EQ(db.CheckPayloadTypes(list), DecoderDatabase::kOK);
  list.push_back(test::MakePacket(50, 3, 3));
  EXPECT_EQ(db.CheckPayloadTypes(list), DecoderDatabase::kDecoderNotFound);
  // The list holds plain pointers and CheckPayloadTypes only looks at them, so the test frees the
  // packets itself.
  for (Packet* p : list) delete p;
}

TEST(DecoderDatabase, ActiveDecoderSwitchRecreatesTheOldOne) {
  DecoderDatabase db;
  db.RegisterPayload(0, kDecoderPCMu);
  db.RegisterPayload(9, kDecoderG722);
  AudioDecoder* p = db.GetDecoder(0);
  ASSERT_NE(p, nullptr);
  // The decoder is kept after the first request, so asking again gives the same object.
  EXPECT_EQ(db.GetDecoder(0), p);

  bool new_decoder = false;
  EXPECT_EQ(db.SetActiveDecoder(0, &new_decoder), 0);
  EXPECT_TRUE(new_decoder);
  // Choosing the type that is already active succeeds but reports no new decoder.
  EXPECT_EQ(db.SetActiveDecoder(0, &new_decoder), 0);
  EXPECT_FALSE(new_decoder);
  EXPECT_EQ(db.GetActiveDecoder(), p);

  EXPECT_EQ(db.SetActiveDecoder(9, &new_decoder), 0);
  EXPECT_TRUE(new_decoder);
  EXPECT_EQ(db.GetDecoderInfo(0)->decoder, nullptr);  // deleted on the switch
  // The pointer p is stale after the switch. The recreated decoder is checked only against null,
  // because the allocator may hand out the same address again.
  AudioDecoder* again = db.GetDecoder(0);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(db.GetActiveDecoder()->codec_type(), kDecoderG722);
  EXPECT_EQ(db.SetActiveDecoder(77, &new_decoder), DecoderDatabase::kDecoderNotFound);

  // Removing the active type also clears the active decoder, so no pointer to a removed entry is
  // handed out.
  EXPECT_EQ(db.Remove(9), 0);
  EXPECT_EQ(db.GetActiveDecoder(), nullptr);
}

TEST(DecoderDatabase, ActiveComfortNoiseDecoder) {
  DecoderDatabase db;
  db.RegisterPayload(13, kDecoderCNG8kHz);
  db.RegisterPayload(98, kDecoderCNG16kHz);
  EXPECT_EQ(db.GetActiveCngDecoder(), nullptr);
  EXPECT_EQ(db.SetActiveCngDecoder(13), 0);
  AudioDecoder* cng = db.GetActiveCngDecoder();
  ASSERT_NE(cng, nullptr);
  EXPECT_NE(cng->state(), nullptr);
  // Comfort noise follows the same rule as speech: activating 98 deletes the decoder of 13.
  EXPECT_EQ(db.SetActiveCngDecoder(98), 0);
  EXPECT_EQ(db.GetDecoderInfo(13)->decoder, nullptr);
  EXPECT_EQ(db.SetActiveCngDecoder(99), DecoderDatabase::kDecoderNotFound);
}

TEST(DecoderDatabase, ExternalDecoderIsInitialisedAndNeverDeleted) {
  DecoderDatabase db;
  FakeDecoder fake;
  EXPECT_EQ(db.InsertExternal(200, kDecoderExternal, 16000, &fake),
            DecoderDatabase::kInvalidRtpPayloadType);
  EXPECT_EQ(db.InsertExternal(96, static_cast<NetEqDecoder>(34), 16000, &fake),
            DecoderDatabase::kCodecNotSupported);
  EXPECT_EQ(db.InsertExternal(96, kDecoderExternal, 44100, &fake),
            DecoderDatabase::kInvalidSampleRate);
  // The refused registrations above must not have touched the decoder.
  EXPECT_EQ(fake.init_calls, 0);
  EXPECT_EQ(db.InsertExternal(96, kDecoderExternal, 16000, nullptr),
            DecoderDatabase::kInvalidPointer);
  EXPECT_EQ(db.InsertExternal(96, kDecoderExternal, 16000, &fake), 0);
  EXPECT_EQ(fake.init_calls, 1);
  EXPECT_EQ(db.InsertExternal(96, kDecoderExternal, 16000, &fake),
            DecoderDatabase::kDecoderExists);
  EXPECT_EQ(db.GetDecoder(96), &fake);
  EXPECT_EQ(db.GetDecoderInfo(96)->fs_hz, 16000);
  db.RegisterPayload(0, kDecoderPCMu);
  bool new_decoder;
  db.SetActiveDecoder(96, &new_decoder);
  db.SetActiveDecoder(0, &new_decoder);  // switching away must not delete the caller's decoder
  EXPECT_EQ(db.GetDecoder(96), &fake);    // nor lose it: it cannot be created again
  db.Reset();
  EXPECT_TRUE(db.Empty());
  // A result of 2 means Init ran just once before, so neither the duplicate insertion, the
  // switches nor Reset called it again.
  EXPECT_EQ(fake.Init(), 2);  // still alive
}

// Every registrable kind gets its decoder: the database stops the process otherwise.
TEST(DecoderDatabase, EveryRegistrableKindCreatesItsDecoder) {
  DecoderDatabase db;
  int registered = 0;
  for (int kind = 0; kind <= 47; ++kind) {
    const NetEqDecoder k = static_cast<NetEqDecoder>(kind);
    // The kind doubles as the payload type, which keeps the types unique and within range;
    // unsupported kinds are refused and skipped.
    if (db.RegisterPayload(static_cast<uint8_t>(kind), k) != 0) continue;
    ++registered;
    const bool none = k == kDecoderRED || k == kDecoderTelephoneEvent || k == kDecoderExternal;
    AudioDecoder* decoder = db.GetDecoder(static_cast<uint8_t>(kind));
    EXPECT_EQ(decoder == nullptr, none) << kind;
    if (decoder) EXPECT_EQ(decoder->codec_type(), k) << kind;
  }
  // The sum is 40 of the 48 values tried. A newly supported kind changes it, and one above 47 also
  // needs a longer loop.
  EXPECT_EQ(registered, 4 + 16 + 9 + 11);
}

}  // namespace
}  // namespace TavroRTC
