#include "pdf/text_edit.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <numeric>
#include <cmath>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

#include "base/bidi.h"
#include "base/errors.h"
#include "pdf/redaction.h"

namespace vm::pdf {
namespace {

bool blank_rune(int c) { return c == ' ' || c == '\t' || c == 0xa0 || c == '\n' || c == '\r' || c == 0x3000; }

Rect unite(const Rect& a, const Rect& b) {
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

Point point(fz_point p) { return {p.x, p.y}; }


// The upper median: the middle value after sorting, the higher of the two middle ones.
double upper_median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int font_flags(fz_font* f) {
  return guarded<int>([&](fz_context* c) {
    return (fz_font_is_italic(c, f) ? kItalic : 0) | (fz_font_is_serif(c, f) ? kSerif : 0) |
           (fz_font_is_monospaced(c, f) ? kMono : 0) | (fz_font_is_bold(c, f) ? kBold : 0);
  });
}

}  // namespace

// ---- turns and text space ----

int turn_of(double dx, double dy) {
  if (dx == 0 && dy == 0) return 0;
  double deg = std::atan2(-dy, dx) * 180.0 / M_PI;
  long q = std::lround(std::nearbyint(deg / 90.0));
  return static_cast<int>(((q % 4) + 4) % 4) * 90;
}

Rect text_space(const Rect& r, int turn) {
  switch (turn) {
    case 90: return {-r.y1, r.x0, -r.y0, r.x1};
    case 180: return {-r.x1, -r.y1, -r.x0, -r.y0};
    case 270: return {r.y0, -r.x1, r.y1, -r.x0};
    default: return r;
  }
}

Point text_space(Point p, int turn) {
  switch (turn) {
    case 90: return {-p.y, p.x};
    case 180: return {-p.x, -p.y};
    case 270: return {p.y, -p.x};
    default: return p;
  }
}

Point from_text_space(Point p, int turn) {
  switch (turn) {
    case 90: return {p.y, -p.x};
    case 180: return {-p.x, -p.y};
    case 270: return {-p.y, p.x};
    default: return p;
  }
}

// ---- reading ----

std::vector<TextBlock> read_text(PdfModel& m, int i) {
  Page page(guarded<fz_page*>([&](fz_context* c) { return fz_load_page(c, &m.doc()->super, i); }));
  fz_stext_options opts{};
  opts.flags = FZ_STEXT_PRESERVE_LIGATURES | FZ_STEXT_PRESERVE_WHITESPACE | FZ_STEXT_MEDIABOX_CLIP;
  TextPage text(guarded<fz_stext_page*>([&](fz_context* c) { return fz_new_stext_page_from_page(c, page.get(), &opts); }));
  fz_matrix to_page = m.fitz_to_page(i);
  std::map<fz_font*, std::pair<std::string, int>> fonts;
  auto font_info = [&](fz_font* f) -> const std::pair<std::string, int>& {
    auto it = fonts.find(f);
    if (it != fonts.end()) return it->second;
    const char* name = f ? guarded<const char*>([&](fz_context* c) { return fz_font_name(c, f); }) : "";
    return fonts[f] = {name ? name : "", f ? font_flags(f) : 0};
  };

  std::vector<TextBlock> out;
  for (fz_stext_block* b = text.get()->first_block; b; b = b->next) {
    if (b->type != FZ_STEXT_BLOCK_TEXT) continue;
    TextBlock block;
    block.bbox = from_fz(fz_transform_rect(b->bbox, to_page));
    for (fz_stext_line* l = b->u.t.first_line; l; l = l->next) {
      TextLine line;
      line.bbox = from_fz(fz_transform_rect(l->bbox, to_page));
      fz_point dir = fz_transform_vector(l->dir, to_page);
      line.turn = turn_of(dir.x, dir.y);
      fz_font* font = nullptr;
      for (fz_stext_char* ch = l->first_char; ch; ch = ch->next) {
        if (line.spans.empty() || ch->font != font || ch->size != line.spans.back().size ||
            ch->color != line.spans.back().color) {
          const auto& [name, flags] = font_info(ch->font);
          font = ch->font;
          TextSpan span;
          span.size = ch->size;
          span.color = ch->color;
          span.font = name;
          span.flags = flags;
          span.origin = point(fz_transform_point(ch->origin, to_page));
          span.bbox = from_fz(fz_transform_rect(fz_rect_from_quad(ch->quad), to_page));
          line.spans.push_back(std::move(span));
        }
        TextSpan& span = line.spans.back();
        TextChar tc{ch->c, point(fz_transform_point(ch->origin, to_page)),
                    from_fz(fz_transform_rect(fz_rect_from_quad(ch->quad), to_page))};
        // A span may begin with a blank the extraction put in, standing on the baseline of the
        // letters before it (a raised footnote mark): the span stands where its first letter does.
        if (!blank_rune(tc.c) && std::all_of(span.chars.begin(), span.chars.end(), [](const TextChar& t) { return blank_rune(t.c); }))
          span.origin = tc.origin;
        span.text += utf8(ch->c);
        span.bbox = unite(span.bbox, tc.box);
        span.chars.push_back(tc);
      }
      // Hebrew and Arabic come drawn left to right: the words are given in reading order.
      for (TextSpan& span : line.spans) {
        if (std::none_of(span.chars.begin(), span.chars.end(), [](const TextChar& t) { return rtl_letter(static_cast<char32_t>(t.c)); }))
          continue;
        std::u32string letters;
        std::vector<double> at;
        for (const TextChar& ch : span.chars) {
          letters += static_cast<char32_t>(ch.c);
          at.push_back(text_space(ch.origin, line.turn).x);
        }
        std::string text;
        for (size_t k : reading_order_at(letters, at)) text += utf8(reading_letters(letters[k]));
        span.text = text;
      }
      if (!line.spans.empty()) block.lines.push_back(std::move(line));
    }
    if (!block.lines.empty()) out.push_back(std::move(block));
  }
  return out;
}

// ---- analysis ----

namespace {

bool holds(const Rect& r, Point p) { return p.x >= r.x0 && p.x <= r.x1 && p.y >= r.y0 && p.y <= r.y1; }

double largest_size(const TextBlock& b) {
  double s = 0;
  for (const auto& l : b.lines)
    for (const auto& sp : l.spans) s = std::max(s, sp.size);
  return s;
}

// MuPDF may give each turned line a block of its own: the blocks that belong with the hit.
std::vector<const TextLine*> regrown_lines(const std::vector<TextBlock>& text, size_t hit, int turn) {
  std::vector<bool> chosen(text.size(), false);
  chosen[hit] = true;
  double hit_size = largest_size(text[hit]);
  for (bool added = true; added;) {
    added = false;
    Rect u{};
    bool any = false;
    for (size_t k = 0; k < text.size(); ++k)
      if (chosen[k]) {
        Rect t = text_space(text[k].bbox, turn);
        u = any ? unite(u, t) : t;
        any = true;
      }
    for (size_t k = 0; k < text.size(); ++k) {
      if (chosen[k] || text[k].lines.front().turn != turn) continue;
      double size = largest_size(text[k]);
      if (std::fabs(size - hit_size) > 0.6) continue;
      Rect t = text_space(text[k].bbox, turn);
      double gap = std::max(t.y0 - u.y1, u.y0 - t.y1);
      double overlap = std::min(t.x1, u.x1) - std::max(t.x0, u.x0);
      if (gap < 0.8 * size && overlap > 0) {
        chosen[k] = true;
        added = true;
      }
    }
  }
  std::vector<const TextLine*> lines;
  for (size_t k = 0; k < text.size(); ++k)
    if (chosen[k])
      for (const auto& l : text[k].lines) lines.push_back(&l);
  return lines;
}

// The size of a set of lines: that of its span with the longest text, the first of equals.
double main_size(const std::vector<const TextLine*>& lines) {
  const TextSpan* main = nullptr;
  size_t main_len = 0;
  for (const TextLine* l : lines)
    for (const auto& s : l->spans) {
      size_t n = code_points(s.text);
      if (!main || n > main_len) {
        main = &s;
        main_len = n;
      }
    }
  return main ? main->size : 0;
}

// TeX and its kin mark a new paragraph only by the indent of its first line, so one block may
// hold several: the lines of the one at p. A paragraph starts at a line indented after a line
// that stops short of the right edge, the indented line itself reaching it (a paragraph's first
// line is set full), when every other line starts at the block's left edge and every indent is
// the same: centred lines, or short indented lines such as code in a list, are never cut up.
std::vector<const TextLine*> own_paragraph(const std::vector<const TextLine*>& lines, int turn, Point p) {
  if (lines.size() < 2) return lines;
  std::vector<Rect> r;
  for (const TextLine* l : lines) r.push_back(text_space(l->bbox, turn));
  Rect box = r.front();
  for (const Rect& t : r) box = unite(box, t);
  double tol = std::max(2.0, 0.35 * main_size(lines));
  std::vector<size_t> starts;
  std::optional<double> indent;
  for (size_t k = 0; k < r.size(); ++k) {
    double in = r[k].x0 - box.x0;
    if (std::fabs(in) <= tol) continue;
    bool after_short = k == 0 || box.x1 - r[k - 1].x1 > tol;
    bool full = box.x1 - r[k].x1 <= tol;
    if (!after_short || !full || in < 0 || in >= 0.5 * box.width()) return lines;
    if (indent && std::fabs(in - *indent) > tol) return lines;
    // A first line set full has more of its paragraph after it, starting at the left edge.
    if (k + 1 == r.size() || std::fabs(r[k + 1].x0 - box.x0) > tol) return lines;
    indent = in;
    if (k > 0) starts.push_back(k);
  }
  if (starts.empty()) return lines;
  // The line under the point, else the nearest across the lines.
  double y = text_space(p, turn).y;
  size_t at = 0;
  double best = INFINITY;
  for (size_t k = 0; k < r.size(); ++k) {
    double d = y < r[k].y0 ? r[k].y0 - y : y > r[k].y1 ? y - r[k].y1 : 0;
    if (d < best) {
      best = d;
      at = k;
    }
  }
  size_t from = 0, to = lines.size();
  for (size_t k : starts) {
    if (k <= at) from = k;
    else {
      to = k;
      break;
    }
  }
  return {lines.begin() + static_cast<std::ptrdiff_t>(from), lines.begin() + static_cast<std::ptrdiff_t>(to)};
}

double letter_spacing(const std::vector<const TextSpan*>& spans) {
  std::vector<double> values;
  for (const TextSpan* s : spans) {
    if (s->size <= 0) continue;
    for (size_t k = 0; k + 1 < s->chars.size(); ++k) {
      const TextChar &a = s->chars[k], &b = s->chars[k + 1];
      if (blank_rune(a.c) || blank_rune(b.c)) continue;
      values.push_back((b.origin.x - a.origin.x - a.box.width()) / s->size);
    }
  }
  if (values.size() < 4) return 0;
  double t = upper_median(values);
  if (std::fabs(t) < 0.01) return 0;
  t = std::clamp(t, -0.2, 0.5);
  return std::round(t * 1000.0) / 1000.0;
}

}  // namespace

std::optional<SpanHit> span_at(const std::vector<TextBlock>& text, Point p) {
  for (const auto& b : text)
    for (const auto& l : b.lines)
      for (const auto& s : l.spans)
        if (holds(s.bbox, p)) return SpanHit{s, l.turn};
  return std::nullopt;
}

bool starts_numbered_item(const std::string& line) {
  auto r = utf32(line);
  size_t k = 0;
  while (k < r.size() && k < 4 && r[k] >= '0' && r[k] <= '9') ++k;
  if (k == 0) {
    if (r.empty() || !u_isalpha(r[0])) return false;
    k = 1;
  } else if (k > 3) {
    return false;
  }
  return k + 1 < r.size() && (r[k] == '.' || r[k] == ')') && (r[k + 1] == ' ' || r[k + 1] == '\t');
}

std::string join_lines(const std::vector<std::string>& raw) {
  if (raw.empty()) return "";
  size_t longest = 0;
  for (const auto& l : raw) longest = std::max(longest, code_points(l));
  std::vector<std::string> lines;
  for (const auto& l : raw) lines.push_back(strip(l));
  std::string out = lines[0];
  for (size_t k = 1; k < lines.size(); ++k) {
    auto prev = utf32(lines[k - 1]);
    auto cur = utf32(lines[k]);
    if (prev.size() > 1 && prev.back() == '-' && u_isalpha(prev[prev.size() - 2]) && !cur.empty() && u_islower(cur[0])) {
      out.pop_back();
      out += lines[k];
      continue;
    }
    static const std::set<int> bullets = {0x2022, '-', 0x2013, 0x2014, '*', 0xb7};
    bool keep = prev.empty() || cur.empty() || bullets.count(cur[0]) || starts_numbered_item(lines[k]) ||
                static_cast<double>(prev.size()) < 0.45 * static_cast<double>(longest);
    out += (keep ? "\n" : " ") + lines[k];
  }
  return out;
}

std::optional<Paragraph> block_at(const std::vector<TextBlock>& text, Point p) {
  size_t hit = text.size();
  for (size_t k = 0; k < text.size(); ++k)
    if (holds(text[k].bbox, p)) {
      hit = k;
      break;
    }
  if (hit == text.size()) return std::nullopt;

  Paragraph out;
  int turn = text[hit].lines.front().turn;
  out.turn = turn;
  std::vector<const TextLine*> lines;
  if (turn != 0) lines = regrown_lines(text, hit, turn);
  else
    for (const auto& l : text[hit].lines) lines.push_back(&l);
  std::stable_sort(lines.begin(), lines.end(), [&](const TextLine* a, const TextLine* b) {
    return text_space(a->bbox, turn).y0 < text_space(b->bbox, turn).y0;
  });
  lines = own_paragraph(lines, turn, p);

  std::vector<const TextSpan*> spans;
  for (const TextLine* l : lines)
    for (const auto& s : l->spans) spans.push_back(&s);
  const TextSpan* main = nullptr;
  size_t main_len = 0;
  for (const TextSpan* s : spans) {
    size_t n = code_points(s->text);
    if (!main || n > main_len) {
      main = s;
      main_len = n;
    }
  }
  out.size = main ? main->size : 0;
  out.color = main ? main->color : 0;
  out.font = main ? main->font : "";
  out.flags = main ? main->flags : 0;

  std::vector<std::string> texts;
  for (const TextLine* l : lines) {
    std::string t;
    for (const auto& s : l->spans) t += s.text;
    texts.push_back(strip_end(t));
  }
  out.text = join_lines(texts);

  out.bbox = lines.front()->bbox;
  for (const TextLine* l : lines) out.bbox = unite(out.bbox, l->bbox);
  double tol = std::max(2.0, 0.35 * out.size);
  Rect box = text_space(out.bbox, turn);
  size_t body = lines.size() > 1 ? lines.size() - 1 : 1;
  bool left = true, right = true, centred = true;
  for (size_t k = 0; k < lines.size(); ++k) {
    Rect r = text_space(lines[k]->bbox, turn);
    if (k < body) {
      left = left && std::fabs(r.x0 - box.x0) <= tol;
      right = right && std::fabs(r.x1 - box.x1) <= tol;
    }
    centred = centred && std::fabs((r.x0 + r.x1) / 2 - (box.x0 + box.x1) / 2) <= tol;
  }
  // A first line indented into a paragraph whose other lines start at its left edge is the
  // paragraph's indent, not a sign that it is set flush right; so is a line indented after a
  // short one (the paragraph before it ended there, and its last line is not measured).
  if (!left && lines.size() > 1) {
    std::vector<bool> starts(lines.size(), false);
    bool any = false, rest = true, ends = true;
    for (size_t k = 0; k < lines.size(); ++k) {
      Rect r = text_space(lines[k]->bbox, turn);
      bool after_short = k == 0 || std::fabs(text_space(lines[k - 1]->bbox, turn).x1 - box.x1) > tol;
      double indent = r.x0 - box.x0;
      starts[k] = after_short && indent > tol && indent < 0.5 * box.width();
      any = any || starts[k];
      rest = rest && (starts[k] || std::fabs(indent) <= tol);
    }
    for (size_t k = 0; k + 1 < lines.size(); ++k)
      ends = ends && (starts[k + 1] || std::fabs(text_space(lines[k]->bbox, turn).x1 - box.x1) <= tol);
    if (any && rest) {
      left = true;
      right = right || ends;
    }
  }
  out.align = lines.size() > 1 && left && right ? 3 : left ? 0 : right ? 2 : centred ? 1 : 0;
  // A line flush with both edges (a paragraph of one line) starts where its writing does: a
  // right-to-left one at the right.
  if (out.align == 0 && right && starts_rtl(utf32(out.text))) out.align = 2;

  std::vector<double> gaps;
  for (size_t k = 1; k < lines.size(); ++k) {
    double a = text_space(lines[k - 1]->spans.front().origin, turn).y;
    double b = text_space(lines[k]->spans.front().origin, turn).y;
    if (b - a > 0) gaps.push_back(b - a);
  }
  double lh = gaps.empty() || out.size <= 0 ? 1.2 : upper_median(gaps) / out.size;
  out.lineheight = std::clamp(lh, 0.9, 2.5);
  out.first_origin = lines.front()->spans.front().origin;
  out.tracking = turn == 0 ? letter_spacing(spans) : 0;
  for (const TextSpan* s : spans)
    if (!strip(s->text).empty()) out.spans.push_back({s->bbox, s->origin, s->size});
  return out;
}

// ---- laying out ----

std::string normalise(const std::string& text) {
  static const std::map<int, const char*> ligatures = {{0xfb00, "ff"}, {0xfb01, "fi"},  {0xfb02, "fl"}, {0xfb03, "ffi"},
                                                       {0xfb04, "ffl"}, {0xfb05, "st"}, {0xfb06, "st"}};
  std::string out;
  auto r = utf32(text);
  for (size_t k = 0; k < r.size(); ++k) {
    auto lig = ligatures.find(r[k]);
    if (lig != ligatures.end()) out += lig->second;
    else if (r[k] == 0xa0) out += ' ';
    else if (r[k] == '\r') {
      out += '\n';
      if (k + 1 < r.size() && r[k + 1] == '\n') ++k;
    } else out += utf8(r[k]);
  }
  return out;
}

namespace {

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

int blanks_in(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), ' ')); }

}  // namespace

