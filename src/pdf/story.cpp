// SPDX-License-Identifier: AGPL-3.0-or-later
#include "pdf/story.h"

#include <mupdf/ucdn.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "pdf/font_subset.h"
#include "pdf/glyph_text.h"
#include "pdf/text_writer.h"
#include "pdf/writing.h"

namespace vm::pdf {
namespace {

using Story = Handle<fz_story, fz_drop_story>;
using Archive = Handle<fz_archive, fz_drop_archive>;

Buffer buffer_of(const std::string& s) {
  return Buffer(guarded<fz_buffer*>([&](fz_context* c) {
    return fz_new_buffer_from_copied_data(c, reinterpret_cast<const unsigned char*>(s.data()), s.size());
  }));
}

Story new_story(const std::string& html, const std::string& css, float em, fz_archive* archive) {
  Buffer source = buffer_of(html);
  return Story(guarded<fz_story*>([&](fz_context* c) { return fz_new_story(c, source.get(), css.c_str(), em, archive); }));
}

bool empty_area(const fz_rect& r) { return !(r.x1 > r.x0 && r.y1 > r.y0); }

// The story's files; with `only`, just those the text names.
Archive archive_of(const StoryPdf& s, const std::string* only = nullptr) {
  Archive archive(guarded<fz_archive*>([](fz_context* c) { return fz_new_tree_archive(c, nullptr); }));
  for (const auto& [name, bytes] : s.files)
    if (!only || only->find(name) != std::string::npos)
      guard([&](fz_context* c) { fz_tree_archive_add_data(c, archive.get(), name.c_str(), bytes.data(), bytes.size()); });
  return archive;
}


// The story's pages as display lists. A page on which nothing fits ends the layout: the rest
// would never fit either.
std::vector<DisplayList> lay_out(const StoryPdf& s, fz_archive* archive) {
  Story story = new_story(s.html, s.css, s.em, archive);
  std::vector<DisplayList> pages;
  bool more = true;
  while (more && static_cast<int>(pages.size()) < s.max_pages) {
    DisplayList list(guarded<fz_display_list*>([&](fz_context* c) { return fz_new_display_list(c, s.page); }));
    Device dev(guarded<fz_device*>([&](fz_context* c) { return fz_new_list_device(c, list.get()); }));
    fz_rect filled{};
    guard([&](fz_context* c) {
      more = fz_place_story(c, story.get(), s.area, &filled) != 0;
      fz_draw_story(c, story.get(), dev.get(), fz_identity);
      fz_close_device(c, dev.get());
    });
    if (more && empty_area(filled)) break;
    pages.push_back(std::move(list));
  }
  return pages;
}

// A stamp's pages: one display list for a text that is the same on every page, else one story
// of every page's text, a page break before each, placed page after page.
class StampRun {
 public:
  StampRun(const StoryPdf& s, const PageStamp& stamp, fz_archive* archive, int n) : box_(stamp.box), n_(n) {
    std::vector<std::string> texts;
    for (int k = 1; k <= n; ++k) texts.push_back(stamp.html(k, n));
    bool same = std::all_of(texts.begin(), texts.end(), [&](const std::string& t) { return t == texts[0]; });
    if (same) {
      Story story = new_story(texts[0], s.stamp_css, s.em, archive);
      if (!place(story.get())) throw MupdfError(FZ_ERROR_GENERIC, "a page's fixed text does not fit its box");
      once_ = DisplayList(guarded<fz_display_list*>([&](fz_context* c) { return fz_new_display_list(c, s.page); }));
      Device dev(guarded<fz_device*>([&](fz_context* c) { return fz_new_list_device(c, once_.get()); }));
      guard([&](fz_context* c) {
        fz_draw_story(c, story.get(), dev.get(), fz_identity);
        fz_close_device(c, dev.get());
      });
      return;
    }
    std::string all;
    for (int k = 0; k < n; ++k)
      all += k ? "<div style=\"page-break-before: always\">" + texts[k] + "</div>" : "<div>" + texts[k] + "</div>";
    story_ = new_story(all, s.stamp_css, s.em, archive);
  }

  void draw(int k, fz_device* dev) {
    if (once_) {
      guard([&](fz_context* c) { fz_run_display_list(c, once_.get(), dev, fz_identity, fz_infinite_rect, nullptr); });
      return;
    }
    bool more = false;
    if (!place(story_.get(), &more) || more != (k < n_))
      throw MupdfError(FZ_ERROR_GENERIC, "a page's fixed text does not fit its box");
    guard([&](fz_context* c) { fz_draw_story(c, story_.get(), dev, fz_identity); });
  }

