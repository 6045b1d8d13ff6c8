// SPDX-License-Identifier: AGPL-3.0-or-later
#include "intake/scanwords.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include "base/errors.h"
#include "frame/helpers.h"
#include "base/text.h"
#include "frame/programs.h"
#include "intake/ocr.h"
#include "pdf/annotations.h"
#include "pdf/encode.h"
#include "pdf/font_subset.h"
#include "pdf/mupdf.h"
#include "pdf/text_writer.h"

namespace vm::intake::scanwords {

using pdf::guard;
using pdf::guarded;

namespace {

// Makes a scanned page's words selectable by writing invisible text over its picture. A page is
// drawn to a PNG and read by Tesseract; lines_of_tsv and words_in turn the output into words with
// corners as fractions of the picture, y up. to_page converts those to display points, y down, and
// write fits each word to its box and appends the operators to the page. A ScanFont carries state
// between pages: its dictionary goes into the document at the first word written, and later pages
// refer to that object, so one ScanFont belongs to one document.
Pt operator-(Pt a, Pt b) { return {a.x - b.x, a.y - b.y}; }
Pt operator+(Pt a, Pt b) { return {a.x + b.x, a.y + b.y}; }
Pt operator*(Pt a, double k) { return {a.x * k, a.y * k}; }
double dot(Pt a, Pt b) { return a.x * b.x + a.y * b.y; }
double length(Pt a) { return std::hypot(a.x, a.y); }
Pt lerp(Pt a, Pt b, double t) { return a + (b - a) * t; }

// choose_font passes over these blanks and writable turns them into plain spaces, so a tab or a
// no-break space alone doesn't call for another font.
bool blank_rune(char32_t c) { return c == ' ' || c == '\t' || c == 0xa0; }

// At least 1, because the zooms are found by dividing by it.
double longer_side(const pdf::PageShape& s) { return std::max(1.0, std::max(s.w, s.h)); }

std::string page_text(fz_display_list* list) {
  pdf::TextPage text(guarded<fz_stext_page*>([&](fz_context* c) { return fz_new_stext_page_from_display_list(c, list, nullptr); }));
  pdf::Buffer buf(guarded<fz_buffer*>([&](fz_context* c) { return fz_new_buffer_from_stext_page(c, text.get()); }));
  return pdf::to_string(buf.get());
}

bool blank_list(fz_display_list* list, const pdf::PageShape& shape) {
  // A page of 595 x 842 points is drawn at about 106 x 150 pixels, so up to 63 dark pixels still
  // count as blank and 64 don't. Grey without alpha means one byte a pixel, which the indexing
  // below relies on.
  float zoom = static_cast<float>(150.0 / longer_side(shape));
  pdf::Pixmap pix(guarded<fz_pixmap*>([&](fz_context* c) {
    return fz_new_pixmap_from_display_list(c, list, fz_scale(zoom, zoom), fz_device_gray(c), 0);
  }));
  fz_context* c = pdf::ctx();
  int w = fz_pixmap_width(c, pix.get()), h = fz_pixmap_height(c, pix.get());
  if (w <= 0 || h <= 0) return true;
  size_t stride = static_cast<size_t>(fz_pixmap_stride(c, pix.get()));
  const unsigned char* s = fz_pixmap_samples(c, pix.get());
  size_t dark = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (s[stride * y + x] < 200) ++dark;
  return static_cast<double>(dark) < 0.004 * static_cast<double>(w) * h;
}

// The number must fill the field: "12" passes, while "", "12.5" and a value too big for the type
// are refused.
bool whole_number(std::string_view s, long long& out) {
  s = trim_view(s);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Empty fields are kept, so column numbers stay right: two tabs in a row give an empty part
// between them. The parts point into the caller's text, which has to outlive them.
std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return out;
}

std::string hex(int v, int digits) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  // Highest digit first, padded with zeros: hex(65, 4) gives "0041". Bits above the asked digits
  // are dropped.
  for (int k = digits - 1; k >= 0; --k) s += d[(v >> (4 * k)) & 15];
  return s;
}

// Six capitals from the letters: the subset tag of the font's name.
std::string subset_tag(const std::string& letters) {
  // add_font passes the bytes of the subset font program here, so the same subset gets the same
  // tag each time. The arithmetic is unsigned and wraps by design.
  unsigned long long h = 1469598103934665603ull;
  for (unsigned char ch : letters) h = (h ^ ch) * 1099511628211ull;
  std::string tag;
  for (int k = 0; k < 6; ++k, h /= 26) tag += static_cast<char>('A' + h % 26);
  return tag;
}

void drop_resource(fz_context* c, void* obj) { pdf_drop_obj(c, static_cast<pdf_obj*>(obj)); }

// The font dictionary put into the document once; every page that gets words refers to it.
void add_font(pdf::PdfModel& m, ScanFont& f) {
  // Once set, the object is reused without looking at the document, so the same ScanFont must not
  // be taken to another one.
  if (f.object) return;
  pdf_document* doc = m.doc();
  fz_font* font = f.font.get();
  bool composite = f.composite;
  std::string tag;
  if (composite && f.program) tag = subset_tag(*f.program) + "+";
  f.object = pdf::Obj(guarded<pdf_obj*>([&](fz_context* c) {
    // MuPDF remembers the fonts it added by object number, which a save renumbers.
    fz_hash_table* fresh = fz_new_hash_table(c, 64, sizeof(pdf_font_resource_key), -1, drop_resource);
    // The old table is dropped only after the new one exists: if making it fails, the document
    // keeps a valid table.
    fz_drop_hash_table(c, doc->resources.fonts);
    doc->resources.fonts = fresh;
    // The kind chosen here decides the codes write must produce: four hex digits of glyph number
    // for the composite font, two of character code for the simple one.
    pdf_obj* dict = composite ? pdf_add_cid_font(c, doc, font) : pdf_add_simple_font(c, doc, font, PDF_SIMPLE_ENCODING_LATIN);
    if (!tag.empty()) {
      pdf_obj* d = pdf_resolve_indirect(c, dict);
      const char* base = pdf_dict_get_name(c, d, PDF_NAME(BaseFont));
      char tagged[256];
      fz_snprintf(tagged, sizeof tagged, "%s%s", tag.c_str(), base ? base : "Font");
      pdf_dict_put_name(c, d, PDF_NAME(BaseFont), tagged);
      // The tagged name has to agree in three places: the font dictionary, its descendant font and
      // that font's descriptor.
      pdf_obj* kid = pdf_array_get(c, pdf_dict_get(c, d, PDF_NAME(DescendantFonts)), 0);
      if (kid) {
        pdf_dict_put_name(c, kid, PDF_NAME(BaseFont), tagged);
        pdf_obj* desc = pdf_dict_get(c, kid, PDF_NAME(FontDescriptor));
        if (desc) pdf_dict_put_name(c, desc, PDF_NAME(FontName), tagged);
      }
    }
    return dict;
  }));
}

// The page's name for the font: its wanted name unless the page already uses that for another.
std::string font_resource(pdf::PdfModel& m, int i, const ScanFont& f) {
  pdf_document* doc = m.doc();
  pdf_obj* page = guarded<pdf_obj*>([&](fz_context* c) { return pdf_lookup_page_obj(c, doc, i); });
  pdf_obj* fonts = pdf::own_resources(doc, page, PDF_NAME(Font));
  std::string name = f.name;
  // A free name ends the search and gets the font. A name that already refers to our object,
  // compared by object number, is reused as it is; otherwise "helv_1", "helv_2" and so on are
  // tried.
  for (int n = 1;; ++n) {
    pdf_obj* there = guarded<pdf_obj*>([&](fz_context* c) { return pdf_dict_gets(c, fonts, name.c_str()); });
    if (!there) break;
    bool ours = guarded<int>([&](fz_context* c) {
      return pdf_is_indirect(c, there) && pdf_to_num(c, there) == pdf_to_num(c, f.object.get());
    });
    if (ours) return name;
    name = f.name + "_" + std::to_string(n);
  }
  guard([&](fz_context* c) { pdf_dict_puts(c, fonts, name.c_str(), f.object.get()); });
  return name;
}

// Display points -> the page's own space -> PDF user space.
fz_matrix display_to_pdf(const pdf::PdfModel& m, int i) {
  pdf::PageShape s = m.shape(i);
  // The mapping is read off from three points: where the origin lands gives the shift, and where a
  // step of 1 along x and along y lands gives the two columns of the matrix. This way the page's
  // rotation needs no case of its own.
  pdf::Point o = s.to_page(pdf::Point{0, 0}), x = s.to_page(pdf::Point{1, 0}), y = s.to_page(pdf::Point{0, 1});
  fz_matrix d2p = {static_cast<float>(x.x - o.x), static_cast<float>(x.y - o.y), static_cast<float>(y.x - o.x),
                   static_cast<float>(y.y - o.y), static_cast<float>(o.x), static_cast<float>(o.y)};
  return fz_concat(d2p, pdf::page_to_pdf(m, i));
}

}  // namespace

