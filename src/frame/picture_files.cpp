// SPDX-License-Identifier: AGPL-3.0-or-later
#include "frame/picture_files.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <tiffio.h>

#include "pdf/memory_budget.h"
#include "pdf/mupdf.h"

namespace vm {

namespace fs = std::filesystem;
using vips::VImage;
using vips::VOption;

void start_pictures() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("velmorant") != 0) throw std::runtime_error("the picture library didn't start");
    // Our pictures are one-off: the operation cache would only hold memory and open files.
    vips_cache_set_max(0);
    // Nothing reaches a loader by libvips' guess, but a file named as a picture must never get
    // to ImageMagick, poppler, librsvg or the text loaders by any road. Writing a BMP of our own
    // pixels through ImageMagick stays allowed.
    vips_block_untrusted_set(TRUE);
    vips_operation_block_set("VipsForeignLoadMatrix", TRUE);
    vips_operation_block_set("VipsForeignSaveMagick", FALSE);
  });
}

std::string picture_kind_of(std::string_view head) {
  const auto* b = reinterpret_cast<const unsigned char*>(head.data());
  size_t n = head.size();
  auto at = [&](size_t off, const char* magic) {
    size_t len = std::strlen(magic);
    return n >= off + len && std::memcmp(b + off, magic, len) == 0;
  };
  if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return "jpeg";
  if (at(0, "\x89PNG\r\n\x1a\n")) return "png";
  if (at(0, "GIF87a") || at(0, "GIF89a")) return "gif";
  if (at(0, "RIFF") && at(8, "WEBP")) return "webp";
  if (n >= 4 && ((b[0] == 'I' && b[1] == 'I' && b[2] == 42 && b[3] == 0) || (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 42)))
    return "tiff";
  if (at(0, "BM")) return "bmp";
  if (at(4, "ftyp"))
    for (const char* brand : {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1", "avif"})
      if (at(8, brand)) return "heif";
  return "";
}

std::string picture_kind(const fs::path& path) {
  char b[16] = {};
  size_t n = 0;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    n = std::fread(b, 1, sizeof b, f);
    std::fclose(f);
  }
  return picture_kind_of(std::string_view(b, n));
}

namespace {

// Where the picture's bytes are: a file, or bytes held by the caller (which outlive the picture).
struct Source {
  const fs::path* path = nullptr;
  const std::string* bytes = nullptr;
};

// A BMP read by MuPDF's image loader (libvips reads BMP only through ImageMagick, which reads anything).
pdf::Image bmp_image(const Source& s) {
  using namespace vm::pdf;
  if (s.path) {
    std::string file = s.path->string();
    return Image(guarded<fz_image*>([&](fz_context* c) { return fz_new_image_from_file(c, file.c_str()); }));
  }
  Buffer data(guarded<fz_buffer*>([&](fz_context* c) {
    return fz_new_buffer_from_copied_data(c, reinterpret_cast<const unsigned char*>(s.bytes->data()), s.bytes->size());
  }));
  return Image(guarded<fz_image*>([&](fz_context* c) { return fz_new_image_from_buffer(c, data.get()); }));
}

VImage bmp_pixels(const Source& s) {
  using namespace vm::pdf;
  Image image = bmp_image(s);
  Pixmap pix(guarded<fz_pixmap*>([&](fz_context* c) {
    fz_pixmap* raw = fz_get_pixmap_from_image(c, image.get(), nullptr, nullptr, nullptr, nullptr);
    if (fz_pixmap_colorspace(c, raw) == fz_device_rgb(c) || fz_pixmap_colorspace(c, raw) == fz_device_gray(c)) return raw;
    fz_pixmap* rgb = nullptr;
    fz_try(c) rgb = fz_convert_pixmap(c, raw, fz_device_rgb(c), nullptr, nullptr, fz_default_color_params, 1);
    fz_always(c) fz_drop_pixmap(c, raw);
    fz_catch(c) fz_rethrow(c);
    return rgb;
  }));
  fz_context* c = ctx();
  int w = fz_pixmap_width(c, pix.get()), h = fz_pixmap_height(c, pix.get()), n = fz_pixmap_components(c, pix.get());
  size_t stride = static_cast<size_t>(fz_pixmap_stride(c, pix.get()));
  const unsigned char* samples = fz_pixmap_samples(c, pix.get());
  std::string packed(static_cast<size_t>(w) * h * n, '\0');
  for (int y = 0; y < h; ++y)
    std::memcpy(packed.data() + static_cast<size_t>(y) * w * n, samples + stride * y, static_cast<size_t>(w) * n);
  // A picture made on memory only points at it (copy_memory keeps the pointer): the pixels are copied.
  VipsImage* made = vips_image_new_from_memory_copy(packed.data(), packed.size(), w, h, n, VIPS_FORMAT_UCHAR);
  if (!made) throw vips::VError();
  VImage im(made);
  return im.copy(VImage::option()->set("interpretation", n <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB));
}

bool heif_support() { return vips_type_find("VipsOperation", "heifload") != 0; }

// The kind's own loader; libvips reads only the header until pixels are asked for.
VImage open_kind(const Source& s, const std::string& kind, bool sequential, int page, int jpeg_shrink, double webp_scale) {
  VOption* o = VImage::option();
  if (sequential) o->set("access", VIPS_ACCESS_SEQUENTIAL);
  if (kind == "jpeg" && jpeg_shrink > 1) o->set("shrink", jpeg_shrink);
  if (kind == "webp" && webp_scale < 1) o->set("scale", webp_scale);
  if (page >= 0 && kind != "jpeg" && kind != "png") o->set("page", page)->set("n", 1);
  if (s.path) {
    const char* f = s.path->c_str();
    if (kind == "jpeg") return VImage::jpegload(f, o);
    if (kind == "png") return VImage::pngload(f, o);
    if (kind == "gif") return VImage::gifload(f, o);
    if (kind == "webp") return VImage::webpload(f, o);
    if (kind == "tiff") return VImage::tiffload(f, o);
    if (kind == "heif") return VImage::heifload(f, o);
  } else {
    VipsBlob* blob = vips_blob_new(nullptr, s.bytes->data(), s.bytes->size());
    auto unref = [&] { vips_area_unref(VIPS_AREA(blob)); };
    try {
      VImage im;
      if (kind == "jpeg") im = VImage::jpegload_buffer(blob, o);
      else if (kind == "png") im = VImage::pngload_buffer(blob, o);
      else if (kind == "gif") im = VImage::gifload_buffer(blob, o);
      else if (kind == "webp") im = VImage::webpload_buffer(blob, o);
      else if (kind == "tiff") im = VImage::tiffload_buffer(blob, o);
      else if (kind == "heif") im = VImage::heifload_buffer(blob, o);
      else {
        unref();
        delete o;
        throw PictureRefused();
      }
      unref();
      return im;
    } catch (...) {
      unref();
      throw;
    }
  }
  delete o;
  throw PictureRefused();
}

size_t budget_bytes() { return pdf::memory_budget(); }

// 1234567 as "1,234,567".
std::string grouped(long long n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0 && digits[i - 1] != '-') out += ',';
    out += digits[i];
  }
  return out;
}

