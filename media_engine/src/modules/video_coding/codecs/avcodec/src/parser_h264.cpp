/*
 * Parses access units by passing each NAL unit through one shared NaluH264 that the records are
 * bound to. ParseFrame drives the loop: ReadAndConvert fills the shared unit, its type picks the
 * record that parses it, and a parameter set that parses is swapped from a spare into its table
 * slot, where later PPS and slice parsing is given it. The slice and SEI records keep their
 * results afterwards, which TakeUserData and GetSeiPayload rely on. SplitNalUnits only notes where
 * units lie.
 */
#include "modules/video_coding/codecs/avcodec/src/parser_h264.h"

#include <cstring>

namespace TavroRTC {
namespace {

// Bytes of a slice payload converted before its header is read; a header that reaches
// further completes the conversion. Slice headers of ordinary streams need a few dozen.
const size_t kSliceHeaderPrefix = 64;

}  // namespace

// nalu_ is declared ahead of the spares, so it already exists when NewRecord binds them to it in
// the initializer list.
ParserH264::ParserH264()
    : nalu_(std::make_shared<NaluH264>()),
      dpb_(this),
      spare_sps_(NewRecord<SpsH264>()),
      spare_pps_(NewRecord<PpsH264>()) {
  slice_temp_.BindTo(this, nalu_);
  sei_.BindTo(this, nalu_);
  memset(&header_info_, 0, sizeof(header_info_));
}

ParserH264::~ParserH264() = default;

// Do not keep the pointer across ParseFrame: a replaced record becomes the spare, and a raw
// pointer does not stop it from being cleared for reuse.
const SpsH264* ParserH264::sps(int id) const {
  if (id < 0 || id >= kH264MaxSpsCount || !sps_table_[id] || !sps_table_[id]->valid) return nullptr;
  return sps_table_[id].get();
}

const PpsH264* ParserH264::pps(int id) const {
  if (id < 0 || id >= kH264MaxPpsCount || !pps_table_[id] || !pps_table_[id]->valid) return nullptr;
  return pps_table_[id].get();
}

int ParserH264::ReadAndConvert(const uint8_t* buffer, size_t length, size_t position,
                               NaluSpanH264* span) {
  BitstreamH264& bitstream = *nalu_->bitstream;
  bitstream.Reset();
  if (ReadOneNalu(buffer, length, position, span, &zero_runs_) != 0) {
    H264_PARSE_TRACE("Fail to parse: ReadOneNalu Failed. (%d)", 481);
    return kH264Broken;
  }
  // The forbidden bit is known to be 0 here, so the shift leaves 0..3. A header of 0x67 gives type
  // 7 and nal_ref_idc 3.
  nalu_->nal_unit_type = span->header_byte & 0x1F;
  nalu_->nal_ref_idc = span->header_byte >> 5;
  const uint8_t* payload = buffer + span->payload;
  const size_t size = span->end - span->payload;
  size_t converted = 0;
  // The escapes of every NAL unit are checked whole, whatever is read of it.
  if (NaluToSodb(payload, size, zero_runs_, &removed_, &converted) != 0) {
    H264_PARSE_TRACE("Fail to parse: NaluToSodb Failed. (%d)", 488);
    return kH264Broken;
  }
  const int type = nalu_->nal_unit_type;
  if (type < 1 || type > 8 || (type >= 2 && type <= 4)) return kH264Ok;  // not read
  size_t prefix = converted;
  // A slice of 5000 converted bytes has only 64 copied here, while SEI and parameter sets are
  // converted whole.
  if ((type == 1 || type == 5) && converted > kSliceHeaderPrefix) prefix = kSliceHeaderPrefix;
  bitstream.data.resize(prefix);
  if (prefix > 0) UnescapePayload(payload, size, removed_, prefix, bitstream.data.data());
  // What remains is described by pointers to the caller's payload and to removed_, so neither may
  // change until the slice header has been read.
  if (prefix < converted) {
    bitstream.pending_payload = payload;
    bitstream.pending_size = size;
    bitstream.pending_removed = &removed_;
    bitstream.full_size = converted;
  }
  return kH264Ok;
}

int ParserH264::ParseSlice() {
  // Clear comes first because the fields below are taken from the NAL header and must be in place
  // when Parse runs.
  slice_temp_.Clear();
  slice_temp_.idr_pic_flag = nalu_->nal_unit_type == 5;
  slice_temp_.nal_ref_idc = nalu_->nal_ref_idc;
  slice_temp_.non_reference = nalu_->nal_ref_idc == 0;
  return slice_temp_.Parse(sps_table_, pps_table_);
}

void ParserH264::StoreSps() {
  // The id indexes the table directly, so this may run only after Parse has accepted the record.
  const int id = spare_sps_->seq_parameter_set_id;
  if (!sps_table_[id]) sps_table_[id] = NewRecord<SpsH264>();
  // The slot was filled above if empty, so the swap never leaves the spare null. Whoever shares
  // the old record keeps it unchanged, since ParseFrame checks the use count before reusing it.
  sps_table_[id].swap(spare_sps_);
  parsed_sps_ = sps_table_[id];
}

void ParserH264::StorePps() {
  const int id = spare_pps_->pic_parameter_set_id;
  if (!pps_table_[id]) pps_table_[id] = NewRecord<PpsH264>();
  pps_table_[id].swap(spare_pps_);
  parsed_pps_ = pps_table_[id];
}

int ParserH264::ParseFrame(const uint8_t* buffer, int length) {
  // Returning before the clears keeps the records of the previous access unit.
  if (length <= 0) return kH264Ok;
  if (buffer == nullptr) return kH264Broken;
  slice_temp_.Clear();
  sei_.Reset();
  parsed_sps_.reset();
  parsed_pps_.reset();

  // Trailing zeros must go first: three or more would reach EbspToRbsp as 00 behind two zeros and
  // fail the last unit. A buffer of zeros alone ends with size 0 and kH264Ok.
  size_t size = static_cast<size_t>(length);
  while (size > 0 && buffer[size - 1] == 0) --size;
  size_t position = 0;
  while (position < size) {
    NaluSpanH264 span;
    if (ReadAndConvert(buffer, size, position, &span) != kH264Ok) return kH264Broken;
    // span.end lies beyond the start code just read, so each pass moves forward and the loop ends.
    position = span.end;
    BitstreamH264* bitstream = nalu_->bitstream.get();
    if (bitstream->Size() == 0) continue;
    int result = kH264Ok;
    switch (nalu_->nal_unit_type) {
      case 1:
      case 5:
        result = ParseSlice();
        break;
      case 6:
        // No result is taken from the SEI, so it cannot make the access unit fail.
        sei_.Parse();
        break;
      case 7:
        // The spare may still be someone's active SPS; it is only reused when it is not.
        if (spare_sps_.use_count() > 1) {
          spare_sps_ = NewRecord<SpsH264>();
        } else {
          spare_sps_->Clear();
        }
        result = spare_sps_->Parse();
        if (result == kH264Ok) StoreSps();
        break;
      case 8:
        if (spare_pps_.use_count() > 1) {
          spare_pps_ = NewRecord<PpsH264>();
        } else {
          spare_pps_->Clear();
        }
        // The PPS is parsed against the table as it stands now, so an SPS of the same access unit
        // counts only when it comes first.
        result = spare_pps_->Parse(sps_table_);
        if (result == kH264Ok) StorePps();
        break;
      default:
        break;
    }
    // The payload belongs to the caller: nothing may point into it once this unit is read.
    bitstream->pending_payload = nullptr;
    bitstream->pending_removed = nullptr;
    // The first failure ends the loop, but parameter sets stored from earlier units stay in the
    // tables.
    if (result != kH264Ok) return result;
  }
  return kH264Ok;
}

int ParserH264::SplitNalUnits(const uint8_t* buffer, int length) {
  nal_types_.clear();
  nal_offsets_.clear();
  nal_sizes_.clear();
  if (length <= 0) return kH264Ok;
  if (buffer == nullptr) return kH264Broken;
  size_t size = static_cast<size_t>(length);
  while (size > 0 && buffer[size - 1] == 0) --size;
  size_t position = 0;
  while (position < size) {
    NaluSpanH264 span;
    if (ReadOneNalu(buffer, size, position, &span, &zero_runs_) != 0) {
      H264_PARSE_TRACE("Fail to parse: ReadOneNalu Failed. (%d)", 481);
      return kH264Broken;
    }
    nal_types_.push_back(span.header_byte & 0x1F);
    // Offset and size leave out the start code: 00 00 00 01 67 42 is recorded as offset 4, size 2.
    nal_offsets_.push_back(static_cast<uint32_t>(span.header));
    nal_sizes_.push_back(static_cast<uint32_t>(span.end - span.header));
    position = span.end;
  }
  return kH264Ok;
}

int ParserH264::TakeUserData(uint8_t* destination, int capacity) {
  if (sei_.user_data.empty() || destination == nullptr || capacity <= 0) return 0;
  size_t count = sei_.user_data.size();
  if (count > static_cast<size_t>(capacity)) count = static_cast<size_t>(capacity);
  memcpy(destination, sei_.user_data.data(), count);
  // Everything is cleared, including bytes beyond capacity: with 100 bytes and room for 40, this
  // call returns 40 and the next returns 0.
  sei_.user_data.clear();
  return static_cast<int>(count);
}

int ParserH264::GetSeiPayload(uint8_t* destination, int capacity, const uint8_t* buffer,
                              int length, int type) {
  // The result is not looked at, so a message read ahead of a broken unit can still be found.
  if (length > 0) ParseFrame(buffer, length);
  const SeiH264::Message* message = sei_.Find(type);
  if (message == nullptr) {
    H264_PARSE_TRACE("Fail to parse: Can not find type %d. (%d)", type, __LINE__);
    return kH264Unsupported;
  }
  if (destination == nullptr || capacity < 0 ||
      message->payload.size() > static_cast<size_t>(capacity)) {
    H264_PARSE_TRACE("Fail to parse: allocate size is too small. (%d)", __LINE__);
    return kH264Broken;
  }
  if (!message->payload.empty()) memcpy(destination, message->payload.data(), message->payload.size());
  return static_cast<int>(message->payload.size());
}

}  // namespace TavroRTC