const std::vector<std::string>& font_places() {
  static const std::vector<std::string> places = {
      "/System/Library/Fonts/Supplemental/Arial.ttf",
      "C:/Windows/Fonts/arial.ttf",
      "/usr/share/fonts/truetype/msttcorefonts/Arial.ttf",
      "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
      "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
      "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
  };
  return places;
}

// ---- which pages are scans ----

bool is_scan(const pdf::PdfModel& m, int i) {
  // The text is tested first, as it can settle the answer without a drawing: 25 characters or
  // more, outer blanks not counted, mean no scan. A page whose text can't be extracted counts as
  // having none, so the drawing decides.
  pdf::DisplayList list = m.display_list(i);
  std::string text;
  try {
    text = page_text(list.get());
  } catch (const pdf::MupdfError&) {
    text.clear();
  }
  if (strip(utf32(text)).size() >= static_cast<size_t>(FEW_WORDS)) return false;
  return !blank_list(list.get(), m.shape(i));
}

bool looks_blank(const pdf::PdfModel& m, int i) {
  pdf::DisplayList list = m.display_list(i);
  return blank_list(list.get(), m.shape(i));
}

// ---- the picture ----

double read_zoom(const pdf::PageShape& shape) { return std::min(4.0, READ_EDGE / longer_side(shape)); }

