// SPDX-License-Identifier: AGPL-3.0-or-later
#include "intake/scan_tray.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/errors.h"
#include "frame/helpers.h"
#include "frame/log.h"
#include "frame/paths.h"
#include "frame/programs.h"
#include "intake/image_tools.h"
#include "intake/phone_server.h"
#include "intake/tools.h"
#include "pdf/encode.h"
#include "pdf/mupdf.h"
#include "pdf/writing.h"

namespace vm::intake {

namespace {

// Keeps scanned pictures as files in a private folder and turns them into a PDF. add() measures a
// picture and keeps a small upright copy for thumbnails, page_action() changes the list and the
// rotation without rewriting a picture, and status() reports the result. The full pictures are
// read again by make_scan_pdf(), which takes each page through turning, optional cleaning, JPEG
// encoding and placement. Cleaning looks for the paper in a shrunken grey copy, then stretches the
// contrast and lifts the background to white. lock_ guards the tray's changing state, while
// reading picture files and stopping the phone server happen outside it.
const char* const kFull = "That's 200 pages already - make this PDF first, then scan the rest.";
const char* const kNoTray = "Start a scan first.";

// Codes are in upper case and names in lower case because default_paper() looks up both forms of
// what it finds.
const std::set<std::string> LETTER_COUNTRIES = {
    "CA", "CL", "CO", "CR", "DO", "GT", "HN", "MX", "NI", "PA", "PH", "PR", "SV", "US", "VE",
    "chile", "canada", "mexico", "panama", "colombia", "guatemala", "venezuela", "philippines",
    "costa rica", "puerto rico", "united states", "dominican republic"};

vips::VImage turned(const vips::VImage& im, int rot) {
  switch (rot) {
    case 90: return im.rot(VIPS_ANGLE_D90);
    case 180: return im.rot(VIPS_ANGLE_D180);
    case 270: return im.rot(VIPS_ANGLE_D270);
    default: return im;
  }
}

vips::VImage shrunk_to_fit(const vips::VImage& im, int box) {
  // The 1.0 in the minimum prevents enlarging. For 1440 x 1080 and a box of 360 the factors are
  // 0.25 and 0.33, so 0.25 gives 360 x 270.
  double scale = std::min({1.0, static_cast<double>(box) / im.width(), static_cast<double>(box) / im.height()});
  if (scale >= 1.0) return im;
  return im.resize(scale);
}

// PIL's automatic contrast: `low` and `high` percent of the pixels cut at each end, the rest
// stretched over 0-255.
void auto_contrast(Grey& g, int low, int high) {
  long long hist[256] = {};
  for (uint8_t v : g.px) ++hist[v];
  long long n = static_cast<long long>(g.px.size());
  // Only the histogram is trimmed here, to find the two ends; the pixels beyond them are clamped
  // by the table below. The division rounds down, so 1 percent of fewer than 100 pixels cuts
  // nothing.
  long long cut = n * low / 100;
  for (int lo = 0; lo < 256 && cut > 0; ++lo) {
    if (cut > hist[lo]) {
      cut -= hist[lo];
      hist[lo] = 0;
    } else {
      hist[lo] -= cut;
      cut = 0;
    }
  }
  cut = n * high / 100;
  for (int hi = 255; hi >= 0 && cut > 0; --hi) {
    if (cut > hist[hi]) {
      cut -= hist[hi];
      hist[hi] = 0;
    } else {
      hist[hi] -= cut;
      cut = 0;
    }
  }
  int lo = 0, hi = 255;
  while (lo < 256 && hist[lo] == 0) ++lo;
  while (hi >= 0 && hist[hi] == 0) --hi;
  // A picture of one level, or one with no counts left, stays as it is; this also keeps the next
  // division from being by zero.
  if (hi <= lo) return;
  // With lo 50 and hi 200 the scale is 1.7 and the offset -85, so 50 becomes 0, 125 becomes 127
  // and 200 becomes 255.
  double scale = 255.0 / (hi - lo), offset = -lo * scale;
  uint8_t lut[256];
  for (int i = 0; i < 256; ++i) lut[i] = static_cast<uint8_t>(std::clamp(static_cast<int>(i * scale + offset), 0, 255));
  for (uint8_t& v : g.px) v = lut[v];
}

// Gaussian blur of standard deviation `sigma`, edges extended.
std::vector<float> blurred(const Grey& g, double sigma) {
  // Three deviations to each side hold nearly all of the curve's weight: sigma 1.4 gives r = 5 and
  // 11 weights.
  int r = std::max(1, static_cast<int>(std::ceil(sigma * 3)));
  std::vector<float> k(2 * r + 1);
  double sum = 0;
  for (int i = -r; i <= r; ++i) sum += k[i + r] = static_cast<float>(std::exp(-(i * i) / (2 * sigma * sigma)));
  // Weights that add up to 1 keep flat areas at their brightness.
  for (float& v : k) v = static_cast<float>(v / sum);
  const int w = g.width, h = g.height;
  std::vector<float> across(g.px.size()), out(g.px.size());
  // A Gaussian splits into a horizontal and a vertical pass with the same result: for r = 5 that
  // is 22 samples a pixel instead of 121.
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = g.px.data() + static_cast<size_t>(y) * w;
    for (int x = 0; x < w; ++x) {
      float acc = 0;
      for (int i = -r; i <= r; ++i) acc += k[i + r] * row[std::clamp(x + i, 0, w - 1)];
      across[static_cast<size_t>(y) * w + x] = acc;
    }
  }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      float acc = 0;
      for (int i = -r; i <= r; ++i) acc += k[i + r] * across[static_cast<size_t>(std::clamp(y + i, 0, h - 1)) * w + x];
      out[static_cast<size_t>(y) * w + x] = acc;
    }
  return out;
}

