/*
 * Keeps a set of pixels as horizontal rows, each with a sorted list of disjoint, half-open spans,
 * and does set arithmetic on it. rows_ is ordered by each row's bottom, which is its key, and owns
 * the Row objects. AddRect and Subtract split rows at the edges of the incoming shape so that each
 * piece is changed as a whole, then MergeWithPrecedingRow joins neighbours that ended up equal.
 * Intersect builds its rows afresh from two inputs. Iterator turns the rows back into rectangles
 * and relies on no row being left without spans.
 */
#include "modules/desktop_capture/interface/desktop_region.h"

#include <algorithm>

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

namespace {
// With lower_bound this finds the first span whose right is at or beyond value; CompareSpanLeft
// does the same for left.
bool CompareSpanRight(const DesktopRegion::RowSpan& r, int32_t value) { return r.right < value; }
bool CompareSpanLeft(const DesktopRegion::RowSpan& r, int32_t value) { return r.left < value; }
bool CompareSpanSets(const DesktopRegion::RowSpanSet& a, const DesktopRegion::RowSpanSet& b) {
  return a == b;
}
}  // namespace

DesktopRegion::DesktopRegion() {}

DesktopRegion::DesktopRegion(const DesktopRect& rect) { AddRect(rect); }

DesktopRegion::DesktopRegion(const DesktopRect* rects, int count) { AddRects(rects, count); }

DesktopRegion::DesktopRegion(const DesktopRegion& other) { *this = other; }

DesktopRegion::~DesktopRegion() { Clear(); }

DesktopRegion& DesktopRegion::operator=(const DesktopRegion& other) {
  // Without this check Clear would delete the very rows about to be copied.
  if (this == &other) return *this;
  Clear();
  // Rows are copied, not shared, because each region deletes its own. They arrive in key order, so
  // the end is the right hint.
  for (const auto& entry : other.rows_) rows_.emplace_hint(rows_.end(), entry.first, new Row(*entry.second));
  return *this;
}

// Compares the stored rows, not the area, so it depends on equal touching rows having been merged
// by the methods that change a region.
bool DesktopRegion::Equals(const DesktopRegion& region) const {
  if (rows_.size() != region.rows_.size()) return false;
  auto it1 = rows_.begin();
  auto it2 = region.rows_.begin();
  for (; it1 != rows_.end(); ++it1, ++it2) {
    if (it1->first != it2->first || it1->second->top != it2->second->top ||
        it1->second->bottom != it2->second->bottom ||
        !CompareSpanSets(it1->second->spans, it2->second->spans)) {
      return false;
    }
  }
  return true;
}

void DesktopRegion::Clear() {
  for (auto& entry : rows_) delete entry.second;
  rows_.clear();
}

void DesktopRegion::SetRect(const DesktopRect& rect) {
  Clear();
  AddRect(rect);
}

// Walks down the rows from the rectangle's top, handling one strip per turn. Adding x 5-15, y 5-15
// to a region of x 0-10, y 0-10 leaves three rows: y 0-5 with [0, 10), y 5-10 with [0, 15) and y
// 10-15 with [5, 15).
void DesktopRegion::AddRect(const DesktopRect& rect) {
  if (rect.is_empty()) return;
  int32_t top = rect.top();
  // The first row that ends below the rectangle's top.
  Rows::iterator row = rows_.upper_bound(top);
  while (top < rect.bottom()) {
    if (row == rows_.end() || top < row->second->top) {
      // A gap above the next row (or below the last one): a new empty row fills it.
      int32_t bottom = rect.bottom();
      if (row != rows_.end() && row->second->top < bottom) bottom = row->second->top;
      row = rows_.emplace_hint(row, bottom, new Row(top, bottom));
    } else if (top > row->second->top) {
      // The rectangle starts inside the row: split it, keeping the lower part current.
      TAVRO_CHECK(top <= row->second->bottom);
      // The new entry is the upper part because the key is the bottom: the lower part keeps its
      // bottom, so its key stays valid.
      Rows::iterator upper = rows_.emplace_hint(row, top, new Row(row->second->top, top));
      row->second->top = top;
      upper->second->spans = row->second->spans;
    }
    if (rect.bottom() < row->second->bottom) {
      // The rectangle ends inside the row: split it, continuing with the upper part.
      Rows::iterator upper = rows_.emplace_hint(row, rect.bottom(), new Row(top, rect.bottom()));
      row->second->top = rect.bottom();
      // Copied before the new span is added, so that the lower part stays as it was.
      upper->second->spans = row->second->spans;
      row = upper;
    }
    AddSpanToRow(row->second, rect.left(), rect.right());
    top = row->second->bottom;
    MergeWithPrecedingRow(row);
    ++row;
  }
  // The row below the last changed one may now equal it, for instance when the rectangle was
  // already covered and merely cut a row in two.
  if (row != rows_.end()) MergeWithPrecedingRow(row);
}