std::optional<Layout> layout_paragraph(const std::string& text, fz_font* font, double size, const Rect& box,
                                       double lineheight, int align, double tracking,
                                       std::optional<double> first_baseline) {
  double width = box.width();
  // Advances looked up once a letter; a text's width is kept as its advance sum and length.
  std::unordered_map<int, double> advances;
  auto advance = [&](int r) {
    auto it = advances.find(r);
    if (it != advances.end()) return it->second;
    int gid = guarded<int>([&](fz_context* c) { return fz_encode_character(c, font, r == 0xa0 || r == '\t' ? ' ' : r); });
    double a = guarded<float>([&](fz_context* c) { return fz_advance_glyph(c, font, gid, 0); });
    return advances[r] = a;
  };
  struct Run {
    std::u32string runes;
    double sum = 0;
    double width(double size, double tracking) const {
      return runes.empty() ? 0 : sum * size + tracking * size * static_cast<double>(runes.size() - 1);
    }
  };
  auto run_of = [&](const std::string& t) {
    Run r;
    r.runes = utf32(t);
    for (int c : r.runes) r.sum += advance(c);
    return r;
  };
  auto text_of = [](const std::u32string& runes) {
    std::string s;
    for (int c : runes) s += utf8(c);
    return s;
  };
  auto fits = [&](const Run& r) { return r.width(size, tracking) <= width + 1e-9; };
  struct Closed {
    std::string text;
    double width;
    bool stretch;
  };
  double asc = guarded<float>([&](fz_context* c) { return fz_font_ascender(c, font); });
  double desc = guarded<float>([&](fz_context* c) { return fz_font_descender(c, font); });
  double step = size * lineheight;
  double first = first_baseline ? *first_baseline : box.y0 + asc * size;
  auto room_after = [&](size_t n) { return box.y1 - (first + step * static_cast<double>(n - 1) - desc * size); };
  std::vector<Closed> lines;
  // Lines only add up, so once they run past the box the text cannot fit at this size.
  bool full = false;
  auto close = [&](const Run& r, bool stretch) {
    lines.push_back({text_of(r.runes), r.width(size, tracking), stretch});
    if (room_after(lines.size()) < -0.01) full = true;
  };
  for (const std::string& para : split(text, '\n')) {
    if (full) return std::nullopt;
    Run line;
    for (const std::string& w : split(para, ' ')) {
      if (full) return std::nullopt;
      Run word = run_of(w);
      Run cand = word;
      if (!line.runes.empty()) {
        cand = line;
        cand.runes.push_back(' ');
        cand.sum += advance(' ');
        cand.runes.insert(cand.runes.end(), word.runes.begin(), word.runes.end());
        cand.sum += word.sum;
      }
      if (fits(cand)) {
        line = std::move(cand);
        continue;
      }
      if (!line.runes.empty()) close(line, true);
      // A word wider than the line: its longest beginning that fits, at least one letter, at a time.
      while (!fits(word) && word.runes.size() > 1) {
        Run head;
        size_t n = 0;
        while (n < word.runes.size()) {
          Run longer = head;
          longer.runes.push_back(word.runes[n]);
          longer.sum += advance(word.runes[n]);
          if (n > 0 && !fits(longer)) break;
          head = std::move(longer);
          ++n;
        }
        if (n >= word.runes.size()) break;
        close(head, false);
        if (full) return std::nullopt;
        Run rest;
        rest.runes.assign(word.runes.begin() + static_cast<long>(n), word.runes.end());
        for (int c : rest.runes) rest.sum += advance(c);
        word = std::move(rest);
      }
      line = std::move(word);
    }
    close(line, false);
  }

  double room = room_after(lines.size());
  if (room < -0.01) return std::nullopt;

  Layout out;
  out.spare_lines = static_cast<int>(std::floor(room / step));
  for (size_t k = 0; k < lines.size(); ++k) {
    const Closed& l = lines[k];
    double lw = l.width;
    LaidLine laid{{box.x0, first + step * static_cast<double>(k)}, l.text, 0};
    // A right-to-left line is set against the right edge (its shaped width may differ from
    // the letters' own), and the last line of a justified one stands there too.
    bool rtl = starts_rtl(utf32(l.text));
    if (align == 1) laid.origin.x += (width - lw) / 2;
    else if (rtl && (align == 2 || (align == 3 && !(l.stretch && blanks_in(l.text) > 0)))) {
      laid.origin.x += width;
      laid.from_right = true;
    } else if (align == 2) laid.origin.x += width - lw;
    else if (align == 3 && l.stretch && blanks_in(l.text) > 0) laid.extra = (width - lw) / blanks_in(l.text);
    out.lines.push_back(laid);
  }
  return out;
}

