// What the AI reads of a document, prepared on this computer: each page's text with its tables
// as Markdown rows (plain extraction follows the drawing order, and a table drawn column by
// column would put values under the wrong row), a test for the junk text of old non-Unicode
// fonts (such pages go as pictures instead), the choice of pages that fit a budget and best
// match the question, and the document block that wraps them. Pure functions; no lock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pdf/geometry.h"
#include "pdf/mupdf.h"

namespace vm::ai {

// Word tokens of a text for matching: lower-cased, longer than 2 characters, no stop words.
std::vector<std::string> _words(const std::string& text);
// How many of the text's `_words` are `word` (itself one of `_words`), counted in place.
int _word_count(const std::string& text, const std::string& word);

// What the page choice reads of each page text, made once for a set of texts so that a second
// question over the same texts does not redo it: its length in code points and the text
// lower-cased as `_words` lowers it.
struct PageIndex {
  std::vector<long> lengths;
  std::vector<std::string> lowered;
};
PageIndex index_pages(const std::vector<std::string>& texts);

// (sorted page indices, partial) of the pages that fit the budget; `budget` < 0 means
// max_chars of prompts.json. `index`, when given, must have been made of these same texts.
std::pair<std::vector<int>, bool> pick_pages(const std::vector<std::string>& texts, const std::string& query,
                                             const std::string& mode, long budget = -1,
                                             const PageIndex* index = nullptr);

// Whether the page may hold a table (at least 8 short lines): only such pages go to the finder.
bool _looks_tabular(const std::string& text);

// Whether the text is the junk of an old non-Unicode font.
bool garbled_text(const std::string& text);

// A word of a page with its box, in the coordinates of MuPDF's text page.
struct PageWord {
  pdf::Rect box;
  std::string text;
};

// A table the finder found: its box and its rows of cells (an absent cell is nullopt), in the
// coordinates of MuPDF's text page.
struct FoundTable {
  pdf::Rect box;
  std::vector<std::vector<std::optional<pdf::Rect>>> rows;
  // The names of a heading row that lies outside the table's body, one per column.
  std::optional<std::vector<std::string>> headings;
};

// The table finder: the tables of a page. May throw (the page's plain text is then used).
// Until one is installed, no page holds a found table.
using TableFinder = std::function<std::vector<FoundTable>(fz_page* page, fz_stext_page* text)>;
void set_table_finder(TableFinder finder);
// The finder installed now (empty when none).
TableFinder table_finder();
// The words of a cell box, ordered by top edge / 3 rounded (halves to even), then left edge.
std::string cell_text(const pdf::Rect& cell, const std::vector<PageWord>& words);

// The table as Markdown rows from the page's words, or empty when fewer than 2 rows hold text.
std::string _table_markdown(const FoundTable& table, const std::vector<PageWord>& words);

// The words of a text page. Throws MupdfError.
std::vector<PageWord> page_words(fz_stext_page* text);

// The page's text with its tables as Markdown. Throws MupdfError.
std::string page_text_for_ai(fz_page* page);
// The same from a text page already made of it and its plain text (plain_text).
std::string page_text_for_ai(fz_page* page, fz_stext_page* text, const std::string& plain);
// MuPDF's plain text of a text page. Throws MupdfError.
std::string plain_text(fz_stext_page* text);

// <document name=".." pages="N"> with the chosen pages, each as <page number="k">.
std::string document_block(const std::vector<std::string>& texts, const std::vector<int>& chosen,
                           const std::string& name);

}  // namespace vm::ai
