// The personal-number finder: e-mail addresses, card and bank numbers, National Insurance and
// NHS numbers, phone numbers, postcodes, dates of birth and the person's own saved details,
// found in the words of PDF pages by fixed patterns with checksums, on this computer only.
// It changes nothing and keeps no state. Every function may throw MupdfError.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pdf/pdf_model.h"

namespace vm::editing {

using json = nlohmann::json;

// A word of a line: its [start, end) code-point offsets in the line's text and its rectangle
// in page space.
struct Span {
  size_t start = 0, end = 0;
  pdf::Rect rect;
};
struct Line {
  std::u32string text;  // the words joined by single blanks
  std::vector<Span> spans;
};

struct Find {
  int page = 0;
  std::string kind, label, text;
  pdf::Rect rect;  // page space
  double conf = 0;
  std::string line;
  // Where the find stands in its line's text (code points), and which line of its page it is.
  size_t start = 0, end = 0;
  int line_no = 0;
};

// One of the person's own saved details to look for, with the label its finds show
// ("Your postcode").
struct OwnDetail {
  std::string key, label, value;
  bool operator==(const OwnDetail&) const = default;
};
using OwnDetails = std::vector<OwnDetail>;

// The lines of page i in MuPDF's extraction order: a new line at each change of (block, line).
// `marks`: the text of annotations and form fields too, as the page is shown.
std::vector<Line> page_lines(pdf::PdfModel& m, int i, bool marks = false);
// The same from a text page of it (`to_page`: PdfModel::fitz_to_page of the page). Touches only
// the text page: safe on any thread.
std::vector<Line> lines_of(fz_stext_page* text, fz_matrix to_page);
// The union of the words overlapping [s, e), or nullopt when none does.
std::optional<pdf::Rect> _span_rect(const std::vector<Span>& spans, size_t s, size_t e);

// Finds on the lines of one page, before de-duplication, in the order found.
std::vector<Find> find_on_lines(int page, const std::vector<Line>& lines, const OwnDetails& own = {});
// The finds of the pages, de-duplicated (a find mostly covered by a surer one on its page goes)
// and sorted by page, top and left.
std::vector<Find> find_personal(pdf::PdfModel& m, const std::vector<int>& pages, const OwnDetails& own = {},
                                bool marks = false);
std::vector<Find> _dedupe(std::vector<Find> finds);
// The finds of page i from a text page of it, as find_personal has them. Safe on any thread.
std::vector<Find> find_on_page(int i, fz_stext_page* text, fz_matrix to_page, const OwnDetails& own = {});
// The finds in a text no page draws (a note, a document detail), de-duplicated as on a page;
// `page` is -1 and `rect` stands for places in the text, not on a page.
std::vector<Find> find_in_text(const std::string& text, const OwnDetails& own = {});
// Only the sure bank, card and identity numbers (the check before e-mailing).
std::vector<Find> find_private(pdf::PdfModel& m, const std::vector<int>& pages);
bool is_private(const Find& f);

// The checks, on the digits and letters of a match.
bool luhn_ok(const std::string& text);
bool nhs_ok(const std::string& text);
bool iban_ok(const std::string& text);

}  // namespace vm::editing
