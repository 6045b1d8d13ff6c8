// SPDX-License-Identifier: AGPL-3.0-or-later
#include "intake/ocr.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "frame/helpers.h"
#include "intake/job_pool.h"
#include "intake/pdf_tools.h"
#include "intake/tools.h"
#include "pdf/mupdf.h"
#include "pdf/page_copy.h"
#include "pdf/writing.h"

namespace vm::intake {

namespace {

// Reads the text of pictures and PDF pages with Tesseract, giving text files or searchable PDFs.
// ocr_runner checks the language and splits the files: ocr handles the pictures, one pool piece
// each, and ocr_pdf takes one PDF at a time, one piece per page, and joins the pages in order
// afterwards. Both reach Tesseract through run_tesseract, which first takes one of a limited
// number of slots shared by the whole program. Output is made in a temporary folder, so an
// unfinished result doesn't reach the output folder under its final name.
std::mutex g_slot_lock;
std::condition_variable g_slot_free;
// g_slots 0 means one slot per core; g_busy counts the slots taken. Both are used under
// g_slot_lock.
unsigned g_slots = 0, g_busy = 0;

// Call with g_slot_lock held. hardware_concurrency may answer 0, hence the least of 1.
unsigned slot_count() { return g_slots ? g_slots : std::max(1u, std::thread::hardware_concurrency()); }

// Holds one slot for as long as it lives. A stop throws from the constructor before g_busy is
// raised, so the count stays right although no destructor runs.
struct Slot {
  explicit Slot(const std::function<bool()>& stop) {
    std::unique_lock hold(g_slot_lock);
    while (g_busy >= slot_count()) {
      // The time limit lets a waiter notice `stop` without a wake-up. It also bounds the delay
      // when the one waiter notified gives up instead of taking the slot.
      g_slot_free.wait_for(hold, std::chrono::milliseconds(200));
      if (stop && stop()) throw ProgramStopped();
    }
    ++g_busy;
  }
  ~Slot() {
    std::lock_guard hold(g_slot_lock);
    --g_busy;
    g_slot_free.notify_one();
  }
};

std::string name_of(const fs::path& p) { return p.filename().string(); }

// `n` counts bytes, so the cut may land inside a UTF-8 character; the loop then drops the leftover
// continuation bytes (10xxxxxx) at the front.
std::string tail_of(const std::string& text, size_t n) {
  std::string t = trim(text);
  if (t.size() <= n) return valid_utf8(t);
  std::string cut = t.substr(t.size() - n);
  // Not from inside a character.
  while (!cut.empty() && (static_cast<unsigned char>(cut[0]) & 0xC0) == 0x80) cut.erase(0, 1);
  return valid_utf8(cut);
}

std::string lang_of(const json& opts) {
  std::string lang = trim(text_opt(opts, "lang"));
  return lang.empty() ? "eng" : lang;
}

// Only the beginning counts: "Searchable PDF" is a match, and every other value means plain text.
bool searchable_of(const json& opts) { return text_opt(opts, "output").rfind("Searchable", 0) == 0; }

fs::path need_tesseract() {
  auto t = find_tesseract();
  if (!t) throw ToolError("Reading text needs the free Tesseract add-on.");
  return *t;
}

double timeout() { return programs().tool_timeout; }

// A rename can't cross file systems, and the temporary folder may be on another one than the
// output. The copy must overwrite, because the target already exists as the empty reserved file.
void move_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::remove(from, ec);
}

// A file that can't be read gives an empty text. A genuine U+FFFD in the text is dropped along
// with the broken bytes.
std::string read_text(const fs::path& p) {
  auto bytes = read_file(p);
  if (!bytes) return "";
  // Bytes that are no UTF-8 are dropped.
  std::u32string cps = utf32(*bytes);
  std::string clean;
  for (char32_t c : cps)
    if (c != 0xFFFD) clean += utf8(c);
  return clean;
}

// The page's own words, as MuPDF reads them.
std::string page_text(fz_page* page) {
  using namespace vm::pdf;
  TextPage text(guarded<fz_stext_page*>([&](fz_context* c) { return fz_new_stext_page_from_page(c, page, nullptr); }));
  Buffer buf(guarded<fz_buffer*>([&](fz_context* c) { return fz_new_buffer_from_stext_page(c, text.get()); }));
  unsigned char* data = nullptr;
  size_t len = fz_buffer_storage(ctx(), buf.get(), &data);
  // The bytes belong to `buf`, so they are copied out before it is released.
  return std::string(reinterpret_cast<const char*>(data), len);
}

// The page drawn for Tesseract at 300 dots per inch (less for a page so large that it would pass
// 60 million pixels), as a PNG that says its resolution: without it Tesseract guesses one and
// sizes the page it makes by its guess. Grey when nothing on it has colour.
void draw_page(fz_display_list* list, const fs::path& png) {
  using namespace vm::pdf;
  fz_rect box = guarded<fz_rect>([&](fz_context* c) { return fz_bound_display_list(c, list); });
  double w_in = (box.x1 - box.x0) / 72.0, h_in = (box.y1 - box.y0) / 72.0;
  double dpi = 300;
  // An A4 page has about 8.7 million pixels at 300 dpi and stays there. A page of 40 by 40 inches
  // would have 144 million, so it is drawn at floor(sqrt(60e6 / 1600)) = 193 dpi.
  if (w_in * h_in * dpi * dpi > 60e6) dpi = std::floor(std::sqrt(60e6 / std::max(w_in * h_in, 1e-6)));
  // The floor of 10 dpi wins over the pixel limit, which matters only for pages beyond 600,000
  // square inches.
  dpi = std::max(dpi, 10.0);
  float zoom = static_cast<float>(dpi / 72.0);
  Pixmap pix(guarded<fz_pixmap*>([&](fz_context* c) {
    // The last argument asks for no alpha, so a pixel is exactly three bytes, as the loops below
    // count on.
    return fz_new_pixmap_from_display_list(c, list, fz_scale(zoom, zoom), fz_device_rgb(c), 0);
  }));
  fz_context* c = ctx();
  int w = fz_pixmap_width(c, pix.get()), h = fz_pixmap_height(c, pix.get());
  size_t stride = static_cast<size_t>(fz_pixmap_stride(c, pix.get()));
  const unsigned char* s = fz_pixmap_samples(c, pix.get());
  // Grey means red, green and blue are equal in every pixel; the first coloured pixel ends the
  // search.
  bool grey = true;
  for (int y = 0; y < h && grey; ++y) {
    const unsigned char* row = s + stride * y;
    for (int x = 0; x < w; ++x)
      if (row[3 * x] != row[3 * x + 1] || row[3 * x] != row[3 * x + 2]) {
        grey = false;
        break;
      }
  }
  int bands = grey ? 1 : 3;
  // Rows are packed without gaps because new_from_memory expects none, while MuPDF's stride may be
  // wider than the pixels.
  std::string packed(static_cast<size_t>(w) * h * bands, '\0');
  for (int y = 0; y < h; ++y) {
    const unsigned char* row = s + stride * y;
    char* out = packed.data() + static_cast<size_t>(y) * w * bands;
    if (grey)
      for (int x = 0; x < w; ++x) out[x] = static_cast<char>(row[3 * x]);
    else
      std::memcpy(out, row, static_cast<size_t>(w) * 3);
  }
  start_vips();
  // libvips counts resolution in pixels per millimetre: 300 dpi is about 11.81.
  double per_mm = dpi / 25.4;
  // libvips reads `packed` in place without copying it, so the string must outlive `im` and the
  // save below.
  vips::VImage im = vips::VImage::new_from_memory(packed.data(), packed.size(), w, h, bands, VIPS_FORMAT_UCHAR)
                        .copy(vips::VImage::option()
                                  ->set("xres", per_mm)
                                  ->set("yres", per_mm)
                                  ->set("interpretation", grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB));
  im.pngsave(png.c_str(), vips::VImage::option()->set("compression", 1));
}

// Pieces of work stopped because another failed are not failures of their own.
template <class F>
auto unless_stopped(const PoolPiece& piece, F&& f) -> decltype(f()) {
  // When an earlier piece has failed, the stop becomes an empty result, and the caller then looks
  // at piece.stopped(). Any other stop is passed on.
  try {
    return f();
  } catch (const ProgramStopped&) {
    if (piece.stopped()) return {};
    throw;
  }
}

}  // namespace

