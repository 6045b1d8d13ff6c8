/*
 * Supplies page text from the open document, either from its own text layer or by rendering a page
 * and having Tesseract read it. _texts fetches the prepared texts and keeps them per tab;
 * _picture_pages then uses those texts and the tab's garbled pages to pick the pages that need a
 * picture or _ocr_page. Everything touching the document holds the Bridge's lock, and the caches
 * have a lock of their own, taken after the Bridge's when both are held. Cached results are tied
 * to the model's change count, so an edit makes them stale.
 */
#include "ai/doc_reader.h"

#include <algorithm>
#include <filesystem>

#include "ai/page_text.h"
#include "ai/prompts.h"
#include "base/errors.h"
#include "base/text.h"
#include "frame/brand.h"
#include "frame/helpers.h"
#include "frame/page_texts.h"
#include "frame/programs.h"
#include "frame/settings.h"
#include "pdf/encode.h"

namespace vm::ai {
namespace fs = std::filesystem;

namespace {

constexpr size_t kPictureTextChars = 25;
constexpr int kOcrEdge = 2400;

// Runs of spaces and tabs made one space, the whole trimmed.
std::string tidy(const std::string& text) {
  std::string out;
  for (char c : text) {
    // A blank is added only after something other than a space, and a newline removes the space
    // before it. "a \t b \n c" becomes "a b\n c": one blank at the start of a line survives.
    if (c == ' ' || c == '\t') {
      if (!out.empty() && out.back() != ' ') out += ' ';
      continue;
    }
    if (c == '\n' && !out.empty() && out.back() == ' ') out.pop_back();
    out += c;
  }
  size_t a = out.find_first_not_of(" \n\r");
  if (a == std::string::npos) return "";
  size_t b = out.find_last_not_of(" \n\r");
  return out.substr(a, b - a + 1);
}

// Whether the text, trimmed, holds at least `n` code points (counted no further: most pages hold
// thousands).
bool holds_chars(const std::string& s, size_t n) {
  std::string_view t = trim_view(s);
  size_t k = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts code
  // points.
  for (size_t i = 0; i < t.size() && k < n; ++i)
    if ((static_cast<unsigned char>(t[i]) & 0xC0) != 0x80) ++k;
  return k >= n;
}

// The zoom that brings the longer side to `edge` pixels, capped at 4. With an edge of 2400, a side
// of 800 gives 3, while a side of 500 would need 4.8 and gets 4, so 2000 pixels. A page without
// size gets 1, avoiding a division by zero.
double zoom_for(const pdf::PdfModel& m, int i, double edge) {
  pdf::PageShape s = m.shape(i);
  double longer = std::max(s.shown_w(), s.shown_h());
  return longer > 0 ? std::min(4.0, edge / longer) : 1.0;
}

bool holds_picture(fz_document* doc, int i) {
  using namespace pdf;
  Page page(guarded<fz_page*>([&](fz_context* c) { return fz_load_page(c, doc, i); }));
  fz_stext_options opts{};
  // MuPDF leaves image blocks out of structured text unless this flag is set; without it the loop
  // below would find none.
  opts.flags = FZ_STEXT_PRESERVE_IMAGES;
  TextPage text(guarded<fz_stext_page*>([&](fz_context* c) { return fz_new_stext_page_from_page(c, page.get(), &opts); }));
  for (fz_stext_block* b = text.get()->first_block; b; b = b->next)
    if (b->type == FZ_STEXT_BLOCK_IMAGE) return true;
  return false;
}

std::string source_of(const Tab& t) {
  if (t.source) return *t.source;
  return t.model ? t.model->path : "";
}

}  // namespace

std::string no_tesseract_sentence() {
  return "This document is a scan. To read it with this AI service, " + brand().name +
         " needs the free Tesseract add-on (install the tesseract-ocr package) - or choose Claude, which can read "
         "the page pictures itself.";
}

DocReader& DocReader::of(Bridge& bridge) {
  DocReader* r = bridge.feature<DocReader>();
  if (!r) throw std::logic_error("the Bridge has no document reader");
  return *r;
}

std::optional<std::string> prepare_page_text(fz_page* page, fz_stext_page* text, const std::string& plain) {
  // The junk test runs on the plain text first, so no table layout is attempted on a page whose
  // letters can't be read.
  if (garbled_text(plain)) return std::nullopt;
  return tidy(page_text_for_ai(page, text, plain));
}

PageTexts DocReader::_texts(bool with_index) {
  // Read outside the lock over documents when the caller does not hold it; taken again under it
  // when the document moved on meanwhile.
  PageTextStore& store = PageTextStore::of(bridge_);
  PageTextStore::Texts read = store.texts();
  std::lock_guard hold(bridge_.lock());
  pdf::PdfModel& m = bridge_._need_doc();
  // Between the first read and taking the lock, another tab may have been chosen or the document
  // edited. Reading again under the lock makes the texts, the tab and the name belong together.
  if (read.model != &m || read.changes != m.changes()) read = store.texts();
  Tab& tab = bridge_.tab();
  PageTexts out;
  if (tab.target) out.name = fs::path(*tab.target).filename().string();
  else if (tab.source) out.name = fs::path(*tab.source).filename().string();
  else if (!m.path.empty()) out.name = fs::path(m.path).filename().string();
  else out.name = "Document.pdf";

  std::lock_guard c(cache_lock_);
  {
    std::set<std::string> open;
    for (const auto& t : bridge_.open_tabs()) open.insert(t->id);
    // Memos of closed tabs are dropped here, on the next read, so their page texts don't pile up.
    for (auto it = memo_.begin(); it != memo_.end();) it = open.count(it->first) ? std::next(it) : memo_.erase(it);
  }
  Memo& memo = memo_[tab.id];
  // A changed model, change count or page count replaces the whole memo, which also discards the
  // index and the picture answers made for the old pages.
  if (memo.model != read.model || memo.changes != read.changes || memo.texts.size() != read.pages->size()) {
    memo = Memo{read.model, read.changes, {}, {}, {}, {}};
    memo.texts.reserve(read.pages->size());
    for (size_t i = 0; i < read.pages->size(); ++i) {
      const auto& prepared = (*read.pages)[i].prepared;
      // A page without prepared text is remembered as garbled and gets "", so page numbers and
      // positions in `texts` stay aligned.
      if (!prepared) memo.garbled.insert(static_cast<int>(i));
      memo.texts.push_back(prepared.value_or(""));
    }
  }
  tab.garbled_pages = memo.garbled;
  out.texts = memo.texts;
  if (with_index) {
    // Built at the first request and then shared; callers hold a pointer to const, so a later memo
    // reset doesn't pull the index from under them.
    if (!memo.index) memo.index = std::make_shared<const PageIndex>(index_pages(memo.texts));
    out.index = memo.index;
  }
  return out;
}

std::vector<int> DocReader::_picture_pages(const std::vector<std::string>& texts) {
  std::lock_guard hold(bridge_.lock());
  pdf::PdfModel& m = bridge_._need_doc();
  const Tab& tab = bridge_.tab();
  std::vector<int> out;
  // `texts` may come from an earlier read, so the smaller count keeps both the page number and the
  // position valid if pages were added or removed since.
  const int n = std::min<int>(m.page_count(), static_cast<int>(texts.size()));
  for (int i = 0; i < n; ++i) {
    // The cheap text test comes first: looking for a picture loads the page, which is worth doing
    // only for pages with hardly any text.
    if (holds_chars(texts[static_cast<size_t>(i)], kPictureTextChars)) continue;
    if (tab.garbled_pages.count(i) || has_picture(tab, m, i)) out.push_back(i);
  }
  return out;
}

// The cache lock is released while the page is examined, so the memo must be looked up and matched
// again before the answer is stored; it may have been replaced or erased meanwhile.
bool DocReader::has_picture(const Tab& tab, const pdf::PdfModel& m, int i) {
  {
    std::lock_guard c(cache_lock_);
    auto it = memo_.find(tab.id);
    if (it != memo_.end() && it->second.model == &m && it->second.changes == m.changes())
      if (auto known = it->second.pictures.find(i); known != it->second.pictures.end()) return known->second;
  }
  bool found = holds_picture(&m.doc()->super, i);
  std::lock_guard c(cache_lock_);
  auto it = memo_.find(tab.id);
  if (it != memo_.end() && it->second.model == &m && it->second.changes == m.changes()) it->second.pictures[i] = found;
  return found;
}

std::string DocReader::_page_jpeg(int index) {
  std::lock_guard hold(bridge_.lock());
  pdf::PdfModel& m = bridge_._need_doc();
  if (index < 0 || index >= m.page_count()) throw ValueError("There is no such page.");
  pdf::Picture p = m.render(index, zoom_for(m, index, static_cast<double>(prompt_count({"image_edge"}))));
  return base64(pdf::encode_jpeg(p, 80));
}

std::string DocReader::_ocr_page(int index, const std::function<bool()>& stop) {
  std::string png;
  std::tuple<std::string, int, unsigned> key;
  {
    std::lock_guard hold(bridge_.lock());
    pdf::PdfModel& m = bridge_._need_doc();
    if (index < 0 || index >= m.page_count()) throw ValueError("There is no such page.");
    // The change count is taken together with the picture. If the document is edited while
    // Tesseract runs, the result is stored under the old count and isn't found for the new state.
    key = {source_of(bridge_.tab()), index, m.changes()};
    {
      std::lock_guard c(cache_lock_);
      if (auto it = ocr_cache_.find(key); it != ocr_cache_.end()) return it->second;
    }
    // Checked before rendering, so a missing program doesn't cost a large picture. An already
    // cached page is answered even without Tesseract.
    if (!find_tesseract()) throw UserError(no_tesseract_sentence());
    png = pdf::encode_png(m.render(index, zoom_for(m, index, kOcrEdge)));
  }
  auto program = find_tesseract();
  if (!program) throw UserError(no_tesseract_sentence());
  fs::path folder = private_temp_folder("velmorant-read-");
  // Removes the folder with the page picture on every way out, including a stop, a time-out or a
  // failed run; the error_code form keeps the destructor from throwing.
  struct Remove {
    fs::path f;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(f, ec);
    }
  } remove{folder};
  fs::path picture = folder / "page.png";
  write_private_file(picture, png);
  ProgramRun run;
  run.argv = {program->string(), picture.string(), "stdout", "-l", "eng"};
  run.timeout = ocr_timeout;
  // Keeps Tesseract's OpenMP work to one thread.
  run.env = {{"OMP_THREAD_LIMIT", "1"}};
  run.stop = stop;
  ProgramResult r = run_program(run);
  // Throws before the cache is written, so a failed page is tried afresh next time.
  if (r.code != 0) throw std::runtime_error("tesseract exited " + std::to_string(r.code) + ": " + r.err);
  std::string text = trim(valid_utf8(r.out));
  std::lock_guard c(cache_lock_);
  ocr_cache_[key] = text;
  return text;
}

}  // namespace vm::ai
