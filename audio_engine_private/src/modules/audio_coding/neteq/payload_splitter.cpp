#include "modules/audio_coding/neteq/payload_splitter.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "modules/audio_coding/neteq/decoder_database.h"

namespace TavroRTC {

namespace {

const size_t kRedHeaderBytes = 4;  // a block header with the follow bit set
const size_t kRedLastHeaderBytes = 1;

// A packet that copies from's header and carries bytes [offset, offset + length) of its payload.
// Every packet of a split carries the sender's transport flag, or the split hides its change.
Packet* NewPacketFrom(const Packet& from, size_t offset, size_t length) {
  Packet* packet = new Packet;
  packet->header = from.header;
  packet->transport_flag = from.transport_flag;
  packet->payload = new uint8_t[std::max<size_t>(length, 1)];
  if (length) std::memcpy(packet->payload, from.payload + offset, length);
  packet->payload_length = static_cast<int>(length);
  return packet;
}

struct RedBlock {
  uint8_t payload_type;
  uint32_t timestamp;
  size_t length;
  bool primary;
};

// Reads the block headers of a RED payload; false when they run past the payload or leave a
// negative length for the primary block. header_bytes receives where the block data starts.
bool ParseRedHeaders(const Packet& red, std::vector<RedBlock>* blocks, size_t* header_bytes) {
  const uint8_t* p = red.payload;
  const size_t len = red.payload_length > 0 ? static_cast<size_t>(red.payload_length) : 0;
  size_t pos = 0;
  size_t sum = 0;
  while (true) {
    if (!p || pos + kRedLastHeaderBytes > len) return false;
    if (p[pos] & 0x80) {
      if (pos + kRedHeaderBytes > len) return false;
      RedBlock block;
      block.payload_type = p[pos] & 0x7F;
      const uint32_t offset = (static_cast<uint32_t>(p[pos + 1]) << 6) + (p[pos + 2] >> 2);
      block.timestamp = red.header.timestamp - offset;
      block.length = (static_cast<size_t>(p[pos + 2] & 3) << 8) + p[pos + 3];
      block.primary = false;
      blocks->push_back(block);
      sum += block.length;
      pos += kRedHeaderBytes;
    } else {
      RedBlock block;
      block.payload_type = p[pos] & 0x7F;
      block.timestamp = red.header.timestamp;
      pos += kRedLastHeaderBytes;
      // Blocks stated longer than the payload: the ones that fit are still kept, and the
      // primary block is given a length that cannot fit, so placing stops at the overrun.
      block.length = sum + pos > len ? len + 1 : len - pos - sum;
      block.primary = true;
      blocks->push_back(block);
      *header_bytes = pos;
      return true;
    }
  }
}

}  // namespace

int PayloadSplitter::SplitRed(PacketList* packet_list) {
  int ret = kOK;
  for (auto it = packet_list->begin(); it != packet_list->end();) {
    Packet* red = *it;
    std::vector<RedBlock> blocks;
    size_t offset = 0;
    PacketList new_packets;
    if (!ParseRedHeaders(*red, &blocks, &offset)) {
      ret = kRedLengthMismatch;
    } else {
      const size_t len = static_cast<size_t>(red->payload_length);
      for (const RedBlock& block : blocks) {
        if (offset + block.length > len) {
          ret = kRedLengthMismatch;
          break;
        }
        Packet* packet = NewPacketFrom(*red, offset, block.length);
        packet->header.payloadType = block.payload_type;
        packet->header.timestamp = block.timestamp;
        packet->primary = block.primary;
        new_packets.push_front(packet);  // reversed: the primary block comes first
        offset += block.length;
      }
    }
    packet_list->splice(it, new_packets);
    delete red;
    it = packet_list->erase(it);
  }
  return ret;
}

int PayloadSplitter::SplitFec(PacketList* packet_list, DecoderDatabase* decoder_database) {
  for (auto it = packet_list->begin(); it != packet_list->end(); ++it) {
    Packet* packet = *it;
    const DecoderDatabase::DecoderInfo* info =
        decoder_database->GetDecoderInfo(packet->header.payloadType);
    if (!info) return kUnknownPayloadType;
    if (packet->sync_packet) continue;
    AudioDecoder* decoder = decoder_database->GetDecoder(packet->header.payloadType);
    if (!decoder || !packet->payload ||
        !decoder->PacketHasFec(packet->payload, packet->payload_length))
      continue;
    // Every Opus kind carries its FEC the same way; refusing the wide-band kinds would make
    // the insert path drop their packets whole.
    if (info->codec_type != kDecoderOpus && info->codec_type != kDecoderOpus_2ch &&
        info->codec_type != kDecoderOpusSWB && info->codec_type != kDecoderOpusFB)
      return kFecSplitError;
    const int duration =
        decoder->PacketDurationRedundant(packet->payload, packet->payload_length);
    if (duration <= 0) continue;  // nothing usable to place
    Packet* fec = NewPacketFrom(*packet, 0, packet->payload_length);
    fec->header.timestamp -= static_cast<uint32_t>(duration);
    fec->primary = false;
    fec->waiting_time = packet->waiting_time;
    fec->sync_packet = packet->sync_packet;
    packet_list->insert(it, fec);
  }
  return kOK;
}

int PayloadSplitter::CheckRedPayloads(PacketList* packet_list,
                                      const DecoderDatabase& decoder_database) {
  int main_payload_type = -1;
  int removed = 0;
  for (auto it = packet_list->begin(); it != packet_list->end();) {
    const uint8_t pt = (*it)->header.payloadType;
    if (decoder_database.IsDtmf(pt) || decoder_database.IsComfortNoise(pt)) {
      ++it;
    } else if (main_payload_type == -1) {
      main_payload_type = pt;
      ++it;
    } else if (pt != main_payload_type) {
      delete *it;
      it = packet_list->erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

int PayloadSplitter::SplitAudio(PacketList* packet_list,
                                const DecoderDatabase& decoder_database) {
  for (auto it = packet_list->begin(); it != packet_list->end();) {
    Packet* packet = *it;
    const DecoderDatabase::DecoderInfo* info =
        decoder_database.GetDecoderInfo(packet->header.payloadType);
    if (!info) return kUnknownPayloadType;
    // group: bytes of one sample group (a sample, or a G.722 code byte, of every channel).
    int bytes_per_ms = 0, timestamps_per_ms = 0, group = 1;
    switch (info->codec_type) {
      case kDecoderPCMu: case kDecoderPCMa: bytes_per_ms = 8; timestamps_per_ms = 8; break;
      case kDecoderPCMu_2ch: case kDecoderPCMa_2ch:
        bytes_per_ms = 16; timestamps_per_ms = 8; group = 2; break;
      case kDecoderPCM16B: bytes_per_ms = 16; timestamps_per_ms = 8; group = 2; break;
      case kDecoderPCM16Bwb: bytes_per_ms = 32; timestamps_per_ms = 16; group = 2; break;
      case kDecoderPCM16Bswb32kHz: bytes_per_ms = 64; timestamps_per_ms = 32; group = 2; break;
      case kDecoderPCM16Bswb48kHz: bytes_per_ms = 96; timestamps_per_ms = 48; group = 2; break;
      case kDecoderPCM16B_2ch: bytes_per_ms = 32; timestamps_per_ms = 8; group = 4; break;
      case kDecoderPCM16Bwb_2ch: bytes_per_ms = 64; timestamps_per_ms = 16; group = 4; break;
      case kDecoderPCM16Bswb32kHz_2ch:
        bytes_per_ms = 128; timestamps_per_ms = 32; group = 4; break;
      case kDecoderPCM16Bswb48kHz_2ch:
        bytes_per_ms = 192; timestamps_per_ms = 48; group = 4; break;
      case kDecoderPCM16B_5ch: bytes_per_ms = 80; timestamps_per_ms = 8; group = 10; break;
      case kDecoderG722: bytes_per_ms = 8; timestamps_per_ms = 16; break;
      case kDecoderG722_2ch: bytes_per_ms = 16; timestamps_per_ms = 16; group = 2; break;
      default: break;
    }
    if (packet->sync_packet || bytes_per_ms == 0) {
      ++it;
      continue;
    }
    PacketList chunks;
    SplitBySamples(packet, bytes_per_ms, timestamps_per_ms, group, &chunks);
    packet_list->splice(it, chunks);
    delete packet;
    it = packet_list->erase(it);
  }
  return kOK;
}

void PayloadSplitter::SplitBySamples(const Packet* packet, int bytes_per_ms,
                                     int timestamps_per_ms, int group_bytes,
                                     PacketList* new_packets) {
  const size_t len = packet->payload_length > 0 ? static_cast<size_t>(packet->payload_length) : 0;
  size_t split_size = len;
  while (split_size >= static_cast<size_t>(2 * 20 * bytes_per_ms)) split_size >>= 1;
  // Halving an odd-sized payload can end inside a group; a chunk that did would shift every
  // later one by part of a sample (or swap the channels).
  if (split_size < len) split_size -= split_size % static_cast<size_t>(group_bytes);
  const uint32_t timestamps_per_chunk =
      static_cast<uint32_t>(split_size * timestamps_per_ms / bytes_per_ms);
  uint32_t timestamp = packet->header.timestamp;
  size_t offset = 0;
  auto emit = [&](size_t length) {
    Packet* chunk = NewPacketFrom(*packet, offset, length);
    chunk->header.timestamp = timestamp;
    chunk->primary = packet->primary;
    new_packets->push_back(chunk);
    offset += length;
    timestamp += timestamps_per_chunk;
  };
  while (split_size > 0 && len - offset >= 2 * split_size) emit(split_size);
  if (offset < len || len == 0) emit(len - offset);
}

}  // namespace TavroRTC
