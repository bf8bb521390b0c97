// Turns received payloads into packets of one kind before they enter the packet buffer: RED
// payloads (RFC 2198) into their blocks, an Opus payload's in-band FEC into a packet of its own,
// and long PCM and G.722 payloads into chunks of 20 to 40 ms. RED payloads are outside input:
// every header and block is read within the payload.
#pragma once

#include "modules/audio_coding/neteq/packet.h"

namespace TavroRTC {

class DecoderDatabase;

class PayloadSplitter {
 public:
  enum SplitterReturnCodes {
    kOK = 0,
    kNoSplit = 1,
    kTooLargePayload = -1,
    kFrameSplitError = -2,
    kUnknownPayloadType = -3,
    kRedLengthMismatch = -4,
    kFecSplitError = -5,
  };

  PayloadSplitter() {}
  virtual ~PayloadSplitter() {}

  PayloadSplitter(const PayloadSplitter&) = delete;
  PayloadSplitter& operator=(const PayloadSplitter&) = delete;

  // Replaces each RED packet of the list with its blocks, primary first. A block that runs past
  // the payload is dropped with the blocks after it (the earlier ones are kept); a header list
  // that runs past the payload, or one that leaves no room for the primary block, drops the
  // whole RED packet. Both give kRedLengthMismatch.
  virtual int SplitRed(PacketList* packet_list);
  // Inserts before each FEC-carrying packet a redundant copy placed its FEC duration earlier.
  virtual int SplitFec(PacketList* packet_list, DecoderDatabase* decoder_database);
  // Deletes the packets whose payload type differs from the first speech packet's; returns
  // how many.
  virtual int CheckRedPayloads(PacketList* packet_list, const DecoderDatabase& decoder_database);
  // Cuts long PCM and G.722 payloads (stereo G.722 included: an uncut one would decode past
  // NetEq's decode buffer) into chunks of whole sample groups, a byte or sample of every
  // channel, so that no chunk starts inside one.
  virtual int SplitAudio(PacketList* packet_list, const DecoderDatabase& decoder_database);

 private:
  void SplitBySamples(const Packet* packet, int bytes_per_ms, int timestamps_per_ms,
                      int group_bytes, PacketList* new_packets);
};

}  // namespace TavroRTC