// Pushes each pixel away from its blurred surroundings. With 60 percent, a pixel of 100 whose blur
// is 110 has diff -10 and becomes 94. Differences under the threshold are left alone, so faint
// grain isn't strengthened. Writing in place is fine because the blur is complete before the first
// change.
void unsharp(Grey& g, double radius, int percent, int threshold) {
  std::vector<float> soft = blurred(g, radius);
  for (size_t i = 0; i < g.px.size(); ++i) {
    int v = g.px[i];
    int diff = v - static_cast<int>(std::lround(soft[i]));
    if (std::abs(diff) < threshold) continue;
    g.px[i] = static_cast<uint8_t>(std::clamp(v + diff * percent / 100, 0, 255));
  }
}

// The 5 x 5 median of each pixel, edges extended (libvips' rank filter moves straight edges).
Grey median5(const Grey& g) {
  // Results go to a copy, since the windows of later pixels must still read unfiltered values.
  Grey out = g;
  uint8_t window[25];
  for (int y = 0; y < g.height; ++y)
    for (int x = 0; x < g.width; ++x) {
      int n = 0;
      for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx)
          window[n++] = g.at(std::clamp(x + dx, 0, g.width - 1), std::clamp(y + dy, 0, g.height - 1));
      // The median is the 13th of 25 values, and nth_element puts just that one in its place
      // without a full sort.
      std::nth_element(window, window + 12, window + 25);
      out.px[static_cast<size_t>(y) * g.width + x] = window[12];
    }
  return out;
}

// Otsu's threshold: the first level with the greatest between-class value.
int otsu(const Grey& g) {
  long long hist[256] = {};
  for (uint8_t v : g.px) ++hist[v];
  const long long n = static_cast<long long>(g.px.size());
  long double total_sum = 0;
  for (int i = 0; i < 256; ++i) total_sum += static_cast<long double>(i) * hist[i];
  long long dark = 0;
  // Starting below zero lets the first valid split win, and the strict comparison keeps the
  // earliest of equal ones. With just the levels 50 and 200, splits 50 to 199 tie and 50 is
  // answered, so "bright" has to mean above the threshold.
  long double dark_sum = 0, best = -1;
  int level = 128;
  for (int t = 0; t < 256; ++t) {
    dark += hist[t];
    dark_sum += static_cast<long double>(t) * hist[t];
    // A picture of one level never has pixels on both sides of a split, so it leaves the loop with
    // the default of 128.
    if (dark == 0) continue;
    long long light = n - dark;
    if (light == 0) break;
    long double dm = dark_sum / dark, lm = (total_sum - dark_sum) / light;
    long double v = static_cast<long double>(dark) * light * (dm - lm) * (dm - lm);
    if (v > best) {
      best = v;
      level = t;
    }
  }
  return level;
}

