// The channel's shared packet encryption over the program's own OpenSSL: two filters with the
// same app ID, channel and master key play the two peers of a channel.
#include "plugin_manager/packet_encryption.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "IPacketObserver.h"
#include "call_engine/call_manager.h"
#include "call_engine/packet_observer_chain.h"
#include "plugin_manager/plugin_encryption.h"
#include "plugin_manager/plugin_manager.h"
#include "log_capture.h"

#if defined(__SANITIZE_ADDRESS__)
#define GUARD_WITH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Nested rather than joined with && because a preprocessor without __has_feature could not parse
// the call, even behind a false defined() test.
#define GUARD_WITH_ASAN 1
#endif
#endif
#ifdef GUARD_WITH_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace tavro {
namespace rtc {
namespace {

const char kEncryptionAppId[] = "0123456789abcdef0123456789abcdef";
const char kChannel[] = "room";
const char kMasterKey[] = "master-key";
// The two clocks are a sample pair, so their difference turns a packet's local send time into
// server time: sentTs 7000 gives 7000 + 1700000000000 - 5000 = 1700000002000 ms, or 1700000002 in
// the header's seconds field.
constexpr uint64_t kServerMs = 1700000000000ull;
constexpr uint64_t kLocalMs = 5000;

// Error codes from every filter of a test gather in one list, so its size counts reports across
// all of them. list() returns a copy taken under the lock, which leaves the caller free to compare
// it without holding the mutex.
struct Calls {
  std::mutex m;
  std::vector<int> errors;
  std::vector<int> list() {
    std::lock_guard<std::mutex> g(m);
    return errors;
  }
};

// Supplies a filter with fixed identity and clock values; only plugin, mode and key vary. It owns
// neither the plugin nor the Calls object, so both must outlive the filter that holds this
// context. A null plugin stands for a set-up without encryption support.
class TestContext : public PacketEncryption::Context {
 public:
  TestContext(plugin::PluginEncryption* plugin, std::string mode, std::string key, Calls& calls)
      : plugin_(plugin), mode_(std::move(mode)), key_(std::move(key)), calls_(calls) {}
  plugin::PluginEncryption* encryptionPlugin() override { return plugin_; }
  std::string appId() const override { return kEncryptionAppId; }
  std::string channelName() const override { return kChannel; }
  std::string masterKey() const override { return key_; }
  std::string encryptionMode() const override { return mode_; }
  void serverTime(uint64_t* serverMs, uint64_t* localMs) const override {
    *serverMs = kServerMs;
    *localMs = kLocalMs;
  }
  void onError(int code) override {
    std::lock_guard<std::mutex> g(calls_.m);
    calls_.errors.push_back(code);
  }

 private:
  plugin::PluginEncryption* plugin_;
  std::string mode_;
  std::string key_;
  Calls& calls_;
};

class PacketEncryptionTest : public ::testing::Test {
 protected:
  // Two filters made with the same mode and key can read each other's packets, since app ID and
  // channel are the same constants for both. Each call builds a separate filter, with its own
  // error-report timing.
  std::unique_ptr<PacketEncryption> make(const std::string& mode, const std::string& key = kMasterKey) {
    return std::make_unique<PacketEncryption>(std::make_unique<TestContext>(&plugin_, mode, key, calls_));
  }
  // Leaves uid at its default, which makes the filter treat the packet as one to send. media is
  // set to 1 because audio with media 0 passes through unencrypted and would make the size and
  // cipher checks meaningless.
  static audio_packet_t outgoing(const std::string& payload, uint16_t seq = 0x1234, uint64_t sentTs = 7000) {
    audio_packet_t p;
    p.media = 1;
    p.seq = seq;
    p.sentTs = sentTs;
    p.setPayload(std::string(payload));
    return p;
  }
  // The wire packet as a peer receives it.
  static audio_packet_t incoming(const audio_packet_t& sent, int64_t recvTs = 10000) {
    audio_packet_t p = sent;
    // The nonzero uid selects the receive direction: the same filter entry point encrypts a packet
    // with the default uid and decrypts one with uid 42.
    p.uid = 42;
    p.recvTs = recvTs;
    return p;
  }
  // A result of 0 lets the packet go on, with its payload replaced in place when the cipher ran.
  // The tests expect -1 for a send refused over its length and 1 for a dropped packet or a filter
  // without a cipher.
  static int audio(PacketEncryption& e, audio_packet_t& p) {
    return static_cast<AudioPacketFilter&>(e).onFilterAudioPacket(p);
  }
  static int video(PacketEncryption& e, video_packet_t& p) {
    return static_cast<VideoPacketFilter&>(e).onFilterVideoPacket(p);
  }

