// SPDX-License-Identifier: AGPL-3.0-or-later
// Drawing display lists on many threads at once. A page picture's pixels are a few megabytes
// that are written once and dropped: taken fresh from the system each time, every page costs
// its first touch of that memory (and a zeroing), which is most of the drawing on a busy
// machine. Here they come from a small pool of buffers kept for the next picture.
#pragma once

#include <cstddef>
#include <memory>

#include "pdf/mupdf.h"

namespace vm::pdf {

// Pixels on loan from the pool; they go back when the loan ends. Not zeroed.
class PixelLoan {
 public:
  explicit PixelLoan(size_t bytes);
  ~PixelLoan();
  PixelLoan(const PixelLoan&) = delete;
  PixelLoan& operator=(const PixelLoan&) = delete;
  unsigned char* data() const noexcept { return data_.get(); }
  size_t size() const noexcept { return size_; }

 private:
  std::unique_ptr<unsigned char[]> data_;
  size_t capacity_ = 0, size_ = 0;
};

// The area `list` covers at `zoom` pixels per point, in device pixels.
fz_irect drawn_area(fz_display_list* list, double zoom);

// Draws `list` at `zoom` on white into `pixels` (RGB, no alpha, rows packed: at least
// 3 x width x height bytes of `area`, as drawn_area answers); `white` when they are white already.
void draw_into(fz_display_list* list, double zoom, const fz_irect& area, unsigned char* pixels, bool white = false);

}  // namespace vm::pdf