void DesktopRegion::AddRects(const DesktopRect* rects, int count) {
  for (int i = 0; i < count; ++i) AddRect(rects[i]);
}

void DesktopRegion::AddRegion(const DesktopRegion& region) {
  for (Iterator it(region); !it.IsAtEnd(); it.Advance()) AddRect(it.rect());
}

// Deletes the upper row and stretches the lower one upwards. The caller's iterator and the row's
// key both stay valid, since the bottom does not change.
void DesktopRegion::MergeWithPrecedingRow(Rows::iterator row) {
  if (row == rows_.begin()) return;
  Rows::iterator previous = std::prev(row);
  if (previous->second->bottom == row->second->top &&
      previous->second->spans == row->second->spans) {
    row->second->top = previous->second->top;
    delete previous->second;
    rows_.erase(previous);
  }
}

// Steps through both regions at once and emits one row for each vertical overlap. It clears this
// region first, so neither argument may be this region; IntersectWith swaps the old rows out for
// that reason.
void DesktopRegion::Intersect(const DesktopRegion& region1, const DesktopRegion& region2) {
  Clear();
  Rows::const_iterator it1 = region1.rows_.begin();
  Rows::const_iterator end1 = region1.rows_.end();
  Rows::const_iterator it2 = region2.rows_.begin();
  Rows::const_iterator end2 = region2.rows_.end();
  while (it1 != end1 && it2 != end2) {
    // it1 is the row that starts higher.
    if (it2->second->top < it1->second->top) {
      std::swap(it1, it2);
      std::swap(end1, end2);
    }
    if (it1->second->bottom <= it2->second->top) {
      ++it1;
      continue;
    }
    const int32_t top = it2->second->top;
    const int32_t bottom = std::min(it1->second->bottom, it2->second->bottom);
    Rows::iterator row = rows_.emplace_hint(rows_.end(), bottom, new Row(top, bottom));
    IntersectRows(it1->second->spans, it2->second->spans, &row->second->spans);
    // An empty row has to go, as Iterator checks that the rows it visits have spans.
    if (row->second->spans.empty()) {
      delete row->second;
      rows_.erase(row);
    } else {
      MergeWithPrecedingRow(row);
    }
    // Both rows can end at the same bottom, and then both advance. A row that reaches further down
    // stays for the next overlap.
    if (it1->second->bottom == bottom) ++it1;
    if (it2->second->bottom == bottom) ++it2;
  }
}

// The same walk as in Intersect, along x: [0, 10) and [20, 30) with [5, 25) give [5, 10) and [20,
// 25). Spans that just touch share no pixel and yield nothing.
void DesktopRegion::IntersectRows(const RowSpanSet& set1, const RowSpanSet& set2,
                                  RowSpanSet* output) {
  RowSpanSet::const_iterator it1 = set1.begin();
  RowSpanSet::const_iterator end1 = set1.end();
  RowSpanSet::const_iterator it2 = set2.begin();
  RowSpanSet::const_iterator end2 = set2.end();
  while (it1 != end1 && it2 != end2) {
    if (it2->left < it1->left) {
      std::swap(it1, it2);
      std::swap(end1, end2);
    }
    if (it1->right <= it2->left) {
      ++it1;
      continue;
    }
    const int32_t right = std::min(it1->right, it2->right);
    output->push_back(RowSpan(it2->left, right));
    if (it1->right == right) ++it1;
    if (it2->right == right) ++it2;
  }
}

void DesktopRegion::IntersectWith(const DesktopRegion& region) {
  DesktopRegion old;
  Swap(&old);
  Intersect(old, region);
}

void DesktopRegion::IntersectWith(const DesktopRect& rect) {
  DesktopRegion region;
  region.AddRect(rect);
  IntersectWith(region);
}