  // Filters reach this plugin through a raw pointer in their context. As a fixture member it
  // outlives the filters, which are locals of the test bodies.
  plugin::PluginEncryption plugin_{""};
  Calls calls_;
};

// Neighbouring bytes differ and the sequence repeats only after 256 bytes, because 7 is odd, so
// shifted, swapped or lost blocks show up in a comparison. pattern(3) is the bytes 3, 10, 17.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 3);
  return s;
}

TEST_F(PacketEncryptionTest, TheProgramsOwnOpenSslServesThePlugin) {
  // No test installs the loader for this check: it must be in place before the fixture is built,
  // because plugin_ takes its functions in its constructor.
  ASSERT_TRUE(PluginManager::hasExternalSymbolLoader());
  EXPECT_TRUE(plugin_.enabled());
}

TEST_F(PacketEncryptionTest, OneByteBecomesHeaderAndOneBlockAndMatchesOpenSslDirectly) {
  auto sender = make("aes-128-xts");
  auto receiver = make("aes-128-xts");
  ASSERT_TRUE(sender->isInitialized());
  audio_packet_t p = outgoing(std::string(1, '\xAB'));
  ASSERT_EQ(0, audio(*sender, p));
  // 26 is the 10-byte header plus one 16-byte cipher block. The header holds, in big-endian order,
  // 4 bytes of server seconds, 2 of sequence number, 2 of plain length and 2 of byte sum.
  ASSERT_EQ(26u, p.payload.size());
  EXPECT_EQ(26, p.payloadLength);
  const auto* b = reinterpret_cast<const uint8_t*>(p.payload.data());
  uint32_t serverSeconds = static_cast<uint32_t>((7000 + kServerMs - kLocalMs) / 1000);
  EXPECT_EQ(serverSeconds, (uint32_t(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3]);
  EXPECT_EQ(0x12, b[4]);
  EXPECT_EQ(0x34, b[5]);
  EXPECT_EQ(0x00, b[6]);
  EXPECT_EQ(0x01, b[7]);
  EXPECT_EQ(0x00, b[8]);  // byte sum 0x00AB
  EXPECT_EQ(0xAB, b[9]);

  // The peer contract, computed with OpenSSL alone.
  std::string secret = std::string(kEncryptionAppId) + kChannel + kMasterKey;
  unsigned char key[64] = {}, iv[16] = {};
  const EVP_CIPHER* cipher = EVP_get_cipherbyname("aes-128-xts");
  ASSERT_NE(nullptr, cipher);
  // The 32 is the key length of aes-128-xts, which uses two 128-bit keys. Key and IV come from one
  // derivation without salt: 32 + 16 = 48 bytes, taken from three 20-byte SHA-1 digests. Changing
  // the order of the secret's parts, the digest or the count breaks agreement between peers.
  ASSERT_EQ(32, EVP_BytesToKey(cipher, EVP_sha1(), nullptr, reinterpret_cast<const unsigned char*>(secret.data()),
                               static_cast<int>(secret.size()), 1, key, iv));
  // The remaining 15 bytes are zero, matching how the filter fills a short last block. The real
  // length travels in the header, which is how the receiver gets back to one byte.
  unsigned char plain[16] = {0xAB};
  unsigned char expected[32] = {};
  int n = 0, tail = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ASSERT_EQ(1, EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv));
  ASSERT_EQ(1, EVP_EncryptUpdate(ctx, expected, &n, plain, 16));
  ASSERT_EQ(1, EVP_EncryptFinal_ex(ctx, expected + n, &tail));
  EVP_CIPHER_CTX_free(ctx);
  ASSERT_EQ(16, n + tail);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(expected), 16), p.payload.substr(10));

  audio_packet_t in = incoming(p);
  ASSERT_EQ(0, audio(*receiver, in));
  EXPECT_EQ(std::string(1, '\xAB'), in.payload);
  EXPECT_EQ(1, in.payloadLength);
  EXPECT_TRUE(calls_.list().empty());
}

