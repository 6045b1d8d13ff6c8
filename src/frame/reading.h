// Reading aids: where the person was in each document (through the memory store), the home
// screen's carry-on-reading card, the document's outline, search with its options, the
// document's details and full screen. Also the memory hooks that opening, saving and page
// operations call. Nothing is remembered for a password-protected document.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "frame/bridge.h"
#include "frame/docmemory.h"
#include "pdf/geometry.h"

namespace vm {

inline constexpr size_t MAX_HITS = 2000;

// "Letter (8.5 × 11 in)", "A4 landscape (297 × 210 mm)", else "<w> × <h> mm"; width first.
std::string paper_name(double w, double h);
// A PDF date ("D:20231105143000+01'00'") as "5 Nov 2023, 14:30" ("5 Nov 2023" without an hour);
// "" when it is no date or an impossible one.
std::string pdf_date(const std::string& text);
// "512 bytes", "1 KB", "1.5 MB", "2048 GB".
std::string file_size(std::uint64_t n);

// A page's text as MuPDF extracts it (white space kept, clipped to the media box), text blocks
// only: every line's characters in order, then one blank with no box. Boxes are in MuPDF's page
// coordinates (rotation applied).
struct PageChars {
  std::u32string text;
  std::vector<int> line;                     // per character, the line's number on the page
  std::vector<std::optional<pdf::Rect>> box; // per character; none for the line-end blanks
};

// The search pattern: the words of the text literally, any run of white space (line breaks
// too) between them; with whole_words no word character (any script) may touch a text that
// begins or ends with one; letter case ignored unless match_case. Throws ValueError when the
// text has no words.
class SearchPattern {
 public:
  SearchPattern(const std::string& text, bool match_case, bool whole_words);
  ~SearchPattern();
  SearchPattern(const SearchPattern&) = delete;
  SearchPattern& operator=(const SearchPattern&) = delete;
  // Non-overlapping matches as [start, end) character offsets, in order.
  std::vector<std::pair<size_t, size_t>> matches(const std::u32string& text) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

// One rectangle per line that [a, b) touches: the union of its characters' boxes on that line,
// leaving out the line-end blanks and boxes without width; lines in the order met.
std::vector<pdf::Rect> match_rects(const PageChars& chars, size_t a, size_t b);
// The matches of the pattern on page i, at most `limit`: for each its line rectangles (MuPDF's
// page coordinates, rotation applied) and its characters in the page's text; with `loose`, when
// the pattern finds nothing, MuPDF's own search for `text` (letter case ignored), whose hits
// have no characters. The page's text goes to `chars` when asked for.
struct PageMatch {
  std::vector<pdf::Rect> rects;
  std::optional<std::pair<size_t, size_t>> span;
};
std::vector<PageMatch> page_matches(PdfModel& m, int i, const SearchPattern& pattern, const std::string& text,
                                    bool loose, size_t limit = MAX_HITS, PageChars* chars = nullptr);
// The text folded for a quick test of whether MuPDF's loose search can find a needle in it: ASCII
// letters lowered, and white space and hyphens (which that search may step over) left out. When
// `squeezed(needle)` is not inside `squeezed(page)`, that search finds nothing on the page.
std::string squeezed(const std::u32string& text);
// {"before", "match", "after"} with 40 characters of context each side, cut at whole words.
json snippet(const std::u32string& text, size_t a, size_t b);

class Reading : public Feature {
 public:
  using Feature::Feature;
  void add_operations(Operations& ops) override;

  json doc_remember(json values);
  json doc_memory();
  json fullscreen(json on, bool now_full);
  json forget_carry_on();
  json outline();
  json search(std::string text, json options);
  json details();

  // The Bridge's hooks (see bridge.h).
  DocMemory& memory();
  json read_opened();
  void read_saved(const std::string& path);
  void bookmarks_after(const std::string& op, int i, std::optional<int> to);
  json carry_on_card();

 private:
  void carry_on(const json& memory);
  std::mutex mem_lock_;
  std::unique_ptr<DocMemory> mem_;
};

}  // namespace vm
