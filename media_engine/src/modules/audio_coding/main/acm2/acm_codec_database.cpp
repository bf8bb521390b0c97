/*
 * Holds the codec tables and turns a codec description into a row number or a codec object. A
 * codec id is the index into three parallel tables: the codec rows, their packet settings and
 * their NetEq decoders. Descriptions are matched by CodecId; CodecNumber adds checks for payload
 * type, packet size and rate, while ReceiverCodecNumber is the bare lookup. CreateCodecInstance
 * works from name, frequency and rate directly and does not check its input against the tables.
 */
#include "modules/audio_coding/main/acm2/acm_codec_database.h"

#include <strings.h>

#include "modules/audio_coding/main/acm2/acm_aaclc.h"
#include "modules/audio_coding/main/acm2/acm_cng.h"
#include "modules/audio_coding/main/acm2/acm_g722.h"
#include "modules/audio_coding/main/acm2/acm_g7221c.h"
#include "modules/audio_coding/main/acm2/acm_halc.h"
#include "modules/audio_coding/main/acm2/acm_heaac.h"
#include "modules/audio_coding/main/acm2/acm_hvxc.h"
#include "modules/audio_coding/main/acm2/acm_opus.h"
#include "modules/audio_coding/main/acm2/acm_pcm16b.h"
#include "modules/audio_coding/main/acm2/acm_red.h"
#include "modules/audio_coding/main/acm2/acm_silk.h"
#include "system_wrappers/interface/checks.h"