// A picture is refused for its size in words that say so: it may well be a picture, only one
// too big to open.
PictureRefused too_big(long long w, long long h) {
  return PictureRefused("That picture is too big to open (" + grouped(w) + " × " + grouped(h) + " pixels).");
}

PictureHead measure(const Source& s, const std::string& kind) {
  start_pictures();
  PictureHead head;
  head.kind = kind;
  if (kind.empty()) throw PictureRefused();
  if (kind == "heif" && !heif_support()) throw PictureRefused("HEIC photos need HEIF picture support, which this PC doesn't have.");
  try {
    if (kind == "bmp") {
      pdf::Image image = bmp_image(s);
      head.w = image.get()->w;
      head.h = image.get()->h;
      head.bands = std::max(1, static_cast<int>(image.get()->n));
    } else {
      VImage im = open_kind(s, kind, true, -1, 1, 1);
      head.w = im.width();
      head.h = im.height();
      head.bands = im.bands();
      head.sample_bytes = static_cast<int>(vips_format_sizeof(im.format()));
      if (im.get_typeof("orientation") != 0) {
        try {
          head.orientation = im.get_int("orientation");
        } catch (const vips::VError&) {
          head.orientation = 1;
        }
      }
      // Frames of an animation are read as one tall picture when asked: their count is part of the size.
      if (kind == "gif" && im.get_typeof("n-pages") != 0) head.bands = std::max(head.bands, 4);
    }
  } catch (const PictureRefused&) {
    throw;
  } catch (const std::exception&) {
    vips_error_clear();
    throw PictureRefused();
  }
  double pixels = static_cast<double>(head.w) * head.h;
  double bytes = pixels * std::max(1, head.bands) * std::max(1, head.sample_bytes);
  if (head.w < 1 || head.h < 1) throw PictureRefused();
  if (pixels > kMostPicturePixels || bytes > static_cast<double>(budget_bytes())) throw too_big(head.w, head.h);
  return head;
}

