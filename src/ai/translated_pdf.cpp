// SPDX-License-Identifier: AGPL-3.0-or-later
#include "ai/translated_pdf.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "ai/translate_job.h"
#include "ai/translate_prompts.h"
#include "base/errors.h"
#include "base/text.h"
#include "frame/brand.h"
#include "frame/helpers.h"
#include "frame/log.h"
#include "frame/operations.h"
#include "frame/paths.h"
#include "pdf/encode.h"
#include "pdf/pictures.h"
#include "pdf/story.h"

namespace vm::ai {
namespace fs = std::filesystem;

namespace translated_pdf {
namespace {

// Only the start of the sentence, so what follows may vary. block_html sets a paragraph in the
// note style when this is the start of its one line.
constexpr const char* kCutShort = "[The translation of this page was cut short";

// The table rules: MuPDF 1.21 leaves cell padding out of row heights, draws neighbouring cells'
// borders twice and through the text, and a cell's right border wanders off its cell; cells of
// one row wrapped to different heights each draw their own bottom. Rows draw their bottom rules
// (the table its top one) across the whole width, cells get their room from the line height.
constexpr const char* kStyle =
    "body { font-family: Georgia, serif; font-size: 11pt; line-height: 1.45; color: #1d1d1f; "
    "font-variant-numeric: lining-nums; }\n"
    "p.pg { font-family: Helvetica, Arial, sans-serif; font-size: 8pt; color: #86868b; text-align: right; "
    "border-bottom: 0.5pt solid #e5e5ea; padding-bottom: 2pt; margin: 0 0 10pt 0; page-break-before: always; }\n"
    "p.pg.first { page-break-before: auto; }\n"
    "h2 { font-family: Helvetica, Arial, sans-serif; font-size: 15pt; font-weight: bold; line-height: 1.3; "
    "margin: 8pt 0 5pt 0; }\n"
    "h3 { font-family: Helvetica, Arial, sans-serif; font-size: 12pt; font-weight: bold; line-height: 1.3; "
    "margin: 8pt 0 4pt 0; }\n"
    "p { margin: 0 0 7pt 0; }\n"
    "p.pic { margin: 0 0 8pt 0; line-height: 1; }\n"
    "p.note { font-family: Helvetica, Arial, sans-serif; font-size: 9pt; color: #6e6e73; }\n"
    "ul { margin: 0 0 7pt 0; padding-left: 18pt; }\n"
    "li, p.li { margin: 0 0 3pt 0; }\n"
    "table { width: 100%; margin: 2pt 0 8pt 0; border-top: 0.75pt solid #d2d2d7; }\n"
    "tr { border-bottom: 0.75pt solid #d2d2d7; }\n"
    "td { padding: 0 4pt 0 4pt; font-size: 10pt; line-height: 1.6; vertical-align: top; }\n"
    "table.pics { margin: 0 0 8pt 0; border: none; }\n"
    "table.pics tr { border: none; }\n"
    "table.pics td { border: none; padding: 0; vertical-align: top; line-height: 1; }\n";

// The stamps at the foot of each page have a style sheet of their own and take nothing from
// kStyle, so a change of font there has to be repeated here.
constexpr const char* kFootStyle =
    "body { margin: 0; padding: 0; }\n"
    "p { margin: 0; padding: 0; font-family: Helvetica, Arial, sans-serif; font-size: 8pt; color: #86868b; "
    "line-height: 1.2; }\n"
    "p.n { text-align: right; }\n";

// Three names here are tied to make_pdf: the file cjk.otf it adds, the class cjk it gives
// wrap_cjk, and VmCjk, which it looks for in stamp_css to learn whether the face is in use.
constexpr const char* kCjkFace = "@font-face { font-family: VmCjk; src: url(cjk.otf); }\nspan.cjk { font-family: VmCjk; }\n";

bool is_blank(const std::string& s) { return strip(s).empty(); }

// In code points, so PARAGRAPH means the same length in scripts that take several bytes a letter.
size_t length(const std::string& s) { return utf32(s).size(); }

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t k = 0; k < parts.size(); ++k) out += (k ? sep : "") + parts[k];
  return out;
}

Block block_of(const std::string& kind) {
  Block b;
  b.kind = kind;
  return b;
}

// Runs before a line is classified, so "**- item**" is still seen as a bullet. Only doubled marks
// go; a single "*" stays, as bullet_of needs it.
std::string tidy(std::string line) {
  for (const char* mark : {"**", "__"})
    for (size_t at; (at = line.find(mark)) != std::string::npos;) line.erase(at, 2);
  return squash(line);
}

// The heading's level and text; level 0 for no heading line, text empty for hashes alone.
std::pair<int, std::string> heading_of(const std::string& line) {
  size_t hashes = 0;
  while (hashes < line.size() && line[hashes] == '#') ++hashes;
  // "#" followed directly by a word, as in "#5", is no heading, and neither are seven hashes; such
  // lines go on to the other tests as ordinary text.
  if (hashes == 0 || hashes > 6) return {0, ""};
  if (hashes == line.size()) return {static_cast<int>(hashes), ""};
  if (line[hashes] != ' ') return {0, ""};  // tidied: white space is one blank
  // Levels 2 to 6 fall together, since the page has two heading styles: "### Costs" gives level 2
  // and "Costs".
  return {hashes == 1 ? 1 : 2, line.substr(hashes + 1)};
}

// The mark needs a blank and some text after it, so "-5 degrees" stays a sentence. Numbered items
// such as "1. First" aren't bullets and remain lines of text.
std::optional<std::string> bullet_of(const std::string& line) {
  for (const char* b : {"-", "*", "\u2022", "\u2013"}) {
    std::string mark = std::string(b) + " ";
    if (line.size() > mark.size() && line.compare(0, mark.size(), mark) == 0) return line.substr(mark.size());
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> cells_of(const std::string& line) {
  // A line without spaced bars must be closed by bars at both ends and have one between: "|a|b|"
  // is a row, while "|x|" and "a|b" are text.
  bool barred = line.size() >= 2 && line.front() == '|' && line.back() == '|' &&
                std::count(line.begin(), line.end(), '|') > 2;
  if (line.find(" | ") == std::string::npos && !barred) return std::nullopt;
  size_t a = 0, b = line.size();
  while (a < b && line[a] == '|') ++a;
  while (b > a && line[b - 1] == '|') --b;
  // The outer bars are gone by now, but an empty first cell survives: "| | 5 |" leaves " | 5 " and
  // gives an empty cell and "5".
  std::vector<std::string> cells;
  std::string inner = line.substr(a, b - a);
  size_t start = 0;
  for (;;) {
    size_t bar = inner.find('|', start);
    cells.push_back(strip(inner.substr(start, bar == std::string::npos ? std::string::npos : bar - start)));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  // Trimming can leave a single cell, as in "||a|", and one cell makes no table row.
  if (cells.size() < 2) return std::nullopt;
  return cells;
}

// Recognises the rule under a table's head, such as "| --- | :---: |": each filled cell is two or
// more dashes with an optional colon at either end. A single "-" is taken as a cell's content, and
// a row of empty cells is no rule.
bool is_separator(const std::vector<std::string>& cells) {
  bool any = false;
  for (const auto& cell : cells) {
    if (cell.empty()) continue;
    any = true;
    size_t a = 0, b = cell.size();
    if (cell[a] == ':') ++a;
    if (b > a && cell[b - 1] == ':') --b;
    if (b - a < 2 || cell.find_first_not_of('-', a) < b) return false;
  }
  return any;
}

// One to four digits of any script, so a page number in Arabic digits counts too. blocks uses it
// to find a page number left at the end of the text.
bool all_digits(const std::string& s) {
  std::u32string cs = utf32(s);
  if (cs.empty() || cs.size() > 4) return false;
  return std::all_of(cs.begin(), cs.end(), [](char32_t c) { return u_isdigit(static_cast<UChar32>(c)); });
}

// Long lines stand alone; the short ones between them stay together.
std::vector<Block> paragraphs(const Block& lines) {
  std::vector<Block> out;
  Block current = block_of("lines");
  auto flush = [&] {
    if (!current.lines.empty()) out.push_back(current);
    current.lines.clear();
  };
  for (const auto& line : lines.lines) {
    if (length(line) >= PARAGRAPH) {
      // The short lines gathered so far go out first, or they would land after the long line they
      // came before.
      flush();
      out.push_back(block_of("lines"));
      out.back().lines.push_back(line);
    } else {
      current.lines.push_back(line);
    }
  }
  flush();
  return out;
}

// Gives the words in reading order, because is_rtl decides by the first letter it meets.
// Right-to-left table rows are turned round only later, in block_html.
std::string words_of(const Block& b) {
  if (b.kind == "heading") return b.text;
  if (b.kind == "list") return join(b.items, " ");
  if (b.kind == "lines") return join(b.lines, " ");
  std::vector<std::string> all;
  for (const auto& row : b.rows) all.insert(all.end(), row.begin(), row.end());
  return join(all, " ");
}

// scale is 10 for one decimal and 100 for two.
double round_to(double v, double scale) { return std::round(v * scale) / scale; }

// One decimal at most, and none when it is zero: 12.0 is written "12" and 12.34 "12.3".
std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  std::string s = buf;
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  return s;
}

// src has to be the very name under which make_pdf adds the PNG to the story's files.
std::string image(const PicturePlace& p) {
  return "<img src=\"" + html_escape(p.src) + "\" style=\"width: " + number(p.width) + "pt; height: " + number(p.height) +
         "pt\"/>";
}

// Puts pictures that stood side by side into one row. They must come sorted from top to bottom, as
// picture_places leaves them, since each is compared only with the row before it.
void picture_rows(const std::vector<const PicturePlace*>& pictures, std::vector<std::string>& parts) {
  std::vector<std::vector<const PicturePlace*>> rows;
  double lowest = 0;
  for (const PicturePlace* p : pictures) {
    // The 2 points allow for edges that just touch: below a row ending at 200, a picture starting
    // at 150 joins it, and one starting at 199 begins a new row. The row's lower edge grows with
    // its tallest picture.
    if (!rows.empty() && p->rect.y0 < lowest - 2) {
      rows.back().push_back(p);
      lowest = std::max(lowest, p->rect.y1);
    } else {
      rows.push_back({p});
      lowest = p->rect.y1;
    }
  }
  for (const auto& row : rows) {
    if (row.size() == 1) {
      parts.push_back("<p class=\"pic\" style=\"text-align: " + row[0]->align + "\">" + image(*row[0]) + "</p>");
      continue;
    }
    std::string cells;
    // All three cells are written even when empty, so a picture on the right stays on the right
    // when nothing is on the left. Pictures with the same side share a cell.
    for (const char* side : {"left", "center", "right"}) {
      std::vector<std::string> imgs;
      for (const PicturePlace* p : row)
        if (p->align == side) imgs.push_back(image(*p));
      cells += std::string("<td style=\"text-align: ") + side + "\">" + join(imgs, " ") + "</td>";
    }
    parts.push_back("<table class=\"pics\"><tr>" + cells + "</tr></table>");
  }
}

std::string dir(bool rtl) { return rtl ? " dir=\"rtl\"" : ""; }

// Escapes each piece of text as it is placed, so a "<" or "&" in a translation shows as itself and
// can't break the markup around it.
void block_html(const Block& b, std::vector<std::string>& parts) {
  if (b.kind == "heading") {
    std::string h = b.level == 1 ? "h2" : "h3";
    parts.push_back("<" + h + dir(b.rtl) + ">" + html_escape(b.text) + "</" + h + ">");
  } else if (b.kind == "list") {
    // Right-to-left items become paragraphs with the bullet written into the text, in place of a
    // list element.
    if (b.rtl) {
      for (const auto& item : b.items) parts.push_back("<p class=\"li\" dir=\"rtl\">\u2022 " + html_escape(item) + "</p>");
    } else {
      std::string items;
      for (const auto& item : b.items) items += "<li>" + html_escape(item) + "</li>";
      parts.push_back("<ul>" + items + "</ul>");
    }
  } else if (b.kind == "table") {
    // Rows may differ in length, so short ones are filled up with empty cells to the widest.
    size_t width = 0;
    for (const auto& row : b.rows) width = std::max(width, row.size());
    std::string rows;
    for (auto row : b.rows) {
      row.resize(width);
      // Has to follow the resize: the filling then ends up on the left, which is the end of a
      // right-to-left row. The loop works on a copy, so the block keeps its reading order.
      if (b.rtl) std::reverse(row.begin(), row.end());
      rows += "<tr>";
      for (const auto& cell : row) rows += "<td" + dir(b.rtl) + ">" + html_escape(cell) + "</td>";
      rows += "</tr>";
    }
    parts.push_back("<table>" + rows + "</table>");
  } else {
    // The cut-short sentence is the program's own, so it takes the note class and no direction.
    bool note = b.lines.size() == 1 && b.lines[0].starts_with(kCutShort);
    std::vector<std::string> lines;
    for (const auto& line : b.lines) lines.push_back(html_escape(line));
    parts.push_back(std::string("<p") + (note ? " class=\"note\"" : dir(b.rtl)) + ">" + join(lines, "<br/>") + "</p>");
  }
}

}  // namespace

// Reads a page's translation line by line into headings, lists, tables and paragraphs, then
// corrects what single lines couldn't show: false tables, long lines, a trailing page number and
// the writing direction.
std::vector<Block> blocks(const std::string& text) {
  std::string t;
  t.reserve(text.size());
  for (size_t k = 0; k < text.size(); ++k) {
    // "\r\n" and a lone "\r" both become one "\n"; counting the pair as two would put an empty
    // line after each line and close every block.
    if (text[k] == '\r') {
      t += '\n';
      if (k + 1 < text.size() && text[k + 1] == '\n') ++k;
    } else {
      t += text[k];
    }
  }
  std::vector<Block> raw;
  bool open = false;  // whether raw.back() takes more lines
  size_t start = 0;
  for (;;) {
    size_t end = t.find('\n', start);
    std::string line = tidy(t.substr(start, end == std::string::npos ? std::string::npos : end - start));
    // An empty line closes the block, so two lists with a gap between them stay two lists.
    if (line.empty()) {
      open = false;
    } else if (auto [level, words] = heading_of(line); level) {
      // The tests run in a fixed order and the first that fits wins: "- a | b" is a bullet and not
      // a table row. Hashes without words add no heading but still end the block before them.
      if (!words.empty()) {
        raw.push_back(block_of("heading"));
        raw.back().level = level;
        raw.back().text = words;
      }
      open = false;
    } else if (auto item = bullet_of(line)) {
      if (!open || raw.back().kind != "list") raw.push_back(block_of("list"));
      raw.back().items.push_back(*item);
      open = true;
    } else if (auto cells = cells_of(line)) {
      // A rule line is dropped and open left alone, so the rows below it join the head above it in
      // one table.
      if (!is_separator(*cells)) {
        if (!open || raw.back().kind != "table") raw.push_back(block_of("table"));
        raw.back().rows.push_back(*cells);
        open = true;
      }
    } else {
      if (!open || raw.back().kind != "lines") raw.push_back(block_of("lines"));
      raw.back().lines.push_back(line);
      open = true;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }

  std::vector<Block> out;
  for (Block& b : raw) {
    if (b.kind == "table") {
      std::map<size_t, size_t> counts;
      for (const auto& row : b.rows) ++counts[row.size()];
      size_t most = 0;
      for (const auto& [n, count] : counts) most = std::max(most, count);
      // A table needs at least two rows, and two thirds of them must have the same number of
      // cells. With 4 of 6 alike, 12 is not below 12 and the table stays; with 3 of 5, 9 is below
      // 10 and the rows turn back into text with their bars.
      if (b.rows.size() < 2 || most * 3 < b.rows.size() * 2) {
        Block lines = block_of("lines");
        for (const auto& row : b.rows) lines.lines.push_back(join(row, " | "));
        b = lines;
      }
    }
    // A separate test, not an else, so that rows just turned back into lines are split into
    // paragraphs as well.
    if (b.kind == "lines") {
      for (Block& p : paragraphs(b)) out.push_back(std::move(p));
    } else {
      out.push_back(std::move(b));
    }
  }
  // Only a number alone in the last block is dropped. One directly under a short line shares that
  // line's block and stays, but under a long line it stands alone, because paragraphs separated
  // them.
  if (!out.empty() && out.back().kind == "lines" && out.back().lines.size() == 1 && all_digits(out.back().lines[0]))
    out.pop_back();
  for (Block& b : out) b.rtl = is_rtl(words_of(b));
  return out;
}

// The first letter decides for the whole text, and digits and punctuation before it are passed
// over. The ranges cover Hebrew, Arabic and their presentation forms; text without a letter counts
// as left to right.
bool is_rtl(const std::string& s) {
  for (char32_t c : utf32(s)) {
    if (!u_isalpha(static_cast<UChar32>(c))) continue;
    return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF);
  }
  return false;
}

std::string title(const std::string& name) { return translation_title(name); }

std::string file_name(const std::string& name, const std::string& language) {
  return translation_file_name(name, language);
}

std::string footer(const std::string& name, const std::string& language) {
  return title(name) + " - " + language + " \u00b7 translated by AI";
}

// Chooses which of a page's pictures to show again, how large, and on which side and end of the
// translated text. The places come back from top to bottom, which picture_rows relies on.
std::vector<PicturePlace> picture_places(double page_w, double page_h, std::optional<double> text_top,
                                         const std::vector<pdf::Rect>& rects) {
  std::vector<pdf::Rect> boxes = rects;
  std::stable_sort(boxes.begin(), boxes.end(), [](const pdf::Rect& a, const pdf::Rect& b) {
    // Compared at a tenth of a point, so pictures in line on the page sort by their left edge:
    // tops of 99.98 and 100.02 both round to 100.
    double ta = round_to(a.y0, 10), tb = round_to(b.y0, 10);
    if (ta != tb) return ta < tb;
    return round_to(a.x0, 10) < round_to(b.x0, 10);
  });
  std::vector<PicturePlace> out;
  for (const pdf::Rect& r : boxes) {
    double w = r.width(), h = r.height();
    // Leaves out specks, thin rules and page backgrounds. 12 by 30 is 360 and goes, 20 by 20 is
    // 400 and stays, and on a 600 by 800 page anything from 240000 up goes. Zero widths end here
    // too, before the division by w.
    if (std::min(w, h) < 12 || w * h < 400 || w * h >= page_w * page_h / 2) continue;
    // Checked after the size test, so pictures left out don't use up the limit.
    if (out.size() >= MAX_PICTURES) break;
    // Wide pictures shrink to the text's width, and small ones are never enlarged.
    double scale = std::min(1.0, CONTENT_W / w);
    double centre = (r.x0 + r.x1) / 2;
    PicturePlace p;
    p.rect = {round_to(r.x0, 100), round_to(r.y0, 100), round_to(r.x1, 100), round_to(r.y1, 100)};
    // A picture that had to shrink fills the line, so it is centred. Otherwise the middle counts:
    // on a page 600 wide, a centre from 228 to 372 is "center", and outside that the nearer side
    // is taken.
    p.align = scale < 1 || std::abs(centre - page_w / 2) <= 0.12 * page_w ? "center"
              : centre < page_w / 2                                         ? "left"
                                                                            : "right";
    // "top" if the picture ends no more than 2 points below where the text starts, or the page has
    // no text. Anything lower goes to the end, also a picture from the middle of the text.
    p.where = !text_top || r.y1 <= *text_top + 2 ? "top" : "end";
    p.width = round_to(w * scale, 10);
    p.height = round_to(h * scale, 10);
    out.push_back(std::move(p));
  }
  return out;
}

// Finds the page's pictures and draws each from the page itself, so whatever lies over a picture
// there is in the PNG as well.
std::vector<PicturePlace> page_pictures(const pdf::PdfModel& m, int index) {
  pdf::PageShape shape = m.shape(index);
  std::optional<double> top;
  // The highest word that isn't blank marks the start of the text; top stays unset on a page
  // without words.
  for (const pdf::Word& w : m.words(index))
    if (!is_blank(w.text)) top = top ? std::min(*top, w.box.y0) : w.box.y0;
  std::vector<pdf::Rect> rects;
  for (const pdf::Placement& p : pdf::page_placements(m, index)) rects.push_back(pdf::placement_rect(m, index, p));
  std::vector<PicturePlace> places = picture_places(shape.w, shape.h, top, rects);
  // Most of the work is drawing, so a page without places returns before a display list is made.
  if (places.empty()) return places;
  pdf::DisplayList list = m.display_list(index);
  std::vector<PicturePlace> out;
  int k = 0;
  for (PicturePlace& p : places) {
    ++k;
    // A picture may reach over the page's edge; only the part on the page is drawn, and one wholly
    // outside is dropped.
    pdf::Rect clip = p.rect.intersect({0, 0, shape.w, shape.h});
    if (clip.empty()) continue;
    // Pixels per point at PICTURE_DPI, lowered when the longer side would pass PICTURE_MAX_PX.
    double zoom = std::min(PICTURE_DPI / 72, PICTURE_MAX_PX / std::max(clip.width(), clip.height()));
    p.png = pdf::encode_png(pdf::draw_area(list.get(), shape.to_display(clip), zoom));
    // Page index and place keep names apart across the document: the second place on index 4 is
    // "p4-2.png". k also counts dropped places, so numbers may have gaps.
    p.src = "p" + std::to_string(index) + "-" + std::to_string(k) + ".png";
    out.push_back(std::move(p));
  }
  return out;
}

std::string style_sheet() { return kStyle; }

// The map gives the pages in document order. Blank ones are left out without a heading, and their
// pictures with them.
std::string html(const std::map<int, std::string>& pages, const std::map<int, std::vector<PicturePlace>>& pictures) {
  std::vector<std::string> parts;
  bool first = true;
  for (const auto& [index, text] : pages) {
    if (is_blank(text)) continue;
    // "first" goes to the first page written, which needn't be index 0. Its style turns off the
    // page break that the other headings carry, which would otherwise come before any text.
    parts.push_back(std::string("<p class=\"pg") + (first ? " first" : "") + "\">Page " + std::to_string(index + 1) + "</p>");
    first = false;
    std::vector<const PicturePlace*> top, end;
    if (auto it = pictures.find(index); it != pictures.end())
      for (const PicturePlace& p : it->second) (p.where == "top" ? top : end).push_back(&p);
    picture_rows(top, parts);
    for (const Block& b : blocks(text)) block_html(b, parts);
    picture_rows(end, parts);
  }
  return join(parts, "\n");
}

// Lays the pages out as a PDF and returns out. The body, footer and fonts must be settled before
// s.html and the stamps are filled, since those take copies.
std::string make_pdf(const std::string& out, const std::string& name, const std::string& language,
                     const std::map<int, std::string>& pages, const std::map<int, std::vector<PicturePlace>>& pictures,
                     const std::string& password) {
  std::string body = html(pages, pictures);
  // html writes this heading for each page with text, so its absence means all of them were blank.
  if (body.find("<p class=\"pg") == std::string::npos) throw ValueError("nothing translated");
  std::string code;
  try {
    code = ai::language(language).code;
  } catch (const std::exception&) {
    // not one of the list: laid out without a language
  }

  pdf::StoryPdf s;
  s.em = 11;
  s.page = {0, 0, static_cast<float>(PAGE_W), static_cast<float>(PAGE_H)};
  s.area = {static_cast<float>(MARGIN_X), static_cast<float>(MARGIN_TOP), static_cast<float>(PAGE_W - MARGIN_X),
            static_cast<float>(PAGE_H - MARGIN_BOTTOM)};
  s.css = kStyle;
  s.stamp_css = kFootStyle;
  // Pictures of pages that aren't in the translation have no place in the body, so their files
  // stay out.
  for (const auto& [index, list] : pictures) {
    if (!pages.count(index)) continue;
    for (const PicturePlace& p : list)
      if (!p.png.empty()) s.files.emplace_back(p.src, p.png);
  }

  std::string foot_text = footer(name, language);
  // The footer leaves 60 points on the right for the page count, whose box begins where this one
  // ends and has the same height.
  const fz_rect foot_box = {static_cast<float>(MARGIN_X), static_cast<float>(PAGE_H - FOOT - 10),
                            static_cast<float>(PAGE_W - MARGIN_X - 60), static_cast<float>(PAGE_H - FOOT + 4)};
  const fz_rect count_box = {foot_box.x1, foot_box.y0, static_cast<float>(PAGE_W - MARGIN_X), foot_box.y1};
  std::string foot = "<p>" + html_escape(foot_text) + "</p>";

  // The footer is searched too, as the document's name may hold such letters when the translation
  // has none. Both style sheets then need the face, and without a fitting one the text stays
  // unwrapped.
  std::set<int> letters = pdf::cjk_letters(body + foot);
  if (!letters.empty()) {
    if (auto face = pdf::cjk_face(code, letters)) {
      s.files.emplace_back("cjk.otf", std::move(*face));
      s.css += kCjkFace;
      s.stamp_css += kCjkFace;
      body = pdf::wrap_cjk(body, "cjk");
      foot = pdf::wrap_cjk(foot, "cjk");
    }
  }
  std::string lang = code.empty() ? "" : " lang=\"" + html_escape(code) + "\"";
  s.html = "<html" + lang + "><body" + lang + ">\n" + body + "\n</body></html>";

  // A title too long for the footer's line loses its end.
  std::u32string whole = utf32(title(name));
  // Each round keeps three quarters of the title: 100 letters, then 75, 56 and 42. A length of 2
  // goes to 1, where the loop ends whether or not the line fits. The language and the note about
  // AI are never cut.
  while (!pdf::stamp_fits(s, foot, foot_box) && whole.size() > 1) {
    whole.resize(whole.size() * 3 / 4);
    foot = "<p>" + html_escape(utf8(whole) + "\u2026 - " + language + " \u00b7 translated by AI") + "</p>";
    // The footer was built anew from plain text, so its earlier wrapping is gone and must be put
    // back when the face is in use.
    if (s.stamp_css.find("VmCjk") != std::string::npos) foot = pdf::wrap_cjk(foot, "cjk");
  }
  // The footer is captured by value and so must be in its final form here; it is the same on each
  // page, while the second stamp uses the page's number and the total.
  s.stamps = {{foot_box, [foot](int, int) { return foot; }},
              {count_box, [](int k, int n) {
                 return "<p class=\"n\">" + std::to_string(k) + " of " + std::to_string(n) + "</p>";
               }}};
  // The title from before the shortening, so the file's properties show it whole.
  std::string full_title = title(name) + " - " + language;
  s.info = {{FZ_META_INFO_TITLE, full_title},
            {FZ_META_INFO_SUBJECT, "Translated into " + language},
            {FZ_META_INFO_CREATOR, brand().name},
            {FZ_META_INFO_PRODUCER, brand().name}};
  s.password = password;
  pdf::write_story_pdf(s, out);
  return out;
}

}  // namespace translated_pdf

// A system error gives its code's message, since what() may carry more than the reason. For others
// the part after the last ": " is taken, so "out/a.pdf: access denied" becomes "Couldn't save
// a.pdf - access denied."
std::string could_not_save(const fs::path& target, const std::exception& e) {
  std::string reason;
  if (auto* sys = dynamic_cast<const std::system_error*>(&e)) {
    reason = sys->code().message();
  } else {
    reason = e.what();
    // "<path>: <reason>" from the writer
    if (size_t at = reason.rfind(": "); at != std::string::npos) reason = reason.substr(at + 2);
  }
  return "Couldn't save " + target.filename().string() + " - " + reason + ".";
}

void TranslatedPdfOps::add_operations(Operations& ops) {
  // path may be left out and is then null, which leaves the choice to the save dialog.
  ops.add("translate_save_pdf", this, &TranslatedPdfOps::translate_save_pdf, {"pages", "language", {"path", nullptr}});
}

// Saves the translated pages as a PDF: it sorts out the pages, settles the path, reads the
// document under the lock, then writes the file without it. An unknown language fails at once,
// before any dialog opens.
json TranslatedPdfOps::translate_save_pdf(json pages, std::string language, std::optional<std::string> path) {
  std::string name = language_name(language);
  std::map<int, std::string> taken;
  if (pages.is_object())
    for (const auto& [key, value] : pages.items()) {
      // Keys are page indexes from 0 written as text. Nine digits at most keeps std::stoi within
      // an int, and a key that isn't all digits is skipped, not refused.
      if (key.empty() || key.size() > 9 || key.find_first_not_of("0123456789") != std::string::npos) continue;
      if (!value.is_string() || strip(value.get<std::string>()).empty()) continue;
      taken[std::stoi(key)] = value.get<std::string>();
    }
  {
    // A page the document doesn't have was never translated from it.
    std::lock_guard hold(bridge_.lock());
    if (const Tab& tab = bridge_.tab(); tab.model)
      for (auto it = taken.begin(); it != taken.end();)
        it = it->first >= tab.model->page_count() ? taken.erase(it) : std::next(it);
  }
  if (taken.empty()) throw UserError("Nothing translated yet.");
  // The block above has ended and released the lock, so this method doesn't hold it while the
  // person is in the save dialog.
  auto where = TranslateMixin::of(bridge_)._translate_save_path(name, ".pdf", "PDF files (*.pdf)", path);
  // No path was settled; the error or cancelled record is the answer as it stands, and nothing is
  // written.
  if (auto* answer = std::get_if<json>(&where)) return *answer;
  const fs::path target = std::get<fs::path>(where);

  std::map<int, std::vector<translated_pdf::PicturePlace>> pictures;
  std::string document = "Document.pdf", password;
  {
    // Everything needed from the tab is copied out in this one block, pictures drawn included,
    // because the model is read under the lock and the writing below happens after its release.
    std::lock_guard hold(bridge_.lock());
    Tab& tab = bridge_.tab();
    // The tab's source names the document, else the model's path; with neither, the name set above
    // remains.
    if (tab.source) document = fs::path(*tab.source).filename().string();
    else if (tab.model && !tab.model->path.empty()) document = fs::path(tab.model->path).filename().string();
    // The document's own password is handed on to the new PDF, and is empty when there is none.
    password = tab.password.value_or("");
    if (tab.model)
      for (const auto& [index, text] : taken) {
        // Guarded page by page: if one page's pictures fail, that page is saved with its text
        // alone and the others keep theirs.
        try {
          pictures[index] = translated_pdf::page_pictures(*tab.model, index);
        } catch (const std::exception& e) {
          log::warning("translate pdf: pictures of page " + std::to_string(index + 1) + ": " + e.what());
        }
      }
  }
  try {
    // These three kinds of failure become a sentence for the person that names the file; other
    // exceptions pass through to the caller unchanged.
    translated_pdf::make_pdf(target.string(), document, name, taken, pictures, password);
  } catch (const FileMissing& e) {
    throw UserError(could_not_save(target, e));
  } catch (const AccessDenied& e) {
    throw UserError(could_not_save(target, e));
  } catch (const std::system_error& e) {
    throw UserError(could_not_save(target, e));
  }
  log::info("translate pdf " + target.string());
  return {{"saved", target.string()}, {"status", "Saved " + target.filename().string() + "."}};
}

}  // namespace vm::ai