// The name is exact to the minute, so two scans in one minute get the same one; make_scan_pdf()
// passes it through unique() for that reason.
std::string now_name() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "Scan %Y-%m-%d %H.%M.pdf", &tm);
  return buf;
}

// A page's picture as a JPEG, upright and turned, cleaned or not, at most PAGE_LONG_PX a side.
struct PageJpeg {
  std::string bytes;
  int w = 0, h = 0;
};

// Grey or RGB 8-bit pictures only: what the two page kinds come to.
PageJpeg jpeg_of(vips::VImage small) {
  if (small.format() != VIPS_FORMAT_UCHAR) small = small.cast(VIPS_FORMAT_UCHAR);
  size_t size = 0;
  void* raw = small.write_to_memory(&size);
  std::string px(static_cast<const char*>(raw), size);
  // libvips allocates this buffer with GLib, so it has to be released with g_free, after the copy.
  g_free(raw);
  PageJpeg out;
  out.w = small.width();
  out.h = small.height();
  const int bands = small.bands();
  out.bytes = pdf::encode_jpeg(reinterpret_cast<const unsigned char*>(px.data()), out.w, out.h, bands,
                               static_cast<size_t>(out.w) * bands, 82, true);
  return out;
}

PageJpeg page_jpeg(const TrayPage& page, bool clean) {
  // Turning and cleaning read the picture more than once and out of order: it is read whole first.
  vips::VImage im = turned(open_image(page.path).copy_memory(), page.rot);
  if (!clean) return jpeg_of(fit_within(on_white(im, false), PAGE_LONG_PX));
  Grey g = clean_page(im);
  // libvips doesn't copy this memory: g has to live until jpeg_of() has read the pixels out.
  vips::VImage cleaned = vips::VImage::new_from_memory(g.px.data(), g.px.size(), g.width, g.height, 1, VIPS_FORMAT_UCHAR);
  // The raw memory comes with size, bands and format alone, so the single band is marked as
  // greyscale here.
  cleaned = cleaned.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));
  return jpeg_of(fit_within(cleaned, PAGE_LONG_PX));
}

void add_placed_page(pdf_document* doc, const std::string& jpeg, const PagePlace& at) {
  using namespace vm::pdf;
  Buffer buf(guarded<fz_buffer*>([&](fz_context* c) {
    return fz_new_buffer_from_copied_data(c, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
  }));
  Image image(guarded<fz_image*>([&](fz_context* c) { return fz_new_image_from_buffer(c, buf.get()); }));
  char content[160];
  // PDF draws an image into a unit square. The matrix stretches that to at.w by at.h points and
  // moves its lower left corner to at.x, at.y.
  std::snprintf(content, sizeof content, "q %.4f 0 0 %.4f %.4f %.4f cm /Im0 Do Q", at.w, at.h, at.x, at.y);
  guard([&](fz_context* c) {
    pdf_obj* ref = pdf_add_image(c, doc, image.get());
    pdf_obj* res = pdf_new_dict(c, doc, 1);
    pdf_obj* xobj = pdf_dict_put_dict(c, res, PDF_NAME(XObject), 1);
    // This call takes over the reference to the image, so ref isn't dropped again below.
    pdf_dict_puts_drop(c, xobj, "Im0", ref);
    fz_buffer* body = fz_new_buffer_from_copied_data(c, reinterpret_cast<const unsigned char*>(content), std::strlen(content));
    pdf_obj* pg = pdf_add_page(c, doc, fz_make_rect(0, 0, static_cast<float>(at.page_w), static_cast<float>(at.page_h)), 0, res, body);
    // pdf_add_page only creates the page object; inserting at -1 puts it at the end, which keeps
    // the PDF in tray order.
    pdf_insert_page(c, doc, -1, pg);
    pdf_drop_obj(c, pg);
    fz_drop_buffer(c, body);
    pdf_drop_obj(c, res);
  });
}

}  // namespace

