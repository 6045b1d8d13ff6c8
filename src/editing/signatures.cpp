/*
 * Keeps a signature and a set of initials, each as a JSON record in its own file, and turns
 * records into PNG pictures. A record holds drawn strokes, a typed name with an optional font, or
 * a picture already reduced to ink on a transparent ground. What the caller sends goes through
 * _build_signature, which checks and normalises it before it is saved or previewed. signature_art
 * then renders the record large, crops it to its ink and returns the aspect ratio with it.
 * Operations that take a slot call slot_file first for its error, because load_signature answers
 * an unknown slot with null.
 */
#include "editing/signatures.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "base/errors.h"
#include "editing/font_index.h"
#include "editing/raster.h"
#include "editing/stamps.h"
#include "frame/docmemory.h"
#include "frame/helpers.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "pdf/mupdf.h"

namespace vm::editing {
namespace {

namespace fs = std::filesystem;
using pdf::guard;
using pdf::guarded;

// Each hint is looked for anywhere inside a font index key, so a short one such as "rage" also
// matches in the middle of a longer name.
constexpr const char* kHints[] = {"segoescript", "segoeprint", "inkfree", "gabriola", "lucidahandwriting", "brushscript",
                                  "freestylescript", "frenchscript", "mistral", "vladimirscript", "edwardianscript",
                                  "kunstler", "palacescript", "monotypecorsiva", "bradleyhand", "snellroundhand",
                                  "zapfino", "pristina", "vivaldi", "rage", "harlow", "greatvibes", "dancingscript",
                                  "pacifico", "satisfy", "caveat"};
// Each font offered travels whole inside the answer as a data URL, so large files are left out.
constexpr size_t kMaxFontBytes = 2097152;

// A colour that is missing, empty or not a string becomes the default ink; whether the string is a
// real colour is not tested here.
std::string colour_of(const json& r) {
  return r.contains("colour") && r["colour"].is_string() && !r["colour"].get<std::string>().empty()
             ? r["colour"].get<std::string>()
             : kDefaultInk;
}

pdf::Pixmap canvas(int w, int h) {
  pdf::Pixmap pix(guarded<fz_pixmap*>([&](fz_context* c) { return fz_new_pixmap(c, fz_device_rgb(c), w, h, nullptr, 1); }));
  // A new pixmap's samples are not set, and ink_box relies on alpha being zero wherever nothing
  // was drawn.
  guard([&](fz_context* c) { fz_clear_pixmap(c, pix.get()); });
  return pix;
}

std::string png_of(fz_pixmap* pix) {
  pdf::Buffer b(guarded<fz_buffer*>([&](fz_context* c) { return fz_new_buffer_from_pixmap_as_png(c, pix, fz_default_color_params); }));
  return pdf::to_string(b.get());
}

// Strokes through their points, `width` pixels wide with round joins and caps.
void draw_strokes(fz_pixmap* pix, const json& strokes, double width, const Rgb& rgb) {
  // Points are fractions of the canvas: (0.5, 0.5) on 2080 by 800 is pixel (1040, 400).
  int w = pix->w, h = pix->h;
  float col[3] = {static_cast<float>(rgb[0]), static_cast<float>(rgb[1]), static_cast<float>(rgb[2])};
  std::vector<std::vector<fz_point>> lines;
  for (const auto& s : strokes) {
    if (!s.is_array() || s.size() < 2) continue;
    std::vector<fz_point> pts;
    for (const auto& p : s)
      if (p.is_array() && p.size() >= 2 && p[0].is_number() && p[1].is_number())
        pts.push_back(fz_make_point(static_cast<float>(p[0].get<double>() * w), static_cast<float>(p[1].get<double>() * h)));
    // A stroke needs two usable points, so a single tap leaves no ink, and line[0] below exists
    // for every line kept.
    if (pts.size() >= 2) lines.push_back(std::move(pts));
  }
  pdf::Device dev(guarded<fz_device*>([&](fz_context* c) { return fz_new_draw_device(c, fz_identity, pix); }));
  float lw = static_cast<float>(width);
  // MuPDF's errors leave by longjmp, which skips C++ destructors, so the vectors are filled before
  // this block. fz_var keeps `path` correct for the clean-up after such a jump.
  guard([&](fz_context* c) {
    fz_path* path = nullptr;
    fz_var(path);
    fz_try(c) {
      path = fz_new_path(c);
      for (const auto& line : lines) {
        // The moveto starts a new piece of the one path, so the end of a stroke is not joined to
        // the next one.
        fz_moveto(c, path, line[0].x, line[0].y);
        for (size_t k = 1; k < line.size(); ++k) fz_lineto(c, path, line[k].x, line[k].y);
      }
      stroke_round(c, dev.get(), path, lw, fz_identity, col);
      // The device must be closed to finish its drawing; dropping it alone does not do that.
      fz_close_device(c, dev.get());
    }
    fz_always(c) fz_drop_path(c, path);
    fz_catch(c) fz_rethrow(c);
  });
}

// A font file that will not load, perhaps removed since the record was saved, gives way to the
// built-in italic. The caller owns the font and must drop it.
fz_font* load_font(const std::optional<std::string>& file) {
  if (file) {
    try {
      return guarded<fz_font*>([&](fz_context* c) { return fz_new_font_from_file(c, nullptr, file->c_str(), 0, 0); });
    } catch (const pdf::MupdfError&) {
    }
  }
  return guarded<fz_font*>([&](fz_context* c) { return fz_new_base14_font(c, "Times-Italic"); });
}

// The name drawn centred, at the first size from H down by 0.85 at which it fits W-20 x H-20.
void draw_name(fz_pixmap* pix, const std::string& name, const std::optional<std::string>& file, const Rgb& rgb) {
  int w = pix->w, h = pix->h;
  fz_font* font = load_font(file);
  float col[3] = {static_cast<float>(rgb[0]), static_cast<float>(rgb[1]), static_cast<float>(rgb[2])};
  fz_text* text = nullptr;
  fz_rect box = fz_empty_rect;
  try {
    // From a height of 600 the sizes run 600, 510, 433 and so on. Once the next would be 8 or less
    // the loop ends, and the name is drawn at the current size even if it is still too wide.
    for (int size = h;; size = static_cast<int>(size * 0.85)) {
      guard([&](fz_context* c) {
        fz_drop_text(c, text);
        // Cleared before the next call, so that if fz_new_text throws, the handler below doesn't
        // drop the old text a second time.
        text = nullptr;
        text = fz_new_text(c);
        // The negative height turns the glyphs upright, since the canvas counts y downwards.
        fz_show_string(c, text, font, fz_scale(static_cast<float>(size), static_cast<float>(-size)), name.c_str(), 0, 0,
                       FZ_BIDI_LTR, FZ_LANG_UNSET);
        box = fz_bound_text(c, text, nullptr, fz_identity);
      });
      bool fits = box.x1 - box.x0 <= w - 20 && box.y1 - box.y0 <= h - 20;
      if (fits || static_cast<int>(size * 0.85) <= 8) break;
    }
    // The bounds need not start at zero, so their corner is taken off. On a canvas 1800 wide, text
    // from -10 to 790 is moved by 510 and covers 500 to 1300.
    fz_matrix at = fz_translate((w - (box.x1 - box.x0)) / 2 - box.x0, (h - (box.y1 - box.y0)) / 2 - box.y0);
    pdf::Device dev(guarded<fz_device*>([&](fz_context* c) { return fz_new_draw_device(c, fz_identity, pix); }));
    guard([&](fz_context* c) {
      fz_fill_text(c, dev.get(), text, at, fz_device_rgb(c), col, 1, fz_default_color_params);
      fz_close_device(c, dev.get());
    });
  } catch (...) {
    // Text and font are plain pointers with no owner object, so they are dropped on both ways out.
    fz_drop_text(pdf::ctx(), text);
    fz_drop_font(pdf::ctx(), font);
    throw;
  }
  fz_drop_text(pdf::ctx(), text);
  fz_drop_font(pdf::ctx(), font);
}

// The pixmap's box of pixels that are not fully transparent; empty when there are none.
fz_irect ink_box(fz_pixmap* pix) {
  int w = pix->w, h = pix->h, n = pix->n;
  // x1 stays -1 when no pixel has alpha, which is the last component of each pixel. The returned
  // right and bottom edges lie one past the ink, as fz_irect expects.
  int x0 = w, y0 = h, x1 = -1, y1 = -1;
  for (int y = 0; y < h; ++y) {
    const unsigned char* row = pix->samples + static_cast<ptrdiff_t>(y) * pix->stride;
    for (int x = 0; x < w; ++x)
      if (row[x * n + n - 1]) {
        x0 = std::min(x0, x);
        x1 = std::max(x1, x);
        y0 = std::min(y0, y);
        y1 = std::max(y1, y);
      }
  }
  if (x1 < 0) return fz_empty_irect;
  return {x0, y0, x1 + 1, y1 + 1};
}

pdf::Pixmap decode_png(const std::string& png) {
  // The bytes are copied, so the buffer doesn't depend on the caller's string.
  pdf::Buffer b(guarded<fz_buffer*>([&](fz_context* c) {
    return fz_new_buffer_from_copied_data(c, reinterpret_cast<const unsigned char*>(png.data()), png.size());
  }));
  pdf::Image im(guarded<fz_image*>([&](fz_context* c) { return fz_new_image_from_buffer(c, b.get()); }));
  return pdf::Pixmap(guarded<fz_pixmap*>([&](fz_context* c) { return fz_get_pixmap_from_image(c, im.get(), nullptr, nullptr, nullptr, nullptr); }));
}

// Turns a photo of ink on paper into a cropped PNG with transparent paper. The lighting is evened
// out block by block, a cut below the commonest level separates ink from paper, specks are
// cleared, and what remains sets the crop. The ink keeps the photo's own colours; the evened
// levels only decide its alpha.
std::string clean_photo(const std::string& path) {
  raster::Encoded upright;
  try {
    upright = raster::file_png(path, SIG_IMAGE_MAX);
  } catch (const raster::RasterError&) {
    throw UserError(kUnreadablePicture);
  }
  pdf::Pixmap pix = decode_png(upright.bytes);
  fz_context* c = pdf::ctx();
  int w = fz_pixmap_width(c, pix.get()), h = fz_pixmap_height(c, pix.get()), n = fz_pixmap_components(c, pix.get());
  int colours = fz_pixmap_colorants(c, pix.get());
  std::vector<int> grey(static_cast<size_t>(w) * h);
  std::string rgba(static_cast<size_t>(w) * h * 4, '\0');
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const unsigned char* s = fz_pixmap_samples(c, pix.get()) + y * fz_pixmap_stride(c, pix.get()) + x * n;
      // A grey picture has one colour component, which is used for all three.
      int r = s[0], g = colours >= 3 ? s[1] : s[0], b = colours >= 3 ? s[2] : s[0];
      int level = (r * 299 + g * 587 + b * 114) / 1000;
      grey[static_cast<size_t>(y) * w + x] = level;
      char* o = &rgba[(static_cast<size_t>(y) * w + x) * 4];
      o[0] = static_cast<char>(r);
      o[1] = static_cast<char>(g);
      o[2] = static_cast<char>(b);
    }
  // A photo's paper is seldom even: lit from one side, shaded at an edge. Each pixel is judged
  // against the paper around it (the brightest of the nearby blocks' light levels), so shading
  // is paper and only ink is ink.
  const int block = std::max(16, std::min(w, h) / 8);
  // Rounded up so that the partly filled blocks at the right and bottom edges count too. A picture
  // of 1000 by 400 has blocks of 50, so 20 across and 8 down.
  const int bw = (w + block - 1) / block, bh = (h + block - 1) / block;
  std::vector<int> light(static_cast<size_t>(bw) * bh, 255);
  for (int by = 0; by < bh; ++by)
    for (int bx = 0; bx < bw; ++bx) {
      // This n counts the block's pixels and hides the component count outside.
      int counts[256] = {0}, n = 0;
      for (int y = by * block; y < std::min(h, (by + 1) * block); ++y)
        for (int x = bx * block; x < std::min(w, (bx + 1) * block); ++x, ++n) ++counts[grey[static_cast<size_t>(y) * w + x]];
      // The level nine in ten pixels of the block are at or below: paper, where ink is thin.
      int seen = 0, level = 0;
      while (level < 255 && (seen += counts[level]) < n * 9 / 10) ++level;
      light[static_cast<size_t>(by) * bw + bx] = level;
    }
  std::vector<int> paper(light.size());
  for (int by = 0; by < bh; ++by)
    for (int bx = 0; bx < bw; ++bx) {
      int best = 0;
      // A block mostly filled with ink takes its paper level from a brighter neighbour.
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          int y = by + dy, x = bx + dx;
          if (x >= 0 && y >= 0 && x < bw && y < bh) best = std::max(best, light[static_cast<size_t>(y) * bw + x]);
        }
      // At least 1, because the next step divides by it.
      paper[static_cast<size_t>(by) * bw + bx] = std::max(best, 1);
    }
  int levels[256] = {0};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int& g = grey[static_cast<size_t>(y) * w + x];
      // On paper of level 150, ink at 60 becomes 102 and slightly shaded paper at 140 becomes 238.
      // Pixels brighter than their paper stop at 255, which also keeps the index into `levels` in
      // range.
      g = std::min(255, g * 255 / paper[static_cast<size_t>(y / block) * bw + x / block]);
      ++levels[g];
    }
  int background = static_cast<int>(std::max_element(levels, levels + 256) - levels);
  // The floor of 60 keeps the cut above zero for the division below, even when the commonest level
  // is dark.
  int cut = std::max(60, background - 60);
  // 0 is paper, 1 is ink not yet visited, 2 is ink already assigned to a piece.
  std::vector<unsigned char> ink(static_cast<size_t>(w) * h, 0);
  for (size_t k = 0; k < ink.size(); ++k) {
    int level = grey[k];
    // With a cut of 195, level 195 gets alpha 80, level 100 gets 204 and level 0 gets 255. The
    // added 80 keeps faint ink visible and makes alpha above zero mean ink.
    int alpha = level > cut ? 0 : std::min(255, (cut - level) * 255 / cut + 80);
    rgba[k * 4 + 3] = static_cast<char>(alpha);
    ink[k] = alpha > 0;
  }
  // Specks of grain or dust are no ink: pieces of a few pixels are cleared, and the picture is
  // cropped to what is left.
  const size_t speck = 12;
  // `piece` is both the queue and the list of the piece's pixels: it grows while `at` walks it.
  // Pixels are marked as they are added, so each enters once, and diagonal neighbours count, so a
  // thin slanted stroke stays whole.
  std::vector<int> piece;
  int x0 = w, y0 = h, x1 = -1, y1 = -1;
  for (size_t start = 0; start < ink.size(); ++start) {
    if (ink[start] != 1) continue;
    piece.assign(1, static_cast<int>(start));
    ink[start] = 2;
    for (size_t at = 0; at < piece.size(); ++at) {
      int px = piece[at] % w, py = piece[at] / w;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          int x = px + dx, y = py + dy;
          if (x < 0 || y < 0 || x >= w || y >= h) continue;
          size_t k = static_cast<size_t>(y) * w + x;
          if (ink[k] == 1) {
            ink[k] = 2;
            piece.push_back(static_cast<int>(k));
          }
        }
    }
    for (int k : piece) {
      // A piece of 11 pixels becomes transparent and one of 12 stays. Cleared pieces don't widen
      // the crop.
      if (piece.size() < speck) {
        rgba[static_cast<size_t>(k) * 4 + 3] = 0;
        continue;
      }
      x0 = std::min(x0, k % w);
      x1 = std::max(x1, k % w);
      y0 = std::min(y0, k / w);
      y1 = std::max(y1, k / w);
    }
  }
  if (x1 < 0) throw UserError("No signature found in that picture - use dark ink on light paper.");
  int cw = x1 - x0 + 1, ch = y1 - y0 + 1;
  std::string cropped(static_cast<size_t>(cw) * ch * 4, '\0');
  for (int y = 0; y < ch; ++y)
    std::copy_n(&rgba[((static_cast<size_t>(y) + y0) * w + x0) * 4], static_cast<size_t>(cw) * 4, &cropped[static_cast<size_t>(y) * cw * 4]);
  return raster::pixels_png(reinterpret_cast<const unsigned char*>(cropped.data()), cw, ch, 4).bytes;
}