Rect paragraph_box(const Rect& b, double extra, int turn) {
  switch (turn) {
    case 90: return {b.x0, b.y0 - 0.75, b.x1 + extra, b.y1};
    case 180: return {b.x0 - 0.75, b.y0 - extra, b.x1, b.y1};
    case 270: return {b.x0 - extra, b.y0, b.x1, b.y1 + 0.75};
    default: return {b.x0, b.y0, b.x1 + 0.75, b.y1 + extra};
  }
}

std::optional<Layout> lay_out(const Paragraph& p, const std::string& text, double trial, int align, fz_font* font,
                              std::optional<double> requested0, std::optional<double> lineheight0) {
  double requested = requested0.value_or(p.size);
  double lh = lineheight0.value_or(p.lineheight > 0 ? p.lineheight : 1.2);
  int turn = p.turn;
  // Turned paragraphs are laid out in the text space of their turn, then turned back.
  Rect box = text_space(paragraph_box(p.bbox, requested * lh * 0.6, turn), turn);
  std::optional<double> first;
  if (p.first_origin && requested > 0) {
    double top = box.y0;
    first = top + (text_space(*p.first_origin, turn).y - top) * trial / requested;
  }
  // A size whose first line cannot stand in the box needs no layout.
  double desc = guarded<float>([&](fz_context* c) { return fz_font_descender(c, font); });
  double asc = guarded<float>([&](fz_context* c) { return fz_font_ascender(c, font); });
  if (box.y1 - (first.value_or(box.y0 + asc * trial) - desc * trial) < -0.01) return std::nullopt;
  auto layout = layout_paragraph(normalise(text), font, trial, box, lh, align, turn == 0 ? p.tracking : 0, first);
  if (!layout) return std::nullopt;
  for (LaidLine& l : layout->lines) {
    if (align == 3 && l.extra > 0 && blanks_in(l.text) > 0) l.extra -= 0.75 / blanks_in(l.text);
    l.origin = from_text_space(l.origin, turn);
  }
  return layout;
}

