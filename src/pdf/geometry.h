// Page space and display space. Page space is the unrotated page, origin at the top left of its
// visible box, y downwards, one unit per point. Display space is the page as shown, its
// rotation (clockwise) applied, origin at the top left of the shown page.
#pragma once

#include <algorithm>

namespace vm::pdf {

struct Point {
  double x = 0, y = 0;
};

struct Rect {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  double width() const { return x1 - x0; }
  double height() const { return y1 - y0; }
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  Rect normalised() const {
    return {std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)};
  }
  // Touching edges do not count.
  bool intersects(const Rect& o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
  Rect intersect(const Rect& o) const {
    return {std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
  }
};

// The unrotated size of a page and its rotation: all that the mapping between spaces needs.
struct PageShape {
  double w = 0, h = 0;  // unrotated
  int rotation = 0;     // 0, 90, 180 or 270
  double shown_w() const { return rotation % 180 ? h : w; }
  double shown_h() const { return rotation % 180 ? w : h; }

  Point to_display(Point p) const {
    switch (rotation) {
      case 90: return {h - p.y, p.x};
      case 180: return {w - p.x, h - p.y};
      case 270: return {p.y, w - p.x};
      default: return p;
    }
  }
  Point to_page(Point d) const {
    switch (rotation) {
      case 90: return {d.y, h - d.x};
      case 180: return {w - d.x, h - d.y};
      case 270: return {w - d.y, d.x};
      default: return d;
    }
  }
  Rect to_display(const Rect& r) const { return map(r, [this](Point p) { return to_display(p); }); }
  Rect to_page(const Rect& r) const { return map(r, [this](Point p) { return to_page(p); }); }

 private:
  template <class F>
  static Rect map(const Rect& r, F f) {
    Point a = f({r.x0, r.y0}), b = f({r.x1, r.y1});
    return Rect{a.x, a.y, b.x, b.y}.normalised();
  }
};

}  // namespace vm::pdf