// A stored picture is returned at its own size, with w and h ignored; other records are rendered
// at the size asked for.
std::string signature_png(const json& record, int w, int h) {
  if (record.value("type", "") == "image") {
    auto png = unbase64(record.value("png", ""));
    if (!png) throw UserError("That signature is empty - draw or type it again.");
    return *png;
  }
  return _render_signature_png(record, w, h);
}

json get_answer(const json& record) {
  if (record.is_null()) return {{"signature", nullptr}};
  std::string type = record.value("type", "");
  json out = {{"signature",
               {{"type", type}, {"colour", colour_of(record)}, {"name", type == "typed" ? record.value("name", json()) : json()}}},
              {"preview", nullptr},
              {"aspect", 3}};
  // A record that can't be rendered is still reported, with a null preview and the aspect of 3 set
  // above, so the caller learns that something is saved.
  try {
    auto [png, aspect] = signature_art(record);
    out["preview"] = data_url(png, "image/png");
    out["aspect"] = aspect;
  } catch (const std::exception& e) {
    log::warning(std::string("signature preview failed: ") + e.what());
  }
  return out;
}

}  // namespace

fs::path slot_file(const std::string& slot) {
  if (slot == "signature") return config_dir() / "signature.json";
  if (slot == "initials") return config_dir() / "initials.json";
  // Only the two fixed names lead to a file, so the slot text never becomes part of a path.
  throw UserError("Unknown signature kind.");
}

