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

namespace vm::intake {

namespace {

std::mutex g_programs_lock;
Programs& current() {
  static Programs p;
  return p;
}

// Percent-encoded file URI of an absolute path.
std::string file_uri(const fs::path& p) { return "file://" + percent_encode(p.string(), "/"); }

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
                           int timeout) {
  SofficeRun s;
  s.dir = std::make_unique<TempDir>("vm-lo-");
  std::vector<std::string> cmd = {soffice.string(), "-env:UserInstallation=" + file_uri(s.dir->path() / "profile"),
                                  "--headless", "--norestore"};
  cmd.insert(cmd.end(), conversion.begin(), conversion.end());
  cmd.push_back("--outdir");
  cmd.push_back(s.dir->path().string());
  cmd.push_back(fs::absolute(src).string());
  s.result = run_program({cmd, static_cast<double>(timeout), {}, {}});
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

void start_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("velmorant") != 0) throw std::runtime_error("the picture library didn't start");
    vips_cache_set_max(0);
  });
}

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

}  // namespace

vips::VImage open_image(const fs::path& path) {
  start_vips();
  if (is_heif(path) && !vips_type_find("VipsOperation", "heifload"))
    throw ToolError("HEIC photos need HEIF picture support, which this PC doesn't have.");
  vips::VImage im = vips::VImage::new_from_file(path.c_str(), vips::VImage::option()->set("access", "sequential"));
  return bounded(upright(im));
}

std::vector<vips::VImage> image_frames(const fs::path& path) {
  start_vips();
  if (is_heif(path) && !vips_type_find("VipsOperation", "heifload"))
    throw ToolError("HEIC photos need HEIF picture support, which this PC doesn't have.");
  vips::VImage first = vips::VImage::new_from_file(path.c_str());
  int pages = 1;
  if (first.get_typeof("n-pages") != 0) pages = first.get_int("n-pages");
  if (pages <= 1) return {bounded(upright(first))};
  std::vector<vips::VImage> frames;
  for (int i = 0; i < pages; ++i) {
    vips::VImage f =
        vips::VImage::new_from_file(path.c_str(), vips::VImage::option()->set("page", i)->set("n", 1));
    frames.push_back(bounded(f));
  }
  return frames;
}

}  // namespace vm::intake