PagePicture draw_picture(const pdf::PdfModel& m, int i) {
  PagePicture p;
  // The 2400-pixel edge gives a page 842 points long a zoom of about 2.85. Below 600 points the
  // cap of 4 takes over, so a 300-point page is drawn 1200 pixels long.
  p.zoom = read_zoom(m.shape(i));
  p.rgb = m.render(i, p.zoom);
  return p;
}

Png picture(const pdf::PdfModel& m, int i) {
  PagePicture p = draw_picture(m, i);
  return {pdf::encode_png(p.rgb), p.zoom, p.rgb.width, p.rgb.height};
}

// ---- reading ----

std::optional<std::string> default_engine() {
  if (find_tesseract()) return std::string("tesseract");
  return std::nullopt;
}

std::vector<ReadLine> read_picture(const std::string& png, int width, int height,
                                   const std::optional<std::string>& engine, const std::function<bool()>& stop) {
  std::string use = engine ? *engine : default_engine().value_or("");
  if (use != "tesseract") throw ScanError("Reading the words in a scan needs the free Tesseract add-on.");
  // Looked up again, since a caller may name the engine without the program being installed.
  auto program = find_tesseract();
  if (!program) throw ScanError("Reading the words in a scan needs the free Tesseract add-on.");
  ProgramResult r;
  try {
    // The picture goes in through standard input and the table comes back on standard output. Only
    // the timeout is turned into a ScanError here; a stop passes through to the caller as
    // ProgramStopped.
    r = run_tesseract(*program, {"stdin", "stdout", "tsv"}, READ_SECONDS, stop, png);
  } catch (const ProgramTimeout&) {
    throw ScanError("Tesseract couldn't read the page.");
  }
  if (r.code != 0) throw ScanError("Tesseract couldn't read the page.");
  return lines_of_tsv(r.out, width, height);
}

