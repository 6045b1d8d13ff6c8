// Finds the tables of a page from its drawn rulings and its words: grids of lines crossing,
// tables with horizontal rules only (statements, invoices, booktabs style), and words standing
// in columns with no rule drawn, with a heading row just above a table read as its headings.
// Coordinates are those of MuPDF's text page (the page run with no transform).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pdf/geometry.h"
#include "pdf/mupdf.h"

namespace vm::pdf {

// A horizontal (y = at, x from a to b) or vertical (x = at, y from a to b) ruling.
struct Ruling {
  double at = 0, a = 0, b = 0;
};

struct Rulings {
  std::vector<Ruling> horizontal, vertical;
  // The shaded rows of tables: a row's filled boxes made one band, for boxes that stack as rows.
  std::vector<Rect> shading;
  // Where the boxes of one shaded row meet (each cell shaded on its own): x = at, y from a to b.
  std::vector<Ruling> walls;
};

struct TextWord {
  Rect box;
  std::string text;
  bool mono = false;  // set in a font of fixed pitch
};

struct FinderTable {
  Rect box;
  // Rows of cells; a place that a spanning cell covers has no box.
  std::vector<std::vector<std::optional<Rect>>> rows;
  // The names of a heading row found outside the table's body, one per column.
  std::optional<std::vector<std::string>> headings;
};

// The stroked lines, thin filled rectangles and edges of filled boxes of a page, snapped and
// joined, with the filled boxes that shade a table's rows as its shading. Throws MupdfError.
Rulings page_rulings(fz_page* page);
// The page's text page (its own content, as fz_new_stext_page_from_page reads it with `options`)
// and its rulings (as page_rulings finds them) from one run of the page. Throws MupdfError.
TextPage text_and_rulings(fz_page* page, const fz_stext_options& options, Rulings& rulings);
// While it lives, page_rulings of that page on this thread answers these rulings without running
// the page again.
class PageRulings {
 public:
  PageRulings(fz_page* page, Rulings rulings);
  ~PageRulings();
  PageRulings(const PageRulings&) = delete;
  PageRulings& operator=(const PageRulings&) = delete;
  fz_page* page() const { return page_; }
  const Rulings& rulings() const { return rulings_; }

 private:
  fz_page* page_;
  Rulings rulings_;
  const PageRulings* before_;
};
// Whether a row's cells only mark where a table goes on or a page's number ("(continued)",
// "Continued overleaf", "Page 2 of 5"): set inside a table's area by some makers, never a row.
bool marker_line(const std::vector<std::string>& cells);
// The words of a text page with their boxes. Throws MupdfError.
std::vector<TextWord> text_words(fz_stext_page* text);
// The tables that rulings and words make. Does not throw but for std::bad_alloc.
std::vector<FinderTable> tables_from(Rulings rulings, const std::vector<TextWord>& words);
// Both of the above for a page and its text page. Throws MupdfError.
std::vector<FinderTable> find_page_tables(fz_page* page, fz_stext_page* text);

}  // namespace vm::pdf