VImage load(const Source& s, const PictureHead& head, const PictureWant& want) {
  const std::string& kind = head.kind;
  int longest = std::max(head.w, head.h);
  bool shrink = want.longest > 0 && longest > want.longest;
  double scale = shrink ? static_cast<double>(want.longest) / longest : 1.0;
  bool turn = want.upright && head.orientation > 1 && head.orientation <= 8;
  VImage im;
  try {
    if (kind == "bmp") {
      im = bmp_pixels(s);
    } else {
      int jpeg_shrink = 1;
      if (kind == "jpeg" && shrink)
        for (int f : {8, 4, 2})
          if (longest / f >= want.longest) {
            jpeg_shrink = f;
            break;
          }
      // A turn reads the picture out of order: a full-size picture to turn is read whole.
      bool sequential = !(turn && !shrink);
      im = open_kind(s, kind, sequential, want.page, jpeg_shrink, kind == "webp" && shrink ? scale : 1.0);
    }
    if (shrink) {
      int tw = std::max(1, static_cast<int>(std::lround(head.w * scale)));
      int th = std::max(1, static_cast<int>(std::lround(head.h * scale)));
      if (im.width() != tw || im.height() != th)
        im = im.resize(static_cast<double>(tw) / im.width(),
                       VImage::option()
                           ->set("vscale", static_cast<double>(th) / im.height())
                           ->set("kernel", VIPS_KERNEL_LANCZOS3));
      if (turn) im = im.copy_memory();
    }
    if (turn) {
      try {
        im = im.autorot();
      } catch (const vips::VError&) {
        vips_error_clear();
      }
    }
  } catch (const PictureRefused&) {
    throw;
  } catch (const std::exception&) {
    vips_error_clear();
    throw PictureRefused();
  }
  return im;
}

}  // namespace

PictureHead measure_picture(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw PictureRefused();
  Source s{&path, nullptr};
  return measure(s, picture_kind(path));
}

PictureHead measure_picture_bytes(std::string_view bytes) {
  std::string held(bytes);
  Source s{nullptr, &held};
  return measure(s, picture_kind_of(bytes.substr(0, 16)));
}

VImage load_picture(const fs::path& path, const PictureWant& want) {
  PictureHead head = measure_picture(path);
  Source s{&path, nullptr};
  return load(s, head, want);
}

VImage load_picture_bytes(const std::string& bytes, const PictureWant& want) {
  Source s{nullptr, &bytes};
  PictureHead head = measure(s, picture_kind_of(std::string_view(bytes).substr(0, 16)));
  // The picture reads the caller's bytes lazily; the caller keeps them while it is used.
  return load(s, head, want);
}