Grey grey_of(const vips::VImage& in) {
  vips::VImage im = on_white(in, true);
  // Colour is reduced to grey first; the next step then drops any bands beyond the first, so that
  // px holds exactly width x height samples.
  if (im.bands() == 3) im = im.colourspace(VIPS_INTERPRETATION_B_W);
  if (im.bands() > 1) im = im.extract_band(0);
  if (im.format() != VIPS_FORMAT_UCHAR) im = im.cast(VIPS_FORMAT_UCHAR);
  size_t size = 0;
  void* raw = im.write_to_memory(&size);
  Grey g;
  g.width = im.width();
  g.height = im.height();
  g.px.assign(static_cast<uint8_t*>(raw), static_cast<uint8_t*>(raw) + size);
  g_free(raw);
  return g;
}

// Looks for one bright rectangle on a darker ground, and gives up at the first test that fails, so
// that clean_page() keeps the whole picture instead of cropping wrongly. The tests cover the
// threshold, the size of the box, and how bright it is inside and outside.
std::optional<Box> paper_box(const vips::VImage& im) {
  vips::VImage small_im = shrunk_to_fit(im, 360);
  // The median wipes out thin strokes, so lines of text don't break up the bright sheet.
  Grey g = median5(grey_of(small_im));
  const int w = g.width, h = g.height;
  if (w < 3 || h < 3) return std::nullopt;
  int threshold = otsu(g);
  // A split this near white or black doesn't separate a light sheet from a darker surface.
  if (threshold > 215 || threshold < 60) return std::nullopt;
  auto bright = [&](int x, int y) { return g.at(x, y) > threshold; };
  auto row_bright = [&](int y) {
    int n = 0, on = 0;
    for (int x = 0; x < w; x += 2, ++n) on += bright(x, y);
    // A row or column counts as paper when more than half of its samples, taken at every second
    // pixel, are bright. The first such line from each side becomes an edge, so small bright spots
    // near the border don't move it.
    return on * 2 > n;
  };
  auto col_bright = [&](int x) {
    int n = 0, on = 0;
    for (int y = 0; y < h; y += 2, ++n) on += bright(x, y);
    return on * 2 > n;
  };
  int top = -1, bottom = -1, left = -1, right = -1;
  for (int y = 0; y < h && top < 0; ++y)
    if (row_bright(y)) top = y;
  for (int y = h - 1; y >= 0 && bottom < 0; --y)
    if (row_bright(y)) bottom = y;
  for (int x = 0; x < w && left < 0; ++x)
    if (col_bright(x)) left = x;
  for (int x = w - 1; x >= 0 && right < 0; --x)
    if (col_bright(x)) right = x;
  if (top < 0 || bottom < 0 || left < 0 || right < 0 || bottom < top || right < left) return std::nullopt;
  const int bw = right - left + 1, bh = bottom - top + 1;
  if (bw < 0.4 * w || bh < 0.4 * h) return std::nullopt;
  // In a 360 x 270 copy, a box of 300 x 200 covers 60000 of 97200 pixels, about 0.62, and passes.
  // At 0.95 or more there is hardly anything to crop.
  double area = static_cast<double>(bw) * bh / (static_cast<double>(w) * h);
  if (!(area > 0.3 && area < 0.95)) return std::nullopt;
  long inside = 0, inside_on = 0;
  for (int y = top; y <= bottom; y += 2)
    for (int x = left; x <= right; x += 2, ++inside) inside_on += bright(x, y);
  // The box itself must be at least 80 percent bright, while up to 35 percent of the samples
  // around it may be.
  if (inside == 0 || inside_on < 0.8 * inside) return std::nullopt;
  long outside = 0, outside_on = 0;
  for (int y = 0; y < h; y += 3)
    for (int x = 0; x < w; x += 3) {
      if (x >= left && x <= right && y >= top && y <= bottom) continue;
      ++outside;
      outside_on += bright(x, y);
    }
  if (outside > 0 && outside_on > 0.35 * outside) return std::nullopt;
  // Scales the box back to the full picture, moved in by two small pixels a side to leave out the
  // blurred paper edge. At a factor of 10, columns 30 to 329 become left 320 and right 3280, the
  // right one excluded.
  const double sx = static_cast<double>(im.width()) / w, sy = static_cast<double>(im.height()) / h;
  Box b;
  b.left = std::clamp(static_cast<int>(std::floor((left + 2) * sx)), 0, im.width());
  b.top = std::clamp(static_cast<int>(std::floor((top + 2) * sy)), 0, im.height());
  b.right = std::clamp(static_cast<int>(std::floor((right + 1 - 2) * sx)), 0, im.width());
  b.bottom = std::clamp(static_cast<int>(std::floor((bottom + 1 - 2) * sy)), 0, im.height());
  if (b.right <= b.left || b.bottom <= b.top) return std::nullopt;
  return b;
}