TEST_F(PacketEncryptionTest, EveryModeRoundTripsAtItsSizes) {
  struct Case {
    const char* mode;
    size_t plain;
    size_t wire;
  };
  // Wire size is 10 plus the plain length rounded up to 16, plus one more block of padding for
  // ECB. So 17 bytes in XTS give 10 + 32 = 42, and 200 bytes in ECB give 10 + 208 + 16 = 234. The
  // 1416 and 1408 rows are the largest accepted lengths of XTS and ECB.
  const Case cases[] = {
      {"", 1, 26},  // empty mode: aes-128-xts
      {"aes-128-xts", 16, 26},     {"aes-128-xts", 17, 42},     {"aes-128-xts", 1416, 1434},
      {"aes-256-xts", 1, 26},      {"aes-256-xts", 1200, 1210}, {"aes-128-ecb", 1, 42},
      {"aes-128-ecb", 16, 42},     {"aes-128-ecb", 200, 234},   {"aes-128-ecb", 1408, 1434},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.plain));
    auto sender = make(c.mode);
    auto receiver = make(c.mode);
    ASSERT_TRUE(sender->isInitialized());
    std::string plain = pattern(c.plain);
    audio_packet_t p = outgoing(plain);
    ASSERT_EQ(0, audio(*sender, p));
    EXPECT_EQ(c.wire, p.payload.size());
    audio_packet_t in = incoming(p);
    ASSERT_EQ(0, audio(*receiver, in));
    EXPECT_EQ(plain, in.payload);

    // The same two filters now carry video, which must produce the same wire size: framing does
    // not depend on the kind of media.
    video_packet_t v;
    v.seq = 9;
    v.setPayload(std::string(plain));
    ASSERT_EQ(0, video(*sender, v));
    EXPECT_EQ(c.wire, v.payload.size());
    v.uid = 42;
    ASSERT_EQ(0, video(*receiver, v));
    EXPECT_EQ(plain, v.payload);
  }
  EXPECT_TRUE(calls_.list().empty());
}

TEST_F(PacketEncryptionTest, PayloadsThatDoNotFitTheWorkBufferAreRefusedUnchanged) {
  struct Case {
    const char* mode;
    size_t plain;
  };
  // 1417 bytes would round up to 1424 just as the accepted 1416 do, so for XTS the limit applies
  // to the plain length, not the padded one. An empty payload is refused as well.
  std::vector<Case> cases = {{"aes-128-xts", 1417}, {"aes-256-xts", 1417}, {"aes-128-ecb", 1417},
                             {"aes-128-xts", 4000}, {"aes-128-xts", 0},    {"aes-128-ecb", 0}};
  // With the 16-byte padding block of ECB, 10 + 1424 + 16 would pass the 1442-byte buffer.
  for (size_t n = 1409; n <= 1416; ++n) cases.push_back({"aes-128-ecb", n});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.plain));
    auto sender = make(c.mode);
    std::string plain = pattern(c.plain);
    audio_packet_t p = outgoing(plain);
    EXPECT_EQ(-1, audio(*sender, p));
    EXPECT_EQ(plain, p.payload);
  }
}

