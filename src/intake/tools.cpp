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

// Guards the settings that current() hands out; programs() and set_programs() both hold it while
// they touch them.
std::mutex g_programs_lock;
// Gives a reference to the shared settings themselves, so the caller must already hold
// g_programs_lock. They are built with their defaults on the first call.
Programs& current() {
  static Programs p;
  return p;
}

}  // namespace

// The copy is made before the lock is let go, so a caller's settings don't change under it when
// set_programs runs meanwhile.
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
  // One copy for both arguments, so the search path and the fixed places come from the same
  // settings.
  Programs p = programs();
  return which({"soffice", "libreoffice"}, p.search_path, p.soffice_places);
}
std::optional<fs::path> find_ffmpeg() { return which({"ffmpeg"}, programs().search_path, {}); }

std::string ext_of(const fs::path& path) {
  std::string e = path.extension().string();
  // The cast to unsigned char matters: tolower is undefined for the negative values a plain char
  // can hold. "Scan.PNG" gives ".png", and a name without an extension gives "".
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return e;
}

TempDir::TempDir(const std::string& prefix) : path_(private_temp_folder(prefix)) {}

TempDir::~TempDir() {
  // The error code keeps remove_all from throwing out of a destructor; what can't be deleted is
  // left behind silently.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

SofficeRun soffice_convert(const fs::path& soffice, const std::vector<std::string>& conversion, const fs::path& src,
                           int timeout, std::function<bool()> stop) {
  SofficeRun s;
  // Holds the profile as well as the result, and travels back inside SofficeRun, so the converted
  // file lasts as long as the caller keeps that.
  s.dir = std::make_unique<TempDir>("vm-lo-");
  fs::path profile = s.dir->path() / "profile";
  lay_out_profile(soffice, profile, timeout, stop);
  std::vector<std::string> cmd = {soffice.string(), profile_argument(profile), "--headless", "--norestore"};
  cmd.insert(cmd.end(), conversion.begin(), conversion.end());
  cmd.push_back("--outdir");
  cmd.push_back(s.dir->path().string());
  // An absolute path doesn't depend on the folder the program runs in, and as it starts with "/"
  // it can't be taken for an option.
  cmd.push_back(fs::absolute(src).string());
  s.result = run_program({cmd, static_cast<double>(timeout), {}, std::move(stop)});
  return s;
}

std::optional<std::string> office_lock_sentence(const fs::path& src) {
  std::string ext = ext_of(src);
  // Stays false for a file that can't be opened or read, so an empty answer doesn't prove that the
  // file is unlocked.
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
      // The size is used only once libzip marks it valid, and must be under 8 MiB (8 x 1048576
      // bytes), since a buffer of that size is allocated next.
      if (zip_stat(z, "META-INF/manifest.xml", 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) && st.size < (8u << 20)) {
        if (zip_file_t* f = zip_fopen(z, "META-INF/manifest.xml", 0)) {
          std::string text(st.size, '\0');
          zip_int64_t got = zip_fread(f, text.data(), st.size);
          zip_fclose(f);
          locked = got > 0 && text.find("encryption-data") != std::string::npos;
        }
      }
      // Closes the archive without writing anything back.
      zip_discard(z);
    }
  }
  if (!locked) return std::nullopt;
  return src.filename().string() +
         " is password-protected. Open it in LibreOffice, remove the password, save it and try again.";
}

namespace {

bool is_heif(const fs::path& p) {
  std::string e = ext_of(p);
  return e == ".heic" || e == ".heif";
}

}  // namespace

void start_vips() { start_pictures(); }

void add_picture_page(pdf_document* doc, fz_image* image, float pw, float ph) {
  using namespace vm::pdf;
  // PDF draws an image into a unit square, so the matrix stretches it to the page: 595 x 842
  // points gives "q 595.0000 0 0 842.0000 0 0 cm /Im0 Do Q".
  char content[128];
  std::snprintf(content, sizeof content, "q %.4f 0 0 %.4f 0 0 cm /Im0 Do Q", pw, ph);
  guard([&](fz_context* c) {
    pdf_obj* ref = pdf_add_image(c, doc, image);
    pdf_obj* res = pdf_new_dict(c, doc, 1);
    pdf_obj* xobj = pdf_dict_put_dict(c, res, PDF_NAME(XObject), 1);
    // Takes over our reference to the image object, which is why `ref` isn't dropped with the
    // others below.
    pdf_dict_puts_drop(c, xobj, "Im0", ref);
    fz_buffer* body = fz_new_buffer_from_copied_data(c, reinterpret_cast<const unsigned char*>(content), std::strlen(content));
    pdf_obj* page = pdf_add_page(c, doc, fz_make_rect(0, 0, pw, ph), 0, res, body);
    pdf_insert_page(c, doc, -1, page);
    pdf_drop_obj(c, page);
    fz_drop_buffer(c, body);
    pdf_drop_obj(c, res);
  });
}

vips::VImage open_image(const fs::path& path, int longest) {
  start_pictures();
  // Asked before loading, so that a missing HEIF loader gives this sentence and not a general
  // loading error. The library must be started first for the look-up to work.
  if (is_heif(path) && !vips_type_find("VipsOperation", "heifload"))
    throw ToolError("HEIC photos need HEIF picture support, which this PC doesn't have.");
  PictureWant want;
  want.longest = longest;
  return load_picture(path, want);
}

std::pair<int, int> picture_size(const fs::path& path) {
  PictureHead head = measure_picture(path);
  return {head.w, head.h};
}

int image_orientation(const fs::path& path) {
  // A refused picture counts as upright here; the refusal itself comes from open_image or
  // picture_size.
  try {
    return measure_picture(path).orientation;
  } catch (const PictureRefused&) {
    return 1;
  }
}

void each_image_frame(const fs::path& path, const std::function<void(vips::VImage)>& take) {
  if (!each_picture_frame(path, take)) take(open_image(path));
}

}  // namespace vm::intake
