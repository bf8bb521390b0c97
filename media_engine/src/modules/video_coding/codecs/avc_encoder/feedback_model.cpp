#include "modules/video_coding/codecs/avc_encoder/feedback_model.h"

#include <algorithm>
#include <cmath>

#include "system_wrappers/interface/trace.h"

namespace TavroRTC {
namespace {

const int32_t kFeedbackUsageLowDelay = 256;
// Macroblocks of reference pictures the encoder may keep.
const int32_t kFeedbackReferenceBudget = 184320;

}  // namespace

AvcFeedbackModel::AvcFeedbackModel(const Config& config) : config_(config) {
  const int32_t mbs = std::max(1, ((config.width + 15) >> 4) * ((config.height + 15) >> 4));
  references_ = std::max(2, std::min(16, kFeedbackReferenceBudget / mbs));
  if (config.usage == kFeedbackUsageLowDelay) {
    ltr_slots_max_ = references_ - 1;
    initial_slot_ = references_ < 9 ? references_ - 1 : 8;
  } else {
    ltr_slots_max_ = std::min(references_ - 1, 4);
    initial_slot_ = std::min(references_ - 1, 4);
  }
  ResetState();
}

void AvcFeedbackModel::ResetState() {
  refs_.clear();
  acknowledged_.clear();
  commands_.clear();
  need_recovery_ = 1;
  sync_interval_ = 6;
  sync_counter_ = 0;
  ack_lost_ = config_.usage == kFeedbackUsageLowDelay ? 0 : 1;
  last_acked_index_ = -1;
  last_good_index_ = -1;
  good_slot_ = 0;
  ltr_window_ = 0;
  ltr_slots_ = std::min(4, ltr_slots_max_);
  current_slot_ = initial_slot_;
  max_long_term_idx_plus1_ = 0;
  ltr_good_idx_ = -1;
  short_good_idx_ = -1;
  mark_counter_ = 0;
  sync_picture_ = mark_long_term_ = long_term_commands_ = marked_recently_ = false;
  first_picture_ = true;
  previous_intra_ = false;
  recovery_picture_ = false;
  frame_num_ = 0;
  last_stored_acked_ = false;
  for (SlotEntry& e : slot_of_frame_) e = SlotEntry();
  for (LossEntry& e : loss_table_) e = LossEntry();
}

void AvcFeedbackModel::SetFeedback(const std::vector<int32_t>& acknowledged,
                                   int32_t sync_interval, int32_t key_frame_requested,
                                   int32_t need_recovery, bool pictures_out) {
  if (config_.usage == kFeedbackUsageLowDelay) {
    const int32_t interval = std::max(1, std::min(6, sync_interval));
    if (interval != sync_interval_) sync_interval_ = sync_counter_ = interval;
  }
  for (int32_t index : acknowledged) acknowledged_.push_back(index);
  if (acknowledged_.size() > 32) {
    acknowledged_.erase(acknowledged_.begin(), acknowledged_.end() - 32);
  }
  key_frame_requested_ = key_frame_requested;
  need_recovery_ = (pictures_out && !refs_.empty()) ? need_recovery : 1;
}

void AvcFeedbackModel::SetLossEntry(int32_t unique_index, bool acked) {
  loss_table_[static_cast<uint32_t>(unique_index) % kLossTableSize] = {acked, unique_index};
}

void AvcFeedbackModel::InitFeedbackState(const Picture& picture) {
  if (config_.usage == kFeedbackUsageLowDelay) {
    bool any_acked = false;
    for (const ModelPicture& p : refs_) any_acked |= p.acked != 0;
    if (refs_.empty() || !any_acked) need_recovery_ = 1;
  } else {
    need_recovery_ = 0;
  }
  const bool intra = picture.intra_requested || key_frame_requested_ == 1;
  if (first_picture_) {
    base_index_ = picture.unique_index;
    first_picture_ = false;
  } else if ((need_recovery_ || picture.intra_requested) && intra && !previous_intra_) {
    ltr_window_ = 0;
    good_slot_ = 0;
    base_index_ = picture.unique_index;
    for (ModelPicture& p : refs_) p.acked = 0;
  }
  for (int32_t index : acknowledged_) {
    if (index < base_index_) continue;
    last_acked_index_ = std::max(last_acked_index_, index);
    const SlotEntry& slot = slot_of_frame_[static_cast<uint32_t>(index) % kSlotTableSize];
    if (slot.unique_index == index && index >= last_good_index_) {
      last_good_index_ = index;
      good_slot_ = slot.window;
    }
    if (config_.usage != kFeedbackUsageLowDelay) SetLossEntry(index, true);
    for (ModelPicture& p : refs_) {
      if (p.unique_index == index) p.acked = 1;
    }
  }
  acknowledged_.clear();
  // The nearest candidate of each kind; the farther ones of a kind lose their marks, and so
  // does any candidate too old to be trusted.
  int nearest[3] = {-1, -1, -1};  // long-term, recovery, short-term
  for (int i = 0; i < static_cast<int>(refs_.size()); ++i) {
    ModelPicture& p = refs_[i];
    if (p.acked == 0) continue;
    if (Distance(p, picture.input_number) > kMaxAckDistance) {
      p.acked = 0;
      continue;
    }
    const int kind = p.acked == 2 ? 1 : (p.long_term ? 0 : 2);
    int& best = nearest[kind];
    if (best < 0) {
      best = i;
    } else if (Distance(p, picture.input_number) < Distance(refs_[best], picture.input_number)) {
      refs_[best].acked = 0;
      best = i;
    } else {
      p.acked = 0;
    }
  }
  ltr_good_idx_ = nearest[0];
  if (nearest[1] >= 0 &&
      (ltr_good_idx_ < 0 || Distance(refs_[nearest[1]], picture.input_number) <
                                Distance(refs_[ltr_good_idx_], picture.input_number))) {
    ltr_good_idx_ = nearest[1];
  }
  short_good_idx_ = nearest[2];
}

void AvcFeedbackModel::DecideFrameType(const Picture& picture, Decision* decision) {
  current_ = ModelPicture();
  current_.unique_index = picture.unique_index;
  current_.pts = picture.pts;
  current_.input_number = picture.input_number;
  recovery_picture_ = false;
  const bool intra = picture.intra_requested || key_frame_requested_ == 1;
  if (intra) {
    if (!need_recovery_) {
      decision->type = config_.usage == kFeedbackUsageLowDelay ? kForceI : kForceIdr;
      key_frame_requested_ = 0;
      current_.acked = 2;
    } else {
      decision->type = kForceIdr;
    }
    return;
  }
  if (ack_lost_) {
    if (need_recovery_) {
      decision->type = kForceI;
      key_frame_requested_ = 0;
      recovery_picture_ = true;
    }
    return;
  }
  if (last_acked_index_ < 0 || picture.unique_index == last_acked_index_ - 1 || need_recovery_) {
    decision->type = kForceI;
    key_frame_requested_ = 0;
    recovery_picture_ = need_recovery_ != 0;
  } else if (picture.unique_index - last_acked_index_ > kMaxAckDistance) {
    decision->type = kForceI;
    current_.acked = 2;
  }
}

void AvcFeedbackModel::ComputeSyncInterval(const Picture& picture, int32_t d, int32_t* g,
                                           int32_t* m, bool* capped) {
  *capped = true;
  if (config_.usage == kFeedbackUsageLowDelay) {
    *g = sync_interval_;
    *m = *g <= 2 ? 8 : 4;
    *capped = !(*g == 5 || *g == 6);
  } else {
    const int32_t fps = std::max(1, picture.fps);
    int32_t acked_total = 0;
    for (const LossEntry& e : loss_table_) acked_total += e.acked ? 1 : 0;
    int32_t a = 0, n = 0;
    if (acked_total > fps) {
      const int32_t u = last_acked_index_;
      for (const LossEntry& e : loss_table_) {
        if (e.unique_index < 0 || e.unique_index <= u - fps || e.unique_index > u) continue;
        (e.acked ? a : n) += 1;
      }
    }
    if (acked_total <= fps || a + n == 0) {
      *g = 1;
      *m = 8;
    } else {
      const double w = static_cast<double>(n) / (n + a);
      if (fps <= 4) {
        *g = 1;
      } else {
        const int32_t b = (fps + 2) / 3;
        if (w <= 0.1) {
          *g = b;
        } else {
          const double c = std::pow(0.1 / w, 1.0 / std::max(1, static_cast<int>(0.3 * fps)));
          const int32_t dd = std::max(1, static_cast<int32_t>((1 - w) / (1 - c)));
          *g = std::min(b, dd);
        }
      }
      sync_interval_ = *g;
      if (w < 0.1) {
        *m = 4;
        *capped = false;
      } else {
        *m = w < 0.5 ? 4 : 8;
      }
    }
  }
  if (*capped) *m = std::min(*m, ltr_slots_max_);
  if (d > 16) {
    *m = std::min(8, ltr_slots_max_);
  } else if (d > 0) {
    *m = std::min(std::max(*m, 4), ltr_slots_max_);
  }
}

bool AvcFeedbackModel::FeedbackConfig(const Picture& picture, bool intra) {
  const int32_t d = last_acked_index_ >= 0 ? picture.unique_index - last_acked_index_ : -1;
  if (config_.usage != kFeedbackUsageLowDelay) {
    SetLossEntry(picture.unique_index, false);
    const int32_t distance = ack_lost_ ? 0 : d;
    if (distance > picture.keyint_max) {
      ack_lost_ = 1;
      last_acked_index_ = -1;
      for (LossEntry& e : loss_table_) e = LossEntry();
    } else if (last_acked_index_ >= 0) {
      ack_lost_ = 0;
    }
  }
  sync_picture_ = mark_long_term_ = long_term_commands_ = false;
  if (intra || ack_lost_) return true;
  int32_t g = 1, m = 4;
  bool capped = true;
  ComputeSyncInterval(picture, d, &g, &m, &capped);
  if (good_slot_ == ltr_slots_) {
    int32_t slots = ltr_slots_;
    if (slots > m) slots = (slots + 1) / 2;
    else if (slots < m) slots = 2 * slots;
    if (slots != ltr_slots_) ltr_slots_ = slots <= 3 ? 4 : std::min(slots, ltr_slots_max_);
  }
  ltr_slots_ = std::max(1, std::min(ltr_slots_, ltr_slots_max_));
  ++sync_counter_;
  if (sync_counter_ >= g || marked_recently_) {
    sync_picture_ = true;
    sync_counter_ = 0;
    marked_recently_ = false;
  }
  if (ltr_good_idx_ < 0) return false;  // no good reference to predict from
  ltr_window_ = std::max(ltr_slots_, refs_[ltr_good_idx_].long_term_idx + 1);
  ++mark_counter_;
  if (static_cast<int32_t>(refs_.size()) < references_) return true;
  const int32_t span = last_acked_index_ >= 0 ? std::max(16, 2 * d) : 16;
  if (mark_counter_ >= std::max(1, (span - ltr_slots_) / ltr_slots_)) {
    mark_long_term_ = true;
    long_term_commands_ = true;
    marked_recently_ = true;
    mark_counter_ = 0;
  }
  if (ltr_window_ != ltr_slots_) long_term_commands_ = true;
  return true;
}

int32_t AvcFeedbackModel::NextSlot() {
  const int32_t count = std::max(1, max_long_term_idx_plus1_ > 0
                                        ? std::min(ltr_slots_, max_long_term_idx_plus1_)
                                        : ltr_slots_);
  const bool down = config_.usage == kFeedbackUsageLowDelay;
  auto held = [this](int32_t slot) {
    for (const ModelPicture& p : refs_) {
      if (p.long_term && p.long_term_idx == slot && p.acked != 0) return true;
    }
    return false;
  };
  for (int32_t step = 1; step <= count; ++step) {
    const int32_t slot =
        ((down ? current_slot_ - step : current_slot_ + step) % count + count) % count;
    if (!held(slot)) return slot;
  }
  // Every slot holds an acknowledged picture: give up the oldest, never the nearest.
  int32_t oldest = -1;
  for (const ModelPicture& p : refs_) {
    if (!p.long_term || p.long_term_idx < 0 || p.long_term_idx >= count) continue;
    if (oldest < 0 || p.input_number < refs_[oldest].input_number) {
      oldest = static_cast<int32_t>(&p - refs_.data());
    }
  }
  return oldest >= 0 ? refs_[oldest].long_term_idx : 0;
}

void AvcFeedbackModel::ShortTermUnmarking(bool recovery) {
  const int32_t r = references_;
  const int32_t fn = frame_num_;
  const int32_t a = recovery ? r : r - ltr_window_;
  const int32_t b = recovery ? r : r - good_slot_;
  auto unmark = [this](int32_t frame_num) {
    for (const Command& c : commands_) {
      if (c.operation == 1 && c.value == frame_num) return;
    }
    commands_.push_back({1, frame_num});
  };
  if (mark_long_term_) {
    for (const ModelPicture& p : refs_) {
      if (!p.long_term && p.frame_num < fn - a) unmark(p.frame_num);
    }
  }
  if (recovery) {
    for (int32_t f = fn - 1; f >= fn - r; --f) {
      for (const ModelPicture& p : refs_) {
        if (!p.long_term && p.frame_num == f) unmark(f);
      }
    }
    return;
  }
  for (const ModelPicture& p : refs_) {
    if (p.long_term || p.frame_num < fn - std::min(a, b)) continue;
    if (p.acked == 0 || p.frame_num == fn - 1) {
      unmark(p.frame_num);
      return;
    }
  }
}

void AvcFeedbackModel::IssueLongTermCommands(const Picture& picture) {
  commands_.push_back({4, ltr_window_});
  max_long_term_idx_plus1_ = ltr_window_;
  current_.ltr_slot = ltr_window_;
  slot_of_frame_[static_cast<uint32_t>(picture.unique_index) % kSlotTableSize] = {
      picture.unique_index, ltr_window_};
}

void AvcFeedbackModel::IntraCommands(const Picture& picture, bool idr, bool recovery) {
  commands_.clear();
  mark_long_term_ = true;
  marked_recently_ = true;
  const bool restart =
      config_.usage == kFeedbackUsageLowDelay ? need_recovery_ != 0 : ltr_window_ == 0;
  if (restart) {
    ltr_window_ = ltr_slots_max_;
    ltr_slots_ = std::min(std::max(ltr_window_, 4), std::max(1, ltr_window_));
  }
  IssueLongTermCommands(picture);
  ShortTermUnmarking(recovery);
  const int32_t slot = idr ? 0 : NextSlot();
  current_slot_ = slot;
  commands_.push_back({6, slot});
}

void AvcFeedbackModel::PFrameCommands(const Picture& picture) {
  commands_.clear();
  if (!long_term_commands_) return;
  IssueLongTermCommands(picture);
  ShortTermUnmarking(false);
  if (mark_long_term_) {
    const int32_t slot = NextSlot();
    current_slot_ = slot;
    commands_.push_back({6, slot});
  }
}

int AvcFeedbackModel::FindGood(bool sync, int64_t input_number) const {
  int best = -1;
  for (int i = 0; i < static_cast<int>(refs_.size()); ++i) {
    const ModelPicture& p = refs_[i];
    const bool usable = sync ? p.acked != 0 : !(p.long_term && p.acked == 0);
    if (!usable) continue;
    if (best < 0 || Distance(p, input_number) < Distance(refs_[best], input_number)) best = i;
  }
  return best;
}

AvcFeedbackModel::Decision AvcFeedbackModel::Decide(const Picture& picture) {
  Decision decision;
  InitFeedbackState(picture);
  DecideFrameType(picture, &decision);
  bool intra = decision.type != kAuto;
  if (!FeedbackConfig(picture, intra)) {
    // The acknowledgements left no good reference: start again from an IDR picture.
    Trace::Add(kTraceWarning, kTraceVideo, -1,
               "Feedback reset: no acknowledged reference for picture %d", picture.unique_index);
    ++resets_;
    ResetState();
    first_picture_ = false;
    base_index_ = picture.unique_index;
    decision.type = kForceIdr;
    decision.reset = true;
    current_.acked = 2;
    intra = true;
  }
  if (intra) {
    IntraCommands(picture, decision.type == kForceIdr, recovery_picture_);
  } else {
    PFrameCommands(picture);
    if (sync_picture_) {
      decision.sync = true;
      const int good = FindGood(true, picture.input_number);
      if (good >= 0) decision.invalidate_from_pts = refs_[good].pts + 1;
    }
  }
  previous_intra_ = intra;
  return decision;
}

bool AvcFeedbackModel::ExecuteCommands(const ModelPicture& picture) {
  ModelPicture current = picture;
  bool mark = false;
  int32_t mark_idx = -1;
  for (const Command& c : commands_) {
    if (c.operation == 1) {
      refs_.erase(std::remove_if(refs_.begin(), refs_.end(),
                                 [&](const ModelPicture& p) {
                                   return !p.long_term && p.frame_num == c.value;
                                 }),
                  refs_.end());
    } else if (c.operation == 4) {
      max_long_term_idx_plus1_ = c.value;
      refs_.erase(std::remove_if(refs_.begin(), refs_.end(),
                                 [&](const ModelPicture& p) {
                                   return p.long_term && p.long_term_idx >= c.value;
                                 }),
                  refs_.end());
    } else if (c.operation == 6) {
      refs_.erase(std::remove_if(refs_.begin(), refs_.end(),
                                 [&](const ModelPicture& p) {
                                   return p.long_term && p.long_term_idx == c.value;
                                 }),
                  refs_.end());
      mark = true;
      mark_idx = c.value;
    }
  }
  if (commands_.empty()) {
    // Sliding window: the oldest short-term picture makes room.
    while (static_cast<int32_t>(refs_.size()) >= references_) {
      auto oldest = refs_.end();
      for (auto it = refs_.begin(); it != refs_.end(); ++it) {
        if (!it->long_term && (oldest == refs_.end() || it->frame_num < oldest->frame_num)) {
          oldest = it;
        }
      }
      if (oldest == refs_.end()) return false;
      refs_.erase(oldest);
    }
  }
  if (static_cast<int32_t>(refs_.size()) >= references_) return false;
  if (mark) {
    current.long_term = true;
    current.long_term_idx = mark_idx;
  }
  refs_.push_back(current);
  return true;
}

void AvcFeedbackModel::Coded(const Picture& picture, int32_t coded_type) {
  if (coded_type == 1) {  // IDR: every reference goes
    refs_.clear();
    frame_num_ = 0;
    if (commands_.empty() || commands_.back().operation != 6) {
      commands_ = {{4, std::max(1, ltr_window_)}, {6, 0}};
      current_.acked = std::max(current_.acked, 2);
    }
  }
  current_.unique_index = picture.unique_index;
  current_.pts = picture.pts;
  current_.input_number = picture.input_number;
  current_.frame_num = frame_num_;
  if (!ExecuteCommands(current_)) {
    // No room after the long-term marking: start again from an IDR picture.
    Trace::Add(kTraceWarning, kTraceVideo, -1,
               "Feedback reset: no room in the reference list after picture %d",
               picture.unique_index);
    ++resets_;
    ResetState();
    first_picture_ = false;
    key_frame_requested_ = 1;
    commands_.clear();
    return;
  }
  last_stored_acked_ = current_.acked != 0;
  ++frame_num_;
  commands_.clear();
}

int32_t AvcFeedbackModel::ConnectionState() const {
  if (last_stored_acked_) return 1;
  for (const ModelPicture& p : refs_) {
    if (p.acked == 1) return 1;
  }
  return 0;
}

}  // namespace TavroRTC