TEST_F(PacketEncryptionTest, BadPacketsAreDroppedAndReportedAtMostEveryTwoSeconds) {
  auto sender = make("aes-128-xts");
  auto receiver = make("aes-128-xts");
  auto stranger = make("aes-128-xts", "another key");
  audio_packet_t p = outgoing(pattern(100));
  ASSERT_EQ(0, audio(*stranger, p));

  audio_packet_t wrongKey = incoming(p, 5000);
  EXPECT_EQ(1, audio(*receiver, wrongKey));  // the byte sum rejects it
  // Only 1999 ms after the report at 5000, so this packet is dropped without a second report. Its
  // 10 bytes are a header's length with no cipher block behind it.
  audio_packet_t tooShort = incoming(p, 6999);
  tooShort.setPayload(std::string(10, 'x'));
  EXPECT_EQ(1, audio(*receiver, tooShort));
  video_packet_t notBlocks;
  notBlocks.uid = 42;
  // Exactly 2000 ms after the first report, so this one is reported. It comes in as video, which
  // shows that audio and video share one timer. Its 25 bytes leave 15 after the header, not a
  // whole block.
  notBlocks.recvTs = 7000;
  notBlocks.setPayload(std::string(25, 'x'));
  EXPECT_EQ(1, video(*receiver, notBlocks));
  EXPECT_EQ((std::vector<int>{120, 120}), calls_.list());

  // A header whose sequence number is not the packet's is dropped before any decryption.
  audio_packet_t good = outgoing(pattern(20), 77);
  ASSERT_EQ(0, audio(*sender, good));
  audio_packet_t moved = incoming(good, 9000);
  moved.seq = 78;
  EXPECT_EQ(1, audio(*receiver, moved));
  // The drop at 9000 is again 2000 ms after the last report, at 7000, which makes it the third.
  EXPECT_EQ(3u, calls_.list().size());

  // ECB with the wrong key usually fails the padding check.
  auto ecbSender = make("aes-128-ecb", "another key");
  auto ecbReceiver = make("aes-128-ecb");
  // Key, payload and times are all fixed, so the ciphertext and the outcome are the same on each
  // run. The new receiver has reported nothing yet, so its first bad packet adds the fourth code
  // to the shared list.
  audio_packet_t e = outgoing(pattern(40));
  ASSERT_EQ(0, audio(*ecbSender, e));
  audio_packet_t ein = incoming(e, 20000);
  EXPECT_EQ(1, audio(*ecbReceiver, ein));
  EXPECT_EQ(4u, calls_.list().size());
}

TEST_F(PacketEncryptionTest, SilentAudioPassesUnchangedAndUnusableSetUpsStayUninitialized) {
  auto e = make("aes-128-xts");
  for (uint32_t uid : {0u, 42u}) {
    audio_packet_t p;
    p.uid = uid;
    p.media = 0;
    p.setPayload("silence");
    EXPECT_EQ(0, audio(*e, p));
    EXPECT_EQ("silence", p.payload);
  }
  EXPECT_FALSE(make("aes-999-xyz")->isInitialized());
  PacketEncryption noPlugin(std::make_unique<TestContext>(nullptr, "aes-128-xts", kMasterKey, calls_));
  EXPECT_FALSE(noPlugin.isInitialized());
  video_packet_t v;
  v.setPayload("v");
  EXPECT_EQ(1, video(noPlugin, v));  // no cipher: nothing leaves in clear
}

// ---- What the cipher writes stays inside the work buffer ----------------------------------------

// libcrypto is not instrumented, so a write past a work buffer inside it goes unseen. These
// stand-ins run the real cipher into a scratch block and put its output in place with an
// instrumented check: the heap's poisoned guard bytes behind every buffer show a write that would
// pass its end, which is counted instead of made.
std::atomic<size_t> g_bytesPastTheEnd{0};

void placeOutput(unsigned char* out, const unsigned char* from, int n) {
  if (n <= 0) return;
  size_t keep = static_cast<size_t>(n);
#ifdef GUARD_WITH_ASAN
  // The call returns the first poisoned address in the range, or null if there is none. For 16
  // bytes written at offset 1434 of a 1442-byte heap buffer it points at offset 1442: 8 bytes are
  // copied and 8 are counted.
  if (void* guard = __asan_region_is_poisoned(out, keep)) {
    size_t inside = static_cast<size_t>(static_cast<unsigned char*>(guard) - out);
    g_bytesPastTheEnd += keep - inside;
    keep = inside;
  }
#endif
  std::memcpy(out, from, keep);
}

int guardedEncryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in, int inl) {
  // The two extra blocks give the real cipher room for whatever it holds back or adds. *outl keeps
  // the cipher's true count even when placeOutput copies less, so the caller goes on as it would
  // with the real function.
  std::vector<unsigned char> scratch(static_cast<size_t>(inl) + 2 * EVP_MAX_BLOCK_LENGTH);
  int r = EVP_EncryptUpdate(ctx, scratch.data(), outl, in, inl);
  if (r == 1) placeOutput(out, scratch.data(), *outl);
  return r;
}
int guardedEncryptFinal(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl) {
  unsigned char scratch[2 * EVP_MAX_BLOCK_LENGTH];
  int r = EVP_EncryptFinal_ex(ctx, scratch, outl);
  if (r == 1) placeOutput(out, scratch, *outl);
  return r;
}
int guardedDecryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in, int inl) {
  std::vector<unsigned char> scratch(static_cast<size_t>(inl) + 2 * EVP_MAX_BLOCK_LENGTH);
  int r = EVP_DecryptUpdate(ctx, scratch.data(), outl, in, inl);
  if (r == 1) placeOutput(out, scratch.data(), *outl);
  return r;
}
int guardedDecryptFinal(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl) {
  unsigned char scratch[2 * EVP_MAX_BLOCK_LENGTH];
  int r = EVP_DecryptFinal_ex(ctx, scratch, outl);
  if (r == 1) placeOutput(out, scratch, *outl);
  return r;
}

void* guardedSymbols(const char* name) {
  struct Entry {
    const char* name;
    void* address;
  };
  const Entry guarded[] = {
      {"EVP_EncryptUpdate", reinterpret_cast<void*>(&guardedEncryptUpdate)},
      {"EVP_EncryptFinal_ex", reinterpret_cast<void*>(&guardedEncryptFinal)},
      {"EVP_DecryptUpdate", reinterpret_cast<void*>(&guardedDecryptUpdate)},
      {"EVP_DecryptFinal_ex", reinterpret_cast<void*>(&guardedDecryptFinal)},
  };
  for (const Entry& e : guarded) {
    if (std::strcmp(name, e.name) == 0) return e.address;
  }
  return get_symbol_address(name);
}

// The plugin takes its functions at construction: the guard is installed before, and the
// program's own table is back for every later plugin.
struct GuardedSymbols {
  GuardedSymbols() { PluginManager::setExternalSymbolLoader(&guardedSymbols); }
  ~GuardedSymbols() { PluginManager::setExternalSymbolLoader(&get_symbol_address); }
};

TEST_F(PacketEncryptionTest, OnlyTheOfferedModesRunAndNoneWritesPastItsWorkBuffer) {
#ifndef GUARD_WITH_ASAN
  // Without the guard bytes placeOutput has nothing to detect and the counter would stay 0
  // whatever the cipher wrote, so the test skips instead of passing.
  GTEST_SKIP() << "the guard bytes behind heap buffers are AddressSanitizer's";
#endif
  GuardedSymbols guard;
  // Must come after the guard, since it picks up its functions here. The fixture's plugin_ was
  // built earlier with the real ones, which is why the lambda below uses this plugin instead of
  // calling make().
  plugin::PluginEncryption guarded("");
  ASSERT_TRUE(guarded.enabled());
  auto filter = [&](const std::string& mode) {
    return std::make_unique<PacketEncryption>(std::make_unique<TestContext>(&guarded, mode, kMasterKey, calls_));
  };
  struct Case {
    const char* mode;
    bool offered;
  };
  // Any cipher OpenSSL knows was taken before; only the three offered modes are the channel's.
  const Case modes[] = {{"", true},           {"aes-128-xts", true},   {"aes-256-xts", true},
                        {"aes-128-ecb", true}, {"aes-128-cbc", false}, {"aes-256-ecb", false},
                        {"AES-128-ECB", false}, {"aes-256-cbc", false}, {"des-ede3-cbc", false}};
  // 1409 to 1416 bytes pad to 1424: with a padding block more, 10 + 1440 bytes.
  const size_t lengths[] = {1, 15, 16, 17, 1400, 1408, 1409, 1412, 1416, 1417};
  for (const Case& m : modes) {
    auto sender = filter(m.mode);
    auto receiver = filter(m.mode);
    EXPECT_EQ(m.offered, sender->isInitialized()) << m.mode;
    for (size_t n : lengths) {
      SCOPED_TRACE(std::string(m.mode) + " " + std::to_string(n));
      // Reset for each length, so that an overrun is charged to the case that caused it.
      g_bytesPastTheEnd = 0;
      const std::string plain = pattern(n);
      video_packet_t p;
      p.seq = 5;
      p.setPayload(std::string(plain));
      int sent = video(*sender, p);
      EXPECT_EQ(0u, g_bytesPastTheEnd.load()) << "the send wrote past its work buffer";
      // Modes that are not offered must end up here for every length, as the check after this
      // block fails for them. For offered modes it takes the lengths over the limit.
      if (sent != 0) {
        EXPECT_EQ(plain, p.payload) << "a refused packet leaves unchanged";
        EXPECT_EQ(plain.size(), p.payloadLength);
        continue;
      }
      EXPECT_TRUE(m.offered);
      p.uid = 42;
      ASSERT_EQ(0, video(*receiver, p));
      EXPECT_EQ(0u, g_bytesPastTheEnd.load()) << "the receive wrote past its work buffer";
      EXPECT_EQ(plain, p.payload);
    }
  }
}

