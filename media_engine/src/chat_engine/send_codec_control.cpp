/*
 * Chooses the codec the engine sends with and its packet layout, RED and DTX, and moves the AAC
 * rate with uplink reports. A codec asked for by name becomes a table index, passes a policy that
 * may replace or ignore it, and only then reaches the codec interface. An accepted codec also
 * decides whether the rate code runs at all, through its payload type. Adaptation and direct calls
 * share the remembered rate, frames per packet and interleave, so each starts from what the other
 * left. Until an engine is attached, setting a codec by name or index returns -1.
 */
#include "chat_engine/send_codec_control.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "IChatEngine.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine/video_engine.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/trace.h"

namespace tavro {
namespace media {

namespace {

using Keys = MediaEngineParameterCollection;

#define CODEC_TRACE(level, ...) \
  TavroRTC::Trace::Add(TavroRTC::level, TavroRTC::kTraceChatEngine, -1, __VA_ARGS__)

// Payload types of the AAC family (74..79): the AAC rate follows the uplink only while one sends.
constexpr int kFirstAacPayloadType = 74;
constexpr int kLastAacPayloadType = 79;
// Packetisation limits of the engine's packet assembler.
constexpr int kMaxFramesPerPacket = 15;
constexpr int kMaxInterleave = 7;
// Smooth mode on the worst local network: eight frames a packet, no interleave.
constexpr int kSmoothFramesPerPacket = 8;
constexpr int kSmoothModeMarker = 3;
constexpr int kBadNetworkType = 3;
// DTX: 0 off, 2 on; VAD mode while it runs.
constexpr int kDtxOff = 0;
constexpr int kDtxOn = 2;
constexpr int kDtxVadMode = 2;
// Audio application mode numbers in which DTX needs "che.audio.live_for_comm".
bool musicApplicationNumber(int n) { return n == 1 || n == 4 || n == 6; }

// "che.audio.config" rows that name an AAC codec and its rate.
struct AudioConfigRow {
  int config;
  const char* codec;
  // Bits per second, written to the bitrate key when the row is chosen.
  int bitrate;
};
constexpr AudioConfigRow kAudioConfigRows[] = {
    {2, "AACLC", 48000},
    {3, "AACLC_2ch", 56000},
    {4, "AACLC", 128000},
    {5, "AACLC_2ch", 192000},
};

// Stereo AAC-LC from this rate up; below 48000 mono AAC goes HE.
constexpr int kStereoAacLcFromRate = 64000;
constexpr int kAacLcFromRate = 48000;

// AAC rate adaptation: loss thresholds (percent) and factors, the jitter jump that counts as a
// spike, the step up and the hold after a spike.
constexpr int kLossForDecrease = 3;
// Loss above 3 and below 10 keeps 0.8 of the rate, 10 to 14 keeps 0.65, and 15 or more halves it.
constexpr int kLossSmallBand = 10;
constexpr int kLossMediumBand = 15;
constexpr int kLossForLargePackets = 10;
constexpr int kLateLossMargin = 5;
constexpr int kJitterSpike = 600;
constexpr int kJitterSpikeFactor = 4;
constexpr int kRateStep = 4000;
constexpr int kSpikeHoldSeconds = 60;
// Serves both as the mask that keeps the last two reports and as the value meaning both were bad.
constexpr unsigned kTwoBadReports = 3;

// A key that cannot be read counts as false, so callers need no separate check for an unset one.
bool keyTrue(config::IParameter* parameter) {
  bool value = false;
  return Keys::readBool(parameter, value) && value;
}

bool isHeAac(const char* name) {
  return std::strcmp(name, "HEAAC") == 0 || std::strcmp(name, "HEAAC_2ch") == 0;
}

}  // namespace

TavroRTC::Clock* SendCodecSteadyClock() { return TavroRTC::Clock::GetSteadyClock(); }

// context_ and clock_ must be set before the body runs, since reading the bitrate key and the time
// goes through them. Taking the time here makes the first rate increase wait out the hold like
// later ones.
SendCodecControl::SendCodecControl(MediaEngineContext* context, TavroRTC::Clock* clock)
    : context_(context), clock_(clock ? clock : SendCodecSteadyClock()) {
  Keys::readInt(collection()->audio_codec_bitrate.parameter, aacBitrate_);
  lastChangeMs_ = nowMs();
}

MediaEngineParameterCollection* SendCodecControl::collection() const {
  return context_->parameters;
}

int64_t SendCodecControl::nowMs() const { return clock_->NowMs(); }

// The pointers are only stored, so they must stay valid until another call replaces them. Null is
// accepted and makes the methods that need that interface return -1.
void SendCodecControl::attachEngine(TavroRTC::ChEBase* base, TavroRTC::ChECodec* codec) {
  base_ = base;
  codec_ = codec;
}

void SendCodecControl::setClock(TavroRTC::Clock* clock) {
  clock_ = clock ? clock : SendCodecSteadyClock();
}

// ---- Codec table ----

int SendCodecControl::codecIndexByName(const char* name) {
  // A missing name, like an unknown one, gives -1, which setCodecByIndex refuses; callers can
  // therefore pass the result on unchecked.
  if (!name || !*name || !codec_) return -1;
  TavroRTC::ChECodec::CodecInst row;
  for (int index = 0; codec_->GetCodec(index, row) == 0; ++index) {
    if (std::strcmp(row.plname, name) == 0) return index;
  }
  return -1;
}

int SendCodecControl::codecCount() { return codec_ ? codec_->NumOfCodecs() : -1; }

// The index is checked even when text is null or size is 0, so the call can also be used to test
// an index. Long descriptions are cut to size and stay terminated.
int SendCodecControl::codecDescription(int index, char* text, int size) {
  if (!codec_) return -1;
  TavroRTC::ChECodec::CodecInst row;
  if (codec_->GetCodec(index, row) != 0) return -1;
  if (text && size > 0) {
    std::snprintf(text, static_cast<size_t>(size), "%s Freq:%d Rate:%d", row.plname, row.plfreq,
                  row.rate);
  }
  return 0;
}

int SendCodecControl::setCodecByIndex(int index) {
  if (index < 0 || !codec_) return -1;
  // Remembered before the lookup, so it holds the last index asked for, not necessarily the one
  // that sends.
  lastCodecIndex_ = index;
  TavroRTC::ChECodec::CodecInst codec;
  const int found = codec_->GetCodec(index, codec);
  if (found < 0) {
    CODEC_TRACE(kTraceError, "SetCodec error : index %d not found", index);
    return found;
  }
  CODEC_TRACE(kTraceInfo, "SetCodec by type : No. %d", codec.pltype);
  // A refused codec does not send: the codec before it still does, and so does its AAC flag.
  if (codec_->SetSendCodec(codec) != 0) return -1;
  aacInUse_ = codec.pltype >= kFirstAacPayloadType && codec.pltype <= kLastAacPayloadType;
  return found;
}

// An unknown name fails here, before the policy can pick a substitute. A result of 0 does not
// prove that the named codec sends: the policy may have kept the current one or set another.
int SendCodecControl::setCodecByName(const char* name) {
  if (!codec_) return -1;
  const int index = codecIndexByName(name);
  if (index < 0) return -1;
  return codecPolicy(index);
}

// ---- Policy ----

bool SendCodecControl::smoothModeOnBadNetwork() const {
  MediaEngineParameterCollection* p = collection();
  if (!keyTrue(p->extSmoothMode)) return false;
  IChatEngine* chat = p->chatEngine;
  VideoEngine* video = chat ? chat->getVideoEngine() : nullptr;
  return video && video->localNetworkType() == kBadNetworkType;
}

// The checks run from strongest to weakest: a smooth mode policy in force, live-for-comm, an
// existing override, Opus, a codec marked as specified, HALC outside live and music use, the audio
// config row, then the default for the application mode. The first match decides. A plain request
// for some other codec therefore has no effect on the choice and ends at the config row or the
// default.
int SendCodecControl::codecPolicy(int index) {
  MediaEngineParameterCollection* p = collection();
  if (keyTrue(p->extSmoothMode) && policyInForce_) {
    CODEC_TRACE(kTraceInfo, "bypass setCodec, due to last policy is still effective");
    return 0;
  }
  // This comes before the Opus and specified-codec branches, so in this mode those requests end up
  // as PESK unless an override was already set.
  if (keyTrue(p->audio_live_for_comm) && !keyTrue(p->enable_unified_comm) &&
      !keyTrue(p->video_web_h264_interop_enable.parameter)) {
    if (p->codecOverride) {
      CODEC_TRACE(kTraceInfo, "bypass setCodec, override state is in force");
      return 0;
    }
    CODEC_TRACE(kTraceInfo, "setCodec to PESK in use live for comm mode");
    return setPolicyCodec(codecIndexByName("PESK"));
  }
  if (p->codecOverride) {
    CODEC_TRACE(kTraceInfo, "bypass setCodec, override state is in force");
    return 0;
  }
  if (index != codecIndexByName("HALC")) {
    if (index == codecIndexByName("OPUS") || index == codecIndexByName("OPUSSWB") ||
        index == codecIndexByName("OPUSFB")) {
      // Once set, the override makes later calls return 0 at the check above, so a following
      // request by name cannot displace this codec.
      p->codecOverride = true;
      CODEC_TRACE(kTraceInfo, "enforced setCodec, OPUS is selected");
      return setPolicyCodec(index);
    }
    if (p->codecSpecified) {
      p->codecOverride = true;
      CODEC_TRACE(kTraceInfo, "enforced setCodec, set by specifyCodec");
      return setPolicyCodec(index);
    }
  } else {
    // HALC is taken as asked but sets no override, so a later request can still change it.
    if (p->applicationMode != Keys::kApplicationModeLive && p->audioApplicationMode != 1) {
      return setPolicyCodec(index);
    }
    CODEC_TRACE(kTraceInfo, "use default codec, HALC is not suitable in music application");
  }

  int config = -1;
  // An unreadable key, 0 and -1 all mean that no config was chosen. Any other number without a
  // table row ends at PESK below the loop.
  if (!Keys::readInt(p->audio_config.parameter, config) || config == 0 || config == -1) {
    int result = -1;
    defaultCodec(result);
    return result;
  }
  for (const AudioConfigRow& row : kAudioConfigRows) {
    if (row.config == config) {
      // The rate goes into the key before the codec is set because the AAC encoder reads it from
      // there. Config 3, for example, stores 56000 and then sets AACLC_2ch.
      Keys::storeInt(p->audio_codec_bitrate.parameter, row.bitrate);
      return setPolicyCodec(codecIndexByName(row.codec));
    }
  }
  return setPolicyCodec(codecIndexByName("PESK"));
}

// Returns the index of the codec the mode calls for, while setResult tells whether setting it
// worked. The two can differ in codec: when HE-AAC is refused, the index still names HE-AAC
// although AAC-LC may be sending.
int SendCodecControl::defaultCodec(int& setResult) {
  MediaEngineParameterCollection* p = collection();
  const int number = p->audioApplicationMode;
  const char* name = "PESK";
  switch (number) {
    case 0:
    case 5:
      break;
    case 1:
      name = "HWAAC";
      break;
    case 2:
      name = "SILKWB";
      break;
    case 3:
      name = "HALC";
      break;
    case 4:
    case 6: {
      int bitrate = 0;
      const bool known = Keys::readInt(p->audio_codec_bitrate.parameter, bitrate);
      if (keyTrue(p->audio_stereo_codec)) {
        name = known && bitrate >= kStereoAacLcFromRate ? "AACLC_2ch" : "HEAAC_2ch";
      } else if (!known || bitrate < kAacLcFromRate) {
        // In mono, an unknown rate or 32000 gives HEAAC, while 48000 gives AACLC with the fullband
        // key on and HWAAC with it off.
        name = "HEAAC";
      } else {
        name = keyTrue(p->audio_fullband_codec) ? "AACLC" : "HWAAC";
      }
      break;
    }
    default:
      if (number >= 7 && smoothModeOnBadNetwork()) {
        name = "HALC";
        smoothModeMarker_ = kSmoothModeMarker;
      }
      break;
  }
  const int index = codecIndexByName(name);
  setResult = setPolicyCodec(index);
  return index;
}

// The chosen codec is tried first, and only a refused HE-AAC row gets a second try. Other failures
// go back to the caller unchanged.
int SendCodecControl::setPolicyCodec(int index) {
  const int result = setCodecByIndex(index);
  TavroRTC::ChECodec::CodecInst row;
  if (result >= 0 || index < 0 || !codec_ || codec_->GetCodec(index, row) != 0 ||
      !isHeAac(row.plname)) {
    return result;
  }
  // HE-AAC has no encoder here: AAC-LC of the same channels, whose encoder reads the same
  // "che.audio.codec.bitrate".
  const char* fallback = std::strcmp(row.plname, "HEAAC") == 0 ? "AACLC" : "AACLC_2ch";
  CODEC_TRACE(kTraceInfo, "%s cannot be encoded here, sending %s at the same bitrate", row.plname,
              fallback);
  return setCodecByIndex(codecIndexByName(fallback));
}

// ---- Packetisation, RED, DTX ----

int SendCodecControl::setPacketization(int frames, int interleave) {
  if (frames == framesPerPacket_ && interleave == interleave_) return 0;
  MediaEngineParameterCollection* p = collection();
  if (smoothModeOnBadNetwork()) {
    smoothModeMarker_ = kSmoothModeMarker;
    frames = kSmoothFramesPerPacket;
    interleave = 0;
  } else if (keyTrue(p->extSmoothMode) && policyInForce_) {
    return 0;
  } else {
    if (frames < 1 || frames > kMaxFramesPerPacket) frames = framesPerPacket_;
    if (interleave < 0 || interleave > kMaxInterleave) interleave = interleave_;
    if (frames <= interleave) return -1;
  }
  // Stored before the engine is called, so the values are remembered even when no engine is
  // attached and the result is -1.
  framesPerPacket_ = frames;
  interleave_ = interleave;
  return base_ ? base_->SetPacketInterleave(frames, interleave) : -1;
}

int SendCodecControl::setRedStatus(bool enable) {
  red_ = enable;
  return codec_ ? codec_->SetREDStatus(enable) : -1;
}

int SendCodecControl::setDtxMode(int mode) {
  MediaEngineParameterCollection* p = collection();
  // Live and music modes force DTX off before the mode is validated, so a request for 1 there
  // turns it off, while elsewhere it is refused.
  if ((musicApplicationNumber(p->audioApplicationMode) ||
       p->applicationMode == Keys::kApplicationModeLive) &&
      !keyTrue(p->audio_live_for_comm)) {
    mode = kDtxOff;
  }
  if (!codec_ || !base_) return -1;
  // Only 0 and 2 are modes; a negative one is no mode either.
  if (mode < 0 || mode == 1 || mode > kDtxOn) {
    CODEC_TRACE(kTraceError, "Setting invalid dtx mode: %d", mode);
    return -1;
  }
  CODEC_TRACE(kTraceInfo, "Setting dtx mode to %d", mode);
  // The language does not fix the order of these three calls. The mode is remembered only when
  // their results add up to 0.
  const int sum = codec_->SetVADStatus(mode != kDtxOff, kDtxVadMode, mode == kDtxOff) +
                  base_->SetDtxMode(mode) + codec_->SetDtxMode(mode);
  if (sum == 0) dtxMode_ = mode;
  return sum;
}

void SendCodecControl::inForce(int& framesPerPacket, int& interleave, int& dtxMode) const {
  framesPerPacket = framesPerPacket_;
  interleave = interleave_;
  dtxMode = dtxMode_;
}

// ---- AAC rate ----

int SendCodecControl::setAacBitrate(int bitrate) {
  if (!aacInUse_) return aacBitrate_;
  if (bitrate < 0) {
    // The key's own handler asks for the rate the key now holds.
    if (!Keys::readInt(collection()->audio_codec_bitrate.parameter, bitrate)) return aacBitrate_;
  }
  // Rates are compared in whole kbps, so going from 48000 to 48500 makes no engine call.
  if (bitrate / 1000 == aacBitrate_ / 1000) return aacBitrate_;
  const int kbps = base_ ? base_->SetSendCodecRate(bitrate) : -1;
  // A refused rate leaves the encoder where it was.
  if (kbps >= 0) aacBitrate_ = kbps * 1000;
  return aacBitrate_;
}

// Each report first yields a proposed rate from loss, jitter and delay. The two-report loss
// history is then looked at, and it may change the packet layout instead and drop the proposal.
int SendCodecControl::adaptAacBitrate(const AudioUplinkReport& r) {
  if (!aacInUse_ || adaptationOff_) return 0;
  // A bandwidth of -1 marks that no report came before. The first one is compared with itself, so
  // neither jitter nor delay seems to have risen.
  if (previous_.bandwidth == -1) previous_ = r;
  badHistory_ = (badHistory_ << 1) & kTwoBadReports;
  // A report is bad when there is loss now and the lost800 figure is less than 5 above it. Loss 4
  // with lost800 at 6 is bad; loss 1 with lost800 at 8 is not.
  if (r.lost > 0 && r.lost800 - r.lost < kLateLossMargin) badHistory_ |= 1;

  enum Action { kKeep, kDecrease, kIncrease };
  const int rate = aacBitrate_;
  double proposed = rate;
  Action action = kKeep;
  if (r.lost > kLossForDecrease) {
    lastChangeMs_ = nowMs();
    proposed = rate * (r.lost < kLossSmallBand ? 0.8 : r.lost < kLossMediumBand ? 0.65 : 0.5);
    action = kDecrease;
  } else if (r.jitter100 > kJitterSpike && r.jitter100 > kJitterSpikeFactor * previous_.jitter100) {
    holdSeconds_ = kSpikeHoldSeconds;
    lastChangeMs_ = nowMs();
    proposed = rate * 0.8;
    action = kDecrease;
  } else if (r.lost400 != 0 || r.jitter100 > previous_.jitter100 || r.delay > previous_.delay) {
    action = kKeep;
  } else {
    proposed = rate + kRateStep;
    action = kIncrease;
  }

  if (badHistory_ == kTwoBadReports) {
    // Rate 0 is asked for before the packets grow to several frames, and whatever rate the engine
    // answers with becomes the remembered one.
    setAacBitrate(0);
    if (r.lost > kLossForLargePackets) {
      setPacketization(3, 2);
    } else {
      setPacketization(2, 1);
    }
    previous_ = r;
    return 0;
  }
  if (badHistory_ == 0 && framesPerPacket_ > 1) {
    // Must run before the layout returns to single frames, since it multiplies by the current
    // frame count: 16000 at 3 frames a packet asks for 48000.
    if (r.lost == 0) setAacBitrate(rate * framesPerPacket_);
    setPacketization(1, 0);
    return 0;
  }
  // Cut down to whole kbps: 48000 at factor 0.65 is 31200 and becomes 31000.
  const int wholeKbps = static_cast<int>(proposed) / 1000 * 1000;
  if (action == kDecrease) {
    setAacBitrate(wholeKbps);
    holdSeconds_ = 1;
  } else if (action == kIncrease &&
             nowMs() - lastChangeMs_ > static_cast<int64_t>(holdSeconds_) * 1000) {
    int cap = 0;
    if (!Keys::readInt(collection()->audio_codec_bitrate.parameter, cap)) cap = 0;
    lastChangeMs_ = nowMs();
    holdSeconds_ = 1;
    // The key's rate is the ceiling: from 46000 the step proposes 50000, and a key of 48000 limits
    // it to 48000.
    setAacBitrate(wholeKbps < cap ? wholeKbps : cap);
  }
  previous_ = r;
  return 0;
}

#undef CODEC_TRACE

}  // namespace media
}  // namespace tavro