// top is where the next strip to process begins. Taking x 2-4, y 3-6 from x 0-10, y 0-10 splits
// the row at 3 and 6; y 3-6 keeps [0, 2) and [4, 10), while the rows above and below keep [0, 10).
void DesktopRegion::Subtract(const DesktopRegion& region) {
  if (region.rows_.empty()) return;
  Rows::const_iterator rowB = region.rows_.begin();
  int32_t top = rowB->second->top;
  Rows::iterator rowA = rows_.upper_bound(top);
  while (rowA != rows_.end() && rowB != region.rows_.end()) {
    if (rowA->second->bottom <= top) {
      MergeWithPrecedingRow(rowA);
      ++rowA;
      continue;
    }
    if (top > rowA->second->top) {
      // top falls inside rowA: split, continuing with the lower part.
      TAVRO_CHECK(top <= rowA->second->bottom);
      Rows::iterator upper = rows_.emplace_hint(rowA, top, new Row(rowA->second->top, top));
      rowA->second->top = top;
      upper->second->spans = rowA->second->spans;
    } else if (top < rowA->second->top) {
      // Nothing of this region lies between top and rowA.
      top = rowA->second->top;
      if (top >= rowB->second->bottom) {
        ++rowB;
        if (rowB != region.rows_.end()) top = rowB->second->top;
        continue;
      }
    }
    if (rowB->second->bottom < rowA->second->bottom) {
      // rowB ends inside rowA: split, continuing with the upper part.
      const int32_t bottom = rowB->second->bottom;
      Rows::iterator upper = rows_.emplace_hint(rowA, bottom, new Row(top, bottom));
      rowA->second->top = bottom;
      upper->second->spans = rowA->second->spans;
      rowA = upper;
    }
    // The result goes to a separate list because SubtractRows still reads the old spans while it
    // writes.
    RowSpanSet spans;
    SubtractRows(rowA->second->spans, rowB->second->spans, &spans);
    spans.swap(rowA->second->spans);
    // Read before rowA may be erased below.
    top = rowA->second->bottom;
    if (top >= rowB->second->bottom) {
      ++rowB;
      if (rowB != region.rows_.end()) top = rowB->second->top;
    }
    if (rowA->second->spans.empty()) {
      // Steps on first, since erasing invalidates the iterator to the erased row.
      Rows::iterator gone = rowA++;
      delete gone->second;
      rows_.erase(gone);
    } else {
      MergeWithPrecedingRow(rowA);
      ++rowA;
    }
  }
  if (rowA != rows_.end()) MergeWithPrecedingRow(rowA);
}

void DesktopRegion::Subtract(const DesktopRect& rect) {
  DesktopRegion region;
  region.AddRect(rect);
  Subtract(region);
}

// Both sets are sorted, so itB just moves forward. [0, 10) and [12, 20) minus [8, 14) give [0, 8)
// and [14, 20): the b span cuts both a spans, and the early break keeps it for the second.
void DesktopRegion::SubtractRows(const RowSpanSet& set_a, const RowSpanSet& set_b,
                                 RowSpanSet* output) {
  RowSpanSet::const_iterator itB = set_b.begin();
  for (const RowSpan& a : set_a) {
    // b spans that end before a starts take nothing from it.
    itB = std::lower_bound(itB, set_b.end(), a.left, CompareSpanRight);
    if (itB == set_b.end() || a.right < itB->left) {
      output->push_back(a);
      continue;
    }
    // pos is the left end of what remains of a; each gap before a b span is emitted and pos then
    // jumps past that span.
    int32_t pos = a.left;
    while (itB != set_b.end() && itB->left < a.right) {
      if (itB->left > pos) output->push_back(RowSpan(pos, itB->left));
      if (itB->right > pos) {
        pos = itB->right;
        // This b span may reach into the next a span: keep it.
        if (pos >= a.right) break;
      }
      ++itB;
    }
    if (pos < a.right) output->push_back(RowSpan(pos, a.right));
  }
}

void DesktopRegion::Translate(int32_t dx, int32_t dy) {
  Rows newRows;
  for (auto& entry : rows_) {
    Row* row = entry.second;
    row->top += dy;
    row->bottom += dy;
    if (dx != 0) {
      for (RowSpan& span : row->spans) {
        span.left += dx;
        span.right += dx;
      }
    }
    // The key is the bottom, so a vertical move needs a new map. It takes over the same Row
    // objects, and a common shift keeps their order; a purely horizontal move leaves the map
    // alone.
    if (dy != 0) newRows.emplace_hint(newRows.end(), row->bottom, row);
  }
  if (dy != 0) rows_.swap(newRows);
}

