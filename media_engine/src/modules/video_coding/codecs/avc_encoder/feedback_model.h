// The long-term-reference feedback decisions of the encoder, run on a model of its
// reference list: which acknowledged picture is good, when a picture must be intra, when a
// picture is a sync picture (predicted only from an acknowledged picture), when pictures
// become long-term references and which memory-management commands that takes.
//
// libx264 has no long-term references, so the stream follows the model only as far as its
// API allows: intra pictures are forced by type, and before each sync picture every
// reference newer than the acknowledged one the model predicts from is invalidated.
//
// A violated invariant of the decisions (no good reference for a sync picture, no room
// after a long-term marking) depends on what the network acknowledged; it resets the
// feedback state and asks for an IDR picture instead of stopping the encoder.
//
// Owned by one encoder handle; one thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace TavroRTC {

class AvcFeedbackModel {
 public:
  static const int32_t kMaxAckDistance = 16384;
  static const int kSlotTableSize = 100;
  static const int kLossTableSize = 200;

  enum PictureType { kAuto = 0, kForceIdr = 1, kForceI = 2 };

  struct Config {
    int32_t usage = 257;
    int32_t width = 0;
    int32_t height = 0;
  };

  // What the encoder asks and gets for one picture.
  struct Picture {
    int32_t unique_index = 0;
    int64_t pts = 0;
    int64_t input_number = 0;    // pictures given to the encoder so far (reference distance)
    bool intra_requested = false;  // first picture, key interval or key request
    int64_t keyint_max = 0;
    int32_t fps = 30;
  };
  struct Decision {
    PictureType type = kAuto;
    bool sync = false;
    // Invalidate every reference with a pts from this one on before encoding; -1 none.
    int64_t invalidate_from_pts = -1;
    bool reset = false;  // an invariant failed: the feedback state was reset
  };

  struct ModelPicture {
    int32_t unique_index = 0;
    int32_t frame_num = 0;
    int64_t pts = 0;
    int64_t input_number = 0;
    int32_t acked = 0;  // 0 no, 1 acknowledged, 2 recovery picture
    bool long_term = false;
    int32_t long_term_idx = -1;
    int32_t ltr_slot = 0;
  };
  struct Command {
    int32_t operation;  // 1, 4 or 6
    int32_t value;      // frame_num (1), max_long_term_frame_idx_plus1 (4), index (6)
  };

  explicit AvcFeedbackModel(const Config& config);

  // setAvcEncFeedbackInfo's values; acknowledgements wait for the next picture.
  void SetFeedback(const std::vector<int32_t>& acknowledged, int32_t sync_interval,
                   int32_t key_frame_requested, int32_t need_recovery, bool pictures_out);
  // Forgets the newest count acknowledgements not yet taken.
  void DropPending(int32_t count) {
    const size_t n = std::min(acknowledged_.size(), static_cast<size_t>(std::max(0, count)));
    acknowledged_.resize(acknowledged_.size() - n);
  }
  // Decides the next picture.
  Decision Decide(const Picture& picture);
  // The picture was coded with libx264's type (1 IDR, 2 I, 3 P): stores it in the model.
  void Coded(const Picture& picture, int32_t coded_type);

  // 1 when the last stored picture or any reference is acknowledged.
  int32_t ConnectionState() const;

  // For tests and diagnostics.
  const std::vector<ModelPicture>& references() const { return refs_; }
  const std::vector<Command>& commands() const { return commands_; }
  int32_t references_max() const { return references_; }
  int32_t ltr_slots_max() const { return ltr_slots_max_; }
  int32_t ltr_slots() const { return ltr_slots_; }
  int32_t current_slot() const { return current_slot_; }
  int32_t sync_interval() const { return sync_interval_; }
  int32_t last_acked_index() const { return last_acked_index_; }
  int32_t ack_lost() const { return ack_lost_; }
  int32_t need_recovery() const { return need_recovery_; }
  int32_t good_index() const { return ltr_good_idx_; }
  int32_t key_frame_requested() const { return key_frame_requested_; }
  int32_t resets() const { return resets_; }
  // Test hooks: the loss table entry and the slot choice.
  void SetLossEntry(int32_t unique_index, bool acked);
  int32_t NextSlot();
  void SetSlots(int32_t slots, int32_t current) {
    ltr_slots_ = slots;
    current_slot_ = current;
  }
  void AddReference(const ModelPicture& picture) { refs_.push_back(picture); }

 private:
  void ResetState();
  void InitFeedbackState(const Picture& picture);
  void DecideFrameType(const Picture& picture, Decision* decision);
  // false when an invariant failed.
  bool FeedbackConfig(const Picture& picture, bool intra);
  void ComputeSyncInterval(const Picture& picture, int32_t d, int32_t* g, int32_t* m, bool* capped);
  void IntraCommands(const Picture& picture, bool idr, bool recovery);
  void PFrameCommands(const Picture& picture);
  void ShortTermUnmarking(bool recovery);
  void IssueLongTermCommands(const Picture& picture);
  // Runs the commands on the model list and stores the picture; false without room.
  bool ExecuteCommands(const ModelPicture& current);
  int FindGood(bool sync, int64_t input_number) const;
  int64_t Distance(const ModelPicture& p, int64_t input_number) const {
    return input_number - p.input_number;
  }

  const Config config_;
  int32_t references_;
  int32_t ltr_slots_max_;
  int32_t initial_slot_;

  std::vector<ModelPicture> refs_;
  std::vector<int32_t> acknowledged_;
  int32_t key_frame_requested_ = 0;
  int32_t need_recovery_ = 1;
  int32_t sync_interval_ = 6;
  int32_t sync_counter_ = 0;
  int32_t ack_lost_ = 1;
  int32_t last_acked_index_ = -1;
  int32_t last_good_index_ = -1;
  int32_t good_slot_ = 0;
  int32_t ltr_window_ = 0;
  int32_t ltr_slots_ = 4;
  int32_t current_slot_ = 0;
  int32_t max_long_term_idx_plus1_ = 0;
  int32_t ltr_good_idx_ = -1;
  int32_t short_good_idx_ = -1;
  int32_t mark_counter_ = 0;
  bool sync_picture_ = false;
  bool mark_long_term_ = false;
  bool long_term_commands_ = false;
  bool marked_recently_ = false;
  bool first_picture_ = true;
  bool previous_intra_ = false;
  bool recovery_picture_ = false;
  int32_t base_index_ = 0;
  int32_t frame_num_ = 0;
  int32_t resets_ = 0;
  bool last_stored_acked_ = false;
  struct SlotEntry {
    int32_t unique_index = -1;
    int32_t window = 0;
  };
  SlotEntry slot_of_frame_[kSlotTableSize];
  struct LossEntry {
    bool acked = false;
    int32_t unique_index = -1;
  };
  LossEntry loss_table_[kLossTableSize];
  std::vector<Command> commands_;
  ModelPicture current_;
};

}  // namespace TavroRTC