// ---- erasing and retyping ----

namespace {

// A letter of the page, blanks left out: (character, origin x, origin y) rounded to whole points.
using Letter = std::tuple<int, long, long>;
using Census = std::vector<Letter>;  // sorted, a letter as often as it stands there

// The tuples' own order, spelt out: the standard comparison goes through three-way results
// and costs most of the sorting of a page's letters.
bool letter_before(const Letter& a, const Letter& b) {
  if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) < std::get<0>(b);
  if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) < std::get<1>(b);
  return std::get<2>(a) < std::get<2>(b);
}

Letter letter_key(int c, Point origin) {
  return {c, std::lround(std::nearbyint(origin.x)), std::lround(std::nearbyint(origin.y))};
}

std::tuple<long, long, long> span_key(Point origin, double size) {
  return {std::lround(std::nearbyint(origin.x * 10)), std::lround(std::nearbyint(origin.y * 10)),
          std::lround(std::nearbyint(size * 10))};
}

// The letters of the spans left out apart from all the others, both sorted: one walk, and the
// large list sorted once.
void census_apart(const std::vector<TextBlock>& text, const std::vector<SpanMark>& leave_out, Census& kept, Census& left) {
  std::set<std::tuple<long, long, long>> skip;
  for (const auto& s : leave_out) skip.insert(span_key(s.origin, s.size));
  kept.clear();
  left.clear();
  for (const auto& b : text)
    for (const auto& l : b.lines)
      for (const auto& s : l.spans) {
        Census& into = skip.count(span_key(s.origin, s.size)) ? left : kept;
        for (const auto& ch : s.chars)
          if (!blank_rune(ch.c)) into.push_back(letter_key(ch.c, ch.origin));
      }
  std::sort(kept.begin(), kept.end(), letter_before);
  std::sort(left.begin(), left.end(), letter_before);
}