int picture_frames(const fs::path& path) {
  PictureHead head = measure_picture(path);
  if (head.kind == "jpeg" || head.kind == "png" || head.kind == "bmp") return 1;
  Source s{&path, nullptr};
  VImage im = open_kind(s, head.kind, true, -1, 1, 1);
  if (im.get_typeof("n-pages") == 0) return 1;
  try {
    return std::max(1, im.get_int("n-pages"));
  } catch (const vips::VError&) {
    return 1;
  }
}

namespace {

// libtiff's complaints about a file from outside are no news to anyone: they go unsaid, as a
// refusal of the file says all there is.
int quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffFile {
  TIFF* tiff = nullptr;
  explicit TiffFile(const fs::path& path) {
    TIFFOpenOptions* o = TIFFOpenOptionsAlloc();
    if (!o) throw std::bad_alloc();
    TIFFOpenOptionsSetErrorHandlerExtR(o, quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(o, quiet, nullptr);
    TIFFOpenOptionsSetMaxSingleMemAlloc(o, static_cast<tmsize_t>(std::min<size_t>(budget_bytes(), SIZE_MAX / 2)));
    tiff = TIFFOpenExt(path.c_str(), "rm", o);
    TIFFOpenOptionsFree(o);
    if (!tiff) throw PictureRefused();
  }
  ~TiffFile() {
    if (tiff) TIFFClose(tiff);
  }
  TiffFile(const TiffFile&) = delete;
  TiffFile& operator=(const TiffFile&) = delete;
};

// The page libtiff's directory is at, as 8-bit grey or RGB with any alpha; nothing when
// libtiff's own reader can't read pages of its kind (they are then read by libvips).
std::optional<VImage> tiff_page(TIFF* t) {
  uint32_t w = 0, h = 0;
  if (!TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h) || w < 1 || h < 1)
    throw PictureRefused();
  const double pixels = static_cast<double>(w) * h;
  // The page is read as 4 bytes a pixel and then packed: both are held at once.
  if (pixels > kMostPicturePixels || pixels * 8 > static_cast<double>(budget_bytes())) throw too_big(w, h);
  char why[1024] = {};
  if (!TIFFRGBAImageOK(t, why)) return std::nullopt;
  std::vector<uint32_t> raster(static_cast<size_t>(w) * h);
  if (!TIFFReadRGBAImageOriented(t, w, h, raster.data(), ORIENTATION_TOPLEFT, 0)) throw PictureRefused();
  uint16_t photometric = PHOTOMETRIC_RGB, samples = 1, extras = 0;
  uint16_t* extra_kinds = nullptr;
  TIFFGetFieldDefaulted(t, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &extras, &extra_kinds);
  const bool grey = (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE) && samples <= extras + 1;
  const bool alpha = extras > 0;
  const int bands = (grey ? 1 : 3) + (alpha ? 1 : 0);
  std::vector<unsigned char> packed(raster.size() * bands);
  unsigned char* out = packed.data();
  for (uint32_t px : raster) {
    *out++ = static_cast<unsigned char>(TIFFGetR(px));
    if (!grey) {
      *out++ = static_cast<unsigned char>(TIFFGetG(px));
      *out++ = static_cast<unsigned char>(TIFFGetB(px));
    }
    if (alpha) *out++ = static_cast<unsigned char>(TIFFGetA(px));
  }
  std::vector<uint32_t>().swap(raster);
  VipsImage* made = vips_image_new_from_memory_copy(packed.data(), packed.size(), static_cast<int>(w), static_cast<int>(h),
                                                    bands, VIPS_FORMAT_UCHAR);
  if (!made) throw vips::VError();
  return VImage(made).copy(VImage::option()->set("interpretation", grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB));
}

PictureRefused too_many_frames(int n) {
  return PictureRefused("That picture has " + grouped(n) + " pages, more than can be opened at once (the most is " +
                        grouped(kMostPictureFrames) + ").");
}

}  // namespace

