// Send side of ParserH264: access-unit rewriting, SEI insertion and the layout text
// reformat. Every write checks the caller's capacity; nothing is written past it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "modules/video_coding/codecs/avcodec/src/parser_h264.h"

namespace TavroRTC {
namespace {

const uint8_t kStartCode[4] = {0, 0, 0, 1};
const uint8_t kSeiNalHeader = 0x06;
// The stop bit followed by seven zero bits, for data that ends on a byte boundary.
const uint8_t kRbspTrailingBits = 0x80;

// An SEI payload type or size: one 0xFF byte per full 255, then the rest.
void AppendSeiNumber(int64_t value, std::vector<uint8_t>* out) {
  // The value 255 itself needs a closing zero byte: 255 becomes FF 00 and 300 becomes FF 2D.
  while (value >= 255) {
    out->push_back(0xFF);
    value -= 255;
  }
  out->push_back(static_cast<uint8_t>(value));
}

// The size counts the payload before escaping; WriteEscaped() later runs over the finished
// messages.
void AppendSeiMessage(int32_t type, const uint8_t* payload, size_t size,
                      std::vector<uint8_t>* out) {
  AppendSeiNumber(type, out);
  AppendSeiNumber(static_cast<int64_t>(size), out);
  out->insert(out->end(), payload, payload + size);
}

// Shifting an unsigned copy gives the same byte order on every host: 258 becomes 02 01 00 00.
void AppendLittleEndian32(int32_t value, std::vector<uint8_t>* out) {
  const uint32_t bits = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

// Writes bytes with emulation prevention (a 03 in front of any byte 00..03 that follows
// two zero bytes) at output[*position]; false when they would not fit in capacity.
bool WriteEscaped(const uint8_t* bytes, size_t count, uint8_t* output, int* position,
                  int capacity) {
  // Works on a local position, so the caller's value moves only when everything fitted. Bytes
  // behind it may already have been written on failure.
  int at = *position;
  int zeros = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t byte = bytes[i];
    // 00 00 01 becomes 00 00 03 01. The count starts again after the inserted byte, so four zero
    // bytes become 00 00 03 00 00.
    if (zeros == 2 && byte <= 3) {
      if (at >= capacity) return false;
      output[at++] = 3;
      zeros = 0;
    }
    if (at >= capacity) return false;
    output[at++] = byte;
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  *position = at;
  return true;
}

bool WriteRaw(const uint8_t* bytes, size_t count, uint8_t* output, int* position, int capacity) {
  // The sum is taken in 64 bits so that a large count cannot overflow int and pass the test.
  if (static_cast<int64_t>(*position) + static_cast<int64_t>(count) > capacity) return false;
  memcpy(output + *position, bytes, count);
  *position += static_cast<int>(count);
  return true;
}

}  // namespace

// A width or height of 0 or less switches the SPS rewriting off.
void ParserH264::SetTargetSize(int width, int height) {
  target_width_ = width;
  target_height_ = height;
}

void ParserH264::SetUserData(const uint8_t* bytes, int count) {
  if (bytes == nullptr || count <= 0) return;
  sei_.user_data.assign(bytes, bytes + count);
}

// Copies one unit behind a four-byte start code, whatever length the input used, so the output can
// grow. Position and index move only on success.
bool ParserH264::CopyNalu(uint8_t* output, int* position, const uint8_t* input, size_t* index,
                          int capacity) const {
  const uint32_t size = nal_sizes_[*index];
  // Covers the start code and the unit together, which is why the results of the two writes below
  // need no check.
  if (static_cast<int64_t>(*position) + 4 + size > capacity) {
    H264_PARSE_TRACE("Fail to parse: copy buffer is too small. (%d)", 4240);
    return false;
  }
  WriteRaw(kStartCode, sizeof(kStartCode), output, position, capacity);
  WriteRaw(input + nal_offsets_[*index], size, output, position, capacity);
  ++*index;
  return true;
}

bool ParserH264::WriteNalu(const NaluH264& nalu, uint8_t* output, int* position,
                           int capacity) const {
  const BitstreamH264& bitstream = *nalu.bitstream;
  int at = *position;
  // A nal_ref_idc of 3 with type 7 gives 0x67.
  const uint8_t header = static_cast<uint8_t>((nalu.nal_ref_idc << 5) | (nalu.nal_unit_type & 0x1F));
  if (!WriteRaw(kStartCode, sizeof(kStartCode), output, &at, capacity) ||
      !WriteRaw(&header, 1, output, &at, capacity)) {
    return false;
  }
  // rbsp_stop_one_bit behind the last written bit, in a new byte on a byte boundary.
  std::vector<uint8_t> rbsp(bitstream.data);
  // Number of bits used in the last byte. With 3 used, the stop bit is 0x80 >> 3 = 0x10 and the
  // bits after it stay as they are.
  const int bit = static_cast<int>(bitstream.bit_position & 7);
  if (bit == 0) {
    rbsp.push_back(kRbspTrailingBits);
  } else {
    rbsp.back() |= static_cast<uint8_t>(0x80 >> bit);
  }
  // Escaping comes after the stop bit, so that the last byte is covered too.
  if (!WriteEscaped(rbsp.data(), rbsp.size(), output, &at, capacity)) return false;
  *position = at;
  return true;
}

// Writes all messages as one unit. The closing byte can go out raw, since 0x80 is above 3 and
// never needs escaping.
bool ParserH264::WriteSeiNalu(uint8_t* output, int* position, int capacity,
                              const std::vector<uint8_t>& messages) const {
  if (messages.empty()) return true;  // a NAL unit without messages is not written
  int at = *position;
  if (!WriteRaw(kStartCode, sizeof(kStartCode), output, &at, capacity) ||
      !WriteRaw(&kSeiNalHeader, 1, output, &at, capacity) ||
      !WriteEscaped(messages.data(), messages.size(), output, &at, capacity) ||
      !WriteRaw(&kRbspTrailingBits, 1, output, &at, capacity)) {
    return false;
  }
  *position = at;
  return true;
}

// True means that nalu holds an SPS announcing the target size; on false the caller copies the
// received one. The coded size stays the same and only the cropping changes, on a copy, so the
// active SPS remains as parsed.
bool ParserH264::RewriteSps(NaluH264* nalu) const {
  const SpsH264& active = *slice_temp_.active_sps;
  // No target yet, or the SPS already announces it.
  if (target_width_ <= 0 || target_height_ <= 0) return false;
  if (active.width == target_width_ && active.height == target_height_) return false;
  SpsH264 sps = active;
  if (active.width != target_width_) {
    // Crop offsets count in steps of two luma samples. With 80 macroblocks (1280), no left crop
    // and a target of 1270, the right offset is 10 / 2 = 5.
    const int64_t right = (16 * (int64_t{sps.pic_width_in_mbs_minus1} + 1) -
                           2 * int64_t{sps.frame_crop_left_offset} - target_width_) / 2;
    if (right < 0) return false;  // larger than the coded picture: keep the SPS
    sps.frame_crop_right_offset = static_cast<int32_t>(right);
    // An offset of 0 leaves the flag alone, because the other offsets may still need it.
    if (right != 0) sps.frame_cropping_flag = true;
  }
  if (active.height != target_height_) {
    // Without frame_mbs_only_flag a map unit covers two macroblock rows, hence the factor 2. With
    // 68 rows (1088), no top crop and a target of 1080, the bottom offset is 4.
    const int64_t bottom = (16 * (int64_t{sps.pic_height_in_map_units_minus1} + 1) *
                                (2 - (sps.frame_mbs_only_flag ? 1 : 0)) -
                            2 * int64_t{sps.frame_crop_top_offset} - target_height_) / 2;
    if (bottom < 0) return false;
    sps.frame_crop_bottom_offset = static_cast<int32_t>(bottom);
    if (bottom != 0) sps.frame_cropping_flag = true;
  }
  sps.width = target_width_;
  sps.height = target_height_;
  return sps.WriteSps(nalu) == kH264Ok;
}

// Fallback for a frame that cannot be rewritten: it goes out unchanged, or -1 is returned when it
// does not fit.
int ParserH264::PassThrough(uint8_t* output, int capacity, const uint8_t* input, int length) {
  if (length > capacity) return -1;
  memcpy(output, input, static_cast<size_t>(length));
  return length;
}

// Returns the number of bytes written, which is the rewritten frame or, if any step fails, the
// original. It uses the slice in slice_temp_, so the frame has to be parsed beforehand.
int ParserH264::RewriteFrame(uint8_t* output, int capacity, const uint8_t* input, int length,
                             int32_t frame_id) {
  if (length <= 0) return 0;
  if (input == nullptr || output == nullptr) return -1;
  if (SplitNalUnits(input, length) != kH264Ok) return PassThrough(output, capacity, input, length);
  if (!slice_temp_.valid || !slice_temp_.active_sps || !slice_temp_.active_pps) {
    Trace::Add(kTraceError, kTraceVideo, 0, "Fail to parse: Slice null. (%d)", 3423);
    return PassThrough(output, capacity, input, length);
  }

  SaveState();
  BeginPicture(frame_id);
  // The same steps as in CheckFrame(), so that the sender's model changes in the way the
  // receiver's will.
  bool ok = ComputePoc() && HandleFrameNumGap() == 0 && CheckReferences();
  int position = 0;
  bool user_data_sent = false;
  if (ok) {
    current_->references_complete = true;
    size_t index = 0;
    const size_t count = nal_count();
    // Only an SPS at the very start is rewritten; one further back is copied like other units.
    if (index < count && nal_types_[index] == 7) {
      if (RewriteSps(&rewrite_nalu_)) {
        ok = WriteNalu(rewrite_nalu_, output, &position, capacity);
        // CopyNalu() moves the index itself; after WriteNalu() it has to be moved past the
        // replaced SPS here.
        ++index;
      } else {
        ok = CopyNalu(output, &position, input, &index, capacity);
      }
    }
    if (ok && index < count && nal_types_[index] == 8) {
      ok = CopyNalu(output, &position, input, &index, capacity);
    }

    // One SEI NAL unit: the encoder's messages, then user data (I) or the identifiers of
    // the frames referenced first (P and B).
    sei_messages_.clear();
    for (size_t i = 0; i < sei_.message_count(); ++i) {
      const SeiH264::Message& message = sei_.message(i);
      AppendSeiMessage(message.type, message.payload.data(), message.payload.size(),
                       &sei_messages_);
    }
    std::vector<uint8_t> ids;
    if (slice_temp_.slice_type == kSliceI) {
      if (!sei_.user_data.empty()) {
        AppendSeiMessage(SeiH264::kUserData, sei_.user_data.data(), sei_.user_data.size(),
                         &sei_messages_);
        user_data_sent = true;
      }
    } else {
      // CheckFrame() compares these identifiers with the first entries of its own lists. A P frame
      // carries 4 bytes and a B frame 8.
      AppendLittleEndian32(ref_list_[0][0]->frame_id, &ids);
      if (slice_temp_.slice_type == kSliceB) AppendLittleEndian32(ref_list_[1][0]->frame_id, &ids);
      AppendSeiMessage(SeiH264::kReferenceIds, ids.data(), ids.size(), &sei_messages_);
    }
    if (ok) ok = WriteSeiNalu(output, &position, capacity, sei_messages_);
    while (index < count && nal_types_[index] == 6) ++index;  // replaced by ours
    while (ok && index < count) ok = CopyNalu(output, &position, input, &index, capacity);
    // Marking comes last, when the whole frame is known to fit.
    if (ok) ok = MarkReference();
  }

  if (!ok) {
    // The original is sent from output[0] on, over any partial result, and the model returns to
    // its state before this frame.
    RestoreState(false);
    EndPicture();
    return PassThrough(output, capacity, input, length);
  }
  RestoreState(true);
  // User data leaves the parser only with a unit that carries it.
  if (user_data_sent) sei_.user_data.clear();
  UpdateQp(true);
  EndPicture();
  return position;
}

// Stores the payload as a message and writes all stored messages as one SEI unit behind a leading
// SPS and PPS. With a length of 0 or less, the output is that unit alone. Failures return -1
// without passing the input through, and the output may then hold part of the frame.
int ParserH264::InsertSei(uint8_t* output, int capacity, const uint8_t* input, int length,
                          const uint8_t* payload, int payload_size, int payload_type) {
  if (output == nullptr || payload_size < 0 || (payload == nullptr && payload_size > 0) ||
      payload_type < 0) {
    return -1;
  }
  if (length > 0) {
    ParseFrame(input, length);
    if (SplitNalUnits(input, length) != kH264Ok) return -1;
  } else {
    // Drops the unit tables of an earlier frame, so that count is 0 and nothing is copied from
    // input.
    nal_types_.clear();
    nal_offsets_.clear();
    nal_sizes_.clear();
  }
  sei_.Store(payload_type, payload, static_cast<size_t>(payload_size));

  int position = 0;
  size_t index = 0;
  const size_t count = nal_count();
  if (index < count && nal_types_[index] == 7 &&
      !CopyNalu(output, &position, input, &index, capacity)) {
    return -1;
  }
  if (index < count && nal_types_[index] == 8 &&
      !CopyNalu(output, &position, input, &index, capacity)) {
    return -1;
  }
  sei_messages_.clear();
  for (size_t i = 0; i < sei_.message_count(); ++i) {
    const SeiH264::Message& message = sei_.message(i);
    AppendSeiMessage(message.type, message.payload.data(), message.payload.size(), &sei_messages_);
  }
  if (!WriteSeiNalu(output, &position, capacity, sei_messages_)) {
    H264_PARSE_TRACE("Fail to parse: preallocated sei buffer too small. (%d)", 3610);
    return -1;
  }
  while (index < count && nal_types_[index] == 6) ++index;
  while (index < count) {
    if (!CopyNalu(output, &position, input, &index, capacity)) return -1;
  }
  return position;
}

// Returns the number of regions rewritten, or 0 when the text cannot be used. In each region the
// text from "x" to the closing brace is replaced by the four values; text outside is copied as it
// stands.
int ParserH264::ReformatLayoutJson(const char* text, int length, char* output, int capacity) {
  if (text == nullptr || output == nullptr || length < 0 || capacity <= 0) return 0;
  // At least one byte is cleared, so a return of 0 after this point leaves an empty string in
  // output.
  const size_t cleared = static_cast<size_t>(length) + 1 < static_cast<size_t>(capacity)
                             ? static_cast<size_t>(length) + 1
                             : static_cast<size_t>(capacity);
  memset(output, 0, cleared);
  const std::string in(text, static_cast<size_t>(length));
  std::string out;
  // "<key>":<value with four decimals>, with the value read 4 characters behind the
  // key's opening quote (0 when the text ends before it); each piece is cut at 19 characters.
  auto write_value = [&in, &out](size_t key_at, char key) {
    // The four characters are the quoted key and its colon, so "x":0.5 is read from the 0. Reading
    // from the string copy means that text itself needs no terminator.
    const double value = key_at + 4 <= in.size() ? strtod(in.c_str() + key_at + 4, nullptr) : 0.0;
    char piece[20];
    snprintf(piece, sizeof(piece), "\"%c\":%.4f,", key, value);
    out += piece;
  };
  size_t from = 0;
  int regions = 0;
  for (;;) {
    const size_t x = in.find("\"x\"", from);
    if (x == std::string::npos) break;
    out.append(in, from, x - from);
    write_value(x, 'x');
    size_t at = x;
    for (char key : {'y', 'w', 'h'}) {
      const char name[] = {'"', key, '"', '\0'};
      // The search starts behind the previous key, so the order x, y, w, h is required.
      at = in.find(name, at + 3);
      // One incomplete region rejects the whole text; output is still empty, because it is filled
      // only at the end.
      if (at == std::string::npos) return 0;
      write_value(at, key);
    }
    const size_t brace = in.find('}', at + 3);
    if (brace == std::string::npos) return 0;
    // The brace itself is copied together with the text that follows it.
    from = brace;
    ++regions;
  }
  if (regions == 0) return 0;
  out.append(in, from, std::string::npos);
  // Fixed decimals can make the result longer than the input, so the size is checked again, with
  // one byte for the terminator.
  if (out.size() + 1 > static_cast<size_t>(capacity)) return 0;
  memcpy(output, out.data(), out.size());
  output[out.size()] = '\0';
  return regions;
}

}  // namespace TavroRTC