std::vector<ReadLine> lines_of_tsv(const std::string& tsv, int width, int height) {
  std::string text;
  // Replacement characters are left out so that they don't end up in the words. `text` has to live
  // as long as the loop, because the rows and fields are views into it.
  for (char32_t c : utf32(tsv))
    if (c != 0xFFFD) text += utf8(c);
  double W = std::max(1, width), H = std::max(1, height);
  struct Line {
    std::vector<std::string> texts;
    std::vector<Corners> boxes;
  };
  // Maps block, paragraph and line number to a position in `lines`, which keeps the lines in the
  // order they first appear. A position stays valid when the vector grows; a pointer wouldn't.
  std::map<std::tuple<long long, long long, long long>, size_t> at;
  std::vector<Line> lines;
  std::string_view all(text);
  bool header = true;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    std::string_view row = all.substr(start, end - start);
    start = end + 1;
    if (!row.empty() && row.back() == '\r') row.remove_suffix(1);
    if (header) {
      header = false;
      continue;
    }
    auto f = split_tabs(row);
    // Level 5 marks a word in Tesseract's table; the other levels describe pages, blocks,
    // paragraphs and lines. The text is the twelfth column.
    if (f.size() < 12 || trim_view(f[0]) != "5") continue;
    std::string word = strip(std::string(f[11]));
    if (word.empty()) continue;
    long long block, par, line, left, top, w, h;
    if (!whole_number(f[2], block) || !whole_number(f[3], par) || !whole_number(f[4], line) ||
        !whole_number(f[6], left) || !whole_number(f[7], top) || !whole_number(f[8], w) || !whole_number(f[9], h))
      continue;
    auto key = std::make_tuple(block, par, line);
    auto it = at.find(key);
    if (it == at.end()) {
      it = at.emplace(key, lines.size()).first;
      lines.emplace_back();
    }
    Line& l = lines[it->second];
    // Pixels counted down from the top become fractions counted up from the bottom. In a 1000 x
    // 2000 picture, left 100, top 200, width 300 and height 50 give x 0.1 to 0.4 and y 0.875 to
    // 0.9.
    double x0 = left / W, x1 = (left + w) / W, yb = 1 - (top + h) / H, yt = 1 - top / H;
    l.texts.push_back(word);
    l.boxes.push_back({Pt{x0, yb}, Pt{x1, yb}, Pt{x0, yt}});
  }
  std::vector<ReadLine> out;
  for (const Line& l : lines) {
    std::string joined;
    for (const auto& t : l.texts) joined += (joined.empty() ? "" : " ") + t;
    // The line runs from the first word's left corners to the last word's bottom right. front()
    // and back() are valid because a Line is created only when a word is about to go into it.
    Corners corners = {l.boxes.front()[0], l.boxes.back()[1], l.boxes.front()[2]};
    size_t next = 0;
    // Ignores the range asked for and hands the boxes out in order, so it relies on words_in
    // asking once a word from the first to the last. If a text had a blank inside, there would be
    // more words than boxes; the last would get none and words_in would share the line out
    // instead.
    BoxOf box = [&](size_t, size_t) -> std::optional<Corners> {
      if (next >= l.boxes.size()) return std::nullopt;
      return l.boxes[next++];
    };
    ReadLine words = words_in(joined, box, corners);
    if (!words.empty()) out.push_back(std::move(words));
  }
  return out;
}

ReadLine words_in(const std::string& text, const BoxOf& box, const Corners& line) {
  std::u32string chars = utf32(text);
  std::vector<std::pair<size_t, size_t>> ranges;  // [start, end)
  for (size_t k = 0; k < chars.size();) {
    if (is_space(chars[k])) {
      ++k;
      continue;
    }
    size_t a = k;
    while (k < chars.size() && !is_space(chars[k])) ++k;
    ranges.emplace_back(a, k);
  }
  if (ranges.empty()) return {};

  Pt bl = line[0], br = line[1], tl = line[2];
  Pt dir = br - bl;
  double len = length(dir);
  // Position along the baseline as a fraction of the line: 0 at its left end, 1 at its right, and
  // 0 for a line without length.
  auto along = [&](Pt p) { return len > 0 ? dot(p - bl, dir) / (len * len) : 0.0; };

  std::vector<std::optional<Corners>> boxes;
  for (auto [a, b] : ranges) boxes.push_back(box ? box(a, b - a) : std::nullopt);
  // One missing box is enough to drop them all, so measured and estimated positions never mix in a
  // line.
  bool trusted = len > 0 && std::all_of(boxes.begin(), boxes.end(), [](const auto& b) { return b.has_value(); });
  if (trusted && ranges.size() > 1) {
    double previous = -1e9;
    for (const auto& b : boxes) {
      // Among several words, a box of 90 % of the line's length or more is taken to be the line's,
      // not a word's. Starts must also run forward, with 0.002 of the line allowed for jitter.
      if (length((*b)[1] - (*b)[0]) >= 0.9 * len) trusted = false;
      double pos = along((*b)[0]);
      if (pos < previous - 0.002) trusted = false;
      previous = pos;
    }
  }

  ReadLine words;
  double L = std::max<size_t>(1, chars.size());
  Pt up = tl - bl;
  for (size_t k = 0; k < ranges.size(); ++k) {
    auto [a, b] = ranges[k];
    ReadWord w;
    w.text = utf8(chars.substr(a, b - a));
    if (trusted) {
      w.at = *boxes[k];
    } else {
      // Shared out by character position: in "ab cde", 6 characters, the first word gets 0 to 2/6
      // of the baseline and the second 3/6 to 6/6. Both take the line's height.
      Pt p = lerp(bl, br, a / L), q = lerp(bl, br, b / L);
      w.at = {p, q, p + up};
    }
    words.push_back(std::move(w));
  }
  for (size_t k = 0; k + 1 < words.size(); ++k) {
    Corners& c = words[k].at;
    Pt d = c[1] - c[0];
    double dl = std::max(length(d), 0.000001);
    // The gap is measured along the word's own baseline, so stretching keeps its slant. A word
    // from 0.10 to 0.20 with the next at 0.22 has a reach of 0.12, so its end moves to 0.22 and
    // its text gains a blank. Words that touch or overlap stay as they are.
    double reach = dot(words[k + 1].at[0] - c[0], d) / dl;
    if (reach > length(d) + 1e-9) {
      c[1] = c[0] + d * (reach / dl);
      words[k].text += " ";
    }
  }
  return words;
}