Census census(const std::vector<TextBlock>& text, const std::vector<SpanMark>& leave_out) {
  Census kept, left;
  census_apart(text, leave_out, kept, left);
  return kept;
}

// The letters every text call of the page shows, without building its lines and blocks: each
// glyph's character at its origin, as the text extraction places it. Plain C data: the
// callbacks run inside MuPDF's error frames.
struct LetterDevice {
  fz_device super;
  fz_matrix to_page;
  fz_text* last;  // one text shown twice in a row (filled, then stroked or clipped) counts once
  int* runes;
  fz_point* origins;
  int count, cap;
};

void note_letters(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm) {
  auto* d = reinterpret_cast<LetterDevice*>(dev);
  if (text == d->last) return;
  fz_drop_text(ctx, d->last);
  d->last = fz_keep_text(ctx, text);
  for (const fz_text_span* s = text->head; s; s = s->next) {
    fz_matrix tm = s->trm;
    fz_point end = {0, 0};  // where the last glyph ends: a glyph's further characters stand there
    for (int k = 0; k < s->len; ++k) {
      const fz_text_item& item = s->items[k];
      tm.e = item.x;
      tm.f = item.y;
      fz_matrix trm = fz_concat(tm, ctm);
      fz_point at = {trm.e, trm.f};
      if (item.gid < 0 && k > 0) {
        at = end;
      } else if (k + 1 < s->len && s->items[k + 1].gid < 0) {
        float adv = fz_advance_glyph(ctx, s->font, item.gid, s->wmode);
        fz_point step = fz_transform_vector(s->wmode ? fz_make_point(0, -adv) : fz_make_point(adv, 0), trm);
        end = {at.x + step.x, at.y + step.y};
      }
      int c = item.ucs;
      if (c < 0) c = FZ_REPLACEMENT_CHARACTER;
      if (blank_rune(c)) continue;
      if (d->count == d->cap) {
        int cap = d->cap ? d->cap * 2 : 1024;
        d->runes = static_cast<int*>(fz_realloc(ctx, d->runes, sizeof(int) * static_cast<size_t>(cap)));
        d->origins = static_cast<fz_point*>(fz_realloc(ctx, d->origins, sizeof(fz_point) * static_cast<size_t>(cap)));
        d->cap = cap;
      }
      d->runes[d->count] = c;
      d->origins[d->count] = fz_transform_point(at, d->to_page);
      ++d->count;
    }
  }
}
void letters_filled(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_colorspace*, const float*,
                    float, fz_color_params) {
  note_letters(ctx, dev, text, ctm);
}
void letters_stroked(fz_context* ctx, fz_device* dev, const fz_text* text, const fz_stroke_state*, fz_matrix ctm,
                     fz_colorspace*, const float*, float, fz_color_params) {
  note_letters(ctx, dev, text, ctm);
}
void letters_clipped(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_rect) {
  note_letters(ctx, dev, text, ctm);
}
void letters_stroke_clipped(fz_context* ctx, fz_device* dev, const fz_text* text, const fz_stroke_state*,
                            fz_matrix ctm, fz_rect) {
  note_letters(ctx, dev, text, ctm);
}

}  // namespace

