/*
 * Answers what the reader asks about the open document: search hits with their rectangles and
 * surrounding words, the outline, a table of details, and what is remembered between sessions. A
 * search builds one pattern, sifts the pages by their stored text, then reads the likely pages
 * again for letter boxes and turns those into display rectangles. Remembering hangs on the tab's
 * doc_key, which read_opened sets; while it is empty, the bookmark, copy and remember steps do
 * nothing. Operations that read the tab or the model hold the bridge's lock while they do so.
 */
#include "frame/reading.h"

// Must come before the include, which reads it. With 32-bit units one char32_t is one unit, so
// match offsets index straight into the UTF-32 text and the arrays beside it.
#define PCRE2_CODE_UNIT_WIDTH 32
#include <pcre2.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <set>

#include "base/bidi.h"
#include "base/errors.h"
#include "base/text.h"
#include "frame/helpers.h"
#include "frame/log.h"
#include "frame/page_texts.h"
#include "frame/settings.h"
#include "pdf/line_order.h"
#include "pdf/outline.h"

namespace vm {
namespace fs = std::filesystem;
using pdf::guard;
using pdf::guarded;
using pdf::Rect;

namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kTimes = " \xC3\x97 ";  // " × "
// Letters of context taken on each side of a match, before cutting back to whole words.
constexpr size_t kContext = 40;

// Sides are in points, 72 to the inch, shorter one first, so one entry serves both orientations.
// `inches` picks the unit shown.
struct Paper {
  const char* name;
  double short_side, long_side;
  bool inches;
};
constexpr Paper PAPER[] = {
    {"A3", 842, 1191, false},  {"A4", 595, 842, false},   {"A5", 420, 595, false},
    {"Letter", 612, 792, true}, {"Legal", 612, 1008, true}, {"Tabloid", 792, 1224, true},
};

double round_to(double v, double places) {
  double f = std::pow(10.0, places);
  return std::round(v * f) / f;
}

// to_chars ignores the locale, so the decimal separator is a dot on every system. In the general
// format with precision 4, trailing zeros go: 8.5 stays "8.5" and 11.0 gives "11".
std::string number(double v, std::chars_format format, int precision) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, format, precision);
  return std::string(buf, r.ptr);
}


// Turns each run of white space into one plain space. A run at either end also leaves one, which
// snippet relies on and trims where it isn't wanted.
std::u32string collapse(const std::u32string& s) {
  std::u32string out;
  bool in_space = false;
  for (char32_t c : s) {
    if (is_space(c)) {
      if (!in_space) out += U' ';
      in_space = true;
    } else {
      out += c;
      in_space = false;
    }
  }
  return out;
}

// Loose yes or no for values from the caller: zero, "", null and empty arrays or objects are no.
// Any text that isn't empty is yes, even "false".
bool truthy(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get<std::string>().empty();
  return !v.is_null() && !v.empty();
}

// The checks come before the lookup because operator[] on a const json needs the key to be there.
bool option(const json& options, const char* name) {
  return options.is_object() && options.contains(name) && truthy(options[name]);
}

std::string meta(pdf_document* doc, const char* key) {
  std::vector<char> buf(1024);
  int n = guarded<int>([&](fz_context* c) { return fz_lookup_metadata(c, &doc->super, key, buf.data(), static_cast<int>(buf.size())); });
  if (n <= 0) return "";
  // fz_lookup_metadata returns the size the value needs, its closing zero included, so a value
  // needing 1500 bytes is cut short the first time and read whole on the second call.
  if (static_cast<size_t>(n) > buf.size()) {
    buf.resize(static_cast<size_t>(n));
    guard([&](fz_context* c) { fz_lookup_metadata(c, &doc->super, key, buf.data(), static_cast<int>(buf.size())); });
  }
  return std::string(buf.data());
}

