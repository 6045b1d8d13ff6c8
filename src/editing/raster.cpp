#include "editing/raster.h"

#include <vips/vips8>

#include "frame/picture_files.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace vm::editing::raster {
namespace {

using vips::VImage;
using vips::VOption;

void start() {
  try {
    start_pictures();
  } catch (const std::runtime_error& e) {
    throw RasterError(e.what());
  }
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
  } catch (const PictureRefused& e) {
    // A refusal with a sentence of its own (a picture too big to open, with its size) is said
    // as it is; only the plain one reads as any unreadable picture.
    if (std::string_view(e.what()) != kUnreadablePicture) throw;
    throw RasterError(e.what());
  }
}

bool has_alpha(const VImage& im) {
  return im.bands() == 2 || (im.bands() == 4 && im.interpretation() != VIPS_INTERPRETATION_CMYK);
}

// 8-bit grey or sRGB, alpha kept; CMYK through the one conversion of every picture, so a
// picture put on a page keeps the colours it has when viewed there.
VImage plain(VImage im) { return eight_bit(std::move(im)); }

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

// Pictures a PDF carries: their own loader by their first bytes, measured first; a PDF never
// turns its pictures by their EXIF orientation. The caller keeps `bytes` while the picture is used.
VImage from_bytes(const std::string& bytes, int longest = 0) {
  PictureWant want;
  want.longest = longest;
  want.upright = false;
  return load_picture_bytes(bytes, want);
}

}  // namespace

Encoded file_png(const std::string& path, int longest) {
  return run([&] {
    PictureWant want;
    want.longest = longest;
    return png_of(plain(load_picture(path, want)));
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
      PictureHead head = measure_picture_bytes(bytes);
      p.w = head.w;
      p.h = head.h;
      if (p.mime == "image/jpeg") p.plain = head.bands == 1 || head.bands == 3;
      return 0;
    });
  } catch (const RasterError&) {
    p.mime.clear();
    p.plain = false;
  } catch (const PictureRefused&) {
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
    VImage im = plain(from_bytes(bytes, box));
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
    // Measured from its header, then shrunk while it is read (JPEG's own scaling, WebP's) and
    // turned upright by its EXIF orientation: a 48-megapixel phone photo is never decoded whole.
    PictureHead head = measure_picture(path);
    bool across = head.orientation >= 5 && head.orientation <= 8;
    double uw = across ? head.h : head.w, uh = across ? head.w : head.h;
    double fit = std::min({static_cast<double>(tw) / uw, static_cast<double>(th) / uh, 1.0});
    PictureWant want;
    if (fit < 1) want.longest = std::max(1, static_cast<int>(std::ceil(std::max(uw, uh) * fit)));
    VImage im = load_picture(path, want);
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