bool each_picture_frame(const fs::path& path, const std::function<void(VImage)>& take) {
  PictureHead head = measure_picture(path);
  if (head.kind != "tiff") {
    const int frames = picture_frames(path);
    if (frames <= 1) return false;
    if (frames > kMostPictureFrames) throw too_many_frames(frames);
    for (int i = 0; i < frames; ++i) {
      PictureWant want;
      want.page = i;
      want.upright = false;
      take(load_picture(path, want));
    }
    return true;
  }
  // libvips opens a TIFF afresh for each page and walks its chain of pages from the start, twice,
  // every time: a thousand pages took minutes. Here the chain is walked once to count it, then
  // once more reading each page where the walk stands.
  TiffFile file(path);
  TIFF* t = file.tiff;
  const tdir_t frames = TIFFNumberOfDirectories(t);
  if (frames <= 1) return false;
  if (frames > static_cast<tdir_t>(kMostPictureFrames)) throw too_many_frames(static_cast<int>(frames));
  if (!TIFFSetDirectory(t, 0)) throw PictureRefused();
  for (tdir_t i = 0; i < frames; ++i) {
    if (i > 0 && !TIFFReadDirectory(t)) throw PictureRefused();
    std::optional<VImage> page;
    try {
      page = tiff_page(t);
    } catch (const vips::VError&) {
      vips_error_clear();
      throw PictureRefused();
    }
    if (!page) {
      // A kind of page libtiff's reader doesn't take (floating-point samples...) is read by
      // libvips from the start of the file, as before; such files are rare and short.
      PictureWant want;
      want.page = static_cast<int>(i);
      want.upright = false;
      page = load_picture(path, want);
    }
    take(*page);
  }
  return true;
}

VImage eight_bit(VImage im) {
  VipsInterpretation in = im.interpretation();
  bool wide = im.format() != VIPS_FORMAT_UCHAR;
  if (in == VIPS_INTERPRETATION_CMYK && im.bands() >= 4) {
    // CMYK as ink on white paper, as MuPDF draws it on the page.
    double full = im.format() == VIPS_FORMAT_USHORT ? 65535 : 255;
    VImage ink = im.extract_band(0, VImage::option()->set("n", 4)).cast(VIPS_FORMAT_FLOAT) / full;
    VImage paper = (1.0 - ink.extract_band(3)) * 255.0;
    VImage rgb = ((1.0 - ink.extract_band(0, VImage::option()->set("n", 3))) * paper + 0.5).cast(VIPS_FORMAT_UCHAR);
    rgb = rgb.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    if (im.bands() > 4) rgb = rgb.bandjoin((im.extract_band(4) * (255.0 / full) + 0.5).cast(VIPS_FORMAT_UCHAR));
    return rgb;
  }
  bool grey = in == VIPS_INTERPRETATION_B_W || in == VIPS_INTERPRETATION_GREY16 || im.bands() <= 2;
  if (wide) {
    // Scaled to 8 bits, never cut: a 16-bit sample of 40000 is 155, not 255.
    double top = im.format() == VIPS_FORMAT_USHORT || im.format() == VIPS_FORMAT_SHORT ? 65535.0 : 0;
    if (im.format() == VIPS_FORMAT_FLOAT || im.format() == VIPS_FORMAT_DOUBLE) top = 1.0;
    if (top > 0) im = (im * (255.0 / top) + 0.5).cast(VIPS_FORMAT_UCHAR);
    else im = im.cast(VIPS_FORMAT_UCHAR);
    im = im.copy(VImage::option()->set("interpretation", grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB));
    in = im.interpretation();
  }
  if (!grey && in != VIPS_INTERPRETATION_sRGB) im = im.colourspace(VIPS_INTERPRETATION_sRGB);
  if (grey && in != VIPS_INTERPRETATION_B_W) im = im.colourspace(VIPS_INTERPRETATION_B_W);
  if (im.format() != VIPS_FORMAT_UCHAR) im = im.cast(VIPS_FORMAT_UCHAR);
  return im;
}

}  // namespace vm