Grey clean_page(const vips::VImage& in) {
  vips::VImage im = in;
  if (auto box = paper_box(im)) im = im.extract_area(box->left, box->top, box->right - box->left, box->bottom - box->top);
  Grey g = grey_of(im);
  auto_contrast(g, 1, 2);
  long long hist[256] = {};
  for (uint8_t v : g.px) ++hist[v];
  // The level of the paper is the one at which the brightest 40 percent of the pixels have been
  // counted, going down from white. A page is mostly background, so text hardly affects it.
  const double want = 0.4 * static_cast<double>(g.px.size());
  int paper = 255;
  long long seen = 0;
  for (int level = 255; level >= 0; --level) {
    seen += hist[level];
    if (seen >= want) {
      paper = level;
      break;
    }
  }
  // Eight levels below the paper leaves room for its texture to turn white as well. The lower
  // limit of 150 keeps a dark picture from being washed out and the divisor below from being zero.
  const int white = std::clamp(paper - 8, 150, 250);
  uint8_t lut[256];
  // For a paper level of 230, white is 222: levels from 222 up become 255, and 111 becomes 127.
  for (int v = 0; v < 256; ++v) lut[v] = v >= white ? 255 : static_cast<uint8_t>(v * 255 / white);
  for (uint8_t& v : g.px) v = lut[v];
  // Sharpening comes last: done earlier, it would also strengthen paper texture that the table has
  // by now made white.
  unsharp(g, 1.4, 60, 3);
  return g;
}

std::string default_paper() {
  std::string name;
  // The first variable that is set and not empty decides, even if it names no country.
  for (const char* var : {"LC_ALL", "LC_PAPER", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) {
      name = v;
      break;
    }
  }
  // "en_US.UTF-8" is reduced to "US". A name without an underscore, such as "C", is looked up
  // whole, isn't found and gives "a4".
  size_t us = name.rfind('_');
  if (us != std::string::npos) {
    name = name.substr(us + 1);
    name = name.substr(0, name.find_first_of(".@"));
  }
  std::string upper = name, lower = name;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return LETTER_COUNTRIES.count(upper) || LETTER_COUNTRIES.count(lower) ? "letter" : "a4";
}

fs::path documents_folder() {
  fs::path home = home_dir();
  std::error_code ec;
  // The error code form makes a missing or unreadable folder count as "no" instead of throwing.
  for (const fs::path& p : {home / "Documents", home / "OneDrive" / "Documents"})
    if (fs::is_directory(p, ec)) return p;
  return home;
}