// MuPDF's page coordinates (rotation applied) -> display points.
struct ToDisplay {
  fz_matrix to_page;
  pdf::PageShape shape;
  // Goes through the matrix, then through the page shape, and rounds to hundredths of a point only
  // at the end, so that rounding doesn't build up between the steps.
  Rect operator()(const fz_rect& r) const {
    fz_rect p = fz_transform_rect(r, to_page);
    Rect d = shape.to_display(Rect{p.x0, p.y0, p.x1, p.y1});
    return {round_to(d.x0, 2), round_to(d.y0, 2), round_to(d.x1, 2), round_to(d.y1, 2)};
  }
};

json rect_json(const Rect& r) { return json::array({r.x0, r.y0, r.x1, r.y1}); }

const pcre2_code* word_char() {
  // Compiled on the first call and kept for the life of the program; initialising a local static
  // is thread-safe. UCP makes \w cover letters and digits of all scripts, not just ASCII. The 2 is
  // the pattern's length in units.
  static pcre2_code* code = [] {
    int err = 0;
    PCRE2_SIZE at = 0;
    const char32_t pattern[] = U"\\w";
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), 2, PCRE2_UTF | PCRE2_UCP, &err, &at, nullptr);
  }();
  return code;
}

bool is_word_char(char32_t c) {
  pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
  const uint32_t subject[] = {c};
  // The UTF check is skipped, so c must be a valid code point.
  int rc = pcre2_match(word_char(), reinterpret_cast<PCRE2_SPTR>(subject), 1, 0, PCRE2_NO_UTF_CHECK, md, nullptr);
  pcre2_match_data_free(md);
  return rc > 0;
}

