#include "editing/raster.h"

#include <vips/vips8>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace vm::editing::raster {
namespace {

using vips::VImage;
using vips::VOption;

void start() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("velmorant")) throw RasterError("libvips did not start");
    // Our pictures are one-off: the operation cache would only hold memory and open files.
    vips_cache_set_max(0);
  });
}

std::string take(VipsBlob* blob) {
  size_t n = 0;
  const void* data = vips_blob_get(blob, &n);
  std::string out(static_cast<const char*>(data), n);
  vips_area_unref(VIPS_AREA(blob));
  return out;
}

// Runs the work, turning libvips's failures into RasterError.
template <class F>
auto run(F&& f) -> decltype(f()) {
  start();
  try {
    return f();
  } catch (const vips::VError& e) {
    vips_error_clear();
    throw RasterError(e.what());
  }
}

bool has_alpha(const VImage& im) {
  return im.bands() == 2 || (im.bands() == 4 && im.interpretation() != VIPS_INTERPRETATION_CMYK);
}

// CMYK as ink on white paper: the one conversion every picture goes through (Adobe's
// inverted CMYK JPEGs come from the loader the right way up), so a picture put on a page
// keeps the colours it has when viewed there.
VImage from_cmyk(const VImage& im) {
  double full = im.format() == VIPS_FORMAT_USHORT ? 65535 : 255;
  VImage ink = im.extract_band(0, VImage::option()->set("n", 4)).cast(VIPS_FORMAT_FLOAT) / full;
  VImage paper = (1.0 - ink.extract_band(3)) * 255.0;
  VImage rgb = ((1.0 - ink.extract_band(0, VImage::option()->set("n", 3))) * paper).cast(VIPS_FORMAT_UCHAR);
  rgb = rgb.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  if (im.bands() > 4) rgb = rgb.bandjoin((im.extract_band(4) * (255.0 / full)).cast(VIPS_FORMAT_UCHAR));
  return rgb;
}

// 8-bit grey or sRGB, alpha kept.
VImage plain(VImage im) {
  if (im.interpretation() == VIPS_INTERPRETATION_CMYK && im.bands() >= 4) return from_cmyk(im);
  VipsInterpretation in = im.interpretation();
  bool grey = in == VIPS_INTERPRETATION_B_W || in == VIPS_INTERPRETATION_GREY16 || im.bands() <= 2;
  if (!grey && in != VIPS_INTERPRETATION_sRGB) im = im.colourspace(VIPS_INTERPRETATION_sRGB);
  if (grey && in != VIPS_INTERPRETATION_B_W) im = im.colourspace(VIPS_INTERPRETATION_B_W);
  if (im.format() != VIPS_FORMAT_UCHAR) im = im.cast(VIPS_FORMAT_UCHAR);
  return im;
}

VImage apply(VImage im, Orientation o) {
  if (o.transpose) im = im.rot(VIPS_ANGLE_D90).flip(VIPS_DIRECTION_HORIZONTAL);
  if (o.flip_x) im = im.flip(VIPS_DIRECTION_HORIZONTAL);
  if (o.flip_y) im = im.flip(VIPS_DIRECTION_VERTICAL);
  return im;
}

VImage undo(VImage im, Orientation o) {
  if (o.flip_y) im = im.flip(VIPS_DIRECTION_VERTICAL);
  if (o.flip_x) im = im.flip(VIPS_DIRECTION_HORIZONTAL);
  if (o.transpose) im = im.rot(VIPS_ANGLE_D90).flip(VIPS_DIRECTION_HORIZONTAL);
  return im;
}

Encoded png_of(const VImage& im) {
  return {take(im.pngsave_buffer(VImage::option()->set("compression", 6))), "image/png", im.width(), im.height()};
}

Encoded jpeg_of(VImage im, int quality) {
  if (has_alpha(im)) im = im.flatten(VImage::option()->set("background", std::vector<double>{255, 255, 255}));
  return {take(im.jpegsave_buffer(VImage::option()->set("Q", quality)->set("strip", true))), "image/jpeg", im.width(),
          im.height()};
}

VImage from_bytes(const std::string& bytes) { return VImage::new_from_buffer(bytes.data(), bytes.size(), ""); }

}  // namespace

Encoded file_png(const std::string& path, int longest) {
  return run([&] {
    VImage im = VImage::thumbnail(path.c_str(), longest,
                                  VImage::option()->set("height", longest)->set("size", VIPS_SIZE_DOWN));
    return png_of(plain(im));
  });
}