PagePlace place_on_paper(int w, int h, const std::string& paper, bool cleaned) {
  PagePlace at{};
  if (paper == "image") {
    // Here the page takes the picture's own shape at 200 pixels an inch, without a margin: 1700
    // pixels become 612 points.
    at.page_w = w * 72.0 / 200.0;
    at.page_h = h * 72.0 / 200.0;
    at.x = at.y = 0;
    at.w = at.page_w;
    at.h = at.page_h;
    return at;
  }
  PaperSize size = paper == "letter" ? LETTER : A4;
  at.page_w = size.width;
  at.page_h = size.height;
  // A picture wider than high turns the paper to landscape; a square one keeps it upright.
  if (w > h) std::swap(at.page_w, at.page_h);
  const double margin = cleaned ? PAGE_MARGIN / 2 : PAGE_MARGIN;
  const double room_w = at.page_w - 2 * margin, room_h = at.page_h - 2 * margin;
  // The tighter direction sets the scale, which may also enlarge. A cleaned 1700 x 2200 page on A4
  // has margins of 9 and room for 577.28 x 823.89, so the scale is about 0.3396: the picture is
  // 577.28 x 747.07 points and stands at x 9, y 47.41.
  const double scale = std::min(room_w / w, room_h / h);
  at.w = w * scale;
  at.h = h * scale;
  at.x = (at.page_w - at.w) / 2;
  at.y = (at.page_h - at.h) / 2;
  return at;
}

// ---- the tray ----

Tray::Tray() : dir_(private_temp_folder("vorlane_scan_")) {}

Tray::~Tray() { close(); }

void Tray::close() {
  std::shared_ptr<PhoneServer> server;
  {
    std::lock_guard hold(lock_);
    if (closed_) return;
    // Set before the server is stopped, so a page arriving during the stop is refused by add(),
    // which also removes its file.
    closed_ = true;
    server = std::move(phone_);
  }
  // Stopped without the lock, so other users of the tray aren't held up while it ends.
  if (server) server->stop();
  server.reset();
  std::lock_guard hold(lock_);
  pages_.clear();
  std::error_code ec;
  // Errors are ignored through ec, as close() also runs in the destructor, where an exception
  // would end the program.
  fs::remove_all(dir_, ec);
}

size_t Tray::add(const fs::path& path, const std::string& source) {
  std::error_code ec;
  {
    std::lock_guard hold(lock_);
    // A full tray is refused before the picture is decoded. The same test is repeated below, since
    // others may add pages while the lock is free.
    if (pages_.size() >= MAX_PAGES) {
      fs::remove(path, ec);
      throw UserError(kFull);
    }
  }
  ::chmod(path.c_str(), 0600);
  // One rule for the scanner's pages and the phone's: measured from the header, then read once,
  // shrunk while it is read, outside the tray's lock. Thumbnails are turned from that copy.
  TrayPage page;
  try {
    PictureHead head = measure_picture(path);
    // copy_memory() decodes the picture now, so a damaged file fails inside this try block, and
    // later thumbnails don't need the file.
    page.small = on_white(open_image(path, THUMB_PX), false).copy_memory();
    // EXIF orientations 5 to 8 swap the sides: a header of 4000 x 3000 with orientation 6 is a
    // page 3000 wide and 4000 high.
    bool across = head.orientation >= 5 && head.orientation <= 8;
    page.w = across ? head.h : head.w;
    page.h = across ? head.w : head.h;
  } catch (const PictureRefused&) {
    fs::remove(path, ec);
    throw;
  } catch (const vips::VError&) {
    // libvips collects error texts in a shared buffer; without clearing, this one would show up in
    // a later failure's message.
    vips_error_clear();
    fs::remove(path, ec);
    throw PictureRefused();
  }
  page.id = random_hex(10);
  page.path = path;
  page.source = source;
  std::lock_guard hold(lock_);
  // Tested under the same lock as the push, so close() can't slip in between and leave a page in a
  // closed tray.
  if (closed_) {
    fs::remove(path, ec);
    throw std::runtime_error("the tray is closed");
  }
  if (pages_.size() >= MAX_PAGES) {
    fs::remove(path, ec);
    throw UserError(kFull);
  }
  pages_.push_back(std::move(page));
  return pages_.size();
}

size_t Tray::count() {
  std::lock_guard hold(lock_);
  return pages_.size();
}

