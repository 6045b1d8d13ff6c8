// SPDX-License-Identifier: AGPL-3.0-or-later
#include "intake/convert.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "base/errors.h"
#include "frame/helpers.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "intake/office.h"
#include "intake/tools.h"
#include "intake/words_only.h"
#include "pdf/encode.h"
#include "pdf/mupdf.h"
#include "pdf/writing.h"

namespace vm::intake {
using json = nlohmann::json;
// Turns a file of a supported kind into a PDF kept in a cache folder. to_pdf picks the routes by
// the file's ending, builds a key from the file's state and those routes, and reuses the copy
// under that key if it still opens. Otherwise it tries the routes in order, each writing to a part
// file, until one yields at least one page; that part is renamed into place and a small JSON
// record is written beside it. A failed route leaves a sentence for the person, and one of these
// is thrown when no route succeeds.
bool can_open(const fs::path& path) { return OPENABLE.count(ext_of(path)) != 0; }

// CSV endings are tested before the office ones, so they are named without asking office::kind_of.
// The last line takes whatever is left, so the answer only fits a file that can_open accepts.
std::string kind_label(const fs::path& path) {
  std::string e = ext_of(path);
  if (CSV.count(e)) return "spreadsheet";
  if (OFFICE.count(e)) {
    auto k = office::kind_of(path);
    return k == "word" ? "Word document" : k == "excel" ? "spreadsheet" : "presentation";
  }
  if (IMAGES.count(e)) return "picture";
  if (MUPDF.count(e)) return e == ".svg" ? "drawing" : "e-book";
  return "text file";
}

namespace {

std::string name_of(const fs::path& p) { return p.filename().string(); }

// Leaves out CSV endings even if the office sets hold them too; nullopt means that no office
// program is asked for this file.
std::optional<std::string> office_kind(const fs::path& src) {
  std::string e = ext_of(src);
  if (OFFICE.count(e) && !CSV.count(e)) return office::kind_of(src);
  return std::nullopt;
}

std::string needs_converter(const fs::path& src) {
  return "Opening " + ext_of(src) + " files needs Microsoft " + office::label(office_kind(src)) +
         " or the free LibreOffice add-on. On the home screen choose Convert to PDF to install LibreOffice.";
}

// ---- routes ----

void via_office(const fs::path& src, const fs::path& out) { office::to_pdf(src, out, office_kind(src)); }

// A timeout becomes a UserError, so the chain notes it and goes on to the next route.
// ProgramStopped isn't caught here and passes through to end the whole chain.
void via_libreoffice(const fs::path& src, const fs::path& out, const std::function<bool()>& stop) {
  auto soffice = find_soffice();
  if (!soffice) throw UserError("LibreOffice isn't installed.");
  SofficeRun lo;
  try {
    lo = soffice_convert(*soffice, {"--convert-to", "pdf"}, src, programs().soffice_timeout, stop);
  } catch (const ProgramTimeout&) {
    throw UserError("LibreOffice took too long to open " + name_of(src) + ".");
  }
  // LibreOffice names its output after the source's stem: report.docx becomes report.pdf in the
  // run's own folder. A zero exit code alone isn't taken as success; the file must be there too.
  fs::path made = lo.dir->path() / (src.stem().string() + ".pdf");
  std::error_code ec;
  if (lo.result.code != 0 || !fs::is_regular_file(made, ec)) {
    log::info("LibreOffice could not convert " + name_of(src) + " (exit " + std::to_string(lo.result.code) +
              "): " + lo.result.err.substr(0, 500));
    throw UserError("LibreOffice couldn't convert " + name_of(src) + ".");
  }
  // A rename can't cross file systems, and the run's folder may be on another one than the cache,
  // so a failed rename falls back to copying.
  fs::rename(made, out, ec);
  if (ec) {
    fs::copy_file(made, out, fs::copy_options::overwrite_existing);
  }
}

// A frame as 8-bit sRGB or grey without alpha (alpha laid on white).
vips::VImage plain(vips::VImage im) {
  im = eight_bit(im);
  bool grey = im.interpretation() == VIPS_INTERPRETATION_B_W;
  if (im.has_alpha()) im = im.flatten(vips::VImage::option()->set("background", std::vector<double>{255.0}));
  if (im.format() != VIPS_FORMAT_UCHAR) im = im.cast(VIPS_FORMAT_UCHAR);
  int want = grey ? 1 : 3;
  // The alpha is already flattened, so bands beyond the wanted count are dropped. A single band
  // not marked as grey is repeated three times to make RGB.
  if (im.bands() > want) im = im.extract_band(0, vips::VImage::option()->set("n", want));
  else if (im.bands() < want) im = vips::VImage::bandjoin(std::vector<vips::VImage>{im, im, im});
  return im;
}

// Makes one page per frame. PNG and grey frames go in as raw samples, so sharp edges and text in
// screenshots aren't blurred by JPEG; other colour frames are stored as JPEG at quality 90 to keep
// the copy small.
void via_image(const fs::path& src, const fs::path& out) {
  using namespace vm::pdf;
  bool png = ext_of(src) == ".png";
  Document doc(guarded<pdf_document*>([](fz_context* c) { return pdf_create_document(c); }));
  each_image_frame(src, [&](vips::VImage frame) {
    vips::VImage im = plain(frame);
    int w = im.width(), h = im.height(), bands = im.bands();
    size_t size = 0;
    void* raw = im.write_to_memory(&size);
    std::string pixels(static_cast<const char*>(raw), size);
    // libvips allocates this buffer with GLib, so it must be released with g_free once the pixels
    // are copied.
    g_free(raw);
    Image image;
    if (png || bands == 1) {
      Pixmap pix(guarded<fz_pixmap*>([&](fz_context* c) {
        fz_colorspace* cs = bands == 1 ? fz_device_gray(c) : fz_device_rgb(c);
        return fz_new_pixmap(c, cs, w, h, nullptr, 0);
      }));
      unsigned char* samples = fz_pixmap_samples(ctx(), pix.get());
      // Rows are copied one by one because the pixmap sets its own stride, which needn't equal w *
      // bands.
      size_t stride = static_cast<size_t>(fz_pixmap_stride(ctx(), pix.get()));
      for (int y = 0; y < h; ++y)
        std::memcpy(samples + stride * y, pixels.data() + static_cast<size_t>(y) * w * bands,
                    static_cast<size_t>(w) * bands);
      image.reset(guarded<fz_image*>([&](fz_context* c) { return fz_new_image_from_pixmap(c, pix.get(), nullptr); }));
    } else {
      pdf::Picture pic{w, h, std::move(pixels)};
      std::string jpeg = encode_jpeg(pic, 90);
      Buffer buf(guarded<fz_buffer*>([&](fz_context* c) {
        return fz_new_buffer_from_copied_data(c, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
      }));
      image.reset(guarded<fz_image*>([&](fz_context* c) { return fz_new_image_from_buffer(c, buf.get()); }));
    }
    // The longer side becomes 842 points, the height of A4, whatever the pixel count: 4000 x 3000
    // gives 842 x 631.5, and 421 x 300 is enlarged to 842 x 600.
    double scale = 842.0 / std::max(w, h);
    float pw = static_cast<float>(w * scale), ph = static_cast<float>(h * scale);
    add_picture_page(doc.get(), image.get(), pw, ph);
  });
  write_finished(doc.get(), out.string(), finished_options());
}

void via_mupdf(const fs::path& src, const fs::path& out) {
  using namespace vm::pdf;
  std::string in = src.string(), path = out.string();
  Handle<fz_document, fz_drop_document> doc(
      guarded<fz_document*>([&](fz_context* c) { return fz_open_document(c, in.c_str()); }));
  guard([&](fz_context* c) {
    // E-books have no fixed pages, so they are laid out on A4 (595 x 842 points) with 11-point
    // text. This must come before the pages are counted, since the layout decides how many there
    // are.
    if (fz_is_document_reflowable(c, doc.get())) fz_layout_document(c, doc.get(), 595, 842, 11);
  });
  int n = guarded<int>([&](fz_context* c) { return fz_count_pages(c, doc.get()); });
  Handle<fz_document_writer, fz_drop_document_writer> writer(
      guarded<fz_document_writer*>([&](fz_context* c) { return fz_new_pdf_writer(c, path.c_str(), "compress"); }));
  for (int i = 0; i < n; ++i) {
    Handle<fz_page, fz_drop_page> page(guarded<fz_page*>([&](fz_context* c) { return fz_load_page(c, doc.get(), i); }));
    guard([&](fz_context* c) {
      fz_rect box = fz_bound_page(c, page.get());
      fz_device* dev = fz_begin_page(c, writer.get(), box);
      fz_run_page(c, page.get(), dev, fz_identity, nullptr);
      fz_end_page(c, writer.get());
    });
  }
  // Closing writes the end of the PDF; dropping the writer without it would leave an incomplete
  // file.
  guard([&](fz_context* c) { fz_close_document_writer(c, writer.get()); });
}

// Throws when the file can't be opened, so to_pdf uses it to test both a cached copy and a freshly
// made part.
int page_count(const fs::path& pdf) {
  using namespace vm::pdf;
  std::string p = pdf.string();
  Handle<fz_document, fz_drop_document> doc(
      guarded<fz_document*>([&](fz_context* c) { return fz_open_document(c, p.c_str()); }));
  return guarded<int>([&](fz_context* c) { return fz_count_pages(c, doc.get()); });
}

// Age is counted from the last write, and to_pdf renews that time on each reuse, so a copy goes
// after 3 days (259200 seconds) without use. Left-over part files age out the same way. Errors on
// single entries are ignored, so tidying doesn't keep a file from opening.
void tidy(const fs::path& dir) {
  auto now = fs::file_time_type::clock::now();
  auto limit = std::chrono::seconds(static_cast<long long>(KEEP_DAYS) * 86400);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    auto t = it->last_write_time(e2);
    if (e2) continue;
    if (now - t > limit) fs::remove(it->path(), e2);
  }
}

// One lock per copy being made, so two opens of one file never write the same part file.
std::shared_ptr<std::mutex> key_lock(const std::string& key) {
  // The map holds weak pointers, and each call sweeps out the expired ones, so it doesn't grow
  // with every file opened. The caller must keep the returned pointer for as long as it holds the
  // lock; otherwise a second caller would get a different mutex for the same key.
  static std::mutex guard;
  static std::map<std::string, std::weak_ptr<std::mutex>> locks;
  std::lock_guard hold(guard);
  for (auto it = locks.begin(); it != locks.end();) it = it->second.expired() ? locks.erase(it) : std::next(it);
  auto& slot = locks[key];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<std::mutex>();
    slot = lock;
  }
  return lock;
}

// Writes each byte as two digits, high half first: 0xA3 gives "a3". SHA-1's 20 bytes make 40
// digits, of which cache_key keeps the first 20.
std::string sha1_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// The error of create_directories is ignored because the directory test after it decides. The mode
// is set on an existing folder too, so only the owner can enter it.
void make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!fs::is_directory(dir)) throw std::runtime_error("couldn't make " + dir.string());
  ::chmod(dir.c_str(), 0700);
}

}  // namespace

