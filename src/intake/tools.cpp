// SPDX-License-Identifier: AGPL-3.0-or-later
#include "intake/tools.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <mutex>

#include <zip.h>

#include "base/text.h"
#include "frame/log.h"
#include "intake/lo_profile.h"
#include "pdf/mupdf.h"

namespace vm::intake {

namespace {

std::mutex g_programs_lock;
Programs& current() {
  static Programs p;
  return p;
}

}  // namespace

Programs programs() {
  std::lock_guard hold(g_programs_lock);
  return current();
}

void set_programs(Programs p) {
  std::lock_guard hold(g_programs_lock);
  current() = std::move(p);
}

// Asked afresh at each use, so a program installed while we run is found.
std::optional<fs::path> find_soffice() {
  Programs p = programs();
  return which({"soffice", "libreoffice"}, p.search_path, p.soffice_places);
}
std::optional<fs::path> find_ffmpeg() { return which({"ffmpeg"}, programs().search_path, {}); }

std::string ext_of(const fs::path& path) {
  std::string e = path.extension().string();
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return e;
}

TempDir::TempDir(const std::string& prefix) : path_(private_temp_folder(prefix)) {}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

SofficeRun soffice_convert(const fs::path& soffice, const std::vector<std::string>& conversion, const fs::path& src,
                           int timeout, std::function<bool()> stop) {
  SofficeRun s;
  s.dir = std::make_unique<TempDir>("vm-lo-");
  fs::path profile = s.dir->path() / "profile";
  lay_out_profile(soffice, profile, timeout, stop);
  std::vector<std::string> cmd = {soffice.string(), profile_argument(profile), "--headless", "--norestore"};
  cmd.insert(cmd.end(), conversion.begin(), conversion.end());
  cmd.push_back("--outdir");
  cmd.push_back(s.dir->path().string());
  cmd.push_back(fs::absolute(src).string());
  s.result = run_program({cmd, static_cast<double>(timeout), {}, std::move(stop)});
  return s;
}

std::optional<std::string> office_lock_sentence(const fs::path& src) {
  std::string ext = ext_of(src);
  bool locked = false;
  static const std::set<std::string> odf = {".odt", ".ods", ".odp", ".odg", ".ott", ".ots", ".otp"};
  static const std::set<std::string> ooxml = {".docx", ".docm", ".dotx", ".xlsx", ".xlsm", ".xlsb",
                                              ".pptx", ".pptm", ".ppsx"};
  if (ooxml.count(ext)) {
    // An encrypted Office Open XML file is no ZIP at all but an OLE compound file.
    static const unsigned char ole[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    char head[8] = {};
    if (FILE* f = std::fopen(src.c_str(), "rb")) {
      size_t n = std::fread(head, 1, 8, f);
      std::fclose(f);
      locked = n == 8 && std::memcmp(head, ole, 8) == 0;
    }
  } else if (odf.count(ext)) {
    int error = 0;
    if (zip_t* z = zip_open(src.c_str(), ZIP_RDONLY, &error)) {
      zip_stat_t st;
      if (zip_stat(z, "META-INF/manifest.xml", 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) && st.size < (8u << 20)) {
        if (zip_file_t* f = zip_fopen(z, "META-INF/manifest.xml", 0)) {
          std::string text(st.size, '\0');
          zip_int64_t got = zip_fread(f, text.data(), st.size);
          zip_fclose(f);
          locked = got > 0 && text.find("encryption-data") != std::string::npos;
        }
      }
      zip_discard(z);
    }
  }
  if (!locked) return std::nullopt;
  return src.filename().string() +
         " is password-protected. Open it in LibreOffice, remove the password, save it and try again.";
}

namespace {

constexpr double kMaxPixels = 100e6;

bool is_heif(const fs::path& p) {
  std::string e = ext_of(p);
  return e == ".heic" || e == ".heif";
}

// Pictures above the pixel budget are shrunk on the way in.
vips::VImage bounded(vips::VImage im) {
  double pixels = static_cast<double>(im.width()) * im.height();
  if (pixels <= kMaxPixels) return im;
  return im.resize(std::sqrt(kMaxPixels / pixels));
}

vips::VImage upright(vips::VImage im) {
  try {
    return im.autorot();
  } catch (const vips::VError&) {
    return im;
  }
}

// A BMP read by MuPDF's image loader (libvips would hand it to ImageMagick, which reads anything).
vips::VImage load_bmp(const fs::path& path) {
  using namespace vm::pdf;
  std::string file = path.string();
  Image image(guarded<fz_image*>([&](fz_context* c) { return fz_new_image_from_file(c, file.c_str()); }));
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
  vips::VImage im(made);
  return im.copy(vips::VImage::option()->set("interpretation", n <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB));
}

}  // namespace

void start_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("velmorant") != 0) throw std::runtime_error("the picture library didn't start");
    vips_cache_set_max(0);
  });
}