std::vector<std::tuple<int, long, long>> page_letters(PdfModel& m, int i) {
  fz_matrix to_page = m.fitz_to_page(i);
  pdf_page* page = hold_page(m, i);
  // The macro names its context `ctx`.
  LetterDevice* dev = guarded<LetterDevice*>([&](fz_context* ctx) {
    LetterDevice* d = fz_new_derived_device(ctx, LetterDevice);
    d->to_page = to_page;
    d->super.fill_text = letters_filled;
    d->super.stroke_text = letters_stroked;
    d->super.clip_text = letters_clipped;
    d->super.clip_stroke_text = letters_stroke_clipped;
    d->super.ignore_text = note_letters;
    return d;
  });
  Census out;
  std::exception_ptr failure;
  try {
    // As the text extraction runs the page: its content, annotations and fields.
    guard([&](fz_context* c) {
      fz_run_page(c, &page->super, &dev->super, fz_identity, nullptr);
      fz_close_device(c, &dev->super);
    });
    out.reserve(static_cast<size_t>(dev->count));
    for (int k = 0; k < dev->count; ++k) out.push_back(letter_key(dev->runes[k], point(dev->origins[k])));
  } catch (...) {
    failure = std::current_exception();
  }
  guard([&](fz_context* c) {
    fz_free(c, dev->runes);
    fz_free(c, dev->origins);
    fz_drop_text(c, dev->last);
    fz_drop_device(c, &dev->super);
  });
  if (failure) std::rethrow_exception(failure);
  std::sort(out.begin(), out.end(), letter_before);
  return out;
}

