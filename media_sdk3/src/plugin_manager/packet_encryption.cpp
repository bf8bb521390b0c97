/*
 * Encrypts outgoing and decrypts incoming audio and video packets of a call through a cipher
 * plugin. The constructor settles the plugin and the mode, then derives a key and IV from the app
 * id, channel name and master key; without a usable cipher no cipher objects exist and filter
 * returns 1 with the packet untouched. Otherwise filter picks the context and work buffer for the
 * packet's direction. The send side puts a header before the ciphertext, the receive side checks
 * the packet against it, and failed decryptions share one rate-limited error report.
 */
#include "plugin_manager/packet_encryption.h"

#include <cstring>

#include "IRtcEngine.h"
#include "call_engine/call_context.h"
#include "common/log.h"
#include "common/sys_utils.h"
#include "main/rtc_context.h"
#include "main/rtc_engine_notification.h"
#include "plugin_manager/plugin_encryption.h"
#include "plugin_manager/plugin_manager.h"

namespace tavro {
namespace rtc {

namespace {

using commons::log;
using commons::log_error;
using commons::log_info;

// Header fields are big-endian. Bits above the low 16 are dropped, which put32 relies on for its
// second half: 0x12345678 becomes 12 34 56 78.
void put16(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v >> 8);
  at[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* at, uint32_t v) {
  put16(at, v >> 16);
  put16(at + 2, v);
}
uint16_t get16(const uint8_t* at) { return static_cast<uint16_t>((at[0] << 8) | at[1]); }
uint32_t get32(const uint8_t* at) { return (static_cast<uint32_t>(get16(at)) << 16) | get16(at + 2); }

// The sum wraps at 65,536: 258 bytes of 255 add up to 65,790 and give 254. Both sides sum the
// plaintext without its padding.
uint16_t byteSum(const uint8_t* data, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += data[i];
  return static_cast<uint16_t>(sum);
}

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The filter's view of a running call.
class CallEncryptionContext : public PacketEncryption::Context {
 public:
  explicit CallEncryptionContext(CallContext& call) : call_(call), rtc_(call.rtcContext()) {}

  plugin::PluginEncryption* encryptionPlugin() override {
    PluginManager* plugins = rtc_.pluginManager();
    return plugins ? plugins->getEncryptionPlugin() : nullptr;
  }
  std::string appId() const override { return rtc_.appId(); }
  std::string channelName() const override { return call_.channelName(); }
  std::string masterKey() const override { return call_.parameters().misc.encryptionMasterKey.value; }
  std::string encryptionMode() const override { return call_.parameters().misc.encryptionMode.value; }
  void serverTime(uint64_t* serverMs, uint64_t* localMs) const override { call_.serverTime(serverMs, localMs); }
  void onError(int code) override {
    // The notification and the call statistics belong to "RtcEngineThread".
    // The context is always made for an IRtcEngineEx (RtcContext's constructor).
    auto* engine = static_cast<IRtcEngineEx*>(rtc_.engine());
    RtcContext* rtc = &rtc_;
    // Captures the RtcContext and not this object, so the task does not depend on the filter still
    // existing when it runs; the RtcContext must.
    if (engine) engine->runOnWorkerThread([rtc, code] { rtc->notification().onError(code, nullptr); });
  }