 private:
  // False when nothing fits, or (without `more`) not everything: MuPDF would then draw the
  // text at the page's origin.
  bool place(fz_story* story, bool* more = nullptr) {
    int rest = 0;
    fz_rect filled{};
    guard([&](fz_context* c) { rest = fz_place_story(c, story, box_, &filled); });
    if (more) *more = rest != 0;
    return (more || !rest) && !empty_area(filled);
  }

  fz_rect box_;
  int n_;
  DisplayList once_;
  Story story_;
};

// A language marked in the HTML is given to the words but not to the blanks between them, and
// MuPDF then starts a new run of text at every blank, which its PDF writer places with a text
// matrix of its own: four times the content of the same text without a language. Runs that
// differ in nothing else are joined again (one that begins with a glyph without letters is left
// alone: it belongs to the cluster before it). Plain C: runs inside MuPDF's error frames.
void join_text(fz_context* ctx, fz_text* text) {
  for (fz_text_span* a = text->head; a && a->next;) {
    fz_text_span* b = a->next;
    bool same = a->font == b->font && a->wmode == b->wmode && a->bidi_level == b->bidi_level &&
                a->markup_dir == b->markup_dir && a->trm.a == b->trm.a && a->trm.b == b->trm.b &&
                a->trm.c == b->trm.c && a->trm.d == b->trm.d && b->len > 0 && b->items[0].ucs >= 0;
    if (!same) {
      a = b;
      continue;
    }
    if (a->len + b->len > a->cap) {
      a->items = fz_realloc_array(ctx, a->items, a->len + b->len, fz_text_item);
      a->cap = a->len + b->len;
    }
    memcpy(a->items + a->len, b->items, sizeof(fz_text_item) * static_cast<size_t>(b->len));
    a->len += b->len;
    if (a->language == FZ_LANG_UNSET) a->language = b->language;
    a->next = b->next;
    if (text->tail == b) text->tail = a;
    fz_drop_font(ctx, b->font);
    fz_free(ctx, b->items);
    fz_free(ctx, b);
  }
}

// The list's texts are its own (the layout dropped its references), so they are joined in place.
void join_filled(fz_context* c, fz_device*, const fz_text* t, fz_matrix, fz_colorspace*, const float*, float,
                 fz_color_params) {
  join_text(c, const_cast<fz_text*>(t));
}

void join_text_runs(fz_display_list* list) {
  Device dev(guarded<fz_device*>([](fz_context* c) {
    fz_device* d = fz_new_device_of_size(c, sizeof(fz_device));
    d->fill_text = join_filled;
    return d;
  }));
  guard([&](fz_context* c) {
    fz_run_display_list(c, list, dev.get(), fz_identity, fz_infinite_rect, nullptr);
    fz_close_device(c, dev.get());
  });
}

void add_page(pdf_document* doc, const StoryPdf& s, std::vector<StampRun>& stamps, fz_display_list* list, int k,
              GlyphText& glyphs) {
  // The fixed texts are laid out once per page, so they go into a list that both the glyph
  // record and the PDF writer replay.
  DisplayList fixed(guarded<fz_display_list*>([&](fz_context* c) { return fz_new_display_list(c, s.page); }));
  {
    Device dev(guarded<fz_device*>([&](fz_context* c) { return fz_new_list_device(c, fixed.get()); }));
    for (StampRun& stamp : stamps) stamp.draw(k, dev.get());
    guard([&](fz_context* c) { fz_close_device(c, dev.get()); });
  }
  join_text_runs(list);
  glyphs.record({list, fixed.get()});
  pdf_obj* res_out = nullptr;
  fz_buffer* contents_out = nullptr;
  Device dev(guarded<fz_device*>([&](fz_context* c) { return pdf_page_write(c, doc, s.page, &res_out, &contents_out); }));
  Obj resources(res_out);
  Buffer contents(contents_out);
  for (fz_display_list* l : {list, fixed.get()})
    guard([&](fz_context* c) { fz_run_display_list(c, l, dev.get(), fz_identity, fz_infinite_rect, nullptr); });
  guard([&](fz_context* c) { fz_close_device(c, dev.get()); });
  dev.reset();
  glyphs.recode(doc, resources.get(), contents.get());
  Obj page(guarded<pdf_obj*>([&](fz_context* c) { return pdf_add_page(c, doc, s.page, 0, resources.get(), contents.get()); }));
  guard([&](fz_context* c) { pdf_insert_page(c, doc, -1, page.get()); });
}

}  // namespace

bool stamp_fits(const StoryPdf& s, const std::string& html, const fz_rect& box) {
  Archive archive = archive_of(s, &s.stamp_css);
  Story story = new_story(html, s.stamp_css, s.em, archive.get());
  int more = 0;
  fz_rect filled{};
  guard([&](fz_context* c) { more = fz_place_story(c, story.get(), box, &filled); });
  return !more && !empty_area(filled);
}

int write_story_pdf(const StoryPdf& s, const std::string& target) {
  std::vector<DisplayList> pages;
  {
    Archive archive = archive_of(s);
    pages = lay_out(s, archive.get());
  }
  if (pages.empty()) throw MupdfError(FZ_ERROR_GENERIC, "nothing could be laid out");
  Archive stamp_files = archive_of(s, &s.stamp_css);

  Document doc(guarded<pdf_document*>([](fz_context* c) { return pdf_create_document(c); }));
  const int n = static_cast<int>(pages.size());
  std::vector<StampRun> stamps;
  for (const PageStamp& stamp : s.stamps) stamps.emplace_back(s, stamp, stamp_files.get(), n);
  GlyphText glyphs;
  for (int k = 0; k < n; ++k) {
    add_page(doc.get(), s, stamps, pages[k].get(), k + 1, glyphs);
    pages[k].reset();
  }
  glyphs.finish(doc.get());
  subset_written_fonts(doc.get(), glyphs.written());
  pages.clear();
  guard([&](fz_context* c) {
    pdf_dict_put_drop(c, pdf_trailer(c, doc.get()), PDF_NAME(Info), pdf_add_new_dict(c, doc.get(), 4));
  });
  for (const auto& [key, value] : s.info)
    guard([&](fz_context* c) { fz_set_metadata(c, &doc.get()->super, key.c_str(), value.c_str()); });
  write_finished(doc.get(), target, finished_options(s.password), s.password);
  return n;
}

bool is_cjk(char32_t c) {
  return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x2E80 && c <= 0x2FDF) || (c >= 0x3000 && c <= 0x33FF) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA960 && c <= 0xA97F) ||
         (c >= 0xAC00 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
         (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x3FFFF);
}