std::vector<std::tuple<int, long, long>> extracted_letters(const std::vector<TextBlock>& text) { return census(text, {}); }

namespace {

const char* kTookNeighbours = "Changing this text would have removed words next to it too - edit undone.";
const char* kLeftOld = "Some of the old words couldn't be taken out of the page - edit undone.";
const char* kNoLayout = "The new text could not be laid out in the paragraph's box - edit undone.";

// Erases exactly the spans' letters; fails when any other letter went with them.
void erase_spans(PdfModel& m, int i, const std::vector<TextBlock>& before, const std::vector<SpanMark>& spans, int turn,
                 const Rect& fallback) {
  // The old text's letters are what the census leaves out: all of them less those kept.
  Census kept, old;
  census_apart(before, spans, kept, old);
  std::vector<Rect> areas;
  auto to_page = [&](const Rect& t) {
    Point a = from_text_space({t.x0, t.y0}, turn), b = from_text_space({t.x1, t.y1}, turn);
    return Rect{a.x, a.y, b.x, b.y}.normalised();
  };
  if (spans.empty()) {
    Rect t = text_space(fallback, turn);
    areas.push_back(to_page({t.x0, t.y0 + 0.5, t.x1, t.y1 - 0.5}));
  }
  // A thin strip through the middle of the letters, measured along and across the line, so a
  // coloured background stays and the letters of the lines around, reaching in, stay too.
  for (const auto& s : spans) {
    Rect t = text_space(s.bbox, turn);
    double mid = text_space(s.origin, turn).y - 0.35 * s.size;
    areas.push_back(to_page({t.x0 + 0.25, mid - 0.05 * s.size, std::max(t.x0 + 0.5, t.x1 - 0.25), mid + 0.05 * s.size}));
  }
  strip_letters(m, i, areas);
  // Every letter kept must still stand where it stood, as often.
  Census after = page_letters(m, i);
  if (!std::includes(after.begin(), after.end(), kept.begin(), kept.end())) throw ValueError(kTookNeighbours);
  // And every letter of the old text must be gone: what stands where one of them stood is as
  // often there as letters kept.
  for (auto k = old.begin(); k != old.end();) {
    auto same = std::equal_range(k, old.end(), *k);
    auto now = std::equal_range(after.begin(), after.end(), *k);
    auto stays = std::equal_range(kept.begin(), kept.end(), *k);
    if (now.second - now.first > stays.second - stays.first) throw ValueError(kLeftOld);
    k = same.second;
  }
}

bool subset_of_installed(const FontChoice& f) { return f.name.rfind("VRSYS", 0) == 0; }

bool is_blank(const std::string& text) {
  auto r = utf32(text);
  return std::all_of(r.begin(), r.end(), blank_rune);
}

}  // namespace