// Best result first: a .docx with both converters present gives office, libreoffice, text, and
// with neither just text. The list is empty when an office file has no converter and isn't in
// WORDS_ONLY; to_pdf then tells the person what to install.
std::vector<std::string> routes_for(const fs::path& src) {
  std::string e = ext_of(src);
  if (IMAGES.count(e)) return {"image"};
  if (MUPDF.count(e)) return {"mupdf"};
  if (TEXT.count(e) || CSV.count(e)) return {"text"};
  std::vector<std::string> r;
  if (auto k = office_kind(src); k && office::available(*k)) r.push_back("office");
  if (find_soffice()) r.push_back("libreoffice");
  if (WORDS_ONLY.count(e)) r.push_back("text");
  return r;
}

// Links are resolved first, so two links to one file share a copy. An edit changes the size or
// time and so the key. The routes are included so that a words-only copy isn't reused once
// LibreOffice is installed: "text" becomes "libreoffice,text".
std::string cache_key(const fs::path& src, const std::vector<std::string>& routes) {
  std::error_code ec;
  fs::path real = fs::canonical(src, ec);
  if (ec) real = fs::absolute(src);
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) throw FileMissing(src.string());
  long long ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  std::string joined_routes;
  for (const auto& r : routes) joined_routes += (joined_routes.empty() ? "" : ",") + r;
  std::string text = real.string() + "|" + std::to_string(st.st_size) + "|" + std::to_string(ns) + "|" + joined_routes;
  return sha1_hex(text).substr(0, 20);
}