void DesktopRegion::Swap(DesktopRegion* region) { rows_.swap(region->rows_); }

// Looks for exactly this span: one that merely covers it does not count.
bool DesktopRegion::IsSpanInRow(const Row& row, const RowSpan& span) {
  auto it = std::lower_bound(row.spans.begin(), row.spans.end(), span.left, CompareSpanLeft);
  return it != row.spans.end() && *it == span;
}

// Keeps the spans sorted and apart, joining those that overlap or touch. Adding [5, 20) to [0, 5),
// [10, 15), [20, 25) leaves the single span [0, 25).
void DesktopRegion::AddSpanToRow(Row* row, int32_t left, int32_t right) {
  // Spans arriving left to right are appended without a search.
  if (row->spans.empty() || left > row->spans.back().right) {
    row->spans.push_back(RowSpan(left, right));
    return;
  }
  // The first span that ends at or after left, and the first that starts after right.
  RowSpanSet::iterator start =
      std::lower_bound(row->spans.begin(), row->spans.end(), left, CompareSpanRight);
  TAVRO_CHECK(start != row->spans.end());
  // right + 1 lets a span that starts exactly at right be joined too.
  RowSpanSet::iterator end =
      std::lower_bound(start, row->spans.end(), right + 1, CompareSpanLeft);
  // No span lies between start and end, so the new one touches nothing: [8, 12) goes between [0,
  // 5) and [20, 25) unchanged.
  if (end == row->spans.begin() || std::prev(end) < start) {
    row->spans.insert(start, RowSpan(left, right));
    return;
  }
  RowSpanSet::iterator last = std::prev(end);
  left = std::min(left, start->left);
  right = std::max(right, last->right);
  *start = RowSpan(left, right);
  row->spans.erase(std::next(start), end);
}

// The region must outlive the iterator and stay unchanged meanwhile, as row_ and row_span_ point
// into its rows.
DesktopRegion::Iterator::Iterator(const DesktopRegion& region)
    : region_(region), row_(region.rows_.begin()), previous_row_(region.rows_.end()) {
  if (!IsAtEnd()) {
    TAVRO_CHECK(!row_->second->spans.empty());
    row_span_ = row_->second->spans.begin();
    UpdateCurrentRect();
  }
}

bool DesktopRegion::Iterator::IsAtEnd() const { return row_ == region_.rows_.end(); }

// Goes left to right within a row, then down. For y 0-5 with [0, 10) and y 5-10 with [0, 10) and
// [20, 30), the first rectangle is x 0-10, y 0-10; the second row's [0, 10) is then skipped and x
// 20-30, y 5-10 follows.
void DesktopRegion::Iterator::Advance() {
  TAVRO_CHECK(!IsAtEnd());
  while (true) {
    ++row_span_;
    if (row_span_ == row_->second->spans.end()) {
      previous_row_ = row_;
      ++row_;
      if (row_ != region_.rows_.end()) {
        TAVRO_CHECK(!row_->second->spans.empty());
        row_span_ = row_->second->spans.begin();
      }
    }
    if (IsAtEnd()) return;
    // A span the touching row above also holds was returned merged into that row's rectangle.
    if (previous_row_ != region_.rows_.end() &&
        previous_row_->second->bottom == row_->second->top &&
        IsSpanInRow(*previous_row_->second, *row_span_)) {
      continue;
    }
    break;
  }
  UpdateCurrentRect();
}

// Extends the current span downwards through touching rows that hold the identical span; a gap or
// a span of another width ends the rectangle.
void DesktopRegion::Iterator::UpdateCurrentRect() {
  int32_t bottom;
  Rows::const_iterator bottomRow = row_;
  Rows::const_iterator previous;
  do {
    bottom = bottomRow->second->bottom;
    previous = bottomRow;
    ++bottomRow;
  } while (bottomRow != region_.rows_.end() &&
           previous->second->bottom == bottomRow->second->top &&
           IsSpanInRow(*bottomRow->second, *row_span_));
  rect_ = DesktopRect::MakeLTRB(row_span_->left, row_->second->top, row_span_->right, bottom);
}

}  // namespace TavroRTC
