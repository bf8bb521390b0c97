// The channel's shared packet encryption: the packet-observer filter that replaces the payload of
// every outgoing audio and video packet by a 10-byte header and the AES ciphertext of the
// zero-padded payload, and turns incoming payloads back.
//
// This is the wire form every participant of the channel speaks, so it stays exactly as peers
// expect: key and IV from EVP_BytesToKey (one round, no salt, MD5 for "aes-128-ecb", SHA-1
// otherwise) over app ID + channel name + master key, one fixed IV, and a 16-bit byte sum as the
// only integrity check. It keeps media away from casual listeners on the path; it is not a
// secure channel (no authentication, no per-packet IV), and nothing here claims otherwise.
//
// Payload layout, big-endian:
//   0 u32 server time (s) | 4 u16 sequence number | 6 u16 plaintext length | 8 u16 byte sum
//   10 ciphertext of the plaintext zero-padded to a multiple of 16 (+16 in "aes-128-ecb")
//
// Threads: made on "RtcEngineThread" by the call manager, which shares it with the media threads
// that run it; the last holder destroys it: the call manager on "RtcEngineThread", or a media
// thread or receive worker that was inside it when the call ended (the media engine's bridge
// lets go of its copies before the engine, and with it the plugin, ends). The four directions
// (audio send, audio receive, video send, video receive) each have their own work buffer and
// cipher context, so each may run on its own media thread without a lock; a direction must not
// run on two threads at once. The last decrypt-error time is shared by the receive directions
// and is atomic; the call's server time is read through the context, which guards it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "call_engine/rtc_packet.h"

namespace tavro {
namespace rtc {

class CallContext;

namespace plugin {
class PluginEncryption;
struct EncryptionContext;
}  // namespace plugin

class PacketEncryption : public IPacketObserverFilter {
 public:
  // The four cipher contexts, made on first use, in the order audio send, audio receive, video
  // send, video receive.
  struct EncryptionObjects {
    plugin::EncryptionContext* contexts[4] = {};
    // Destroys each context that was made, through the plugin that made it.
    void destroy(plugin::PluginEncryption* plugin);
  };

  // What the filter reads of its call. Everything but serverTime and onError is read once, at
  // construction.
  class Context {
   public:
    virtual ~Context() = default;
    virtual plugin::PluginEncryption* encryptionPlugin() = 0;
    virtual std::string appId() const = 0;
    virtual std::string channelName() const = 0;
    virtual std::string masterKey() const = 0;  // a secret: never logged
    virtual std::string encryptionMode() const = 0;
    // The create-channel answer's server time and the steady-clock ms it arrived, read as one
    // pair (media threads, while the lookup may write a new pair).
    virtual void serverTime(uint64_t* serverMs, uint64_t* localMs) const = 0;
    // Raised on a media thread; the implementation hands it to the engine's thread.
    virtual void onError(int code) = 0;
  };

  // Size of each work buffer: a media packet's largest payload.
  static constexpr size_t kWorkBufferSize = 1442;
  static constexpr size_t kHeaderSize = 10;
  static constexpr size_t kBlock = 16;
  static constexpr int64_t kErrorReportGapMs = 2000;
  static constexpr int kErrorDecryptFailed = 120;
  static constexpr const char* kDefaultMode = "aes-128-xts";
  static constexpr const char* kEcbMode = "aes-128-ecb";
  // The modes the channel offers (the empty mode is kDefaultMode). Any other cipher name, even
  // one the library knows, leaves the filter uninitialized.
  static bool isOfferedMode(const std::string& mode);

  // The call's filter: plugin of the RTC context's plugin manager, app ID of the RTC context,
  // channel name, master key and mode of the call's parameters, errors through the engine
  // notification on "RtcEngineThread".
  explicit PacketEncryption(CallContext& call);
  explicit PacketEncryption(std::unique_ptr<Context> context);
  ~PacketEncryption() override;
  PacketEncryption(const PacketEncryption&) = delete;
  PacketEncryption& operator=(const PacketEncryption&) = delete;

  // Plugin and cipher are both set.
  bool isInitialized() const { return plugin_ != nullptr && cipher_ != nullptr; }
  const std::string& mode() const { return mode_; }

  // 0 lets the packet go on (encrypted or decrypted in place); -1 a failed send, 1 a failed
  // receive (dropped, error 120 at most every 2000 ms).
  int onFilterAudioPacket(audio_packet_t& p) override;
  int onFilterVideoPacket(video_packet_t& p) override;

 private:
  enum Direction { kAudioSend = 0, kAudioRecv = 1, kVideoSend = 2, kVideoRecv = 3 };
  // Work buffers are kept in the order audio receive, audio send, video receive, video send.
  static constexpr size_t kWorkBuffer[4] = {1, 0, 3, 2};  // by Direction

  void generateKeyAndIv();
  int filter(rtc_packet_t& p, bool audio);
  uint32_t serverSeconds(uint64_t nowMs) const;
  // serverTime: the header's time in seconds on send; on receive the local server time, only
  // logged.
  int onSendPacket(plugin::EncryptionContext* context, rtc_packet_t& p, std::vector<uint8_t>& buffer,
                   const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv, uint32_t serverTime);
  int onRecvPacket(plugin::EncryptionContext* context, rtc_packet_t& p, std::vector<uint8_t>& buffer,
                   const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv, uint32_t serverTime);
  bool reportDecryptError(int64_t nowMs, int code);

  std::unique_ptr<Context> context_;
  std::vector<std::vector<uint8_t>> buffers_;  // indexed by kWorkBuffer[Direction]
  std::vector<uint8_t> key_;
  std::vector<uint8_t> iv_;
  plugin::PluginEncryption* plugin_ = nullptr;  // borrowed from the plugin manager
  const void* cipher_ = nullptr;
  std::unique_ptr<EncryptionObjects> objects_;  // made with the cipher; none: every packet is dropped
  std::atomic<int64_t> lastErrorReport_{0};
  // What the cipher writes beyond the padded plaintext: its padding block, 0 for XTS.
  int lengthAllowance_ = 0;
  std::string mode_;
};

}  // namespace rtc
}  // namespace tavro
