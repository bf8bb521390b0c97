// The codec table and the send and receive codec of the engine's sending coding module.
// SILK packet sizes are counted at the codec's sampling clock here and at the coding module's
// internal clock there: reads convert one way, SetSendCodec validates a converted copy.
#pragma once

#include "chat_engine/audio_engine.h"

namespace TavroRTC {

class ChEBaseImpl;

class ChECodecImpl : public ChECodec {
 public:
  int NumOfCodecs() override;
  int GetCodec(int index, CodecInst& codec) override;
  int SetSendCodec(const CodecInst& codec) override;
  int GetSendCodec(CodecInst& codec) override;
  int GetRecCodec(CodecInst& codec) override;
  int SetVADStatus(bool enable, int mode, bool disableDTX) override;
  int GetVADStatus(bool& enabled, int& mode, bool& disabledDTX) override;
  int SetDtxMode(int mode) override;
  int SetREDStatus(bool enable) override;
  int GetREDStatus(bool& enabled) override;
  int PassToLocalSinkA(int value) override;
  int PassToLocalSinkB(int value) override;

  // The packet-size conversions, exposed for their table of cases.
  static void ToExternal(CodecInst& codec);
  static void ToInternal(CodecInst& codec);

 protected:
  explicit ChECodecImpl(ChEBaseImpl* shared);
  ~ChECodecImpl() override;

 private:
  bool Checked(const char* name);
  int Err(int code, const char* message);

  ChEBaseImpl* shared_;
};

}  // namespace TavroRTC
