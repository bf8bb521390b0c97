/*
 * Serves the engine's codec calls by translating them into calls on its coding module. Nothing is
 * cached: the methods fetch the module, or the local recording sink, from shared_ at the time of
 * the call. A codec record read from the module goes into a local variable, gets its name
 * terminated and its packet size converted, and only then reaches the caller, whose record
 * therefore stays untouched on failure. Operations that need a running engine test the initialised
 * state first, and their failures are recorded as the last error.
 */
#include "chat_engine/che_codec_impl.h"

#include "ICMFile.h"

#include <strings.h>

#include "chat_engine/che_base_impl.h"
#include "chat_engine/che_errors.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

// The comparison ignores case and reads up to a zero byte, so plname has to be terminated before a
// record comes here.
bool IsSilk(const che::CodecInst& codec) {
  return strcasecmp(codec.plname, "SILK") == 0 || strcasecmp(codec.plname, "SILKWB") == 0;
}

// {internal, external} packet sizes per sampling rate.
struct SizePair {
  int rate;
  int internal;
  int external;
};
// An external size is three quarters of its internal one, as in 1280 * 3 / 4 = 960. Within one
// rate no number stands in both columns, so a size that is already converted passes a second
// conversion in the same direction unchanged.
constexpr SizePair kSilkSizes[] = {
    {12000, 320, 240}, {12000, 640, 480},  {12000, 960, 720},
    {24000, 640, 480}, {24000, 1280, 960}, {24000, 1920, 1440},
};

}  // namespace

#define CO_TRACE(...) Trace::Add(kTraceApiCall, kTraceVoice, shared_->instanceId(), __VA_ARGS__)

// Rewrites pacsize in place: SILK at 24000 with 1280 becomes 960. Other codecs, and SILK rates or
// sizes missing from the table, keep what they had.
void ChECodecImpl::ToExternal(CodecInst& codec) {
  if (!IsSilk(codec)) return;
  for (const SizePair& pair : kSilkSizes) {
    if (codec.plfreq == pair.rate && codec.pacsize == pair.internal) {
      codec.pacsize = pair.external;
      return;
    }
  }
}

// Searches the same table from the other side, so SILK at 12000 with 480 becomes 640. An unlisted
// size is left for the module's own validity check to judge.
void ChECodecImpl::ToInternal(CodecInst& codec) {
  if (!IsSilk(codec)) return;
  for (const SizePair& pair : kSilkSizes) {
    if (codec.plfreq == pair.rate && codec.pacsize == pair.external) {
      codec.pacsize = pair.internal;
      return;
    }
  }
}

// The pointer is borrowed, and the destructor still asks it for the instance id, so the shared
// object must stay usable until then.
ChECodecImpl::ChECodecImpl(ChEBaseImpl* shared) : shared_(shared) {
  Trace::Add(kTraceMemory, kTraceVoice, shared_->instanceId(), "ChECodecImpl() - ctor");
}

ChECodecImpl::~ChECodecImpl() {
  Trace::Add(kTraceMemory, kTraceVoice, shared_->instanceId(), "~ChECodecImpl() - dtor");
}

// Records the operation's name as the error text, which is how a later reader of the last error
// learns which call came too early.
bool ChECodecImpl::Checked(const char* name) {
  if (shared_->statistics().Initialized()) return true;
  shared_->statistics().SetLastError(kChENotInitialized, kTraceError, name);
  return false;
}

// The result is -1 whatever the code, so a caller can record the error and leave in one return
// statement.
int ChECodecImpl::Err(int code, const char* message) {
  shared_->statistics().SetLastError(code, kTraceError, message);
  return -1;
}

int ChECodecImpl::NumOfCodecs() {
  CO_TRACE("NumOfCodecs()");
  che::CodingModule* acm = shared_->codingModule();
  // Works before initialisation too; without a coding module the table simply counts as empty.
  const int n = acm ? acm->NumberOfCodecs() : 0;
  Trace::Add(kTraceInfo, kTraceVoice, shared_->instanceId(), "NumOfCodecs() => %u", n);
  return n;
}

int ChECodecImpl::GetCodec(int index, CodecInst& codec) {
  CO_TRACE("GetCodec(index=%d, codec=?)", index);
  CodecInst row;
  che::CodingModule* acm = shared_->codingModule();
  const int read = acm ? acm->Codec(index, &row) : -1;
  if (read != 0) {
    // The row read's own answer goes back to the caller.
    Err(kChEInvalidCodecIndex, "GetCodec() invalid index");
    return read;
  }
  // Termination comes before the conversion because ToExternal compares the name as a C string.
  row.plname[sizeof(row.plname) - 1] = '\0';
  ToExternal(row);
  codec = row;
  return 0;
}

// Runs its checks on a local copy whose packet size is in the module's terms, then registers a
// second copy with the size as given. The early return before initialisation records no last
// error, unlike the methods that use Checked.
int ChECodecImpl::SetSendCodec(const CodecInst& codec) {
  CodecInst copy = codec;
  copy.plname[sizeof(copy.plname) - 1] = '\0';
  ToInternal(copy);
  CO_TRACE("SetSendCodec(codec)");
  if (!shared_->statistics().Initialized()) return -1;
  // For L16 a packet size of 959 passes this test and 960 is refused.
  if (strcasecmp(copy.plname, "L16") == 0 && copy.pacsize >= 960) {
    return Err(kChEInvalidArgument, "SetSendCodec() invalid L16 packet size");
  }
  // These are the RTP payload names of comfort noise, telephone events and redundancy, which
  // accompany a speech codec and are not accepted as the send codec itself.
  if (strcasecmp(copy.plname, "CN") == 0 || strcasecmp(copy.plname, "TELEPHONE-EVENT") == 0 ||
      strcasecmp(copy.plname, "RED") == 0) {
    return Err(kChEInvalidArgument, "SetSendCodec() invalid codec name");
  }
  if (copy.channels != 1 && copy.channels != 2) {
    return Err(kChEInvalidArgument, "SetSendCodec() invalid number of channels");
  }
  che::CodingModule* acm = shared_->codingModule();
  if (!acm->IsCodecValid(copy)) return Err(kChEInvalidArgument, "SetSendCodec() invalid codec");
  // The record is registered as the caller gave it.
  CodecInst given = codec;
  given.plname[sizeof(given.plname) - 1] = '\0';
  const int result = acm->RegisterSendCodec(given);
  if (result != 0) {
    Trace::Add(kTraceError, kTraceVoice, shared_->instanceId(),
               "SetSendCodec() failed to register codec to ACM");
    return -1;
  }
  return 0;
}