// 0 goes back to one slot per core. Lowering the number interrupts nothing: new runs wait until
// enough have ended. All waiters are woken because a higher number may let several in.
void set_tesseract_slots(unsigned slots) {
  std::lock_guard hold(g_slot_lock);
  g_slots = slots;
  g_slot_free.notify_all();
}

ProgramResult run_tesseract(const fs::path& program, const std::vector<std::string>& args, double limit,
                            const std::function<bool()>& stop, const std::string& input) {
  // The slot is held until this function returns. Waiting for it doesn't count towards `limit`,
  // which starts with the program, but `stop` works in both phases.
  Slot slot(stop);
  ProgramRun run;
  run.argv = {program.string()};
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  run.timeout = limit;
  // Keeps each Tesseract to one OpenMP thread, so that the number of slots governs the load and
  // parallel runs don't compete for cores.
  run.env = {{"OMP_THREAD_LIMIT", "1"}};
  run.stop = stop;
  return run_program(run, input);
}

// Accepts names joined by plus signs, such as "eng+deu" or "script/Latin". The prefix is taken off
// once per part, so any other slash, dot or dash is refused.
bool valid_lang(const std::string& lang) {
  if (lang.empty() || lang.size() > 200) return false;
  size_t start = 0;
  // The "<=" catches a trailing plus: for "eng+" the last turn starts at 4, finds an empty part
  // and refuses it. Plain "eng" leaves the loop with start at 4 and size 3.
  while (start <= lang.size()) {
    size_t plus = lang.find('+', start);
    if (plus == std::string::npos) plus = lang.size();
    std::string part = lang.substr(start, plus - start);
    if (part.rfind("script/", 0) == 0) part = part.substr(7);
    if (part.empty()) return false;
    for (char c : part)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    start = plus + 1;
  }
  return true;
}