 private:
  CallContext& call_;
  RtcContext& rtc_;
};

}  // namespace

bool PacketEncryption::isOfferedMode(const std::string& mode) {
  return mode == kDefaultMode || mode == "aes-256-xts" || mode == kEcbMode;
}

PacketEncryption::PacketEncryption(CallContext& call)
    : PacketEncryption(std::unique_ptr<Context>(new CallEncryptionContext(call))) {}

PacketEncryption::PacketEncryption(std::unique_ptr<Context> context)
    : context_(std::move(context)), buffers_(4) {
  plugin_ = context_->encryptionPlugin();
  mode_ = context_->encryptionMode();
  if (mode_.empty()) mode_ = kDefaultMode;
  if (!isOfferedMode(mode_)) {
    // The work buffers are sized for these modes' output; the mode is not secret, the key is.
    log(log_error, "packet encryption mode '%s' is not offered, encryption is not set up", mode_.c_str());
    return;
  }
  // Without a plugin, ECB still goes on to the log line in generateKeyAndIv, but no cipher objects
  // are made.
  if (!plugin_ && mode_ != kEcbMode) return;
  for (auto& b : buffers_) b.assign(kWorkBufferSize, 0);
  generateKeyAndIv();
}

void PacketEncryption::EncryptionObjects::destroy(plugin::PluginEncryption* plugin) {
  for (auto*& c : contexts) {
    // The plugin made these contexts and has to release them, so destroy must run before objects_
    // is reset. Nulling the pointers makes a second call harmless.
    if (c && plugin) plugin->destroyCipherContext(c);
    c = nullptr;
  }
}

PacketEncryption::~PacketEncryption() {
  if (objects_) objects_->destroy(plugin_);
  objects_.reset();
  std::fill(key_.begin(), key_.end(), 0);
  std::fill(iv_.begin(), iv_.end(), 0);
}

void PacketEncryption::generateKeyAndIv() {
  std::string secret = context_->appId() + context_->channelName() + context_->masterKey();
  key_.clear();
  iv_.clear();
  if (plugin_) cipher_ = plugin_->generateKeyAndIv(mode_, secret, key_, iv_);
  std::fill(secret.begin(), secret.end(), '\0');
  // filter takes the presence of objects_ as the sign that encryption is ready, so it is created
  // only once the plugin has returned a cipher. Contexts made for an earlier key are destroyed
  // first.
  if (cipher_) {
    if (objects_) objects_->destroy(plugin_);
    objects_.reset(new EncryptionObjects);
  }
  // ECB pads a block-aligned input with one whole block, as long as the AES-128 key; the XTS
  // modes write exactly what they read.
  lengthAllowance_ = mode_ == kEcbMode ? static_cast<int>(key_.size()) : 0;
  log(log_info, "packet encryption mode %s, key length %zu, %s", mode_.c_str(), key_.size(),
      cipher_ ? "ready" : "not available");
}

int PacketEncryption::onFilterAudioPacket(audio_packet_t& p) {
  if (!p.media) return 0;
  return filter(p, true);
}

int PacketEncryption::onFilterVideoPacket(video_packet_t& p) { return filter(p, false); }

int PacketEncryption::filter(rtc_packet_t& p, bool audio) {
  if (!objects_) return 1;
  // A uid of 0 stands for an outgoing packet; any other counts as received.
  bool receive = p.uid != 0;
  Direction d = audio ? (receive ? kAudioRecv : kAudioSend) : (receive ? kVideoRecv : kVideoSend);
  plugin::EncryptionContext*& context = objects_->contexts[d];
  // Made on the first packet of each direction. If creation fails, the pointer stays null and the
  // next packet tries again.
  if (!context) context = plugin_->createCipherContext(cipher_);
  if (!context) return 1;
  std::vector<uint8_t>& buffer = buffers_[kWorkBuffer[d]];
  if (receive) return onRecvPacket(context, p, buffer, key_, iv_, serverSeconds(commons::steady_now_ms()));
  return onSendPacket(context, p, buffer, key_, iv_, serverSeconds(p.sentTs));
}

uint32_t PacketEncryption::serverSeconds(uint64_t nowMs) const {
  uint64_t serverMs = 0;
  uint64_t localMs = 0;
  context_->serverTime(&serverMs, &localMs);
  // Shifts a local time by the server's offset: now 10,000, server 1,700,000 and local 9,000 give
  // 1,701 seconds. With unsigned arithmetic, a server clock behind the local one still gives the
  // right sum.
  return static_cast<uint32_t>((nowMs + serverMs - localMs) / 1000);
}

int PacketEncryption::onSendPacket(plugin::EncryptionContext* context, rtc_packet_t& p, std::vector<uint8_t>& buffer,
                                   const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv,
                                   uint32_t serverTime) {
  size_t n = p.payload.size();
  // Rounds up to whole blocks; the mask needs kBlock to be a power of two. With 16-byte blocks, 20
  // becomes 32 and 32 stays 32.
  size_t padded = (n + kBlock - 1) & ~(kBlock - 1);
  // Header, padded plaintext and the cipher's extra block must all fit the work buffer. An empty
  // payload is refused too: its ciphertext (a lone padding block in ECB) no peer can take back.
  if (n == 0 || n + kHeaderSize + kBlock > buffer.size() ||
      kHeaderSize + padded + lengthAllowance_ > buffer.size()) {
    return -1;
  }
  // The header stays outside the encrypted part. It records the length before padding, which the
  // receiver needs to cut the zeros off again.
  uint8_t* out = buffer.data();
  put32(out, serverTime);
  put16(out + 4, p.seq);
  put16(out + 6, static_cast<uint32_t>(n));
  put16(out + 8, byteSum(bytes(p.payload), n));
  p.payload.append(padded - n, '\0');
  int e = context ? plugin_->encryptBuffer(context, out + kHeaderSize, bytes(p.payload), static_cast<int>(padded),
                                           key.data(), iv.empty() ? nullptr : iv.data())
                  : 0;
  // The ciphertext must be exactly as long as the mode predicts, because the receiver makes the
  // same comparison in reverse.
  if (e != 0 && static_cast<size_t>(e) == padded + lengthAllowance_) {
    p.payload.assign(reinterpret_cast<const char*>(out), kHeaderSize + e);
    p.payloadLength = static_cast<uint16_t>(p.payload.size());
    return 0;
  }
  // A refused packet leaves as it came.
  p.payload.resize(n);
  log(log_error, "packet encrypt mode: %s, error: roundup_length/encrypt_length: %d/%d", mode_.c_str(),
      static_cast<int>(padded), e);
  return -1;
}

int PacketEncryption::onRecvPacket(plugin::EncryptionContext* context, rtc_packet_t& p, std::vector<uint8_t>& buffer,
                                   const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv,
                                   uint32_t serverTime) {
  const int64_t at = p.recvTs;
  size_t total = p.payload.size();
  // At least one block must follow the header, and only whole blocks.
  if (total <= kHeaderSize || (total - kHeaderSize) % kBlock != 0) {
    reportDecryptError(at, kErrorDecryptFailed);
    return 1;
  }
  const uint8_t* in = bytes(p.payload);
  uint32_t headerTs = get32(in);
  uint16_t headerSeq = get16(in + 4);
  uint16_t plainLength = get16(in + 6);
  uint16_t checksum = get16(in + 8);
  if (headerSeq != static_cast<uint16_t>(p.seq)) {
    if (reportDecryptError(at, kErrorDecryptFailed)) {
      log(log_error, "packet decrypt error: verify failed, seq: %d %d, server ts: %u %u", headerSeq,
          static_cast<int>(p.seq), headerTs, serverTime);
    }
    return 1;
  }
  size_t cipherLength = total - kHeaderSize;
  // Decryption may write one block beyond the plaintext before the padding is checked.
  if (buffer.size() < cipherLength + kBlock || cipherLength < plainLength) {
    reportDecryptError(at, kErrorDecryptFailed);
    return 1;
  }
  int h = context ? plugin_->decryptBuffer(context, buffer.data(), in + kHeaderSize, static_cast<int>(cipherLength),
                                           key.data(), iv.empty() ? nullptr : iv.data())
                  : 0;
  // The decrypted length must account for the whole ciphertext and also cover the length claimed
  // by the header, as that many bytes are copied out of the buffer next.
  if (h == 0 || cipherLength != static_cast<size_t>(h) + lengthAllowance_ || static_cast<size_t>(h) < plainLength) {
    if (reportDecryptError(at, kErrorDecryptFailed)) {
      log(log_error, "packet decrypt mode: %s, error: len0/len1: %d/%d", mode_.c_str(), static_cast<int>(cipherLength),
          h);
    }
    return 1;
  }
  // Invalidates in, which points into the old payload; the header values were copied out before.
  p.payload.assign(reinterpret_cast<const char*>(buffer.data()), plainLength);
  p.payloadLength = plainLength;
  uint16_t actual = byteSum(buffer.data(), plainLength);
  if (actual == checksum) return 0;
  if (reportDecryptError(at, kErrorDecryptFailed)) {
    log(log_info, "packet decrypt error: packet %d len %d len0/len1 %d/%d checksum exp/act %u/%u",
        static_cast<int>(p.seq), static_cast<int>(p.payload.size()), static_cast<int>(p.payloadLength),
        static_cast<int>(total), checksum, actual);
  }
  return 1;
}

bool PacketEncryption::reportDecryptError(int64_t nowMs, int code) {
  int64_t last = lastErrorReport_.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads last, so the gap is tested again. When two threads fail at the
    // same moment, the loser sees the winner's time and returns false, leaving one report per gap.
    if (nowMs - last < kErrorReportGapMs) return false;
  } while (!lastErrorReport_.compare_exchange_weak(last, nowMs, std::memory_order_relaxed));
  context_->onError(code);
  return true;
}

}  // namespace rtc
}  // namespace tavro
