/*
 * Finds personal numbers and details in text by matching patterns line by line. page_lines and
 * lines_of turn a page into lines of words with boxes, and find_in_text builds the same lines from
 * a plain string. find_on_lines runs the patterns and the person's own details over them, mapping
 * each match back to the boxes of its words. _dedupe then settles overlaps by confidence and puts
 * the finds in reading order. The pattern table is built once and only read after that, so calls
 * share no changing state.
 */
#include "editing/finder.h"

#include <algorithm>
#include <functional>
#include <memory>

#include "base/text.h"
#include "frame/helpers.h"
#include "pdf/annotations.h"
#include "pdf/line_order.h"

namespace vm::editing {
namespace {

using pdf::guarded;
using pdf::Rect;

std::string digits_of(const std::string& t) {
  std::string d;
  for (char c : t)
    if (c >= '0' && c <= '9') d += c;
  return d;
}

using Check = std::function<bool(const std::string& text, const std::u32string& line)>;

// A null check means the expression alone decides. conf settles which of two overlapping finds
// stays in _dedupe, and is_private tests it too.
struct Pattern {
  const char* kind;
  const char* label;
  std::unique_ptr<Regex> re;
  Check check;
  double conf;
};

bool line_has(const Regex& re, const std::u32string& line) { return re.found(line); }

const std::vector<Pattern>& patterns() {
  static const auto list = [] {
    // These are static because the checks below use them long after this builder has returned.
    static const Regex sort_word(U"\\bsort\\b", true);
    static const Regex account_word(U"account|acc(t)?\\b|a/c", true);
    static const Regex birth_word(U"birth|\\bdob\\b|\\bborn\\b", true);
    std::vector<Pattern> out;
    auto add = [&](const char* kind, const char* label, const char32_t* re, bool ignore_case, Check check, double conf) {
      out.push_back({kind, label, std::make_unique<Regex>(re, ignore_case), std::move(check), conf});
    };
    add("email", "Email address", U"[\\w.+-]+@[\\w-]+(?:\\.[\\w-]+)+", true, nullptr, 0.95);
    // The expression takes a blank or hyphen after each digit, so the digits are counted again
    // without them before the Luhn sum is tried.
    add("card", "Card number", U"\\b(?:\\d[ -]?){13,19}\\b", true,
        [](const std::string& t, const std::u32string&) {
          size_t n = digits_of(t).size();
          return n >= 13 && n <= 19 && luhn_ok(t);
        },
        0.9);
    add("iban", "Bank account (IBAN)", U"\\b[A-Z]{2}\\d{2}(?: ?[A-Z0-9]{4}){3,7}(?: ?[A-Z0-9]{1,4})?\\b", false,
        [](const std::string& t, const std::u32string&) { return iban_ok(t); }, 0.95);
    add("ni_number", "National Insurance number",
        U"\\b(?!BG|GB|NK|KN|TN|NT|ZZ)[A-CEGHJ-PR-TW-Z][A-CEGHJ-NPR-TW-Z] ?\\d{2} ?\\d{2} ?\\d{2} ?[A-D]\\b", false, nullptr,
        0.95);
    add("nhs_number", "NHS number", U"\\b\\d{3} ?\\d{3} ?\\d{4}\\b", true,
        [](const std::string& t, const std::u32string&) { return nhs_ok(t); }, 0.85);
    // The shape alone also fits a date such as 12-05-24, so the line must hold the word "sort" as
    // well. The account number and the date of birth rely on a word in their line in the same way.
    add("sort_code", "Bank sort code", U"\\b\\d{2}-\\d{2}-\\d{2}\\b", true,
        [](const std::string&, const std::u32string& line) { return line_has(sort_word, line); }, 0.88);
    add("account", "Bank account number", U"\\b\\d{8}\\b", true,
        [](const std::string&, const std::u32string& line) { return line_has(account_word, line); }, 0.88);
    add("ssn", "US Social Security number", U"\\b\\d{3}-\\d{2}-\\d{4}\\b", true, nullptr, 0.8);
    // Not a piece of a longer run of digits, as "0485849600" is of 10485849600.
    add("phone", "Phone number",
        U"(?<!\\d)(?:(?:\\+|00)\\d{1,3}[ -]?)?(?:\\(?0\\d{2,4}\\)?[ -]?\\d{3,4}[ -]?\\d{3,4}|\\b07\\d{3} ?\\d{6}\\b|\\(\\d{3}\\) ?\\d{3}-\\d{4})(?!\\d)",
        true,
        [](const std::string& t, const std::u32string&) {
          // The expression alone lets through 9 digits, as in "020 123 456", or as many as 18 with
          // a long prefix; the count narrows that to 10 to 14.
          size_t n = digits_of(t).size();
          return n >= 10 && n <= 14;
        },
        0.8);
    add("postcode", "Postcode", U"\\b(?:GIR ?0AA|[A-PR-UWYZ][A-HK-Y]?\\d[A-Z\\d]? ?\\d[ABD-HJLNP-UW-Z]{2})\\b", false,
        nullptr, 0.7);
    add("birth_date", "Date of birth",
        U"\\b\\d{1,2}[/.-]\\d{1,2}[/.-]\\d{2,4}\\b|\\b\\d{1,2} (?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)[a-z]* \\d{4}\\b",
        true, [](const std::string&, const std::u32string& line) { return line_has(birth_word, line); }, 0.8);
    return out;
  }();
  return list;
}

constexpr const char* PRIVATE_KINDS[] = {"card", "iban", "ni_number", "nhs_number", "sort_code", "account"};

// The own detail as a whole item: no word character, "@" or "." just before, no word
// character or "@" just after; the value itself matched literally.
std::u32string literal_pattern(const std::string& value) {
  std::u32string out = U"(?<![\\w@.])";
  for (char32_t c : utf32(value)) {
    bool plain = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c > 0x7F;
    // Without the backslash a "." in the value would match any character; "a.b" becomes "a\.b".
    // Letters, digits and characters beyond ASCII stand for themselves already.
    if (!plain) out += U'\\';
    out += c;
  }
  return out + U"(?![\\w@])";
}

double area(const Rect& r) { return r.empty() ? 0 : r.width() * r.height(); }

}  // namespace

// Walks from the last digit to the first, doubling every second one; the total must divide by 10.
// For "18" the 8 counts as it is and the 1 as 2, giving 10, which passes. Text without digits
// fails.
bool luhn_ok(const std::string& text) {
  std::string d = digits_of(text);
  if (d.empty()) return false;
  int sum = 0;
  bool twice = false;
  for (auto it = d.rbegin(); it != d.rend(); ++it, twice = !twice) {
    int v = *it - '0';
    if (twice) {
      v *= 2;
      // Taking 9 off equals adding the two digits of the product: 7 doubled is 14, which counts as
      // 5.
      if (v > 9) v -= 9;
    }
    sum += v;
  }
  return sum % 10 == 0;
}

// The first nine digits are weighted 10 down to 2, and the tenth must equal 11 less the sum's
// remainder by 11. For "1000000001" the sum is 10, the remainder 10 and the check digit 1, which
// matches.
bool nhs_ok(const std::string& text) {
  std::string d = digits_of(text);
  if (d.size() != 10) return false;
  int sum = 0;
  for (int k = 0; k < 9; ++k) sum += (d[k] - '0') * (10 - k);
  int check = 11 - sum % 11;
  // Remainder 0 gives 11, which is written as 0. Remainder 1 gives 10, which no single digit can
  // show, so such a number is refused.
  if (check == 11) check = 0;
  return check != 10 && check == d[9] - '0';
}

bool iban_ok(const std::string& text) {
  std::string s;
  for (char c : text) {
    if (c == ' ') continue;
    s += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  if (s.size() < 15 || s.size() > 34) return false;
  // The country code and check digits move to the end before the remainder is taken. The length
  // test above has to come first, since substr(4) throws on a string shorter than four.
  s = s.substr(4) + s.substr(0, 4);
  // The remainder by 97 is carried along character by character, so the long number never has to
  // fit an integer. A letter stands for two digits (A is 10, Z is 35), hence the factor 100: a
  // remainder of 5 followed by B gives 511, which leaves 26.
  int rest = 0;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      rest = (rest * 10 + (c - '0')) % 97;
    } else if (c >= 'A' && c <= 'Z') {
      int v = c - 'A' + 10;
      rest = (rest * 100 + v) % 97;
    } else {
      return false;
    }
  }
  return rest == 1;
}