std::vector<fs::path> ocr(const std::vector<fs::path>& files, const json& opts, const Log& log) {
  fs::path tesseract = need_tesseract();
  std::string lang = lang_of(opts);
  bool searchable = searchable_of(opts);
  std::vector<fs::path> pictures;
  for (const auto& f : files)
    if (IMAGE_EXTS.count(ext_of(f))) pictures.push_back(f);
  return run_pool(
      pictures.size(), log,
      [&](size_t i) {
        const fs::path& p = pictures[i];
        // The name is taken up front, on the pool's calling thread, so two pictures with the same
        // stem can't end up with the same output.
        return std::vector<fs::path>{reserve_file(searchable ? out_path(p, opts, "_ocr", ".pdf") : out_path(p, opts, "", ".txt"))};
      },
      [&](PoolPiece& piece) -> bool {
        const fs::path src = fs::absolute(pictures[piece.index]);
        TempDir tmp("vm-ocr-");
        fs::path input = src;
        // Measured before Tesseract or libvips decodes anything: a header that lies ends the run.
        PictureHead head = measure_picture(src);
        std::string kind = head.kind;
        // Tesseract reads neither these kinds nor the turn a camera records: such a picture goes to it upright, as PNG.
        if (kind == "gif" || kind == "heif" || kind == "webp" || head.orientation != 1) {
          input = tmp.path() / "picture.png";
          open_image(src).pngsave(input.c_str(), vips::VImage::option()->set("compression", 1));
        }
        // A name without an ending: Tesseract adds ".txt" or ".pdf" itself, which `made` repeats
        // below.
        fs::path base = tmp.path() / "out";
        std::vector<std::string> args = {input.string(), base.string(), "-l", lang};
        if (searchable) args.push_back("pdf");
        ProgramResult r = unless_stopped(piece, [&] { return run_tesseract(tesseract, args, timeout(), [&] { return piece.stopped(); }); });
        fs::path made = base;
        made += searchable ? ".pdf" : ".txt";
        std::error_code ec;
        // An exit code of 0 without an output file is a failure too.
        if (r.code != 0 || !fs::is_regular_file(made, ec)) {
          // A piece ended by another one's failure logs no failure of its own.
          if (piece.stopped()) return false;
          // A language that isn't installed fails every picture alike: the run ends saying so.
          if (r.code != 0 && vm::lower(r.err).find("lang") != std::string::npos)
            throw ToolError("Tesseract couldn't read " + name_of(src) + " - is the language '" + lang + "' installed?");
          // Only this picture is lost: answering false makes the pool remove its reserved file,
          // and the others go on.
          piece.log("FAILED " + name_of(src) + ": " + tail_of(r.err, 200));
          return false;
        }
        move_file(made, piece.reserved[0]);
        piece.log(name_of(src) + " -> " + name_of(piece.reserved[0]));
        return true;
      });
}