// Only LibreOffice is handed `stop`; the other routes run to their end, and to_pdf asks `stop`
// again before starting the next.
void run_route(const std::string& route, const fs::path& src, const fs::path& out, const std::function<bool()>& stop) {
  if (route == "office") via_office(src, out);
  else if (route == "libreoffice") via_libreoffice(src, out, stop);
  else if (route == "image") via_image(src, out);
  else if (route == "mupdf") via_mupdf(src, out);
  else if (route == "text") via_text(src, out);
  else throw std::logic_error("no route " + route);
}

Converted to_pdf(const fs::path& src, const fs::path& cache_dir, const std::function<bool()>& stop) {
  const std::string name = name_of(src);
  if (!can_open(src)) throw UserError(name + " isn't a kind of file this app can open.");
  make_private_dir(cache_dir);
  tidy(cache_dir);
  std::string e = ext_of(src);
  std::vector<std::string> routes = routes_for(src);
  std::string key = cache_key(src, routes);
  fs::path pdf = cache_dir / (key + ".pdf"), meta = cache_dir / (key + ".json"),
           part = cache_dir / (key + ".part.pdf");

  // Declared before the guard so that it is destroyed after it: the mutex must outlive its
  // unlocking. A second open of the same file waits here, then finds the finished copy below.
  auto lock = key_lock(key);
  std::lock_guard hold(*lock);
  std::error_code ec;
  // The record is written after the PDF is in place, so a PDF without one comes from an
  // interrupted run and is made again.
  if (fs::exists(pdf, ec) && fs::exists(meta, ec)) {
    auto text = read_file(meta);
    // Parsing without exceptions turns a broken record into a value that is no object, which
    // counts as no copy.
    json record = text ? json::parse(*text, nullptr, false) : json();
    if (record.is_object() && record.value("via", json()).is_string()) {
      bool opens = false;
      try {
        opens = page_count(pdf) > 0;
      } catch (const std::exception&) {
      }
      if (opens) {
        auto now = fs::file_time_type::clock::now();
        // Renews both times so that tidy counts from the last use and doesn't part the PDF from
        // its record.
        fs::last_write_time(pdf, now, ec);
        fs::last_write_time(meta, now, ec);
        return {pdf, record.value("kind", kind_label(src)), record["via"].get<std::string>(),
                record.value("text_only", false)};
      }
      // A copy that no longer opens would be served at every open: make it again.
      log::info("the PDF copy of " + name + " no longer opens; making it again");
      fs::remove(pdf, ec);
      fs::remove(meta, ec);
    }
  }

  // A locked document reads as damaged to every route: say it needs its password first.
  if (auto locked = office_lock_sentence(src)) throw UserError(*locked);
  if (routes.empty()) throw UserError(needs_converter(src));
  std::vector<std::string> noted;
  for (const auto& route : routes) {
    // Clears what an earlier route or an interrupted run left, so the page count below tests only
    // this route's output.
    fs::remove(part, ec);
    // Stopped is no failure of this route: the next one must not start in its place.
    if (stop && stop()) throw ProgramStopped();
    try {
      run_route(route, src, part, stop);
      if (page_count(part) <= 0) throw UserError(name + " came out empty.");
    } catch (const ProgramStopped&) {
      fs::remove(part, ec);
      throw;
    } catch (const PictureRefused& failure) {
      // A picture refused by its header reads as any file of its kind that can't be read,
      // unless it is refused for its size, which is said as it is.
      fs::remove(part, ec);
      log::info(route + " could not convert " + name + ": " + failure.what());
      noted.push_back(failure.what() == std::string(kUnreadablePicture) ? name + " couldn't be read - it may be damaged."
                                                                        : std::string(failure.what()));
      continue;
    } catch (const UserError& failure) {
      fs::remove(part, ec);
      noted.emplace_back(failure.what());
      // Another route couldn't open a password-protected file either, so the rest are skipped.
      if (noted.back().find("password-protected") != std::string::npos) break;
      continue;
    } catch (const std::exception& failure) {
      fs::remove(part, ec);
      log::info(route + " could not convert " + name + ": " + failure.what());
      noted.push_back(name + " couldn't be read - it may be damaged.");
      continue;
    }
    ::chmod(part.c_str(), 0600);
    // Both names are in one folder, so the rename puts the finished PDF in place in a single step
    // and a half-written one never carries the final name.
    fs::rename(part, pdf);
    // text_only marks a document reduced to its words. A .txt or .csv also takes the text route
    // but stays false, as it isn't in WORDS_ONLY.
    Converted result{pdf, kind_label(src), route, route == "text" && WORDS_ONLY.count(e) != 0};
    json record = {{"kind", result.kind}, {"via", result.via}, {"text_only", result.text_only}};
    write_private_file(meta, record.dump());
    return result;
  }
  // A password sentence wins over the others because the person can act on it; otherwise the last
  // route's sentence is used. The list can't be empty here, since there was at least one route and
  // each failure adds a sentence.
  for (const auto& n : noted)
    if (n.find("password-protected") != std::string::npos) throw UserError(n);
  throw UserError(noted.back());
}

namespace {
// Offers these functions through the frame's Opener interface. The intake:: prefix is needed:
// without it, can_open would find the member itself and call it endlessly.
class CopyMaker final : public Opener {
 public:
  bool can_open(const fs::path& file) const override { return intake::can_open(file); }
  std::vector<std::string> endings() const override { return {OPENABLE.begin(), OPENABLE.end()}; }
  PdfCopy to_pdf(const fs::path& file, const fs::path& cache_dir, const std::function<bool()>& stop) const override {
    return intake::to_pdf(file, cache_dir, stop);
  }
};
}  // namespace

std::shared_ptr<const Opener> pdf_copies() { return std::make_shared<CopyMaker>(); }

}  // namespace vm::intake