void add_picture_page(pdf_document* doc, fz_image* image, float pw, float ph) {
  using namespace vm::pdf;
  char content[128];
  std::snprintf(content, sizeof content, "q %.4f 0 0 %.4f 0 0 cm /Im0 Do Q", pw, ph);
  guard([&](fz_context* c) {
    pdf_obj* ref = pdf_add_image(c, doc, image);
    pdf_obj* res = pdf_new_dict(c, doc, 1);
    pdf_obj* xobj = pdf_dict_put_dict(c, res, PDF_NAME(XObject), 1);
    pdf_dict_puts_drop(c, xobj, "Im0", ref);
    fz_buffer* body = fz_new_buffer_from_copied_data(c, reinterpret_cast<const unsigned char*>(content), std::strlen(content));
    pdf_obj* page = pdf_add_page(c, doc, fz_make_rect(0, 0, pw, ph), 0, res, body);
    pdf_insert_page(c, doc, -1, page);
    pdf_drop_obj(c, page);
    fz_drop_buffer(c, body);
    pdf_drop_obj(c, res);
  });
}

std::string picture_kind(const fs::path& path) {
  unsigned char b[16] = {};
  size_t n = 0;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    n = std::fread(b, 1, sizeof b, f);
    std::fclose(f);
  }
  auto at = [&](size_t off, const char* magic) {
    size_t len = std::strlen(magic);
    return n >= off + len && std::memcmp(b + off, magic, len) == 0;
  };
  if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return "jpeg";
  if (at(0, "\x89PNG\r\n\x1a\n")) return "png";
  if (at(0, "GIF87a") || at(0, "GIF89a")) return "gif";
  if (at(0, "RIFF") && at(8, "WEBP")) return "webp";
  if ((n >= 4 && b[0] == 'I' && b[1] == 'I' && b[2] == 42 && b[3] == 0) || (n >= 4 && b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 42))
    return "tiff";
  if (at(0, "BM")) return "bmp";
  if (at(4, "ftyp"))
    for (const char* brand : {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1", "avif"})
      if (at(8, brand)) return "heif";
  return "";
}

namespace {

// The picture (or its frame `page`) through the loader its first bytes name, never libvips'
// guess by content, which also opens SVG and PDF files (through librsvg and poppler).
vips::VImage load(const fs::path& path, const std::string& kind, int page, bool sequential) {
  start_vips();
  if ((kind == "heif" || is_heif(path)) && !vips_type_find("VipsOperation", "heifload"))
    throw ToolError("HEIC photos need HEIF picture support, which this PC doesn't have.");
  auto o = [&] {
    vips::VOption* opt = vips::VImage::option();
    if (sequential) opt->set("access", "sequential");
    return opt;
  };
  const char* file = path.c_str();
  if (kind == "jpeg") return vips::VImage::jpegload(file, o());
  if (kind == "png") return vips::VImage::pngload(file, o());
  if (kind == "bmp") return load_bmp(path);
  vips::VOption* opt = o();
  if (page >= 0) opt->set("page", page)->set("n", 1);
  if (kind == "gif") return vips::VImage::gifload(file, opt);
  if (kind == "webp") return vips::VImage::webpload(file, opt);
  if (kind == "tiff") return vips::VImage::tiffload(file, opt);
  if (kind == "heif") return vips::VImage::heifload(file, opt);
  delete opt;
  throw vips::VError(path.filename().string() + " is no picture this program reads");
}

}  // namespace

vips::VImage open_image(const fs::path& path) {
  std::string kind = picture_kind(path);
  vips::VImage im = load(path, kind, -1, true);
  // A turn reads the picture out of order: such a picture is read whole.
  if (im.get_typeof("orientation") != 0) {
    int o = 1;
    try {
      o = im.get_int("orientation");
    } catch (const vips::VError&) {
    }
    if (o != 1) im = load(path, kind, -1, false);
  }
  return bounded(upright(im));
}

std::pair<int, int> picture_size(const fs::path& path) {
  vips::VImage im = load(path, picture_kind(path), -1, true);
  return {im.width(), im.height()};
}

int image_orientation(const fs::path& path) {
  std::string kind = picture_kind(path);
  if (kind == "bmp" || kind == "gif" || kind == "") return 1;
  vips::VImage im = load(path, kind, -1, true);
  if (im.get_typeof("orientation") == 0) return 1;
  try {
    return im.get_int("orientation");
  } catch (const vips::VError&) {
    return 1;
  }
}

std::vector<vips::VImage> image_frames(const fs::path& path) {
  std::string kind = picture_kind(path);
  vips::VImage first = load(path, kind, -1, false);
  int pages = 1;
  if (first.get_typeof("n-pages") != 0) pages = first.get_int("n-pages");
  if (pages <= 1 || kind == "jpeg" || kind == "png" || kind == "bmp") return {bounded(upright(first))};
  std::vector<vips::VImage> frames;
  for (int i = 0; i < pages; ++i) frames.push_back(bounded(load(path, kind, i, false)));
  return frames;
}

}  // namespace vm::intake