json load_signature(const std::string& slot) {
  if (slot != "signature" && slot != "initials") return nullptr;
  auto text = read_file(slot_file(slot));
  if (!text) return nullptr;
  // With exceptions turned off, broken JSON comes back as a discarded value and is treated as
  // nothing saved.
  json r = json::parse(*text, nullptr, false);
  if (r.is_discarded()) return nullptr;
  // The default is json(), not a string, so a "type" of another kind compares as unequal instead
  // of throwing.
  if (r.is_object() && r.value("type", json()) == "image" && r.contains("png") && r["png"].is_string() &&
      !r["png"].get<std::string>().empty())
    return r;
  // A bare array is read as the strokes themselves, in the default ink, for the signature slot
  // only.
  if (slot == "signature" && r.is_array()) {
    if (r.empty()) return nullptr;
    return {{"type", "ink"}, {"strokes", r}, {"colour", kDefaultInk}};
  }
  if (r.is_object() && (r.value("type", json()) == "ink" || r.value("type", json()) == "typed")) return r;
  return nullptr;
}

// The record is written as it stands, so it must already have been through _build_signature.
void save_signature(const json& record, const std::string& slot) {
  fs::path file = slot_file(slot);
  make_private_folder(file.parent_path());
  replace_file(file, record.dump());
}