std::optional<std::string> cjk_face(const std::string& code, const std::set<int>& letters) {
  int script = UCDN_SCRIPT_HAN, lang = FZ_LANG_zh_Hans;
  if (code.starts_with("ja")) lang = FZ_LANG_ja;
  else if (code.starts_with("ko")) script = UCDN_SCRIPT_HANGUL, lang = FZ_LANG_ko;
  else if (code.starts_with("zh-Hant") || code == "zh-TW" || code == "zh-HK") lang = FZ_LANG_zh_Hant;
  int len = 0, subfont = 0;
  const unsigned char* data = guarded<const unsigned char*>(
      [&](fz_context* c) { return fz_lookup_noto_font(c, script, lang, &len, &subfont); });
  if (!data || len <= 0) return std::nullopt;
  // Glyph ids kept: the face is CID-keyed, and the ids MuPDF writes are read back as CIDs.
  return subset_font(std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(len)), letters,
                     static_cast<unsigned>(subfont), true);
}

namespace {

// Calls `text(start, end)` for each stretch of the HTML outside its tags.
template <class F>
void each_text(const std::string& html, F&& text) {
  size_t i = 0;
  while (i < html.size()) {
    size_t lt = html.find('<', i);
    if (lt == std::string::npos) lt = html.size();
    if (lt > i) text(i, lt);
    if (lt == html.size()) break;
    size_t gt = html.find('>', lt);
    i = gt == std::string::npos ? html.size() : gt + 1;
  }
}

}  // namespace

std::set<int> cjk_letters(const std::string& html) {
  std::set<int> out;
  each_text(html, [&](size_t a, size_t b) {
    for (char32_t c : utf32(html.substr(a, b - a)))
      if (is_cjk(c)) out.insert(static_cast<int>(c));
  });
  return out;
}

std::string wrap_cjk(const std::string& html, const std::string& cls) {
  std::string out;
  out.reserve(html.size() + html.size() / 8);
  size_t copied = 0;
  each_text(html, [&](size_t a, size_t b) {
    out.append(html, copied, a - copied);
    std::u32string run, other;
    std::string piece;
    auto flush_run = [&] {
      if (run.empty()) return;
      piece += "<span class=\"" + cls + "\">" + utf8(run) + "</span>";
      run.clear();
    };
    for (char32_t c : utf32(html.substr(a, b - a))) {
      if (is_cjk(c) || (c == U' ' && !run.empty())) {
        if (!other.empty()) piece += utf8(other), other.clear();
        run += c;
      } else {
        // A blank that ended a run goes back outside it.
        std::u32string tail;
        while (!run.empty() && run.back() == U' ') tail += run.back(), run.pop_back();
        flush_run();
        other += tail;
        other += c;
      }
    }
    std::u32string tail;
    while (!run.empty() && run.back() == U' ') tail += run.back(), run.pop_back();
    flush_run();
    other += tail;
    piece += utf8(other);
    out += piece;
    copied = b;
  });
  out.append(html, copied, std::string::npos);
  return out;
}

}  // namespace vm::pdf
