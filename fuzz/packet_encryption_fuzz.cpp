// Incoming media payloads through the channel's packet encryption (header checks, decryption,
// byte sum), and outgoing payloads through a send and a receive that must give them back.
// Input: byte 0 picks the mode (bits 0-1, and bit 5 for a cipher name the channel does not
// offer), audio or video (bit 2), the direction (bit 3: send then receive) and whether the
// packet's sequence number follows the header's (bit 4, so that most inputs reach the
// decryption); the rest is the payload. Must hold: a mode that is not offered never runs; a
// refused packet leaves unchanged; a sent packet comes back whole.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "plugin_manager/packet_encryption.h"
#include "plugin_manager/plugin_encryption.h"

namespace {

using namespace tavro::rtc;

class FuzzContext : public PacketEncryption::Context {
 public:
  FuzzContext(plugin::PluginEncryption* plugin, const char* mode) : plugin_(plugin), mode_(mode) {}
  plugin::PluginEncryption* encryptionPlugin() override { return plugin_; }
  std::string appId() const override { return "0123456789abcdef0123456789abcdef"; }
  std::string channelName() const override { return "room"; }
  std::string masterKey() const override { return "fuzz key"; }
  std::string encryptionMode() const override { return mode_; }
  void serverTime(uint64_t* serverMs, uint64_t* localMs) const override {
    *serverMs = 1700000000000ull;
    *localMs = 1000;
  }
  void onError(int) override {}

 private:
  plugin::PluginEncryption* plugin_;
  const char* mode_;
};

// The empty mode is the default, "aes-128-xts". The last four are ciphers the library knows whose
// padding block once passed the end of the work buffer.
constexpr int kModeCount = 8;
constexpr int kOfferedModes = 4;
const char* const kModes[kModeCount] = {"aes-128-xts", "aes-256-xts", "aes-128-ecb", "",
                                        "aes-128-cbc", "aes-256-ecb", "AES-128-ECB", "des-ede3-cbc"};

int modeOf(uint8_t selector) { return (selector & 3) | ((selector >> 3) & 4); }

struct Filters {
  plugin::PluginEncryption plugin{""};
  std::unique_ptr<PacketEncryption> senders[kModeCount];
  std::unique_ptr<PacketEncryption> receivers[kModeCount];
  Filters() {
    for (int i = 0; i < kModeCount; ++i) {
      senders[i] = std::make_unique<PacketEncryption>(std::make_unique<FuzzContext>(&plugin, kModes[i]));
      receivers[i] = std::make_unique<PacketEncryption>(std::make_unique<FuzzContext>(&plugin, kModes[i]));
    }
  }
};

Filters& filters() {
  static Filters* f = new Filters;
  return *f;
}

int run(PacketEncryption& e, rtc_packet_t& p, bool audio) {
  return audio ? static_cast<AudioPacketFilter&>(e).onFilterAudioPacket(static_cast<audio_packet_t&>(p))
               : static_cast<VideoPacketFilter&>(e).onFilterVideoPacket(static_cast<video_packet_t&>(p));
}

std::string encrypted(int mode, const std::string& plain, uint16_t seq) {
  audio_packet_t p;
  p.media = 1;
  p.seq = seq;
  p.setPayload(std::string(plain));
  if (run(*filters().senders[mode], p, true) != 0) return std::string();
  return p.payload;
}

}  // namespace

std::vector<std::string> tavroFuzzSeeds() {
  std::vector<std::string> seeds;
  for (int mode = 0; mode < 3; ++mode) {
    for (size_t n : {1u, 16u, 200u, 1200u}) {
      std::string plain(n, static_cast<char>('a' + mode));
      seeds.push_back(std::string(1, static_cast<char>(0x10 | mode)) + encrypted(mode, plain, 5));
      seeds.push_back(std::string(1, static_cast<char>(0x08 | 0x04 | mode)) + plain);
    }
  }
  seeds.push_back(std::string(1, '\x10') + std::string(10, 'x'));
  seeds.push_back(std::string(1, '\x10') + std::string(25, 'x'));
  // Payloads of 1,409 to 1,416 bytes pad to 1,424; a padding block more passed the 1,442-byte work
  // buffer by 8 bytes in the modes that are not offered, and in ECB they are too long.
  for (int mode : {2, 4, 5, 6, 7}) {
    for (size_t n : {1409u, 1416u}) {
      uint8_t selector = static_cast<uint8_t>(0x08 | (mode & 3) | ((mode & 4) << 3));
      seeds.push_back(std::string(1, static_cast<char>(selector)) + std::string(n, 'p'));
    }
  }
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const uint8_t selector = data[0];
  const int mode = modeOf(selector);
  const bool audio = (selector & 0x04) == 0;
  const std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);
  Filters& f = filters();
  FUZZ_CHECK(f.senders[mode]->isInitialized() == (mode < kOfferedModes), "mode '%s' set up: %d", kModes[mode],
             f.senders[mode]->isInitialized());
  audio_packet_t a;
  a.media = 1;
  video_packet_t v;
  rtc_packet_t& p = audio ? static_cast<rtc_packet_t&>(a) : static_cast<rtc_packet_t&>(v);
  p.setPayload(std::string(payload));

  if (selector & 0x08) {
    p.seq = 0x1234;
    int sent = run(*f.senders[mode], p, audio);
    if (sent != 0) {
      FUZZ_CHECK(p.payload == payload, "a refused packet of %zu bytes changed to %zu", payload.size(),
                 p.payload.size());
      return 0;
    }
    FUZZ_CHECK(p.payload.size() <= PacketEncryption::kWorkBufferSize, "ciphertext of %zu bytes", p.payload.size());
    p.uid = 9;
    FUZZ_CHECK(run(*f.receivers[mode], p, audio) == 0, "own packet of %zu bytes not decrypted", payload.size());
    FUZZ_CHECK(p.payload == payload, "round trip changed the payload");
    return 0;
  }
  p.uid = 9;
  p.recvTs = 1000;
  if ((selector & 0x10) && payload.size() >= 6) {
    p.seq = (static_cast<uint8_t>(payload[4]) << 8) | static_cast<uint8_t>(payload[5]);
  }
  int r = run(*f.receivers[mode], p, audio);
  FUZZ_CHECK(r == 0 || r == 1, "receive result %d", r);
  if (r == 0) FUZZ_CHECK(p.payload.size() + 10 < payload.size() + 1, "plaintext longer than the ciphertext");
  return 0;
}