json _build_signature(const json& sent) {
  if (!sent.is_object()) throw UserError("Unknown signature type.");
  std::string type = sent.contains("type") && sent["type"].is_string() ? sent["type"].get<std::string>() : "";
  std::string colour = colour_of(sent);
  if (type == "ink") {
    json strokes = json::array();
    if (sent.contains("strokes") && sent["strokes"].is_array())
      for (const auto& s : sent["strokes"]) {
        if (!s.is_array() || s.size() < 2) continue;
        json kept = json::array();
        for (const auto& p : s) {
          if (!p.is_array() || p.size() < 2 || !p[0].is_number() || !p[1].is_number()) continue;
          // Clamped so that strokes stay on the canvas: an x of 1.3 becomes 1. Unusable points are
          // left out, which is why the stroke's length is tested again below.
          kept.push_back({std::clamp(p[0].get<double>(), 0.0, 1.0), std::clamp(p[1].get<double>(), 0.0, 1.0)});
        }
        if (kept.size() >= 2) strokes.push_back(kept);
      }
    if (strokes.empty()) throw UserError("Draw your signature first.");
    return {{"type", "ink"}, {"strokes", strokes}, {"colour", colour}};
  }
  if (type == "typed") {
    std::string name = trim(sent.contains("name") && sent["name"].is_string() ? sent["name"].get<std::string>() : "");
    if (name.empty()) throw UserError("Type your name first.");
    // The caller sends a label, and only a path from this computer's own list is stored. With an
    // unknown label the font stays null and the name is drawn in the built-in italic.
    json font = nullptr;
    if (sent.contains("font") && sent["font"].is_string())
      for (const auto& [label, path] : _script_fonts())
        if (label == sent["font"].get<std::string>()) font = path;
    return {{"type", "typed"}, {"name", name}, {"font", font}, {"colour", colour}};
  }
  if (type == "image") {
    std::string path = sent.contains("path") && sent["path"].is_string() ? sent["path"].get<std::string>() : "";
    // The cleaned picture itself is stored, so the record doesn't depend on the photo staying
    // where it was.
    return {{"type", "image"}, {"png", base64(clean_photo(path))}};
  }
  throw UserError("Unknown signature type.");
}