TEST_F(PacketEncryptionTest, AModeThatIsNotOfferedIsRefusedAndLoggedWithoutTheSecret) {
  commons::testing::log_capture log;
  for (const char* mode : {"aes-128-cbc", "AES-128-ECB", "rot13"}) {
    auto e = make(mode);
    EXPECT_FALSE(e->isInitialized()) << mode;
    audio_packet_t p = outgoing(pattern(100));
    EXPECT_NE(0, audio(*e, p));
    EXPECT_EQ(pattern(100), p.payload);
    // The count is read after a packet has gone through, so it also shows that the refusal is
    // logged once and not again for each packet. Each mode has its own text, so earlier rounds do
    // not add to it.
    EXPECT_EQ(1u, log.count(std::string("encryption mode '") + mode + "' is not offered")) << mode;
  }
  for (const auto& line : log.lines()) {
    EXPECT_EQ(std::string::npos, line.text.find(kMasterKey)) << line.text;
  }
}

// ---- Together with the host's packet observer -------------------------------------------------------

class RecordingObserver : public IPacketObserver {
 public:
  bool onSendAudioPacket(Packet& p) override { return keep(p); }
  bool onSendVideoPacket(Packet& p) override { return keep(p); }
  bool onReceiveAudioPacket(Packet& p) override { return keep(p); }
  bool onReceiveVideoPacket(Packet& p) override { return keep(p); }
  std::vector<std::string> seen;

 private:
  bool keep(Packet& p) {
    // Copies the bytes during the call, because the filter that follows replaces the payload with
    // ciphertext.
    seen.emplace_back(reinterpret_cast<const char*>(p.buffer), p.size);
    return true;
  }
};

TEST_F(PacketEncryptionTest, ObserverSeesPlaintextBothWaysWhileTheWireCarriesCiphertext) {
  RecordingObserver observer;
  auto observerFilter = std::make_shared<CallManager::PacketObserverFilter>(&observer);
  std::shared_ptr<PacketEncryption> encryption = make("aes-128-xts");
  auto peer = make("aes-128-xts");
  // One chain serves both directions: the observer runs before encryption on the way out and after
  // decryption on the way in. With the order reversed either way, it would record ciphertext.
  PacketObserverChain chain(observerFilter, encryption);
  const std::string plain = "hello, channel";

  audio_packet_t out = outgoing(plain);
  ASSERT_EQ(0, static_cast<AudioPacketFilter&>(chain).onFilterAudioPacket(out));
  ASSERT_EQ(26u, out.payload.size());
  EXPECT_EQ(std::string::npos, out.payload.find("hello"));
  audio_packet_t atPeer = incoming(out);
  ASSERT_EQ(0, audio(*peer, atPeer));
  EXPECT_EQ(plain, atPeer.payload);

  video_packet_t fromPeer;
  fromPeer.seq = 3;
  fromPeer.setPayload("remote video");
  ASSERT_EQ(0, video(*peer, fromPeer));
  // The peer encrypted this packet with the default uid; setting it now turns the same object into
  // one arriving from a remote user, which the chain decrypts.
  fromPeer.uid = 42;
  ASSERT_EQ(0, static_cast<VideoPacketFilter&>(chain).onFilterVideoPacket(fromPeer));
  EXPECT_EQ("remote video", fromPeer.payload);

  // Exactly two entries are expected: the peer's own filter calls run outside the chain and leave
  // no trace in the observer.
  EXPECT_EQ((std::vector<std::string>{plain, "remote video"}), observer.seen);
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