int ChECodecImpl::GetSendCodec(CodecInst& codec) {
  CO_TRACE("GetSendCodec(codec=?)");
  if (!Checked("GetSendCodec")) return -1;
  CodecInst current;
  if (shared_->codingModule()->SendCodec(&current) != 0) {
    return Err(kChESendCodecUnavailable, "GetSendCodec() failed to get send codec");
  }
  current.plname[sizeof(current.plname) - 1] = '\0';
  ToExternal(current);
  codec = current;
  Trace::Add(kTraceInfo, kTraceVoice, shared_->instanceId(),
             "GetSendCodec() => plname=%s, pacsize=%d, plfreq=%d, channels=%d, rate=%d",
             codec.plname, codec.pacsize, codec.plfreq, codec.channels, codec.rate);
  return 0;
}

int ChECodecImpl::GetRecCodec(CodecInst& codec) {
  CO_TRACE("GetRecCodec(codec=?)");
  if (!Checked("GetRecCodec")) return -1;
  CodecInst current;
  if (shared_->codingModule()->ReceiveCodec(&current) != 0) {
    return Err(kChERecCodecUnavailable, "GetRecCodec() failed to get received codec");
  }
  current.plname[sizeof(current.plname) - 1] = '\0';
  ToExternal(current);
  codec = current;
  Trace::Add(kTraceInfo, kTraceVoice, shared_->instanceId(),
             "GetRecCodec() => plname=%s, pacsize=%d, plfreq=%d, channels=%d, rate=%d",
             codec.plname, codec.pacsize, codec.plfreq, codec.channels, codec.rate);
  return 0;
}

int ChECodecImpl::SetVADStatus(bool enable, int mode, bool disableDTX) {
  CO_TRACE("SetVADStatus(enable=%i, mode=%i, disableDTX=%i)", enable, mode, disableDTX);
  if (!Checked("SetVADStatus")) return -1;
  // Modes 1 to 3 pass through and anything else becomes 0. DTX is switched on only together with
  // VAD: enable=true, mode=5, disableDTX=true reaches the module as SetVAD(false, true, 0).
  const int vadMode = (mode >= 1 && mode <= 3) ? mode : 0;
  if (shared_->codingModule()->SetVAD(enable && !disableDTX, enable, vadMode) != 0) {
    return Err(kChEModuleOperationFailed, "SetVADStatus() failed to set VAD");
  }
  return 0;
}

int ChECodecImpl::GetVADStatus(bool& enabled, int& mode, bool& disabledDTX) {
  CO_TRACE("GetVADStatus");
  if (!Checked("GetVADStatus")) return -1;
  bool dtx = false;
  bool vad = false;
  // Starting at -1, outside the accepted range, means that a mode the module does not fill in
  // leaves the caller's mode unchanged.
  int vadMode = -1;
  if (shared_->codingModule()->VAD(&dtx, &vad, &vadMode) != 0) {
    return Err(kChEModuleOperationFailed, "GetVADStatus() failed to get VAD status");
  }
  enabled = vad;
  // The module reports DTX as on, the caller asks whether it is disabled, hence the negation.
  disabledDTX = !dtx;
  if (vadMode >= 0 && vadMode <= 3) mode = vadMode;
  return 0;
}

int ChECodecImpl::SetDtxMode(int mode) {
  CO_TRACE("SetDtxMode(mode=%i)", mode);
  if (!Checked("SetDtxMode")) return -1;
  if (shared_->codingModule()->SetDtxMode(mode) != 0) {
    return Err(kChEModuleOperationFailed, "SetDtxMode() failed to set Dtx Mode");
  }
  return 0;
}

// Needs only a coding module, not an initialised engine, and returns -1 without recording an error
// when there is none.
int ChECodecImpl::SetREDStatus(bool enable) {
  che::CodingModule* acm = shared_->codingModule();
  return acm ? acm->SetREDStatus(enable) : -1;
}

int ChECodecImpl::GetREDStatus(bool& enabled) {
  che::CodingModule* acm = shared_->codingModule();
  // The return value repeats the flag as 1 or 0 and is no error code; a missing module reads as
  // disabled.
  enabled = acm ? acm->REDStatus() : false;
  return enabled ? 1 : 0;
}

// The local (uid 0) recording sink: attached at call start, detached at call stop.
int ChECodecImpl::PassToLocalSinkA(int) {
  // Having no sink is a normal state and counts as success, so the call may be made whether or not
  // a local recording exists.
  ICMFile* sink = shared_->localRecordingSink();
  return sink ? sink->enableAudio() : 0;
}
int ChECodecImpl::PassToLocalSinkB(int) {
  ICMFile* sink = shared_->localRecordingSink();
  return sink ? sink->stopAudio() : 0;
}

}  // namespace TavroRTC