void check_retype(double size, const std::string& text, std::optional<int> align, bool own_size) {
  if (!(size >= (own_size ? 0.1 : kRetypeMinSize) && size <= kRetypeMaxSize))
    throw ValueError("Choose a text size from 4 to 1000 pt.");
  if (code_points(text) > kRetypeMaxChars) throw ValueError("That text is too long for one paragraph - keep it under 10,000 characters.");
  if (align && (*align < 0 || *align > 3)) throw ValueError("Choose left, centred, right or justified for the alignment.");
}

FontChoice fallback_font(PdfModel& m, int i, const std::string& font, int flags) {
  return builtin_choice(font, true_flags(m, i, font, flags));
}

std::string whiteout_retype(PdfModel& m, int i, const SpanHit& hit, const std::string& text0, double size,
                            const Colour& colour, const FontChoice& font, const std::vector<TextBlock>* read) {
  check_retype(size, text0, std::nullopt, std::fabs(size - hit.span.size) < 0.01);
  std::string text = normalise(text0);
  std::vector<TextBlock> own;
  if (!read) own = read_text(m, i);
  const std::vector<TextBlock>& before = read ? *read : own;
  Attempt attempt(m);
  std::string written = font.desc;
  try {
    SpanMark mark{hit.span.bbox, hit.span.origin, hit.span.size};
    erase_spans(m, i, before, {mark}, hit.turn, hit.span.bbox);
    if (!is_blank(text)) {
      std::vector<LaidLine> line = {{hit.span.origin, text, 0}};
      // A right-to-left line is set from where the old one ended on the right.
      if (starts_rtl(utf32(text), has_rtl(utf32(hit.span.text)))) {
        Rect t = text_space(hit.span.bbox, hit.turn);
        line[0].origin = from_text_space({t.x1, text_space(hit.span.origin, hit.turn).y}, hit.turn);
        line[0].from_right = true;
      }
      try {
        PlacedFont placed = use_font(m, i, font.name, font.bytes, text, subset_of_installed(font));
        write_lines(m, i, placed, line, size, colour, 0, hit.turn);
      } catch (const MupdfError&) {
        FontChoice fallback = fallback_font(m, i, hit.span.font, hit.span.flags);
        PlacedFont placed = use_font(m, i, fallback.name, std::nullopt, text, false);
        write_lines(m, i, placed, line, size, colour, 0, hit.turn);
        written = fallback.desc;
      }
    }
  } catch (...) {
    attempt.roll_back();
    throw;
  }
  return written;
}

double replace_block(PdfModel& m, int i, const Paragraph& p, const std::string& text0, double size,
                     const Colour& colour, const FontChoice& font, std::optional<int> align0,
                     std::optional<double> lineheight0, const std::vector<TextBlock>* read, std::string* written) {
  check_retype(size, text0, align0);
  std::string text = normalise(text0);
  int align = align0.value_or(p.align);
  double lh = lineheight0.value_or(p.lineheight);
  std::vector<TextBlock> own;
  if (!read) own = read_text(m, i);
  const std::vector<TextBlock>& before = read ? *read : own;
  Attempt attempt(m);
  try {
    erase_spans(m, i, before, p.spans, p.turn, p.bbox);
    std::vector<FontChoice> tries = {font};
    if (font.bytes) tries.push_back(fallback_font(m, i, p.font, p.flags));
    for (const FontChoice& f : tries) {
      try {
        Font shape = font_object(f);
        for (double s = size; s >= 4; s -= 0.5) {
          auto layout = lay_out(p, text, s, align, shape.get(), size, lh);
          if (!layout) continue;
          PlacedFont placed = use_font(m, i, f.name, f.bytes, text, subset_of_installed(f));
          write_lines(m, i, placed, layout->lines, s, colour, p.turn == 0 ? p.tracking : 0, p.turn);
          if (written) *written = f.desc;
          return s;
        }
      } catch (const MupdfError&) {
      }
    }
    throw ValueError(kNoLayout);
  } catch (...) {
    attempt.roll_back();
    throw;
  }
}

}  // namespace vm::pdf