bool Tray::full() { return count() >= MAX_PAGES; }

std::string Tray::thumbnail(TrayPage& page) {
  // Each rotation is encoded once and kept, so turning a page back reuses the earlier picture.
  auto it = page.thumbs.find(page.rot);
  if (it != page.thumbs.end()) return it->second;
  // Called under the tray's lock: only the small copy is turned, never the picture file read.
  vips::VImage im = turned(page.small, page.rot);
  if (im.format() != VIPS_FORMAT_UCHAR) im = im.cast(VIPS_FORMAT_UCHAR);
  size_t size = 0;
  void* raw = im.write_to_memory(&size);
  std::string px(static_cast<const char*>(raw), size);
  g_free(raw);
  std::string url = data_url(pdf::encode_jpeg(reinterpret_cast<const unsigned char*>(px.data()), im.width(), im.height(), 3,
                                              static_cast<size_t>(im.width()) * 3, 78),
                             "image/jpeg");
  page.thumbs[page.rot] = url;
  return url;
}

json Tray::status(const std::set<std::string>& known) {
  // page_action() calls this with the lock already held, which works because the mutex is
  // recursive.
  std::lock_guard hold(lock_);
  json pages = json::array();
  for (TrayPage& p : pages_) {
    bool landscape = p.w > p.h;
    // w and h describe the unturned page, so a quarter turn reverses the comparison.
    if (p.rot == 90 || p.rot == 270) landscape = p.h > p.w;
    json r = {{"id", p.id}, {"rot", p.rot}, {"source", p.source}, {"key", p.key()}, {"landscape", landscape}};
    // The key contains the rotation, so a turned page counts as unknown and gets a new thumbnail.
    if (!known.count(p.key())) {
      try {
        r["thumb"] = thumbnail(p);
      } catch (const std::exception& e) {
        // A failed thumbnail is just left out; the page is still listed and the others are
        // unaffected.
        log::warning("scan thumbnail: " + std::string(e.what()));
      }
    }
    pages.push_back(std::move(r));
  }
  json scanner = {{"state", scanner_.state}, {"error", scanner_.error ? json(*scanner_.error) : json()}};
  // The reset comes after the state has been copied into the answer. "running" is kept, as it is
  // also the mark that claim_scanner() tests.
  if (scanner_.state != "idle" && scanner_.state != "running") scanner_ = ScannerState{};
  bool running = phone_ && phone_->running();
  json out = {{"pages", std::move(pages)},
              {"scanner", std::move(scanner)},
              {"phone", {{"running", running}, {"uploads", phone_ ? phone_->uploads() : 0}}}};
  if (notice_) out["notice"] = *notice_;
  return out;
}

json Tray::page_action(const std::string& op, const std::string& id, const json& arg) {
  std::lock_guard hold(lock_);
  auto it = std::find_if(pages_.begin(), pages_.end(), [&](const TrayPage& p) { return p.id == id; });
  if (it == pages_.end()) throw UserError("That page isn't in the tray any more.");
  if (op == "rotate") {
    bool back = arg.is_number() && arg.get<double>() < 0;
    // Turning back adds 270 instead of subtracting 90, so the value never goes negative: 0 becomes
    // 270 and 90 becomes 0.
    it->rot = (it->rot + (back ? 270 : 90)) % 360;
  } else if (op == "delete") {
    std::error_code ec;
    fs::remove(it->path, ec);
    // The page leaves the list even when its file can't be removed.
    pages_.erase(it);
  } else if (op == "move") {
    long long to = 0;
    if (arg.is_number_integer()) to = arg.get<long long>();
    else if (arg.is_number()) to = static_cast<long long>(arg.get<double>());
    // Taken out before the erase, which would destroy it. The target counts positions in the list
    // without this page: moving A to 2 in A B C D gives B C A D. A target outside the list goes to
    // the nearest end, and one that isn't a number means the front.
    TrayPage page = std::move(*it);
    pages_.erase(it);
    to = std::clamp<long long>(to, 0, static_cast<long long>(pages_.size()));
    pages_.insert(pages_.begin() + to, std::move(page));
  } else {
    throw UserError("Unknown page action.");
  }
  // With all keys passed as known, the answer carries no thumbnails; a turned page gets its new
  // one from a later status() call that doesn't list its key.
  std::set<std::string> known;
  for (const auto& p : pages_) known.insert(p.key());
  return status(known);
}