std::vector<Line> page_lines(pdf::PdfModel& m, int i, bool marks) {
  pdf::Page page(guarded<fz_page*>([&](fz_context* c) { return fz_load_page(c, &m.doc()->super, i); }));
  fz_stext_options opts{};
  pdf::TextPage text(guarded<fz_stext_page*>([&](fz_context* c) {
    // Extraction straight from the page reads its contents only. With marks an empty text page is
    // made here, and the run below fills it with annotations and form fields as well.
    return marks ? fz_new_stext_page(c, fz_bound_page(c, page.get())) : fz_new_stext_page_from_page(c, page.get(), &opts);
  }));
  if (marks) {
    pdf::Device dev(guarded<fz_device*>([&](fz_context* c) { return fz_new_stext_device(c, text.get(), &opts); }));
    pdf::guard([&](fz_context* c) {
      fz_run_page(c, page.get(), dev.get(), fz_identity, nullptr);
      // Closing lets the device finish its text, so it must come before the lines are read.
      fz_close_device(c, dev.get());
    });
  }
  return lines_of(text.get(), m.fitz_to_page(i));
}

std::vector<Line> lines_of(fz_stext_page* text, fz_matrix to_page) {
  std::vector<Line> out;
  for (fz_stext_block* b = text->first_block; b; b = b->next) {
    if (b->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (fz_stext_line* l = b->u.t.first_line; l; l = l->next) {
      Line line;
      bool in_word = false;
      fz_rect box = fz_empty_rect;
      // Closes the open word: its end offset and its box, moved to page space, are known only now.
      // With no word open it does nothing, so several blanks in a row are harmless.
      auto end_word = [&] {
        if (!in_word) return;
        fz_rect r = fz_transform_rect(box, to_page);
        line.spans.back().end = line.text.size();
        line.spans.back().rect = Rect{r.x0, r.y0, r.x1, r.y1};
        in_word = false;
      };
      for (const fz_stext_char* ch : pdf::reading_chars(l)) {
        char32_t c = valid_code_point(ch->c);
        if (is_space(c)) {
          end_word();
          continue;
        }
        if (!in_word) {
          // The blank is added when the next word starts, so runs of blanks shrink to one and none
          // is left at the end. "Tel  020" becomes "Tel 020" with the spans [0, 3) and [4, 7).
          if (!line.text.empty()) line.text += U' ';
          line.spans.push_back({line.text.size(), line.text.size(), {}});
          box = fz_empty_rect;
          in_word = true;
        }
        line.text += c;
        box = fz_union_rect(box, fz_rect_from_quad(ch->quad));
      }
      // The last word of a line usually has no blank after it to close it.
      end_word();
      if (!line.spans.empty()) out.push_back(std::move(line));
    }
  }
  return out;
}

std::optional<Rect> _span_rect(const std::vector<Span>& spans, size_t s, size_t e) {
  std::optional<Rect> out;
  for (const Span& w : spans) {
    // Both ranges are half open, so a word that starts exactly at e, or ends exactly at s, isn't
    // touched.
    if (!(w.end > s && w.start < e)) continue;
    out = out ? Rect{std::min(out->x0, w.rect.x0), std::min(out->y0, w.rect.y0), std::max(out->x1, w.rect.x1),
                     std::max(out->y1, w.rect.y1)}
              : w.rect;
  }
  return out;
}

std::vector<Find> find_on_lines(int page, const std::vector<Line>& lines, const OwnDetails& own) {
  std::vector<std::pair<const OwnDetail*, std::unique_ptr<Regex>>> mine;
  // Each own detail is compiled once for the whole call, not once a line, and matches in either
  // case.
  for (const OwnDetail& d : own) mine.emplace_back(&d, std::make_unique<Regex>(literal_pattern(d.value), true));
  std::vector<Find> out;
  for (size_t no = 0; no < lines.size(); ++no) {
    const Line& line = lines[no];
    std::string line_text;  // made when the line has a find
    auto add = [&](const char* kind, std::string label, size_t s, size_t e, double conf) {
      std::optional<Rect> r = _span_rect(line.spans, s, e);
      if (!r) return;
      if (line_text.empty()) line_text = utf8(line.text);
      out.push_back({page, kind, std::move(label), utf8(line.text.substr(s, e - s)), *r, conf, line_text, s, e,
                     static_cast<int>(no)});
    };
    for (const Pattern& p : patterns()) {
      // A match can carry a blank at its end, as the card expression does before a following word.
      // It is trimmed first, so the check, the offsets and the text shown leave it out.
      for (auto [s, e] : p.re->spans(line.text)) {
        while (s < e && is_space(line.text[s])) ++s;
        while (e > s && is_space(line.text[e - 1])) --e;
        if (s == e) continue;
        if (p.check && !p.check(utf8(line.text.substr(s, e - s)), line.text)) continue;
        add(p.kind, p.label, s, e, p.conf);
      }
    }
    // At 0.93 an own detail outranks a card number (0.9) on the same words but gives way to an
    // e-mail address or IBAN (0.95).
    for (const auto& [d, re] : mine)
      for (auto [s, e] : re->spans(line.text)) add("yours", d->label, s, e, 0.93);
  }
  return out;
}

// Sorting the surest first means a find is compared only with finds at least as sure. Ten digits
// that pass as both an NHS number (0.85) and a phone number (0.8) on the same words stay as the
// NHS number.
std::vector<Find> _dedupe(std::vector<Find> finds) {
  std::stable_sort(finds.begin(), finds.end(), [](const Find& a, const Find& b) { return a.conf > b.conf; });
  std::vector<Find> kept;
  for (Find& f : finds) {
    bool covered = false;
    for (const Find& k : kept) {
      if (k.page != f.page) continue;
      Rect cut = k.rect.intersect(f.rect);
      // The overlap is measured against the less sure find. One lying inside a bigger, surer box
      // goes, but a wide find of area 100 that holds a surer one of area 30 stays.
      if (!cut.empty() && area(cut) > 0.5 * area(f.rect)) {
        covered = true;
        break;
      }
    }
    if (!covered) kept.push_back(std::move(f));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Find& a, const Find& b) {
    if (a.page != b.page) return a.page < b.page;
    if (a.rect.y0 != b.rect.y0) return a.rect.y0 < b.rect.y0;
    return a.rect.x0 < b.rect.x0;
  });
  return kept;
}