// Builds three arrays of equal length: entry k of text, line and box describes the same letter. A
// glyph that stands for several letters gives each of them its own entry with the same box. Line
// numbers run on from one block to the next.
PageChars page_chars(fz_stext_page* text) {
  PageChars out;
  int line_no = 0;
  for (fz_stext_block* b = text->first_block; b; b = b->next) {
    if (b->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (fz_stext_line* l = b->u.t.first_line; l; l = l->next, ++line_no) {
      for (const fz_stext_char* ch : pdf::reading_chars(l)) {
        fz_rect r = fz_rect_from_quad(ch->quad);
        for (char32_t c : reading_letters(valid_code_point(ch->c))) {
          out.text += c;
          out.line.push_back(line_no);
          out.box.push_back(Rect{r.x0, r.y0, r.x1, r.y1});
        }
      }
      // A space without a box ends each line, so a phrase broken across two lines still matches,
      // while the space itself adds nothing to the highlight.
      out.text += U' ';
      out.line.push_back(line_no);
      out.box.push_back(std::nullopt);
    }
  }
  return out;
}

// The month must be 1 to 12, since it indexes the table. By the century rule 1900 has 28 days in
// February and 2000 has 29.
int days_in(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

// ---- helpers ----

std::string paper_name(double w, double h) {
  // Sorting the sides lets one table entry match both orientations, within 3 points a side. For
  // example 842 by 595 sorts to 595 and 842, matches A4 and gives "A4 landscape (297 × 210 mm)". A
  // size not in the table gets its millimetres alone.
  double s = std::min(w, h), l = std::max(w, h);
  auto mm = [](double side) { return std::to_string(static_cast<long long>(std::round(side / 72.0 * 25.4))); };
  for (const auto& p : PAPER) {
    if (std::fabs(s - p.short_side) > 3 || std::fabs(l - p.long_side) > 3) continue;
    std::string name = std::string(p.name) + (w > h ? " landscape" : "");
    if (p.inches)
      return name + " (" + number(w / 72.0, std::chars_format::general, 4) + kTimes +
             number(h / 72.0, std::chars_format::general, 4) + " in)";
    return name + " (" + mm(w) + kTimes + mm(h) + " mm)";
  }
  return mm(w) + kTimes + mm(h) + " mm";
}

// Reads a PDF date such as "D:20240307142500" as "7 Mar 2024, 14:25"; the prefix may be missing.
// Seconds and time zone are ignored, so the hour is shown as written. Text without a four-digit
// year, or with a part out of range, gives "".
std::string pdf_date(const std::string& text) {
  size_t i = text.rfind("D:", 0) == 0 ? 2 : 0;
  // Reads exactly n digits at i. It moves i and sets value only on success, so a missing part
  // keeps its default.
  auto digits = [&](size_t n, int& value) {
    if (i + n > text.size()) return false;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = text[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    value = v;
    i += n;
    return true;
  };
  int year = 0, month = 1, day = 1, hour = 0, minute = 0;
  if (!digits(4, year)) return "";
  bool has_hour = false;
  // Stops at the first missing part: "D:202403" sets the month, finds no day and comes out as "1
  // Mar 2024" with no time.
  if (digits(2, month) && digits(2, day) && digits(2, hour)) {
    has_hour = true;
    digits(2, minute);
  }
  // The month is tested before days_in is called, which would otherwise read outside its table.
  if (month < 1 || month > 12 || day < 1 || day > days_in(year, month) || hour > 23 || minute > 59) return "";
  std::string out = std::to_string(day) + " " + kMonths[month - 1] + " " + std::to_string(year);
  if (has_hour) out += ", " + std::string(hour < 10 ? "0" : "") + std::to_string(hour) + ":" + (minute < 10 ? "0" : "") + std::to_string(minute);
  return out;
}

// Divides by 1024 per unit and drops a decimal of zero: 1536 gives "1.5 KB" and 2048 gives "2 KB".
// GB is the last unit, so larger sizes stay in it.
std::string file_size(std::uint64_t n) {
  if (n < 1024) return std::to_string(n) + " bytes";
  static const char* units[] = {"KB", "MB", "GB"};
  double v = static_cast<double>(n) / 1024.0;
  size_t u = 0;
  while (v >= 1024 && u < 2) {
    v /= 1024;
    ++u;
  }
  std::string text = number(v, std::chars_format::fixed, 1);
  if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
  return text + " " + units[u];
}

struct SearchPattern::Compiled {
  pcre2_code* code = nullptr;
  // The code is still null when the constructor throws before compiling, as it does for a blank
  // search.
  ~Compiled() {
    if (code) pcre2_code_free(code);
  }
};

// Splits the text into words and joins them with \s+, so any run of white space, a line end
// included, matches between them. Throws ValueError when there are no words or the pattern doesn't
// compile.
SearchPattern::SearchPattern(const std::string& text, bool match_case, bool whole_words) : compiled_(new Compiled) {
  std::u32string pattern;
  std::u32string word;
  std::vector<std::u32string> words;
  for (char32_t c : utf32(text)) {
    if (is_space(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  if (words.empty()) throw ValueError("There's nothing to search for.");
  for (size_t w = 0; w < words.size(); ++w) {
    if (w) pattern += U"\\s+";
    for (char32_t c : words[w]) {
      // ASCII letters and digits go in as they are; anything else is written as its hex code, so
      // punctuation loses its meaning in a pattern. "C++ 11" becomes C\x{2B}\x{2B}\s+11.
      if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9')) {
        pattern += c;
      } else {
        char hex[16];
        std::snprintf(hex, sizeof hex, "\\x{%X}", static_cast<unsigned>(c));
        for (const char* p = hex; *p; ++p) pattern += static_cast<char32_t>(*p);
      }
    }
  }
  // A guard is added only at an end that is itself a word character. For "C++" the front is
  // guarded and the back is not, since the plus sign already ends the word.
  if (whole_words) {
    if (is_word_char(words.front().front())) pattern = U"(?<!\\w)" + pattern;
    if (is_word_char(words.back().back())) pattern += U"(?!\\w)";
  }
  uint32_t flags = PCRE2_UTF | PCRE2_UCP | (match_case ? 0 : PCRE2_CASELESS);
  int err = 0;
  PCRE2_SIZE at = 0;
  compiled_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &err, &at, nullptr);
  if (!compiled_->code) throw ValueError("search pattern " + std::to_string(err));
  pcre2_jit_compile(compiled_->code, PCRE2_JIT_COMPLETE);  // an interpreter match when JIT is unavailable
}

SearchPattern::~SearchPattern() = default;

// Returns the matches as half-open ranges of letters, in order and without overlap. The text must
// hold valid code points, because the UTF check is skipped. A matching error ends the loop just as
// no match does.
std::vector<std::pair<size_t, size_t>> SearchPattern::matches(const std::u32string& text) const {
  std::vector<std::pair<size_t, size_t>> out;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(compiled_->code, nullptr);
  if (!md) throw std::bad_alloc();
  auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  size_t from = 0;
  while (from <= text.size()) {
    int rc = pcre2_match(compiled_->code, subject, text.size(), from, PCRE2_NO_UTF_CHECK, md, nullptr);
    if (rc <= 0) break;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    out.emplace_back(ov[0], ov[1]);
    // After an empty match the search moves on by one letter, or it would find the same place for
    // ever.
    from = ov[1] > ov[0] ? ov[1] : ov[0] + 1;
  }
  pcre2_match_data_free(md);
  return out;
}

// Joins the boxes of letters a to b into one rectangle per line, so a match running over a line
// end gives two. Letters with no box or no width are skipped; if nothing is left the result is
// empty, and page_matches drops the match.
std::vector<Rect> match_rects(const PageChars& chars, size_t a, size_t b) {
  std::vector<Rect> out;
  int current = -1;
  bool open = false;
  for (size_t k = a; k < b && k < chars.text.size(); ++k) {
    const auto& box = chars.box[k];
    if (!box || box->x1 <= box->x0) continue;
    if (!open || chars.line[k] != current) {
      out.push_back(*box);
      current = chars.line[k];
      open = true;
      continue;
    }
    Rect& r = out.back();
    r = {std::min(r.x0, box->x0), std::min(r.y0, box->y0), std::max(r.x1, box->x1), std::max(r.y1, box->y1)};
  }
  return out;
}

// Needs a <= b <= text.size(). With a at 100, the text before starts at 60 and is then cut forward
// to the next whole word.
json snippet(const std::u32string& text, size_t a, size_t b) {
  size_t start = a > kContext ? a - kContext : 0;
  size_t end = std::min(text.size(), b + kContext);
  std::u32string before = text.substr(start, a - start), after = text.substr(b, end - b);
  bool cut_before = false, cut_after = false;
  if (start > 0) {
    // The window may begin inside a word, so everything up to the first blank goes. Without a
    // blank the piece is kept whole and gets no ellipsis.
    auto blank = std::find_if(before.begin(), before.end(), is_space);
    if (blank != before.end()) {
      before.erase(before.begin(), blank + 1);
      cut_before = true;
    }
  }
  if (end < text.size()) {
    auto blank = std::find_if(after.rbegin(), after.rend(), is_space);
    if (blank != after.rend()) {
      // base() points one past the blank found from the back, so stepping back one removes the
      // blank as well as the broken word after it.
      after.erase(blank.base() - 1, after.end());
      cut_after = true;
    }
  }
  // Only the outer ends are trimmed below. A space next to the match stays, so the three pieces
  // still read properly when joined.
  before = collapse(before);
  after = collapse(after);
  while (!before.empty() && before.front() == U' ') before.erase(0, 1);
  while (!after.empty() && after.back() == U' ') after.pop_back();
  std::string pre = utf8(before), post = utf8(after);
  if (cut_before) pre = "\xE2\x80\xA6" + pre;
  if (cut_after) post += "\xE2\x80\xA6";
  return {{"before", pre}, {"match", utf8(collapse(text.substr(a, b - a)))}, {"after", post}};
}

// ---- the feature ----

void Reading::add_operations(Operations& ops) {
  ops.add("doc_remember", this, &Reading::doc_remember, {"values"});
  ops.add("doc_memory", this, &Reading::doc_memory, {});
  ops.add("fullscreen", this, &Reading::fullscreen, {"on", {"now_full", false}});
  ops.add("forget_carry_on", this, &Reading::forget_carry_on, {});
  ops.add("outline", this, &Reading::outline, {});
  ops.add("search", this, &Reading::search, {"text", {"options", json::object()}});
  ops.add("details", this, &Reading::details, {});
}

DocMemory& Reading::memory() {
  // Guards only the creation on first use; calls on the returned object are outside this lock.
  std::lock_guard hold(mem_lock_);
  if (!mem_) mem_ = std::make_unique<DocMemory>(config_dir());
  return *mem_;
}

json Reading::read_opened() {
  Tab& t = bridge_.tab();
  // Cleared first, so every early return leaves the tab without a key and nothing is remembered
  // for it. That includes files opened with a password.
  t.doc_key.reset();
  std::error_code ec;
  if (t.password || !t.source || !fs::is_regular_file(*t.source, ec)) return json::object();
  try {
    t.doc_key = fingerprint(*t.source);
  } catch (const std::exception& e) {
    log::warning(std::string("fingerprint\n") + e.what());
    return json::object();
  }
  json mem = memory().load(t.doc_key);
  carry_on(mem);
  return mem;
}

// Gives the saved file the memory of the open one, under its own fingerprint. A failure is only
// logged, so it can't make the save fail.
void Reading::read_saved(const std::string& path) {
  Tab& t = bridge_.tab();
  if (!t.doc_key || t.password) return;
  try {
    memory().copy(t.doc_key, fingerprint(path));
  } catch (const std::exception& e) {
    log::warning(std::string("copy memory\n") + e.what());
  }
}

// Keeps bookmarks on their pages after a page change. Deleting page i drops its bookmark and moves
// later ones down; a duplicate or blank page goes in after i and moves later ones up. Moving page
// 2 to 5 takes bookmark 2 to 5 and 4 to 3, and leaves 6 alone.
void Reading::bookmarks_after(const std::string& op, int i, std::optional<int> to) {
  Tab& t = bridge_.tab();
  if (!t.doc_key) return;
  json mem = memory().load(t.doc_key);
  if (!mem.contains("bookmarks") || !mem["bookmarks"].is_array() || mem["bookmarks"].empty()) return;
  json moved = json::array();
  for (const auto& b : mem["bookmarks"]) {
    if (!b.is_number_integer()) continue;
    long long p = b.get<long long>();
    if (op == "delete") {
      if (p == i) continue;
      if (p > i) --p;
    } else if (op == "duplicate" || op == "blank") {
      if (p > i) ++p;
    } else if (op == "move" && to) {
      if (p == i)
        p = *to;
      else if (i < p && p <= *to)
        --p;
      else if (*to <= p && p < i)
        ++p;
    }
    moved.push_back(p);
  }
  memory().update(t.doc_key, {{"bookmarks", moved}});
}

// Stores size and modification time beside the path, so that carry_on_card can tell whether the
// file is still the same. If the file can't be examined, the earlier entry stays.
void Reading::carry_on(const json& mem) {
  Tab& t = bridge_.tab();
  if (!t.source || t.password) return;
  struct stat st {};
  if (::stat(t.source->c_str(), &st) != 0) return;
  using namespace std::chrono;
  json entry = {
      {"path", *t.source},
      {"name", fs::path(*t.source).filename().string()},
      {"page", mem.contains("page") && mem["page"].is_number_integer() ? mem["page"] : json(0)},
      {"pages", t.model ? t.model->page_count() : 0},
      {"size", static_cast<std::uint64_t>(st.st_size)},
      {"mtime", static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9},
      {"when", duration<double>(system_clock::now().time_since_epoch()).count()},
  };
  change_settings([&](json& s) { s["carry_on"] = entry; });
}

// Returns null unless the entry is well formed, is past page 0, and its file still has the stored
// size and time. Types are checked before each read because json's get throws on the wrong one.
json Reading::carry_on_card() {
  json s = load_settings();
  if (!s.contains("carry_on") || !s["carry_on"].is_object()) return nullptr;
  const json& c = s["carry_on"];
  auto whole = [&](const char* k) { return c.contains(k) && c[k].is_number_integer(); };
  auto num = [&](const char* k) { return c.contains(k) && c[k].is_number(); };
  if (!whole("page") || c["page"].get<long long>() < 1 || !c.contains("path") || !c["path"].is_string()) return nullptr;
  std::string path = c["path"];
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !num("size") || !num("mtime")) return nullptr;
  if (c["size"].get<double>() != static_cast<double>(st.st_size)) return nullptr;
  double mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  // Allows a second of difference, so a time that lost its fraction still counts: 100.0 against
  // 100.6 passes, against 101.5 it doesn't.
  if (std::fabs(mtime - c["mtime"].get<double>()) > 1.0) return nullptr;
  return {{"path", path},
          {"name", c.contains("name") && c["name"].is_string() ? c["name"].get<std::string>() : fs::path(path).filename().string()},
          {"page", c["page"]},
          {"pages", whole("pages") ? c["pages"] : json(0)}};
}

json Reading::doc_remember(json values) {
  std::lock_guard hold(bridge_.lock());
  Tab& t = bridge_.tab();
  if (!t.doc_key || !values.is_object()) return {{"remembered", false}};
  json mem = memory().update(t.doc_key, values);
  // The settings are rewritten only when the page is among the values; other changes leave the
  // carry-on entry alone.
  if (values.contains("page") && t.source) carry_on(mem);
  return {{"remembered", true}, {"memory", mem}};
}

json Reading::doc_memory() {
  std::lock_guard hold(bridge_.lock());
  Tab& t = bridge_.tab();
  // "remembers" tells a document with nothing stored yet from one that has no key and can't store
  // anything.
  return {{"memory", t.doc_key ? memory().load(t.doc_key) : json::object()}, {"remembers", t.doc_key.has_value()}};
}

json Reading::fullscreen(json on, bool now_full) {
  bool wanted = truthy(on);
  // Acts only when the wish differs from the state the caller reports. Without a window the answer
  // is still the wish.
  if (bridge_._window && wanted != now_full) bridge_._window->set_fullscreen(wanted);
  return {{"fullscreen", wanted}};
}

json Reading::forget_carry_on() {
  change_settings([](json& s) { s.erase("carry_on"); });
  return {{"ok", true}};
}

// Entries that lead to no page keep null for page and y; those whose target has no usable top keep
// null for y alone.
json Reading::outline() {
  std::lock_guard hold(bridge_.lock());
  PdfModel& m = bridge_._need_doc();
  json out = json::array();
  for (const pdf::OutlineEntry& e : pdf::outline_entries(m.doc())) {
    std::string title = trim(e.title);
    json entry = {{"level", e.level}, {"title", title.empty() ? "(untitled)" : title}, {"page", nullptr}, {"y", nullptr}};
    if (e.page >= 0) {
      entry["page"] = e.page;
      if (e.top && std::isfinite(*e.top)) {
        // PDF space -> page space: from the visible box's top, downwards.
        fz_rect box;
        fz_matrix ctm;
        pdf_obj* page = guarded<pdf_obj*>([&](fz_context* c) { return pdf_lookup_page_obj(c, m.doc(), e.page); });
        guard([&](fz_context* c) { pdf_page_obj_transform(c, page, &box, &ctm); });
        pdf::PageShape shape = m.shape(e.page);
        double x = e.left && std::isfinite(*e.left) ? *e.left - box.x0 : 0;
        // PDF measures upwards, so on an upright page a box top of 842 and a target at 742 give
        // 100 points down. x is passed too because on a page turned sideways it decides the
        // height.
        double y = shape.to_display(pdf::Point{x, box.y1 - *e.top}).y;
        // A target outside the page is brought to its nearest edge.
        entry["y"] = round_to(std::clamp(y, 0.0, shape.shown_h()), 1);
      }
    }
    out.push_back(entry);
  }
  return {{"outline", out}};
}

// Reads page i afresh and returns at most `limit` matches, in MuPDF's page coordinates. A span
// indexes into the text handed back through chars_out; matches from the loose search have none.
std::vector<PageMatch> page_matches(PdfModel& m, int i, const SearchPattern& pattern, const std::string& text,
                                    bool loose, size_t limit, PageChars* chars_out) {
  fz_document* doc = &m.doc()->super;
  pdf::Page page(guarded<fz_page*>([&](fz_context* c) { return fz_load_page(c, doc, i); }));
  fz_stext_options opts{};
  opts.flags = FZ_STEXT_PRESERVE_WHITESPACE | FZ_STEXT_MEDIABOX_CLIP;
  pdf::TextPage stext(guarded<fz_stext_page*>([&](fz_context* c) { return fz_new_stext_page_from_page(c, page.get(), &opts); }));
  PageChars chars = page_chars(stext.get());
  std::vector<PageMatch> out;
  for (auto [a, b] : pattern.matches(chars.text)) {
    if (out.size() >= limit) break;
    auto rects = match_rects(chars, a, b);
    if (!rects.empty()) out.push_back({std::move(rects), std::make_pair(a, b)});
  }
  // MuPDF's own search reads the words more loosely (hyphens, spacing); it stands in when the
  // pattern found nothing.
  if (out.empty() && loose && limit > 0) {
    // No hit marks are asked for, so each quad becomes a match of its own, even when two belong to
    // one phrase broken over a line.
    std::vector<fz_quad> quads(std::min<size_t>(limit, MAX_HITS));
    int n = guarded<int>([&](fz_context* c) {
      return fz_search_stext_page(c, stext.get(), text.c_str(), nullptr, quads.data(), static_cast<int>(quads.size()));
    });
    for (int q = 0; q < n; ++q) {
      fz_rect r = fz_rect_from_quad(quads[static_cast<size_t>(q)]);
      out.push_back({{Rect{r.x0, r.y0, r.x1, r.y1}}, std::nullopt});
    }
  }
  if (chars_out) *chars_out = std::move(chars);
  return out;
}

// Drops spaces, line ends and hyphens and lowers ASCII capitals, so "Co-operate" and "cooperate"
// come out the same. Both sides of a comparison must go through the same squeezing.
std::string squeezed(const std::u32string& text) {
  std::u32string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    switch (c) {
      case U' ': case U'\t': case U'\r': case U'\n': case 0xA0: case 0x2028: case 0x2029:
      case U'-': case 0xAD: case 0x2010: case 0x2011:
        continue;
      default:
        out += c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c;
    }
  }
  return utf8(out);
}

json Reading::search(std::string text, json options) {
  text = trim(text);
  const std::u32string letters = utf32(text);
  // Also true for empty text, so a blank search returns no hits before SearchPattern can throw.
  if (std::all_of(letters.begin(), letters.end(), is_space)) return {{"hits", json::array()}};
  const bool match_case = option(options, "match_case"), whole_words = option(options, "whole_words");
  SearchPattern pattern(text, match_case, whole_words);

  // The loose search knows neither case nor whole words, so either option rules it out.
  const bool loose = !match_case && !whole_words;
  const std::string needle = squeezed(letters);

  // Every page's text is read once per document state, on several threads and outside the lock;
  // only the pages that may match are read again here for their letters' boxes.
  PageTextStore& store = PageTextStore::of(bridge_);
  PageTextStore::Texts read = store.texts();
  std::lock_guard hold(bridge_.lock());
  PdfModel& m = bridge_._need_doc();
  // The document may have been changed or replaced between the reading and taking the lock. The
  // texts are then read again, now under the lock, so page numbers and text belong to the same
  // state.
  if (read.model != &m || read.changes != m.changes()) read = store.texts();
  const int pages = static_cast<int>(read.pages->size());
  json hits = json::array();
  for (int i = 0; i < pages && hits.size() < MAX_HITS; ++i) {
    const PageText& known = (*read.pages)[static_cast<size_t>(i)];
    // Nothing on a page whose text neither the pattern nor the loose search can match.
    if (pattern.matches(utf32(known.search)).empty() && (!loose || known.squeezed.find(needle) == std::string::npos))
      continue;
    PageChars chars;
    // Passes on only the room left, so the limit holds over the whole document and not per page.
    auto found = page_matches(m, i, pattern, text, loose, MAX_HITS - hits.size(), &chars);
    const ToDisplay show{m.fitz_to_page(i), m.shape(i)};
    for (const PageMatch& f : found) {
      json list = json::array();
      for (const auto& r : f.rects) list.push_back(rect_json(show(fz_make_rect(static_cast<float>(r.x0), static_cast<float>(r.y0),
                                                                                 static_cast<float>(r.x1), static_cast<float>(r.y1)))));
      json snip = f.span ? snippet(chars.text, f.span->first, f.span->second) : json();
      // "rect" is the first line's rectangle. list[0] exists because page_matches returns no match
      // without one.
      hits.push_back({{"page", i}, {"rect", list[0]}, {"rects", list}, {"snippet", std::move(snip)}});
    }
  }
  if (hits.size() > MAX_HITS) hits.erase(hits.begin() + MAX_HITS, hits.end());
  return {{"hits", hits}};
}

json Reading::details() {
  std::lock_guard hold(bridge_.lock());
  PdfModel& m = bridge_._need_doc();
  Tab& t = bridge_.tab();
  json rows = json::array();
  auto row = [&](const std::string& label, const std::string& value) { rows.push_back({{"label", label}, {"value", value}}); };
  // Leaves the row out when the document has no such entry or it is blank.
  auto meta_row = [&](const std::string& label, const char* key) {
    std::string v = trim(meta(m.doc(), key));
    if (!v.empty()) row(label, v);
  };
  std::string file = t.source ? *t.source : m.path;
  row("File name", file.empty() ? "" : fs::path(file).filename().string());
  if (t.converted.is_object() && t.converted.contains("from") && t.converted["from"].is_string())
    row("Opened as", "A PDF copy of " + t.converted["from"].get<std::string>());
  meta_row("Title", "info:Title");
  meta_row("Author", "info:Author");
  meta_row("Subject", "info:Subject");
  meta_row("Keywords", "info:Keywords");
  const int pages = m.page_count();
  row("Pages", std::to_string(pages));
  pdf::PageShape first = m.shape(0);
  // Sizes are compared in whole points, so pages 595.2 and 595.4 wide count as the same.
  std::set<std::pair<long long, long long>> sizes;
  for (int i = 0; i < pages; ++i) {
    pdf::PageShape s = m.shape(i);
    sizes.emplace(std::llround(s.shown_w()), std::llround(s.shown_h()));
  }
  row("Page size", paper_name(first.shown_w(), first.shown_h()) + (sizes.size() > 1 ? " (some pages differ)" : ""));
  // The row is left out when there is no regular file or its size can't be read.
  if (auto disk = bridge_._on_disk()) {
    std::error_code ec;
    if (fs::is_regular_file(*disk, ec)) {
      auto n = fs::file_size(*disk, ec);
      if (!ec) row("File size", file_size(n));
    }
  }
  for (auto [label, key] : {std::pair{"Created", "info:CreationDate"}, std::pair{"Modified", "info:ModDate"}}) {
    std::string when = pdf_date(trim(meta(m.doc(), key)));
    if (!when.empty()) row(label, when);
  }
  meta_row("Made with", "info:Creator");
  meta_row("PDF made by", "info:Producer");
  std::string format = meta(m.doc(), FZ_META_FORMAT);
  // MuPDF gives the format as "PDF 1.7"; the label already says PDF, so only "1.7" is shown.
  if (!format.empty()) row("PDF version", format.rfind("PDF ", 0) == 0 ? format.substr(4) : format);
  std::string encryption = meta(m.doc(), FZ_META_ENCRYPTION);
  // Encryption without a password given at opening means the file opens freely but limits what may
  // be done with it.
  row("Password", t.password && !t.password->empty() ? "Yes - needs a password to open"
                  : !encryption.empty() && encryption != "None" ? "Has restrictions"
                                                                 : "No");
  int signatures = bridge_._signature_count();
  row("Digitally signed", signatures == 0 ? "No" : "Yes (" + std::to_string(signatures) + (signatures == 1 ? " signature)" : " signatures)"));
  if (m.has_forms()) row("Form", "Has boxes to fill in");
  if (t.source) row("Folder", fs::path(*t.source).parent_path().string());
  return {{"rows", rows}};
}

}  // namespace vm