namespace TavroRTC {
namespace acm2 {

namespace {

bool SameName(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

bool ValidId(int codec_id) { return codec_id >= 0 && codec_id < ACMCodecDB::kNumCodecs; }

}  // namespace

// {pltype, plname, plfreq, pacsize, channels, rate}
const CodecInst ACMCodecDB::database_[kNumCodecs] = {
    {107, "L16", 8000, 80, 1, 128000},
    {108, "L16", 16000, 160, 1, 256000},
    {109, "L16", 32000, 320, 1, 512000},
    {9, "G722", 16000, 320, 1, 64000},
    {119, "G722_2ch", 16000, 320, 2, 64000},
    {89, "G7221c", 32000, 640, 1, 48000},
    {88, "G7221c", 32000, 640, 1, 32000},
    {81, "G7221c", 32000, 640, 1, 24000},
    {120, "OPUS", 16000, 320, 1, 16000},
    {121, "OPUSSWB", 32000, 640, 1, 25000},
    {122, "OPUSFB", 48000, 960, 1, 64000},
    {13, "CN", 8000, 160, 1, 0},
    {98, "CN", 16000, 320, 1, 0},
    {99, "CN", 32000, 640, 1, 0},
    {127, "red", 8000, 0, 1, 0},
    {86, "SILK", 8000, 160, 1, 8000},
    {83, "SILKWB", 16000, 320, 1, 16000},
    {82, "HALC", 16000, 320, 1, 9600},
    {85, "PESK", 32000, 640, 1, 18000},
    {84, "HELP", 8000, 160, 1, 2000},
    {87, "HELP", 8000, 160, 1, 4000},
    {79, "HEAAC", 32000, 1920, 1, 24000},
    {78, "HEAAC_2ch", 48000, 1920, 2, 32000},
    {77, "HWAAC", 32000, 960, 1, 32000},
    {75, "AACLC", 48000, 960, 1, 96000},
    {74, "AACLC_2ch", 48000, 960, 2, 192000},
};

// {count, packet sizes, basic block, channel support, owns decoder}
const ACMCodecDB::CodecSettings ACMCodecDB::codec_settings_[kNumCodecs] = {
    {4, {80, 160, 240, 320}, 0, 2, false},
    {4, {160, 320, 480, 640}, 0, 2, false},
    {2, {320, 640}, 0, 2, false},
    {6, {160, 320, 480, 640, 800, 960}, 0, 2, false},
    {6, {160, 320, 480, 640, 800, 960}, 0, 2, false},
    {1, {640}, 640, 1, false},
    {1, {640}, 640, 1, false},
    {1, {640}, 640, 1, false},
    {4, {160, 320, 480, 640}, 0, 1, false},
    {3, {160, 320, 640}, 0, 1, false},
    {6, {120, 240, 480, 960, 1920, 2880}, 0, 1, false},
    {1, {160}, 160, 1, false},
    {1, {320}, 320, 1, false},
    {1, {640}, 640, 1, false},
    {1, {0}, 0, 1, false},
    {1, {160}, 0, 1, false},
    {1, {320}, 0, 1, false},
    {1, {320}, 0, 1, false},
    {1, {640}, 0, 1, false},
    {1, {160}, 0, 1, false},
    {1, {160}, 0, 1, false},
    {1, {1920}, 0, 1, false},
    {1, {1920}, 0, 2, false},
    {1, {960}, 0, 1, false},
    {1, {960}, 0, 1, false},
    {1, {960}, 0, 2, false},
};

// Entry i belongs to row i of database_, so a codec is added, moved or removed in all three tables
// at once: id 24 is AACLC here, in the rows and in the settings.
const NetEqDecoder ACMCodecDB::neteq_decoders_[kNumCodecs] = {
    kDecoderPCM16B,    kDecoderPCM16Bwb,  kDecoderPCM16Bswb32kHz, kDecoderG722,
    kDecoderG722_2ch,  kDecoderG7221C_48, kDecoderG7221C_32,      kDecoderG7221C_24,
    kDecoderOpus,      kDecoderOpusSWB,   kDecoderOpusFB,         kDecoderCNG8kHz,
    kDecoderCNG16kHz,  kDecoderCNG32kHz,  kDecoderRED,            kDecoderSILK,
    kDecoderSILKWB,    kDecoderHALC,      kDecoderPESK,           kDecoderHVXC2000,
    kDecoderHVXC4000,  kDecoderHEAAC,     kDecoderHEAAC_2ch,      kDecoderHWAAC,
    kDecoderAACLC,     kDecoderAACLC_2ch,
};

// Returns the first row that fits, ignoring case. -1 stands for any frequency or any rate, but not
// for any channel count. Mono G7221c at 32000 Hz with rate -1 yields id 5, the 48000 bit/s row;
// with rate 24000 it yields id 7.
int ACMCodecDB::CodecId(const char* name, int plfreq, int channels, int rate) {
  if (name == nullptr) return -1;
  const bool is_opus = SameName(name, "opus");
  for (int id = 0; id < kNumCodecs; ++id) {
    const CodecInst& row = database_[id];
    if (!SameName(row.plname, name)) continue;
    if (plfreq != -1 && row.plfreq != plfreq) continue;
    if (rate != -1 && row.rate != rate) continue;
    // The OPUS row lists one channel but serves mono and stereo; OPUSSWB and OPUSFB are other
    // names and follow their row.
    const bool channels_match =
        is_opus ? (channels == 1 || channels == 2) : row.channels == channels;
    if (!channels_match) continue;
    return id;
  }
  return -1;
}

int ACMCodecDB::CodecId(const CodecInst& codec) {
  return CodecId(codec.plname, codec.plfreq, codec.channels, codec.rate);
}

int ACMCodecDB::Codec(int codec_id, CodecInst* codec_inst) {
  if (!ValidId(codec_id) || codec_inst == nullptr) return -1;
  *codec_inst = database_[codec_id];
  return 0;
}

// The first failed check decides the code: -10 no row, -30 payload type, -40 packet size, -50
// rate. Mono AACLC at 48000 Hz with payload type 75, 960 samples and 96000 bit/s gives id 24; 1024
// samples give -40. mirror_id is written before the rate check, so it is set on -50 too and
// untouched on the other errors.
int ACMCodecDB::CodecNumber(const CodecInst& codec_inst, int* mirror_id) {
  const int codec_id = CodecId(codec_inst);
  if (codec_id == -1) return -10;
  if (!ValidPayloadType(codec_inst.pltype)) return -30;
  // These rows skip the size and rate checks; red lists a packet size of 0, which the test below
  // would refuse.
  if (SameName(database_[codec_id].plname, "CN") || SameName(database_[codec_id].plname, "red")) {
    *mirror_id = codec_id;
    return codec_id;
  }
  const CodecSettings& settings = codec_settings_[codec_id];
  bool size_ok = false;
  if (codec_inst.pacsize > 0) {
    for (int i = 0; i < settings.num_packet_sizes; ++i) {
      if (settings.packet_sizes_samples[i] == codec_inst.pacsize) size_ok = true;
    }
  }
  if (!size_ok) return -40;
  *mirror_id = codec_id;
  // A rate of -1 gets past CodecId as a wildcard but fails each of these tests, so the caller has
  // to name a rate.
  bool rate_ok;
  if (SameName(codec_inst.plname, "opus")) {
    rate_ok = codec_inst.rate >= 6000 && codec_inst.rate <= 510000;
  } else if (SameName(codec_inst.plname, "HELP")) {
    rate_ok = codec_inst.rate >= 600 && codec_inst.rate <= 4000;
  } else {
    rate_ok = codec_inst.rate == database_[codec_id].rate;
  }
  if (!rate_ok) return -50;
  return codec_id;
}

// mirror_id gets -1 as well when no row fits. Payload type and packet size are not looked at.
int ACMCodecDB::ReceiverCodecNumber(const CodecInst& codec_inst, int* mirror_id) {
  const int codec_id = CodecId(codec_inst);
  *mirror_id = codec_id;
  return codec_id;
}

int ACMCodecDB::CodecFreq(int codec_id) {
  return ValidId(codec_id) ? database_[codec_id].plfreq : -1;
}

int ACMCodecDB::BasicCodingBlock(int codec_id) {
  // 0 is a valid answer, as for OPUS; -1 means an id outside the table.
  return ValidId(codec_id) ? codec_settings_[codec_id].basic_block_samples : -1;
}

const NetEqDecoder* ACMCodecDB::NetEQDecoders() { return neteq_decoders_; }

bool ACMCodecDB::OwnsDecoder(int codec_id) {
  // Fatal on a bad id, where CodecFreq and BasicCodingBlock return -1: a bool leaves no value for
  // an error.
  TAVRO_CHECK(codec_id >= 0 && codec_id < ACMCodecDB::kNumCodecs);
  return codec_settings_[codec_id].owns_decoder;
}

bool ACMCodecDB::ValidPayloadType(int payload_type) {
  // RTP carries the payload type in 7 bits.
  return payload_type >= 0 && payload_type <= 127;
}

// Returns a new object that the caller owns, or nullptr when name, frequency or rate fits no case.
// Whole names are compared, so G722 does not catch G722_2ch.
ACMGenericCodec* ACMCodecDB::CreateCodecInstance(const CodecInst& codec_inst,
                                                 tavro::media::MediaEngineContext* context,
                                                 int configured_aac_bitrate) {
  const char* name = codec_inst.plname;
  auto is = [name](const char* other) { return strcasecmp(name, other) == 0; };
  if (is("G722")) return new ACMG722(kG722);
  if (is("G722_2ch")) return new ACMG722(kG722_2ch);
  if (is("G7221c")) {
    switch (codec_inst.rate) {
      case 48000:
        return new ACMG722_1C(kG722_1C_48);
      case 32000:
        return new ACMG722_1C(kG722_1C_32);
      case 24000:
        return new ACMG722_1C(kG722_1C_24);
      default:
        return nullptr;
    }
  }
  if (is("CN")) {
    switch (codec_inst.plfreq) {
      case 8000:
        return new ACMCNG(kCNNB);
      case 16000:
        return new ACMCNG(kCNWB);
      case 32000:
        return new ACMCNG(kCNSWB);
      default:
        return nullptr;
    }
  }
  // The frequency picks the variant, whichever of the three names was used: opus at 48000 gives
  // kOpusFB.
  if (is("opus") || is("opusswb") || is("opusfb")) {
    switch (codec_inst.plfreq) {
      case 16000:
        return new ACMOpus(kOpus);
      case 32000:
        return new ACMOpus(kOpusSWB);
      case 48000:
        return new ACMOpus(kOpusFB);
      default:
        return nullptr;
    }
  }
  if (is("L16")) {
    if (codec_inst.plfreq != 8000 && codec_inst.plfreq != 16000 && codec_inst.plfreq != 32000) {
      return nullptr;
    }
    if (codec_inst.channels != 1) return new ACMPCM16B(kPCM16B);
    return new ACMPCM16B(codec_inst.plfreq == 8000    ? kPCM16B
                         : codec_inst.plfreq == 16000 ? kPCM16Bwb
                                                      : kPCM16Bswb32kHz);
  }
  if (is("red")) return new ACMRED(kRED);
  // As with Opus, the frequency decides: SILK at 16000 gives kSILKWB.
  if (is("SILK") || is("SILKWB")) {
    switch (codec_inst.plfreq) {
      case 8000:
        return new ACMSILK(kSILK);
      case 16000:
        return new ACMSILK(kSILKWB);
      default:
        return nullptr;
    }
  }
  if (is("HALC")) return new ACMHALC(kHALC, context);
  if (is("PESK")) return new ACMHALC(kPESK, context);
  if (is("HELP")) {
    // Each of the two rates has its own codec id; any other rate, such as 600, gives nullptr.
    switch (codec_inst.rate) {
      case 2000:
        return new ACMHVXC(kHVXC2000);
      case 4000:
        return new ACMHVXC(kHVXC4000);
      default:
        return nullptr;
    }
  }
  if (is("HEAAC")) return new ACMHEAAC(kHEAAC, context, configured_aac_bitrate);
  if (is("HEAAC_2ch")) return new ACMHEAAC(kHEAAC_2ch, context, configured_aac_bitrate);
  // codec_inst.rate is not passed on; the codec gets the configured rate instead. ACMAACLC starts
  // HWAAC at its own 24000 and uses the configured rate there only as the cap in SetBitRateSafe.
  if (is("HWAAC")) return new ACMAACLC(kHWAAC, context, configured_aac_bitrate);
  if (is("AACLC")) return new ACMAACLC(kAACLC, context, configured_aac_bitrate);
  if (is("AACLC_2ch")) return new ACMAACLC(kAACLC_2ch, context, configured_aac_bitrate);
  return nullptr;
}

}  // namespace acm2
}  // namespace TavroRTC
