/*
 * Checks that signed tickets survive a round trip, that altered ones are refused, and that the
 * Base64 helpers around them are strict. sampleClaims() supplies one fixed record, so results can
 * be compared with constants, while the keys are generated anew in each ticket test.
 */
#include "vocs/vocs_ticket.h"

#include <gtest/gtest.h>

#include <string>

#include "call_engine/vocs_protocol.h"

namespace tavro {
namespace standin {
namespace {

TicketClaims sampleClaims() {
  TicketClaims c;
  c.joinInfoId = 0xA1B2C3D4;
  c.cid = 77;
  c.uid = 10001;
  c.issued = 1700000000;
  c.vosPort = 4001;
  c.channelName = "channel";
  return c;
}

TEST(VocsTicket, IssuedTicketVerifiesAndTheClientReadsItsJoinInfoId) {
  TicketKey key = TicketKey::generate();
  ASSERT_EQ(key.bytes().size(), TicketKey::kBytes);
  std::string ticket = issueTicket(key, sampleClaims());
  ASSERT_FALSE(ticket.empty());
  // The ticket has to be one unbroken line: base64Decode() refuses text with a line break in it.
  EXPECT_EQ(ticket.find_first_of("\r\n"), std::string::npos);

  TicketClaims out;
  ASSERT_TRUE(verifyTicket(key, ticket, &out));
  EXPECT_EQ(out.joinInfoId, 0xA1B2C3D4u);
  EXPECT_EQ(out.cid, 77u);
  EXPECT_EQ(out.uid, 10001u);
  EXPECT_EQ(out.issued, 1700000000u);
  EXPECT_EQ(out.vosPort, 4001);
  EXPECT_EQ(out.channelName, "channel");

  uint32_t id = 0;
  // The client's reader gets the id without having the key.
  EXPECT_TRUE(rtc::protocol::readJoinInfoId(ticket, id));
  EXPECT_EQ(id, 0xA1B2C3D4u);
}

TEST(VocsTicket, ForgedOrDamagedTicketsAreRefused) {
  TicketKey key = TicketKey::generate();
  std::string ticket = issueTicket(key, sampleClaims());
  std::string bytes;
  ASSERT_TRUE(base64Decode(ticket, bytes));

  // Flips one bit of the decoded bytes and encodes them again, so the text is still well-formed
  // Base64 and the refusal has to come from the ticket check.
  auto flipped = [&](size_t at) {
    std::string b = bytes;
    b[at] = static_cast<char>(b[at] ^ 0x01);
    return base64Encode(b);
  };
  TicketClaims other = sampleClaims();
  other.uid = 10002;
  const std::string cases[] = {
      issueTicket(TicketKey::generate(), sampleClaims()),  // another key
      flipped(2 + 4),                                      // inside the record (the join-info id)
      flipped(bytes.size() - 1),                           // inside the signature
      ticket.substr(0, ticket.size() - 4),                 // cut short
      ticket + "AAAA",                                     // trailing bytes
      rtc::protocol::makeLoginTicket(5, "channel"),        // unsigned client-made ticket
      "not base64!",
      "",
  };
  for (const std::string& forged : cases) {
    EXPECT_FALSE(verifyTicket(key, forged, nullptr)) << forged;
  }
  // A default-constructed key accepts no ticket here, not even a good one, and issues only an
  // empty string.
  EXPECT_FALSE(verifyTicket(TicketKey(), ticket, nullptr));
  EXPECT_TRUE(issueTicket(TicketKey(), sampleClaims()).empty());
  EXPECT_NE(issueTicket(key, other), ticket);
}

TEST(VocsTicket, Base64IsStandardAndStrict) {
  EXPECT_EQ(base64Encode(""), "");
  EXPECT_EQ(base64Encode("f"), "Zg==");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  EXPECT_EQ(base64Encode("foo"), "Zm9v");
  std::string out;
  EXPECT_TRUE(base64Decode("Zm8=", out));
  EXPECT_EQ(out, "fo");
  // The explicit length 3 keeps the leading zero byte, which would end a C string.
  EXPECT_TRUE(base64Decode(base64Encode(std::string("\0\xff\x10", 3)), out));
  EXPECT_EQ(out, std::string("\0\xff\x10", 3));
  // In order: padding missing, padding before data, too much padding, a line break, data after
  // padding, and a character outside the alphabet.
  for (const char* bad : {"Zm8", "Zm=8", "Z===", "Zm\n8=", "Zm8=Zm8=", "Zm8*"}) {
    EXPECT_FALSE(base64Decode(bad, out)) << bad;
  }
}

}  // namespace
}  // namespace standin
}  // namespace tavro