std::vector<TrayPage> Tray::pages() {
  std::lock_guard hold(lock_);
  // A copy, so a PDF can be made without holding the lock. The records carry paths, not the full
  // pictures, so the files must still exist when they are used.
  return pages_;
}

ScannerState Tray::scanner() {
  std::lock_guard hold(lock_);
  return scanner_;
}

void Tray::set_scanner(ScannerState s) {
  std::lock_guard hold(lock_);
  scanner_ = std::move(s);
}

bool Tray::closed() {
  std::lock_guard hold(lock_);
  return closed_;
}

bool Tray::claim_scanner() {
  std::lock_guard hold(lock_);
  // Test and change happen under one lock, so of two callers at once just one gets true. A final
  // state not yet reported is overwritten.
  if (scanner_.state == "running") return false;
  scanner_ = ScannerState{"running", std::nullopt};
  return true;
}

void Tray::set_notice(std::optional<std::string> notice) {
  std::lock_guard hold(lock_);
  notice_ = std::move(notice);
}

std::shared_ptr<PhoneServer> Tray::phone() {
  std::lock_guard hold(lock_);
  return phone_;
}

void Tray::set_phone(std::shared_ptr<PhoneServer> server) {
  std::shared_ptr<PhoneServer> old;
  {
    std::lock_guard hold(lock_);
    // The new server is in place before the old one is stopped, and the stop runs outside the
    // lock.
    old = std::exchange(phone_, std::move(server));
  }
  if (old) old->stop();
}

void Tray::forget_phone(const PhoneServer* server) {
  // Declared before the lock so that it is destroyed after it: if this is the last reference, the
  // server's destructor runs with the lock already released.
  std::shared_ptr<PhoneServer> old;
  std::lock_guard hold(lock_);
  if (phone_.get() == server) old = std::move(phone_);
}

// ---- the PDF ----

json make_scan_pdf(const std::vector<TrayPage>& pages, const PdfChoice& choice) {
  using namespace vm::pdf;
  if (pages.empty()) throw UserError("Scan or photograph at least one page first.");
  std::string paper = choice.paper.empty() || choice.paper == "auto" ? default_paper() : choice.paper;
  // An unknown paper name falls back to A4 instead of failing.
  if (paper != "image" && paper != "letter") paper = "a4";
  std::error_code ec;
  if (choice.folder.empty() || !fs::is_directory(choice.folder, ec))
    throw UserError("That folder doesn't exist any more - choose another.");
  Document doc(guarded<pdf_document*>([](fz_context* c) { return pdf_create_document(c); }));
  for (const TrayPage& page : pages) {
    // Just one page's pixels are held at a time; the document keeps the compressed JPEG.
    PageJpeg jpeg = page_jpeg(page, choice.clean);
    add_placed_page(doc.get(), jpeg.bytes, place_on_paper(jpeg.w, jpeg.h, paper, choice.clean));
  }
  // The clock is read once, so both uses of unique() start from the same name even if the minute
  // changes during the writing.
  const fs::path first = choice.folder / now_name();
  const std::string written = write_finished_new(doc.get(), unique(first).string(), finished_options(),
                                                 [&](const std::string&) { return unique(first).string(); });
  // The name comes from what was really written, which may differ from `first` when that was
  // taken.
  const fs::path out = written;
  const size_t n = pages.size();
  log::info("scan -> " + out.string() + " (" + std::to_string(n) + " pages)");
  return {{"path", out.string()},
          {"name", out.filename().string()},
          {"folder", out.parent_path().string()},
          {"pages", n},
          {"status", "Saved " + std::to_string(n) + " page" + (n == 1 ? "" : "s") + " as " + out.filename().string() + "."}};
}

}  // namespace vm::intake