fs::path ocr_pdf(const fs::path& file, const json& opts, const Log& log) {
  using namespace vm::pdf;
  fs::path tesseract = need_tesseract();
  std::string lang = lang_of(opts);
  bool searchable = searchable_of(opts);
  std::string name = name_of(file), path = file.string();
  Document src(guarded<pdf_document*>([&](fz_context* c) { return pdf_open_document(c, path.c_str()); }));
  int n = guarded<int>([&](fz_context* c) { return pdf_count_pages(c, src.get()); });
  TempDir tmp("vm-ocr-");
  std::mutex doc_lock;  // the document is used by one thread at a time
  // Each piece writes only its own element, so no lock is needed. `kept` holds char because
  // vector<bool> packs neighbours into shared bytes, where such writes would race.
  std::vector<std::string> texts(static_cast<size_t>(n));
  std::vector<char> kept(static_cast<size_t>(n), 0);
  run_pool(
      static_cast<size_t>(n), log, [](size_t) { return std::vector<fs::path>{}; },
      [&](PoolPiece& piece) -> bool {
        int k = static_cast<int>(piece.index);
        piece.log("Reading page " + std::to_string(k + 1) + " of " + std::to_string(n) + " of " + name + "…");
        fs::path png = tmp.path() / ("page-" + std::to_string(k) + ".png");
        DisplayList list;
        {
          // The page is recorded under the lock and drawn outside it, so pages draw side by side.
          std::lock_guard hold(doc_lock);
          // Declared after the lock, so the page is dropped while the document is still held.
          Page page(guarded<fz_page*>([&](fz_context* c) { return fz_load_page(c, reinterpret_cast<fz_document*>(src.get()), k); }));
          std::string own = strip(page_text(page.get()));
          // Above 40 characters the page counts as having text and skips Tesseract. A scan whose
          // only text is a page number like "12" is still read.
          if (code_points(own) > 40) {
            texts[piece.index] = own;
            kept[piece.index] = 1;
            return true;
          }
          list.reset(guarded<fz_display_list*>([&](fz_context* c) { return fz_new_display_list_from_page(c, page.get()); }));
        }
        draw_page(list.get(), png);
        fs::path base = tmp.path() / ("page-" + std::to_string(k));
        std::vector<std::string> args = {png.string(), base.string(), "-l", lang};
        if (searchable) args.push_back("pdf");
        ProgramResult r = unless_stopped(piece, [&] { return run_tesseract(tesseract, args, timeout(), [&] { return piece.stopped(); }); });
        if (piece.stopped() && r.code != 0) return false;
        // Unlike a picture in `ocr`, one unreadable page fails the whole PDF, so no result with a
        // page missing is written.
        if (r.code != 0) {
          std::string l = vm::lower(r.err);
          throw ToolError("Tesseract couldn't read page " + std::to_string(k + 1) + " of " + name +
                          (l.find("lang") != std::string::npos ? " - is the language '" + lang + "' installed?" : "."));
        }
        std::error_code ec;
        // Removed page by page, so a long document doesn't fill the temporary folder with
        // drawings.
        fs::remove(png, ec);
        if (!searchable) texts[piece.index] = strip(read_text(fs::path(base.string() + ".txt")));
        return true;
      });
  if (searchable) {
    fs::path out = out_path(file, opts, "_searchable", ".pdf");
    Document doc(guarded<pdf_document*>([](fz_context* c) { return pdf_create_document(c); }));
    // Pages finish in any order but are joined by number here. One with its own text is copied
    // from the source, while the others come from Tesseract's one-page PDFs.
    for (int k = 0; k < n; ++k) {
      if (kept[static_cast<size_t>(k)]) {
        copy_pages_to(src.get(), {k}, doc.get(), -1);
        continue;
      }
      std::string one = tmp.path() / ("page-" + std::to_string(k) + ".pdf");
      Document read(guarded<pdf_document*>([&](fz_context* c) { return pdf_open_document(c, one.c_str()); }));
      copy_pages_to(read.get(), {0}, doc.get(), -1);
    }
    write_finished(doc.get(), out.string(), finished_options());
    log(name + " -> " + name_of(out));
    return out;
  }
  fs::path out = out_path(file, opts, "_text", ".txt");
  std::string body;
  // An empty line goes between pages: "A" and "B" give "A\n\nB", and a page without text still
  // adds its separator.
  for (int k = 0; k < n; ++k) body += (k ? "\n\n" : "") + texts[static_cast<size_t>(k)];
  std::ofstream o(out, std::ios::binary);
  o << body << "\n";
  // Closed before the check, so that an error in writing out the last buffered bytes is seen as
  // well.
  o.close();
  if (!o) throw std::runtime_error("the text couldn't be written");
  log(name + " -> " + name_of(out));
  return out;
}

std::vector<fs::path> ocr_runner(const std::vector<fs::path>& files, const json& opts, const Log& log) {
  need_tesseract();
  json o = opts;
  std::string lang = lang_of(opts);
  o["lang"] = lang;
  std::vector<fs::path> pictures, pdfs;
  // Everything that isn't a PDF goes to `ocr`, which does its own sorting by extension.
  for (const auto& f : files) (ext_of(f) == ".pdf" ? pdfs : pictures).push_back(f);
  // A malformed language gets the same message as one that isn't installed, and Tesseract is never
  // started with it.
  if (!valid_lang(lang))
    throw ToolError("Tesseract couldn't read " + name_of(files.empty() ? fs::path("the files") : files[0]) +
                    " - is the language '" + lang + "' installed?");
  // Both labels are read again by searchable_of, so the first must keep beginning with
  // "Searchable".
  o["output"] = searchable_of(opts) ? "Searchable PDF" : "Text file (.txt)";
  std::vector<fs::path> made = ocr(pictures, o, log);
  // The PDFs run one after another, their pages side by side. Results list the pictures first,
  // then the PDFs, whatever order the files came in.
  for (const auto& p : pdfs) made.push_back(ocr_pdf(p, o, log));
  return made;
}

}  // namespace vm::intake
