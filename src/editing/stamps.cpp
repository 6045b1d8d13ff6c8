/*
 * Makes PNG bytes for stamps in three ways: from a picture file, by turning an existing PNG, and
 * by drawing a mark from a path. Turning and marks follow the same course: create a pixmap, clear
 * it, draw through a device, close the device, then encode the pixels. MuPDF reports errors by
 * long jumps, so its calls run inside guard or guarded, and the owning handles are created outside
 * those blocks. Picture files go through the raster module instead, and its errors are turned into
 * the one message the user sees.
 */
#include "editing/stamps.h"

#include <sys/stat.h>

#include "editing/raster.h"

#include <algorithm>
#include <cmath>

#include "base/errors.h"
#include "frame/helpers.h"
#include "pdf/mupdf.h"

namespace vm::editing {
namespace {

using pdf::Buffer;
using pdf::guard;
using pdf::guarded;

pdf::Image image_from(const std::string& bytes) {
  // The bytes are copied into the buffer and the image holds its own reference to that buffer, so
  // neither the caller's string nor the local handle has to outlive this call.
  Buffer data(guarded<fz_buffer*>([&](fz_context* c) {
    return fz_new_buffer_from_copied_data(c, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }));
  return pdf::Image(guarded<fz_image*>([&](fz_context* c) { return fz_new_image_from_buffer(c, data.get()); }));
}

// Draws the picture turned counter-clockwise by `ccw` degrees (a quarter-turn multiple), after
// a mirror left to right when `flip`, filling an out_w x out_h picture; PNG bytes.
std::string draw_png(fz_image* image, int ccw, bool flip, int out_w, int out_h, bool alpha) {
  // fz_concat applies its first matrix first. The picture is a unit square, moved so that its
  // centre is the origin, then mirrored, turned, stretched to the output size and moved back. For
  // ccw 90 into 200 x 300, the top right corner (1, 0) becomes (0.5, -0.5), then (-0.5, -0.5),
  // then (-100, -150), and ends at (0, 0), the top left. Only quarter turns map the square onto
  // itself; at other angles the corners would be cut off.
  fz_matrix m = fz_translate(-0.5f, -0.5f);
  if (flip) m = fz_concat(m, fz_scale(-1, 1));
  m = fz_concat(m, fz_rotate(static_cast<float>(-ccw)));  // y points down: a negative angle turns left
  m = fz_concat(m, fz_scale(static_cast<float>(out_w), static_cast<float>(out_h)));
  m = fz_concat(m, fz_translate(out_w / 2.0f, out_h / 2.0f));
  pdf::Pixmap pix(guarded<fz_pixmap*>([&](fz_context* c) {
    return fz_new_pixmap(c, fz_device_rgb(c), out_w, out_h, nullptr, alpha ? 1 : 0);
  }));
  // Clearing "with a value" makes every pixel opaque: a picture with transparency starts clear.
  guard([&](fz_context* c) {
    if (alpha) fz_clear_pixmap(c, pix.get());
    else fz_clear_pixmap_with_value(c, pix.get(), 255);
  });
  pdf::Device dev(guarded<fz_device*>([&](fz_context* c) { return fz_new_draw_device(c, fz_identity, pix.get()); }));
  guard([&](fz_context* c) {
    fz_fill_image(c, dev.get(), image, m, 1, fz_default_color_params);
    // Closing finishes the drawing, so it must come before the pixels are encoded.
    fz_close_device(c, dev.get());
  });
  Buffer png(guarded<fz_buffer*>([&](fz_context* c) { return fz_new_buffer_from_pixmap_as_png(c, pix.get(), fz_default_color_params); }));
  return pdf::to_string(png.get());
}


}  // namespace

std::pair<int, int> png_size(const std::string& png) {
  pdf::Image image = image_from(png);
  return {image.get()->w, image.get()->h};
}

std::pair<std::string, double> picture_png(const std::string& path, int longest) {
  // Only a regular file of a picture's size is read: a pipe or a device would never end.
  constexpr off_t kMaxPictureFile = off_t{256} << 20;
  struct stat st;
  // stat follows links, so a link to a regular file is accepted. The limit is 268,435,456 bytes,
  // and a file of exactly that size still passes.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxPictureFile)
    throw UserError(kUnreadablePicture);
  try {
    raster::Encoded png = raster::file_png(path, longest);
    // Besides refusing an empty picture, this keeps the division below from having a zero height.
    // A result of 800 x 600 answers about 1.33.
    if (png.w < 1 || png.h < 1) throw UserError(kUnreadablePicture);
    return {png.bytes, static_cast<double>(png.w) / png.h};
  } catch (const raster::RasterError&) {
    throw UserError(kUnreadablePicture);
  }
}

std::string turn_png(const std::string& png, int rotation) {
  // C++ keeps the sign in a remainder, so 360 is added before the second one: -90 becomes 270 and
  // 450 becomes 90. The next line rounds down to a quarter turn, so 135 becomes 90, and 45 becomes
  // 0 and returns the input untouched.
  int turn = ((rotation % 360) + 360) % 360;
  turn = turn / 90 * 90;
  if (turn == 0) return png;
  pdf::Image image = image_from(png);
  int w = image.get()->w, h = image.get()->h;
  // A quarter turn swaps the sides: 300 x 200 turned by 90 or 270 is drawn into 200 x 300, while
  // 180 keeps 300 x 200.
  return turn % 180 ? draw_png(image.get(), turn, false, h, w, true) : draw_png(image.get(), turn, false, w, h, true);
}

void stroke_round(fz_context* c, fz_device* dev, fz_path* path, float width, fz_matrix ctm, const float* rgb) {
  fz_stroke_state* stroke = nullptr;
  // fz_var keeps the pointer's value valid after a long jump out of fz_try, so fz_always frees the
  // right object. Don't return from inside the try block, as that would skip MuPDF's clean-up.
  fz_var(stroke);
  fz_try(c) {
    stroke = fz_new_stroke_state(c);
    stroke->linewidth = width;
    stroke->start_cap = stroke->end_cap = stroke->dash_cap = FZ_LINECAP_ROUND;
    stroke->linejoin = FZ_LINEJOIN_ROUND;
    fz_stroke_path(c, dev, path, stroke, ctm, fz_device_rgb(c), rgb, 1, fz_default_color_params);
  }
  fz_always(c) fz_drop_stroke_state(c, stroke);
  fz_catch(c) fz_rethrow(c);
}

std::string mark_png(const std::string& kind, const std::optional<std::string>& colour) {
  // Refusing other kinds here is what lets the last branches below take whatever is left as "dot".
  if (kind != "tick" && kind != "cross" && kind != "dot") throw UserError("Unknown mark.");
  Rgb rgb = hex_rgb(colour, {0.07, 0.09, 0.15});
  float col[3] = {static_cast<float>(rgb[0]), static_cast<float>(rgb[1]), static_cast<float>(rgb[2])};
  // Drawn on a 1600-unit square into 400 pixels: MuPDF's anti-aliasing gives the smooth edges.
  fz_matrix ctm = fz_scale(0.25f, 0.25f);
  pdf::Pixmap pix(guarded<fz_pixmap*>([&](fz_context* c) { return fz_new_pixmap(c, fz_device_rgb(c), 400, 400, nullptr, 1); }));
  guard([&](fz_context* c) { fz_clear_pixmap(c, pix.get()); });
  pdf::Device dev(guarded<fz_device*>([&](fz_context* c) { return fz_new_draw_device(c, fz_identity, pix.get()); }));
  int which = kind == "tick" ? 0 : kind == "cross" ? 1 : 2;
  guard([&](fz_context* c) {
    fz_path* path = nullptr;
    fz_var(path);
    fz_try(c) {
      path = fz_new_path(c);
      if (which == 0) {
        fz_moveto(c, path, 240, 860);
        fz_lineto(c, path, 640, 1280);
        fz_lineto(c, path, 1380, 340);
      } else if (which == 1) {
        fz_moveto(c, path, 320, 320);
        fz_lineto(c, path, 1280, 1280);
        fz_moveto(c, path, 1280, 320);
        fz_lineto(c, path, 320, 1280);
      } else {
        // Four Bézier curves make the circle; 0.5523 times the radius is the usual distance of the
        // control points for a quarter arc. The radius of 360 units becomes 90 pixels.
        const float cx = 800, cy = 800, r = 360, k = 0.5523f * 360;
        fz_moveto(c, path, cx + r, cy);
        fz_curveto(c, path, cx + r, cy + k, cx + k, cy + r, cx, cy + r);
        fz_curveto(c, path, cx - k, cy + r, cx - r, cy + k, cx - r, cy);
        fz_curveto(c, path, cx - r, cy - k, cx - k, cy - r, cx, cy - r);
        fz_curveto(c, path, cx + k, cy - r, cx + r, cy - k, cx + r, cy);
        fz_closepath(c, path);
      }
      if (which == 2) {
        fz_fill_path(c, dev.get(), path, 0, ctm, fz_device_rgb(c), col, 1, fz_default_color_params);
      } else {
        // The 256-unit line is 64 pixels wide after scaling. Its round ends reach 128 units past
        // the points, so the cross, whose ends lie at 320 and 1280, spans 192 to 1408 and stays
        // inside the square.
        stroke_round(c, dev.get(), path, 256, ctm, col);
      }
      fz_close_device(c, dev.get());
    }
    fz_always(c) fz_drop_path(c, path);
    fz_catch(c) fz_rethrow(c);
  });
  Buffer png(guarded<fz_buffer*>([&](fz_context* c) { return fz_new_buffer_from_pixmap_as_png(c, pix.get(), fz_default_color_params); }));
  return pdf::to_string(png.get());
}

}  // namespace vm::editing