// Anything but "ink" is drawn as a name here; signature_png returns pictures before they get this
// far.
std::string _render_signature_png(const json& record, int w, int h) {
  pdf::Pixmap pix = canvas(w, h);
  Rgb rgb = hex_rgb(colour_of(record), {0.1, 0.14, 0.49});
  if (record.value("type", "") == "ink") {
    draw_strokes(pix.get(), record.value("strokes", json::array()), 5, rgb);
  } else {
    std::optional<std::string> file;
    if (record.contains("font") && record["font"].is_string()) file = record["font"].get<std::string>();
    draw_name(pix.get(), record.value("name", ""), file, rgb);
  }
  return png_of(pix.get());
}

std::pair<std::string, double> signature_art(const json& record) {
  pdf::Pixmap pix;
  if (record.value("type", "") == "ink") {
    // Strokes are stretched to this canvas, so they keep their shape only if they were drawn on a
    // pad of the same 2.6 to 1 proportion. The wider pen matches the larger canvas.
    pix = canvas(2080, 800);
    draw_strokes(pix.get(), record.value("strokes", json::array()), 14, hex_rgb(colour_of(record), {0.1, 0.14, 0.49}));
  } else {
    pix = decode_png(signature_png(record, 1800, 600));
  }
  fz_irect box = ink_box(pix.get());
  if (fz_is_empty_irect(box)) throw UserError("That signature is empty - draw or type it again.");
  // Ink 400 pixels high gets a margin of 24.
  int margin = std::max(4, static_cast<int>((box.y1 - box.y0) * 0.06));
  // Cut back to the pixmap, since ink at an edge would otherwise make the row copy read outside
  // it.
  fz_irect grown = fz_intersect_irect({box.x0 - margin, box.y0 - margin, box.x1 + margin, box.y1 + margin},
                                      {0, 0, pix.get()->w, pix.get()->h});
  // Copied row by row: MuPDF's PNG writer does not follow a sub-pixmap's stride.
  int cw = grown.x1 - grown.x0, ch = grown.y1 - grown.y0, n = pix.get()->n;
  // The new canvas has four bytes a pixel, so copying n bytes a pixel relies on the source being
  // RGB with alpha as well.
  pdf::Pixmap part = canvas(cw, ch);
  for (int y = 0; y < ch; ++y)
    std::copy_n(pix.get()->samples + static_cast<ptrdiff_t>(grown.y0 + y) * pix.get()->stride + grown.x0 * n,
                static_cast<size_t>(cw) * n, part.get()->samples + static_cast<ptrdiff_t>(y) * part.get()->stride);
  std::string png = png_of(part.get());
  return {png, static_cast<double>(grown.x1 - grown.x0) / (grown.y1 - grown.y0)};
}