Probe probe(const std::string& bytes) {
  Probe p;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() > 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff) p.mime = "image/jpeg";
  if (bytes.size() > 28 && std::memcmp(b, "\x89PNG\r\n\x1a\n", 8) == 0) {
    p.mime = "image/png";
    int depth = b[24], type = b[25];
    p.palette = type == 3;
    p.plain = (type == 0 || type == 2 || type == 3 || type == 4 || type == 6) && depth <= 8;
  }
  if (p.mime.empty()) return p;
  try {
    run([&] {
      VImage im = from_bytes(bytes);
      p.w = im.width();
      p.h = im.height();
      if (p.mime == "image/jpeg") p.plain = im.bands() == 1 || im.bands() == 3;
      return 0;
    });
  } catch (const RasterError&) {
    p.mime.clear();
    p.plain = false;
  }
  return p;
}

Encoded pixels_png(const unsigned char* data, int w, int h, int bands, Orientation o) {
  return run([&] {
    VImage im = VImage::new_from_memory(const_cast<unsigned char*>(data), static_cast<size_t>(w) * h * bands, w, h,
                                        bands, VIPS_FORMAT_UCHAR);
    im = im.copy(VImage::option()->set("interpretation", bands <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB));
    return png_of(apply(im, o));
  });
}

Encoded oriented_png(const std::string& bytes, Orientation o) {
  return run([&] { return png_of(apply(plain(from_bytes(bytes)), o)); });
}

Encoded fitted(const std::string& bytes, int box) {
  return run([&] {
    VipsBlob* blob = vips_blob_new(nullptr, bytes.data(), bytes.size());
    VImage im;
    try {
      im = VImage::thumbnail_buffer(blob, box,
                                    VImage::option()->set("height", box)->set("size", VIPS_SIZE_DOWN)->set("no_rotate", true));
    } catch (...) {
      vips_area_unref(VIPS_AREA(blob));
      throw;
    }
    vips_area_unref(VIPS_AREA(blob));
    im = plain(im);
    return has_alpha(im) ? png_of(im) : jpeg_of(im, 90);
  });
}

Encoded convert(const std::string& bytes, const std::string& mime) {
  return run([&] {
    VImage im = plain(from_bytes(bytes));
    if (mime == "image/jpeg") {
      if (im.bands() < 3) im = im.colourspace(VIPS_INTERPRETATION_sRGB);
      return jpeg_of(im, 92);
    }
    return png_of(im);
  });
}

Replacement replacement(const std::string& path, int tw, int th, Orientation o) {
  return run([&] {
    // Shrunk while it is read (JPEG's own scaling, libvips's shrink-on-load) and turned upright
    // by its EXIF orientation: a 48-megapixel phone photo is never decoded whole first.
    // CMYK keeps the plain ink conversion below, which libvips's thumbnail would do by profile.
    VImage head = VImage::new_from_file(path.c_str(), VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    VImage im = head.interpretation() == VIPS_INTERPRETATION_CMYK
                    ? head.autorot()
                    : VImage::thumbnail(path.c_str(), tw, VImage::option()->set("height", th)->set("size", VIPS_SIZE_DOWN));
    VipsInterpretation in = im.interpretation();
    // A palette picture (a logo, a drawing) keeps its hard edges: only photos go as JPEG.
    bool palette = im.get_typeof("palette-bit-depth") != 0 || im.get_typeof("gif-palette") != 0;
    bool opaque = !has_alpha(im) && !palette && (im.bands() == 1 || im.bands() == 3 || in == VIPS_INTERPRETATION_CMYK);
    im = plain(im);
    int w = im.width(), h = im.height();
    double scale = std::min({static_cast<double>(tw) / w, static_cast<double>(th) / h, 1.0});
    int fw = std::max(1, static_cast<int>(std::lround(w * scale)));
    int fh = std::max(1, static_cast<int>(std::lround(h * scale)));
    if (fw != w || fh != h)
      im = im.resize(static_cast<double>(fw) / w,
                     VImage::option()->set("vscale", static_cast<double>(fh) / h)->set("kernel", VIPS_KERNEL_LANCZOS3));
    double box_aspect = static_cast<double>(tw) / th, own = static_cast<double>(fw) / fh;
    int cw = fw, ch = fh;
    if (std::fabs(own / box_aspect - 1) >= 0.02) {
      if (own > box_aspect) ch = std::max(1, static_cast<int>(std::lround(fw / box_aspect)));
      else cw = std::max(1, static_cast<int>(std::lround(fh * box_aspect)));
    }
    bool canvas = cw != fw || ch != fh;
    Replacement r;
    r.canvas = canvas;
    if (opaque && !canvas) {
      r.picture = jpeg_of(undo(im, o), 90);
      return r;
    }
    if (!has_alpha(im)) im = im.bandjoin_const({255});
    if (canvas)
      im = im.embed((cw - fw) / 2, (ch - fh) / 2, cw, ch,
                    VImage::option()->set("extend", VIPS_EXTEND_BACKGROUND)->set("background", std::vector<double>(static_cast<size_t>(im.bands()), 0)));
    r.picture = png_of(undo(im, o));
    return r;
  });
}

}  // namespace vm::editing::raster
