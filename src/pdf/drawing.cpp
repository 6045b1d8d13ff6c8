// SPDX-License-Identifier: AGPL-3.0-or-later
#include "pdf/drawing.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace vm::pdf {
namespace {

// Enough for the pictures of a few views drawing at once; a giant zoomed page is not kept.
constexpr size_t kKept = 4;
constexpr size_t kMostKept = size_t{32} << 20;
// Sizes are rounded up so that pages a few points apart share buffers.
constexpr size_t kStep = size_t{256} << 10;

struct Kept {
  std::unique_ptr<unsigned char[]> data;
  size_t capacity;
};

std::mutex g_pool_lock;
std::vector<Kept>& pool() {
  static auto* kept = new std::vector<Kept>();  // never destroyed: loans may end after exit begins
  return *kept;
}

}  // namespace

PixelLoan::PixelLoan(size_t bytes) : size_(bytes) {
  {
    std::lock_guard hold(g_pool_lock);
    auto& kept = pool();
    auto best = kept.end();
    for (auto it = kept.begin(); it != kept.end(); ++it)
      if (it->capacity >= bytes && (best == kept.end() || it->capacity < best->capacity)) best = it;
    if (best != kept.end()) {
      data_ = std::move(best->data);
      capacity_ = best->capacity;
      kept.erase(best);
      return;
    }
  }
  capacity_ = std::max<size_t>(kStep, (bytes + kStep - 1) / kStep * kStep);
  data_.reset(new unsigned char[capacity_]);
}

PixelLoan::~PixelLoan() {
  if (!data_ || capacity_ > kMostKept) return;
  std::lock_guard hold(g_pool_lock);
  auto& kept = pool();
  if (kept.size() < kKept) {
    kept.push_back({std::move(data_), capacity_});
    return;
  }
  // Full: the smallest goes, so that the sizes in use stay.
  auto smallest = std::min_element(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.capacity < b.capacity; });
  if (smallest->capacity < capacity_) *smallest = {std::move(data_), capacity_};
}

fz_irect drawn_area(fz_display_list* list, double zoom) {
  const fz_matrix ctm = fz_scale(static_cast<float>(zoom), static_cast<float>(zoom));
  return guarded<fz_irect>([&](fz_context* c) { return fz_round_rect(fz_transform_rect(fz_bound_display_list(c, list), ctm)); });
}

void draw_into(fz_display_list* list, double zoom, const fz_irect& area, unsigned char* pixels, bool white) {
  const size_t width = static_cast<size_t>(std::max(0, area.x1 - area.x0));
  const size_t height = static_cast<size_t>(std::max(0, area.y1 - area.y0));
  if (!white) std::memset(pixels, 255, width * 3 * height);
  const fz_matrix ctm = fz_scale(static_cast<float>(zoom), static_cast<float>(zoom));
  Pixmap pix(guarded<fz_pixmap*>(
      [&](fz_context* c) { return fz_new_pixmap_with_bbox_and_data(c, fz_device_rgb(c), area, nullptr, 0, pixels); }));
  Device dev(guarded<fz_device*>([&](fz_context* c) { return fz_new_draw_device(c, ctm, pix.get()); }));
  guard([&](fz_context* c) {
    fz_run_display_list(c, list, dev.get(), fz_identity, fz_infinite_rect, nullptr);
    fz_close_device(c, dev.get());
  });
}

}  // namespace vm::pdf
