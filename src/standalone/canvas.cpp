/*
 * Wraps the caller's pixels in a pixmap, paints it white and replays the display list into it, so
 * the picture is ready in the caller's memory without a copy.
 */
#include "standalone/canvas.h"

#include <cmath>

namespace vm::standalone {

using pdf::guard;
using pdf::guarded;

void draw_into(fz_display_list* list, double zoom, const pdf::Rect& area, unsigned char* pixels, int stride) {
  int x = static_cast<int>(std::floor(area.x0)), y = static_cast<int>(std::floor(area.y0));
  int w = static_cast<int>(std::lround(area.width())), h = static_cast<int>(std::lround(area.height()));
  if (w <= 0 || h <= 0) return;
  pdf::Pixmap pix(guarded<fz_pixmap*>([&](fz_context* c) {
    return fz_new_pixmap_with_data(c, fz_device_bgr(c), w, h, nullptr, 1, stride, pixels);
  }));
  fz_pixmap* p = pix.get();
  guard([&](fz_context* c) {
    fz_set_pixmap_resolution(c, p, 72, 72);
    // Moving the pixmap's origin to the area's corner lets drawing keep the page's own pixel
    // coordinates: with area.x0 = 300, page pixel 300 lands in the first column.
    p->x = x;
    p->y = y;
    fz_clear_pixmap_with_value(c, p, 255);
  });
  pdf::Device dev(guarded<fz_device*>([&](fz_context* c) { return fz_new_draw_device(c, fz_identity, p); }));
  fz_matrix ctm = fz_scale(static_cast<float>(zoom), static_cast<float>(zoom));
  fz_rect clip = fz_make_rect(static_cast<float>(x), static_cast<float>(y), static_cast<float>(x + w), static_cast<float>(y + h));
  guard([&](fz_context* c) {
    fz_run_display_list(c, list, dev.get(), ctm, clip, nullptr);
    fz_close_device(c, dev.get());
  });
}

}  // namespace vm::standalone
