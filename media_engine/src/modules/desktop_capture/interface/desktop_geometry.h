// Points, sizes and rectangles of desktop capture, in pixels.
#pragma once

#include <algorithm>
#include <cstdint>

namespace TavroRTC {

// A pair of pixel coordinates that serves both as a position and as an offset. add and subtract
// return new vectors and leave their operands alone; set alone changes one in place.
class DesktopVector {
 public:
  DesktopVector() : x_(0), y_(0) {}
  DesktopVector(int32_t x, int32_t y) : x_(x), y_(y) {}
  int32_t x() const { return x_; }
  int32_t y() const { return y_; }
  bool equals(const DesktopVector& other) const { return x_ == other.x_ && y_ == other.y_; }
  void set(int32_t x, int32_t y) {
    x_ = x;
    y_ = y;
  }
  DesktopVector add(const DesktopVector& other) const {
    return DesktopVector(x_ + other.x_, y_ + other.y_);
  }
  DesktopVector subtract(const DesktopVector& other) const {
    return DesktopVector(x_ - other.x_, y_ - other.y_);
  }

 private:
  int32_t x_;
  int32_t y_;
};

class DesktopSize {
 public:
  DesktopSize() : width_(0), height_(0) {}
  DesktopSize(int32_t width, int32_t height) : width_(width), height_(height) {}
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  // A negative dimension counts as empty too, since the constructor accepts any values.
  bool is_empty() const { return width_ <= 0 || height_ <= 0; }
  bool equals(const DesktopSize& other) const {
    return width_ == other.width_ && height_ == other.height_;
  }

 private:
  int32_t width_;
  int32_t height_;
};

// Stores the four edges, not a size: left and top belong to the rectangle, right and bottom lie
// just past it. The constructor taking edges is private, so callers pick a factory whose name says
// what the four numbers mean.
class DesktopRect {
 public:
  static DesktopRect MakeSize(const DesktopSize& size) {
    return DesktopRect(0, 0, size.width(), size.height());
  }
  static DesktopRect MakeWH(int32_t width, int32_t height) { return DesktopRect(0, 0, width, height); }
  static DesktopRect MakeXYWH(int32_t x, int32_t y, int32_t width, int32_t height) {
    // Turns the size into exclusive edges: (2, 3, 4, 5) gives right 6 and bottom 8.
    return DesktopRect(x, y, x + width, y + height);
  }
  static DesktopRect MakeLTRB(int32_t left, int32_t top, int32_t right, int32_t bottom) {
    return DesktopRect(left, top, right, bottom);
  }

  DesktopRect() : left_(0), top_(0), right_(0), bottom_(0) {}

  int32_t left() const { return left_; }
  int32_t top() const { return top_; }
  int32_t right() const { return right_; }
  int32_t bottom() const { return bottom_; }
  // Negative when the edges are inverted, which MakeLTRB does not prevent; check is_empty first.
  int32_t width() const { return right_ - left_; }
  int32_t height() const { return bottom_ - top_; }
  DesktopVector top_left() const { return DesktopVector(left_, top_); }
  DesktopSize size() const { return DesktopSize(width(), height()); }

  bool is_empty() const { return left_ >= right_ || top_ >= bottom_; }
  // Compares edges, so two empty rectangles at different places are not equal.
  bool equals(const DesktopRect& other) const {
    return left_ == other.left_ && top_ == other.top_ && right_ == other.right_ &&
           bottom_ == other.bottom_;
  }
  // Half-open test: with edges 0 and 10, 9 is inside and 10 is not, so a point on an edge shared
  // by two adjacent rectangles belongs to one of them.
  bool Contains(const DesktopVector& point) const {
    return point.x() >= left_ && point.x() < right_ && point.y() >= top_ && point.y() < bottom_;
  }
  // An empty intersection becomes all zeros.
  void IntersectWith(const DesktopRect& other) {
    left_ = std::max(left_, other.left_);
    top_ = std::max(top_, other.top_);
    right_ = std::min(right_, other.right_);
    bottom_ = std::min(bottom_, other.bottom_);
    // Disjoint inputs leave inverted edges: 0..10 with 20..30 gives left 20 and right 10, a width
    // of -10 without this reset.
    if (is_empty()) left_ = top_ = right_ = bottom_ = 0;
  }
  void Translate(int32_t dx, int32_t dy) {
    left_ += dx;
    top_ += dy;
    right_ += dx;
    bottom_ += dy;
  }

 private:
  DesktopRect(int32_t left, int32_t top, int32_t right, int32_t bottom)
      : left_(left), top_(top), right_(right), bottom_(bottom) {}

  int32_t left_;
  int32_t top_;
  int32_t right_;
  int32_t bottom_;
};

}  // namespace TavroRTC