std::vector<std::pair<std::string, std::string>> _script_fonts() {
  // Keyed by path, so a font file indexed under several names is offered once.
  std::map<std::string, std::pair<std::string, std::string>> by_file;
  for (const auto& entry : installed_fonts().entries()) {
    // Named, not bound: clang does not let a lambda capture a structured binding.
    const auto& key = entry.first;
    const auto& path = entry.second;
    bool hinted = std::any_of(std::begin(kHints), std::end(kHints), [&](const char* h) { return key.find(h) != std::string::npos; });
    if (!hinted || key.find("bold") != std::string::npos || key.find("italic") != std::string::npos ||
        key.find("semibold") != std::string::npos)
      continue;
    by_file.emplace(path, std::make_pair(fs::path(path).stem().string(), path));
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& [file, entry] : by_file) out.push_back(entry);
  // The map is in order of full path, so the list is sorted again by the label people see.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return lower(a.first) < lower(b.first); });
  return out;
}

void SignatureOps::add_operations(Operations& ops) {
  ops.add("signature_get", this, &SignatureOps::signature_get, {{"slot", "signature"}});
  ops.add("signature_fonts", this, &SignatureOps::signature_fonts, {});
  ops.add("signature_set", this, &SignatureOps::signature_set, {"record", {"slot", "signature"}});
  ops.add("signature_preview", this, &SignatureOps::signature_preview, {"record"});
  ops.add("signature_clear", this, &SignatureOps::signature_clear, {{"slot", "signature"}});
}

