/*
 * Splits an SEI payload into messages, keeps them sorted by type in a store with reusable slots,
 * and decodes three of the types into fields. Parse reads a type and a size, passes the bytes to
 * Store, then decodes them in place. Repeated Parse calls add to the same store, so Reset has to
 * run between access units.
 */
#include <algorithm>

#include "modules/video_coding/codecs/avcodec/src/records_h264.h"
#include "system_wrappers/interface/bitbuffer.h"

namespace TavroRTC {
namespace {

int32_t ReadLittleEndian32(const uint8_t* bytes) {
  // The bytes are widened to unsigned first, so a top byte of 0x80 or more does not shift into a
  // sign bit. The caller checks that four bytes exist.
  return static_cast<int32_t>(uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 |
                              uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24);
}

// A payload type or size: one 0xFF byte per 255, then the rest. False when the bytes end.
bool ReadSeiNumber(const uint8_t* data, size_t size, size_t* at, int64_t* value) {
  // The bytes FF FF 05 give 255 + 255 + 5 = 515.
  int64_t sum = 0;
  while (*at < size && data[*at] == 0xFF) {
    sum += 255;
    ++*at;
  }
  if (*at >= size) return false;
  *value = sum + data[(*at)++];
  return true;
}

}  // namespace

void SeiH264::Reset() {
  // Lowering the count is enough to empty the store, as Find and Store look no further than
  // count_.
  count_ = 0;
  recovery_frame_cnt = -1;
  has_first_reference_id = false;
  first_reference_id = 0;
  has_second_reference_id = false;
  second_reference_id = 0;
}

void SeiH264::Parse() {
  const uint8_t* data = bitstream->data.data();
  const size_t size = bitstream->data.size();
  size_t at = 0;
  while (at < size && data[at] != 0x80) {  // 0x80: rbsp_trailing_bits
    int64_t type;
    int64_t payload_size;
    if (!ReadSeiNumber(data, size, &at, &type) || !ReadSeiNumber(data, size, &at, &payload_size)) {
      return;
    }
    // The subtraction cannot wrap, since a successful number read leaves at no greater than size.
    // The type limit keeps the cast below lossless.
    if (payload_size > static_cast<int64_t>(size - at) || type > INT32_MAX) {
      H264_PARSE_TRACE("Fail to parse: SEI message runs past the payload. (%d)", __LINE__);
      return;
    }
    const uint8_t* payload = data + at;
    const size_t length = static_cast<size_t>(payload_size);
    Store(static_cast<SEI_H264_Type>(type), payload, length);
    if (type == kReferenceIds) {
      if (length >= 4) {
        first_reference_id = ReadLittleEndian32(payload);
        has_first_reference_id = true;
      }
      if (length >= 8) {
        second_reference_id = ReadLittleEndian32(payload + 4);
        has_second_reference_id = true;
      }
    } else if (type == kUserData) {
      user_data.assign(payload, payload + length);
    } else if (type == kRecoveryPoint) {
      BitBuffer reader(payload, length);
      uint32_t frames;
      // A failed read gives -1, the same value Reset uses for no recovery point.
      recovery_frame_cnt = reader.ReadExponentialGolomb(&frames) ? static_cast<int32_t>(frames) : -1;
    }
    // Advances by the declared size, so unknown types and surplus bytes are skipped.
    at += length;
  }
}

void SeiH264::Store(SEI_H264_Type type, const uint8_t* payload, size_t size) {
  size_t slot = 0;
  while (slot < count_ && messages_[slot].type < type) ++slot;
  if (slot < count_ && messages_[slot].type == type) {
    messages_[slot].payload.assign(payload, payload + size);
    return;
  }
  // Fill the first unused slot (keeping its storage), then move it into order.
  if (count_ == messages_.size()) messages_.emplace_back();
  Message& spare = messages_[count_];
  spare.type = type;
  spare.payload.assign(payload, payload + size);
  // Moves the new message to its place and shifts the later ones up by one: adding 99 to 6, 100
  // gives 6, 99, 100.
  std::rotate(messages_.begin() + slot, messages_.begin() + count_,
              messages_.begin() + count_ + 1);
  ++count_;
}

const SeiH264::Message* SeiH264::Find(SEI_H264_Type type) const {
  for (size_t i = 0; i < count_; ++i) {
    // The pointer refers into the vector, so a later Store may invalidate it or put another
    // message there.
    if (messages_[i].type == type) return &messages_[i];
  }
  return nullptr;
}

}  // namespace TavroRTC
