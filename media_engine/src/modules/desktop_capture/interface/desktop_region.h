// A set of pixels as rows of spans. Rows are keyed by their bottom and do not overlap; the
// spans of a row are sorted and neither overlap nor touch; no row is empty; two rows that touch
// vertically never hold the same spans (they are one row). Not thread-safe.
#pragma once

#include <map>
#include <vector>

#include "modules/desktop_capture/interface/desktop_geometry.h"

namespace TavroRTC {

class DesktopRegion {
 public:
  struct RowSpan {
    RowSpan(int32_t left, int32_t right) : left(left), right(right) {}
    bool operator==(const RowSpan& that) const { return left == that.left && right == that.right; }
    int32_t left;
    int32_t right;
  };
  typedef std::vector<RowSpan> RowSpanSet;

  struct Row {
    Row(int32_t top, int32_t bottom) : top(top), bottom(bottom) {}
    int32_t top;
    int32_t bottom;
    RowSpanSet spans;
  };
  // Rows by their bottom.
  typedef std::map<int, Row*> Rows;

  // Walks the region as maximal rectangles: a span is merged down through the touching rows
  // that hold the same span.
  class Iterator {
   public:
    explicit Iterator(const DesktopRegion& target);
    bool IsAtEnd() const;
    void Advance();
    const DesktopRect& rect() const { return rect_; }

   private:
    void UpdateCurrentRect();

    const DesktopRegion& region_;
    Rows::const_iterator row_;
    Rows::const_iterator previous_row_;
    RowSpanSet::const_iterator row_span_;
    DesktopRect rect_;
  };

  DesktopRegion();
  explicit DesktopRegion(const DesktopRect& rect);
  DesktopRegion(const DesktopRect* rects, int count);
  DesktopRegion(const DesktopRegion& other);
  ~DesktopRegion();
  DesktopRegion& operator=(const DesktopRegion& other);

  bool is_empty() const { return rows_.empty(); }
  bool Equals(const DesktopRegion& region) const;
  void Clear();
  void SetRect(const DesktopRect& rect);
  void AddRect(const DesktopRect& rect);
  void AddRects(const DesktopRect* rects, int count);
  void AddRegion(const DesktopRegion& region);
  // This region becomes region1 ∩ region2.
  void Intersect(const DesktopRegion& region1, const DesktopRegion& region2);
  void IntersectWith(const DesktopRegion& region);
  void IntersectWith(const DesktopRect& rect);
  void Subtract(const DesktopRegion& region);
  void Subtract(const DesktopRect& rect);
  void Translate(int32_t dx, int32_t dy);
  void Swap(DesktopRegion* region);

  const Rows& rows() const { return rows_; }

 private:
  static void IntersectRows(const RowSpanSet& set1, const RowSpanSet& set2, RowSpanSet* output);
  static void SubtractRows(const RowSpanSet& set_a, const RowSpanSet& set_b, RowSpanSet* output);
  static bool IsSpanInRow(const Row& row, const RowSpan& rect);
  static void AddSpanToRow(Row* row, int32_t left, int32_t right);
  void MergeWithPrecedingRow(Rows::iterator row);

  Rows rows_;
};

}  // namespace TavroRTC