json SignatureOps::signature_get(std::string slot) {
  // Called only for the error it throws on an unknown slot.
  slot_file(slot);
  return get_answer(load_signature(slot));
}

json SignatureOps::signature_fonts() {
  json fonts = json::array();
  for (const auto& [label, path] : _script_fonts()) {
    if (fonts.size() == 8) break;
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    // Fonts passed over don't count towards the eight, so later ones take their place.
    if (ec || size > kMaxFontBytes) continue;
    auto bytes = read_file(path);
    if (!bytes) continue;
    // The id is the label, which _build_signature looks up again in the same list.
    fonts.push_back({{"label", label}, {"id", label}, {"url", data_url(*bytes, "font/ttf")}});
  }
  return {{"fonts", fonts}};
}

json SignatureOps::signature_set(json record, std::string slot) {
  slot_file(slot);
  // The slot is tested before this, so a wrong one fails before a photo is processed. A record
  // that is refused throws here, before the saved file is touched.
  json built = _build_signature(record);
  save_signature(built, slot);
  // Read back from the file, so the answer shows what was really kept.
  return signature_get(slot);
}

// The record takes the same checks as in signature_set, but nothing is saved.
json SignatureOps::signature_preview(json record) {
  auto [png, aspect] = signature_art(_build_signature(record));
  return {{"preview", data_url(png, "image/png")}, {"aspect", aspect}};
}

json SignatureOps::signature_clear(std::string slot) {
  fs::path file = slot_file(slot);
  std::error_code ec;
  // A file that isn't there is no error to fs::remove, so clearing an empty slot gives the same
  // answer.
  fs::remove(file, ec);
  return {{"signature", nullptr}, {"status", slot == "initials" ? "Saved initials removed." : "Saved signature removed."}};
}

}  // namespace vm::editing