std::vector<std::vector<Word>> to_page(double w, double h, const std::vector<ReadLine>& lines) {
  std::vector<std::vector<Word>> out;
  // Scales to points and turns y over: 0.875 on a page 800 points high becomes 100 from the top.
  auto pt = [&](Pt p) { return Pt{p.x * w, (1 - p.y) * h}; };
  for (const ReadLine& line : lines) {
    std::vector<Word> words;
    for (const ReadWord& rw : line) words.push_back({rw.text, pt(rw.at[0]), pt(rw.at[1]), pt(rw.at[2])});
    if (!words.empty()) out.push_back(std::move(words));
  }
  return out;
}

// ---- writing ----

ScanFont choose_font(const std::vector<std::string>& texts) {
  bool latin = true;
  // One character outside the simple encoding, in any of the texts, moves the whole set to the
  // composite font.
  for (const auto& t : texts)
    for (char32_t r : utf32(t))
      if (!blank_rune(r) && pdf::simple_code(PDF_SIMPLE_ENCODING_LATIN, static_cast<int>(r)) < 0) latin = false;
  ScanFont f;
  if (latin) {
    f.name = "helv";
    f.font = pdf::font_object("helv", std::nullopt);
    return f;
  }
  std::optional<std::string> bytes;
  for (const auto& place : font_places()) {
    // The first file that can be read wins, even if it lacks some of the letters; writable drops
    // those later.
    if ((bytes = read_file(place))) break;
  }
  if (!bytes) throw ScanError("There's no font here that can write these words.");
  pdf::Font whole = pdf::font_object("VMScan", bytes);
  std::set<int> letters;
  for (const auto& t : texts)
    for (char32_t r : utf32(t)) {
      if (blank_rune(r)) continue;
      int gid = guarded<int>([&](fz_context* c) { return fz_encode_character(c, whole.get(), static_cast<int>(r)); });
      // Glyph 0 stands for a missing character, so such letters aren't asked of the subset.
      if (gid > 0) letters.insert(static_cast<int>(r));
    }
  f.name = "VMScan";
  f.composite = true;
  f.program = pdf::subset_font(*bytes, letters, 0, false);
  // Made from the subset, not from the whole file: write looks up glyph numbers in this font and
  // add_font embeds the same one, so the two agree.
  f.font = pdf::font_object("VMScan", f.program);
  return f;
}

std::string writable(const ScanFont& font, const std::string& text) {
  std::string out;
  for (char32_t r : utf32(text)) {
    // Turns tabs and no-break spaces into plain spaces. Letters without a glyph vanish silently,
    // so the result can be shorter than the text, or empty.
    int rune = blank_rune(r) ? ' ' : static_cast<int>(r);
    bool ok = font.composite
                  ? guarded<int>([&](fz_context* c) { return fz_encode_character(c, font.font.get(), rune); }) > 0
                  : pdf::simple_code(PDF_SIMPLE_ENCODING_LATIN, rune) >= 0;
    if (ok) out += utf8(static_cast<char32_t>(rune));
  }
  return out;
}