std::vector<Find> find_personal(pdf::PdfModel& m, const std::vector<int>& pages, const OwnDetails& own, bool marks) {
  // Finds are compared only with finds of their own page, so each page is settled alone.
  std::vector<Find> all;
  for (int i : pages) {
    std::vector<Find> found = _dedupe(find_on_lines(i, page_lines(m, i, marks), own));
    all.insert(all.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  // The pages may be given in any order. The sort is stable, so the order within a page is kept; a
  // page listed twice has its finds twice.
  std::stable_sort(all.begin(), all.end(), [](const Find& a, const Find& b) { return a.page < b.page; });
  return all;
}

std::vector<Find> find_on_page(int i, fz_stext_page* text, fz_matrix to_page, const OwnDetails& own) {
  return _dedupe(find_on_lines(i, lines_of(text, to_page), own));
}

std::vector<Find> find_in_text(const std::string& text, const OwnDetails& own) {
  std::vector<Line> lines;
  for (const std::u32string& raw : [&] {
         std::vector<std::u32string> parts(1);
         for (char32_t c : utf32(text)) {
           // A "\r\n" pair leaves an empty part between the two characters; it gets no words and
           // so adds no line.
           if (c == U'\n' || c == U'\r') parts.emplace_back();
           else parts.back() += c;
         }
         return parts;
       }()) {
    // Words joined by single blanks and boxed by where they stand in the text, so finds that
    // overlap in the text overlap as boxes too.
    Line line;
    size_t k = 0;
    while (k < raw.size()) {
      while (k < raw.size() && is_space(raw[k])) ++k;
      if (k == raw.size()) break;
      if (!line.text.empty()) line.text += U' ';
      size_t start = line.text.size();
      while (k < raw.size() && !is_space(raw[k])) line.text += raw[k++];
      // The box is made of offsets: x runs over the code points, and y is the line's number. "020"
      // in "Tel 020" on the second line that has words gets the box (4, 1) to (7, 2).
      double x0 = static_cast<double>(start), x1 = static_cast<double>(line.text.size());
      line.spans.push_back({start, line.text.size(), Rect{x0, static_cast<double>(lines.size()), x1,
                                                          static_cast<double>(lines.size()) + 1}});
    }
    if (!line.spans.empty()) lines.push_back(std::move(line));
  }
  return _dedupe(find_on_lines(-1, lines, own));
}

bool is_private(const Find& f) {
  // An NHS number, at exactly 0.85, still passes.
  if (f.conf < 0.85) return false;
  for (const char* k : PRIVATE_KINDS)
    if (f.kind == k) return true;
  return false;
}

std::vector<Find> find_private(pdf::PdfModel& m, const std::vector<int>& pages) {
  std::vector<Find> out;
  // Called without own details or marks, so the text of annotations and form fields isn't searched
  // here.
  for (Find& f : find_personal(m, pages))
    if (is_private(f)) out.push_back(std::move(f));
  return out;
}

}  // namespace vm::editing
