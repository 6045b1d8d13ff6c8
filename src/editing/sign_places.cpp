/*
 * Finds where the open document asks for a signature or initials. sign_places walks the pages
 * under the document lock and turns each page's words, drawn lines, signature fields and existing
 * stamps or ink into plain boxes in display points. find_places works on those boxes alone: it
 * gathers blanks from drawn rules and runs of filler characters, pairs each line holding a label
 * word with a nearby blank, and falls back to the room beside the label. Form fields go into the
 * result before text places, so they win where both mark the same spot, and places already covered
 * by a signature are dropped last.
 */
#include "editing/sign_places.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include "editing/edit_result.h"
#include "editing/pictures.h"
#include "frame/helpers.h"
#include "pdf/annotations.h"
#include "pdf/drawn_lines.h"
#include "pdf/forms.h"

namespace vm::editing {
namespace {

// Largest width and height of a place in display points; a shorter blank narrows the place to its
// own length.
constexpr double SIG_W = 200, SIG_H = 40, INI_W = 80, INI_H = 24;
constexpr size_t LABEL_MAX_WORDS = 8;
// On a page 600 points wide a drawn rule counts as a blank from 50 to 450 points long; longer ones
// are more likely borders or separators.
constexpr double RULE_MIN = 50, RULE_MAX_SHARE = 0.75, ABOVE_GAP = 24, BELOW_GAP = 30, ROOM_RIGHT = 100;
constexpr double MARGIN_RIGHT = 18, BESIDE = 6;

// The word's letters and digits (any script) in small letters.
std::string cleaned(const std::string& word) {
  std::string out;
  // isalnum is asked only about ASCII, where its argument is in range; code points above that are
  // kept untested. "Signature:" comes out as "signature".
  for (char32_t c : utf32(word)) {
    if (c > 0x7F || std::isalnum(static_cast<int>(c)) || c == U'_') out += utf8(c);
  }
  return lower(out);
}

// The first run of 4+ underscores, 8+ full stops or 3+ ellipses: [begin, end) in code points.
std::optional<std::pair<size_t, size_t>> blank_in(const std::u32string& cps) {
  // "Name:____" gives [5, 9).
  for (size_t k = 0; k < cps.size();) {
    char32_t c = cps[k];
    size_t need = c == U'_' ? 4 : c == U'.' ? 8 : c == U'\u2026' ? 3 : 0;
    if (!need) {
      ++k;
      continue;
    }
    size_t end = k;
    while (end < cps.size() && cps[end] == c) ++end;
    if (end - k >= need) return std::make_pair(k, end);
    // A run that is too short is skipped whole, since no part of it could be long enough either.
    k = end;
  }
  return std::nullopt;
}

bool only_blanks(const std::string& text) {
  for (char32_t c : utf32(text))
    if (c != U'_' && c != U'.' && c != U':' && c != U' ' && c != U'\u2026') return false;
  return true;
}

double overlap(const Box& a, const Box& b) {
  // Both sides must be positive: for boxes apart in both directions, two negative sides would
  // multiply into a positive area.
  double w = std::min(a.x1, b.x1) - std::max(a.x0, b.x0), h = std::min(a.y1, b.y1) - std::max(a.y0, b.y0);
  return w > 0 && h > 0 ? w * h : 0;
}
double area(const Box& b) { return std::max(0.0, b.x1 - b.x0) * std::max(0.0, b.y1 - b.y0); }
double round1(double v) { return std::round(v * 10) / 10; }

std::string label_text(const std::vector<TextWord>& words) {
  std::string s;
  for (const auto& w : words) s += (s.empty() ? "" : " ") + w.text;
  while (!s.empty() && s.back() == ':') s.pop_back();
  return trim(s);
}

// Whether the label word asks for a signature rather than naming one in a heading ("Method
// Signatures", "Wilcoxon Signed Rank"): it ends with a colon, ends its phrase, or leads to
// whose signature it is.
bool asks_to_sign(const std::vector<TextWord>& words, size_t k) {
  const std::string& printed = words[k].text;
  // The printed text is tested here because cleaned() has already lost the colon.
  if (!printed.empty() && printed.back() == ':') return true;
  if (cleaned(printed) == "signatures") return false;
  if (k + 1 == words.size()) return true;
  // For a label word 10 points high, the next word must start more than 30 points away to count as
  // a separate label.
  const TextWord& next = words[k + 1];
  // A word far along the line starts a label of its own ("Signature          Date").
  if (next.box.x0 - words[k].box.x1 > 3 * (words[k].box.y1 - words[k].box.y0)) return true;
  static const std::set<std::string> leads = {"here", "below", "above", "of", "by"};
  if (leads.count(cleaned(next.text)) > 0) return true;
  // A phrase that runs on in small letters says whose or how ("Signed on behalf of the landlord");
  // a heading capitalises on ("Wilcoxon Signed Rank Distribution").
  const unsigned char first = next.text.empty() ? 0 : static_cast<unsigned char>(next.text[0]);
  if (std::islower(first)) return true;
  // A line that ends in a colon asks for what follows it.
  const std::string& last = words.back().text;
  return !last.empty() && last.back() == ':';
}

}  // namespace

std::optional<std::pair<size_t, std::string>> label_kind(const std::vector<TextWord>& words) {
  static const std::set<std::string> labels = {"signature", "signatures", "signed", "sign", "initials", "initial"};
  for (size_t k = 0; k < words.size(); ++k) {
    std::string w = cleaned(words[k].text);
    if (!labels.count(w)) continue;
    // "sign" is also an everyday verb, so it needs "here", "below" or "above" after it, or its own
    // colon: "Sign here" counts, "Please sign the form" does not.
    if (w == "sign") {
      std::string next = k + 1 < words.size() ? cleaned(words[k + 1].text) : "";
      bool colon = !words[k].text.empty() && words[k].text.back() == ':';
      if (next != "here" && next != "below" && next != "above" && !colon) continue;
    }
    return std::make_pair(k, w.rfind("initial", 0) == 0 ? std::string("initials") : std::string("signature"));
  }
  return std::nullopt;
}

std::vector<Place> find_places(const std::vector<std::vector<TextWord>>& lines_in, const std::vector<Rule>& rules,
                               const std::vector<Field>& fields, const std::vector<Box>& signed_boxes, double page_width) {
  // Drawn rules and filler runs share this one list, and `used` goes by its indexes. The length
  // limits apply to drawn rules only.
  std::vector<Rule> blanks;
  for (const Rule& r : rules) {
    double len = r.x1 - r.x0;
    if (len >= RULE_MIN && len <= RULE_MAX_SHARE * page_width) blanks.push_back(r);
  }
  std::vector<std::vector<TextWord>> lines;
  for (const auto& line : lines_in) {
    std::vector<TextWord> kept;
    for (const TextWord& w : line) {
      std::u32string cps = utf32(w.text);
      auto found = cps.size() >= 4 ? blank_in(cps) : std::nullopt;
      if (!found) {
        kept.push_back(w);
        continue;
      }
      // The word's width is shared out evenly, so the run's edges are estimates. "Name:____" at 90
      // points wide gives 10 a character and a blank from 50 to 90 points past its left edge.
      double per = (w.box.x1 - w.box.x0) / static_cast<double>(cps.size());
      double bx0 = w.box.x0 + per * found->first, bx1 = w.box.x0 + per * found->second;
      blanks.push_back({bx0, w.box.y1, bx1});
      std::string before = utf8(cps.substr(0, found->first)), after = utf8(cps.substr(found->second));
      std::string rest = trim(trim(before) + " " + trim(after));
      // A word of nothing but filler leaves its blank behind and no word, so it doesn't count
      // towards LABEL_MAX_WORDS.
      if (rest.empty() || only_blanks(rest)) continue;
      TextWord part{w.box, rest};
      // The text left over must not lie over its own blank, or the search to the right of the
      // label would miss it. Text found on both sides stays one word, boxed to the left of the
      // blank.
      if (found->first > 0) part.box.x1 = bx0;
      else part.box.x0 = bx1;
      kept.push_back(part);
    }
    lines.push_back(kept);
  }
  // A blank serves one label at most, and earlier lines choose first.
  std::vector<bool> used(blanks.size(), false);
  std::vector<Place> text_places;
  for (size_t li = 0; li < lines.size(); ++li) {
    const auto& words = lines[li];
    if (words.empty() || words.size() > LABEL_MAX_WORDS) continue;
    auto label = label_kind(words);
    if (!label) continue;
    bool initials = label->second == "initials";
    Box lb = words[0].box;
    for (const auto& w : words)
      lb = {std::min(lb.x0, w.box.x0), std::min(lb.y0, w.box.y0), std::max(lb.x1, w.box.x1), std::max(lb.y1, w.box.y1)};
    double max_w = initials ? INI_W : SIG_W, h = initials ? INI_H : SIG_H;
    std::string text = label_text(words);
    // A signature on a rule at y 700 runs from 663 to 703. With a limit of 681, from a label
    // ending at 680 above the rule, the top moves down to 681 so the label stays uncovered.
    auto on_blank = [&](size_t b, std::optional<double> limit) {
      const Rule& r = blanks[b];
      // The place is at most the kind's height, the 3 points under the line included.
      double top = r.y + 3 - h;
      if (limit && *limit > top) top = *limit;
      used[b] = true;
      text_places.push_back({label->second, {r.x0, top, std::min(r.x1, r.x0 + max_w), r.y + 3}, text, "line"});
    };
    // Same line: the leftmost unused blank from the label word on.
    double right = words[label->first].box.x1;
    std::optional<size_t> best;
    for (size_t b = 0; b < blanks.size(); ++b) {
      // The small slack allows for rules drawn slightly off the text line: up to 2 points above
      // its top and 4 below its bottom.
      if (used[b] || blanks[b].x0 < right - 2 || blanks[b].y < lb.y0 - 2 || blanks[b].y > lb.y1 + 4) continue;
      if (!best || blanks[b].x0 < blanks[*best].x0) best = b;
    }
    // A blank straight after the label word asks by itself; anything else needs a label that asks.
    if (best) {
      // No other word may stand between label and blank. "Signatures ____" passes here, although
      // asks_to_sign turns the bare plural down.
      bool next_to = std::none_of(words.begin() + static_cast<ptrdiff_t>(label->first) + 1, words.end(), [&](const TextWord& w) {
        return w.box.x0 >= right - 2 && w.box.x1 <= blanks[*best].x0 + 2;
      });
      if (next_to || asks_to_sign(words, label->first)) on_blank(*best, std::nullopt);
      // A line with a blank of its own doesn't look above or below, even when that blank was
      // refused.
      continue;
    }
    if (!asks_to_sign(words, label->first)) continue;
    auto beside = [&](size_t b) { return blanks[b].x0 < lb.x1 + 10 && blanks[b].x1 > lb.x0 - 10; };
    bool done = false;
    // A rule above the label is tried before one below, as in forms that print "Signature" under
    // the line.
    for (size_t b = 0; b < blanks.size() && !done; ++b)
      if (!used[b] && beside(b) && blanks[b].y >= lb.y0 - ABOVE_GAP && blanks[b].y <= lb.y0 + 2) {
        on_blank(b, std::nullopt);
        done = true;
      }
    // The search starts 4 points under the label, where the same-line search stopped.
    for (size_t b = 0; b < blanks.size() && !done; ++b)
      if (!used[b] && beside(b) && blanks[b].y >= lb.y1 + 4 && blanks[b].y <= lb.y1 + BELOW_GAP) {
        on_blank(b, lb.y1 + 1);
        done = true;
      }
    if (done) continue;
    const std::string& last = words.back().text;
    if (last.empty() || last.back() != ':') continue;
    double x0 = lb.x1 + BESIDE;
    // On a page 600 points wide, a label ending at 480 leaves 96 points: too few for a signature,
    // enough for initials.
    if (page_width - MARGIN_RIGHT - x0 < (initials ? INI_W : ROOM_RIGHT)) continue;
    Place p{label->second, {x0, lb.y1 - h, std::min(page_width - MARGIN_RIGHT, x0 + max_w), lb.y1}, text, "label"};
    // The guessed place must not lie on another line's words; an overlap of up to one square point
    // is let through.
    bool covers = false;
    for (size_t other = 0; other < lines.size() && !covers; ++other)
      if (other != li)
        for (const auto& w : lines[other])
          if (overlap(p.rect, w.box) > 1) covers = true;
    if (!covers) text_places.push_back(p);
  }
  std::vector<Place> out;
  for (const Field& f : fields)
    out.push_back({"signature", f.box, f.name.empty() ? "Signature" : f.name, "field"});
  for (const Place& p : text_places) {
    // The share is taken of the newcomer's area: a place of 200 by 40 is dropped once more than
    // 2400 of its 8000 square points are taken.
    bool dup = std::any_of(out.begin(), out.end(), [&](const Place& q) { return overlap(p.rect, q.rect) > 0.3 * area(p.rect); });
    if (!dup) out.push_back(p);
  }
  out.erase(std::remove_if(out.begin(), out.end(),
                           [&](const Place& p) {
                             return std::any_of(signed_boxes.begin(), signed_boxes.end(),
                                                [&](const Box& s) { return overlap(p.rect, s) > 0.25 * area(p.rect); });
                           }),
            out.end());
  for (Place& p : out) p.rect = {round1(p.rect.x0), round1(p.rect.y0), round1(p.rect.x1), round1(p.rect.y1)};
  // Tops at 99 and 101 both round to row 25, so the left one comes first. Comparing row numbers
  // keeps the order consistent, which a plain "within 4 points" test would not.
  std::stable_sort(out.begin(), out.end(), [](const Place& a, const Place& b) {
    double ra = std::nearbyint(a.rect.y0 / 4), rb = std::nearbyint(b.rect.y0 / 4);
    return ra != rb ? ra < rb : a.rect.x0 < b.rect.x0;
  });
  return out;
}

nlohmann::json place_json(const Place& p, int page) {
  return {{"page", page}, {"kind", p.kind}, {"rect", {p.rect.x0, p.rect.y0, p.rect.x1, p.rect.y1}},
          {"label", p.label}, {"source", p.source}};
}

json PicturesMixin::sign_places() {
  std::lock_guard hold(b_.lock());
  PdfModel& m = b_._need_doc();
  json places = json::array();
  // The limit holds for the whole document, so later pages are not read once it is reached.
  for (int i = 0, n = m.page_count(); i < n && places.size() < MAX_SIGN_PLACES; ++i) {
    const pdf::PageShape shape = m.shape(i);
    // As _D gives them, without looking the page up again for every word.
    auto shown = [&](const pdf::Rect& r) {
      pdf::Rect d = shape.to_display(r);
      return Box{round2(d.x0), round2(d.y0), round2(d.x1), round2(d.y1)};
    };
    // Loaded once: the walks below find the page MuPDF holds.
    pdf::hold_page(m, i);
    pdf::WordsAndLines read = pdf::words_and_lines(m, i, RULE_MIN);
    std::vector<std::vector<TextWord>> lines;
    int block = -1, line = -1;
    for (const pdf::Word& w : read.words) {
      // A change in either number starts a new line, so the words must arrive grouped by line.
      if (w.block != block || w.line != line || lines.empty()) lines.emplace_back();
      block = w.block;
      line = w.line;
      lines.back().push_back({shown(w.box), w.text});
    }
    std::vector<Field> fields;
    std::vector<Box> signed_boxes;
    for (const pdf::FieldInfo& f : pdf::page_fields(m, i)) {
      if (f.kind != pdf::FieldKind::Signature || f.readonly()) continue;
      // A signed field only hides places under it; an unsigned one becomes a place, named by its
      // label or else by its field name.
      if (f.is_signed) signed_boxes.push_back(shown(f.rect));
      else fields.push_back({shown(f.rect), !f.label.empty() ? f.label : f.name});
    }
    pdf_page* page = pdf::hold_page(m, i);
    for (pdf_annot* a = pdf::guarded<pdf_annot*>([&](fz_context* c) { return pdf_first_annot(c, page); }); a;
         a = pdf::guarded<pdf_annot*>([&](fz_context* c) { return pdf_next_annot(c, a); })) {
      std::string type = pdf::annot_type_name(a);
      // A stamp or ink drawing counts as a signature already put there.
      if (type == "Stamp" || type == "Ink") signed_boxes.push_back(shown(pdf::annot_rect(m, i, a)));
    }
    // `page` must not be used after this.
    m._held_page.reset();
    // MuPDF's page coordinates are the page as shown: its drawn lines are display points already.
    std::vector<Rule> rules;
    for (const pdf::DrawnLine& l : read.lines) rules.push_back({l.x0, l.y, l.x1});
    for (const Place& p : find_places(lines, rules, fields, signed_boxes, shape.shown_w())) {
      // Checked again here because one page can bring several places.
      if (places.size() == MAX_SIGN_PLACES) break;
      places.push_back(place_json(p, i));
    }
  }
  return {{"places", places}};
}

}  // namespace vm::editing