int write(pdf::PdfModel& m, int i, const std::vector<std::vector<Word>>& lines, ScanFont& font) {
  fz_font* f = font.font.get();
  double asc = guarded<float>([&](fz_context* c) { return fz_font_ascender(c, f); });
  // The descender is normally negative; its size is what the sums below need.
  double desc = std::fabs(guarded<float>([&](fz_context* c) { return fz_font_descender(c, f); }));
  fz_matrix to_pdf = display_to_pdf(m, i);
  std::string ops;
  std::string resource;
  int written = 0;
  for (const auto& line : lines)
    for (const Word& w : line) {
      std::string text = writable(font, w.text);
      if (strip(text).empty()) continue;
      Pt along = w.br - w.bl, up = w.tl - w.bl;
      double ln = length(along), h = length(up);
      // Also keeps the divisions by `ln` and `h` below away from zero.
      if (ln < 0.5 || h < 0.5) continue;
      // Sizes the font so that ascender plus descender fill the box: height 11 with 0.9 and 0.2
      // gives a size of 10. The baseline then lies 0.2 * 10 = 2 points above the box's bottom. If
      // the text is 40 points wide at that size and the box 50, `sx` is 1.25.
      double em = h / std::max(asc + desc, 0.1);
      double natural = pdf::text_width(f, text) * em;
      if (natural <= 0) continue;
      Pt u = up * (1 / h);
      Pt origin = w.bl + u * (desc * em);
      double sx = ln / natural;
      // Text space (y up) -> display points: writing along the baseline, stretched to the
      // word's length; the glyphs' up towards the word's top.
      fz_matrix t = {static_cast<float>(along.x / ln * sx), static_cast<float>(along.y / ln * sx),
                     static_cast<float>(u.x), static_cast<float>(u.y), static_cast<float>(origin.x),
                     static_cast<float>(origin.y)};
      fz_matrix tm = fz_concat(t, to_pdf);
      std::string codes;
      // writable has already dropped what the font can't write, so each lookup here finds a code.
      for (char32_t r : utf32(text)) {
        if (font.composite) {
          int gid = guarded<int>([&](fz_context* c) { return fz_encode_character(c, f, static_cast<int>(r)); });
          codes += hex(gid, 4);
        } else {
          codes += hex(pdf::simple_code(PDF_SIMPLE_ENCODING_LATIN, static_cast<int>(r)), 2);
        }
      }
      // Left until a word is really going to be written, so a page without one gets neither font
      // nor resource entry.
      if (resource.empty()) {
        add_font(m, font);
        resource = font_resource(m, i, font);
      }
      // Tm sets the whole matrix anew, so each word is placed on its own and doesn't depend on
      // where the one before ended.
      ops += "/" + resource + " " + pdf::num(em) + " Tf " + pdf::num(tm.a) + " " + pdf::num(tm.b) + " " +
             pdf::num(tm.c) + " " + pdf::num(tm.d) + " " + pdf::num(tm.e) + " " + pdf::num(tm.f) + " Tm <" + codes +
             "> Tj\n";
      ++written;
    }
  // Text rendering mode 3 neither fills nor strokes, which makes the text invisible but still
  // selectable. With no words the page's content isn't touched.
  if (written) pdf::append_content(m, i, "BT\n3 Tr\n" + ops + "ET\n");
  return written;
}

int write(pdf::PdfModel& m, int i, const std::vector<std::vector<Word>>& lines) {
  std::vector<std::string> texts;
  for (const auto& line : lines)
    for (const Word& w : line) texts.push_back(w.text);
  if (texts.empty()) return 0;
  // Each call makes its own font and so adds another font object to the document. For several
  // pages, choose one font from all their texts and use the other overload.
  ScanFont font = choose_font(texts);
  return write(m, i, lines, font);
}

std::string message(int written, int read, int total, bool stopped, int failed) {
  // `written` counts pages here, not words as write does. Being stopped is tested first, so the
  // person isn't told that no words were found when the reading was cut short.
  if (written <= 0) {
    if (stopped) return "Stopped - nothing was changed.";
    if (read == 0 && failed == 0) return "No words were found in the scan, so nothing was changed.";
    return "The words couldn't be added, so nothing was changed.";
  }
  std::string pages = written == 1 ? "1 page" : std::to_string(written) + " pages";
  std::string s = "The words on " + pages + " can now be selected, copied, highlighted and found. Save to keep them.";
  if (stopped) return "Stopped. " + s;
  // With 3 of 5 pages written, the sentence adds that 2 had no words. A stopped run returns before
  // this, since the difference would also count pages it never reached.
  if (written < total) s += " (" + std::to_string(total - written) + " had no words that could be read.)";
  return s;
}

}  // namespace vm::intake::scanwords
