/*
 * Compares the amounts printed on pages and in found tables with the amounts an extraction
 * returned, in both directions, and turns gaps into warnings. The pages named by warnings can be
 * chosen for a second look, whose answers are then spliced in where they account for more of a
 * page's printed figures than the first did. Amounts are compared as hundredths without sign. Page
 * numbers inside the JSON count from 1, with 0 for unknown, while page lists, text indexes and the
 * keys of second answers count from 0. The thresholds come from the prompt settings.
 */
#include "ai/coverage.h"

#include <algorithm>
#include <functional>

#include "ai/prompts.h"
#include "base/text.h"

namespace vm::ai {

namespace {

// Signs are ignored because the same amount may be printed with a minus, in brackets or plain:
// -12.50 and 12.50 both compare as 1250.
Cents magnitude(Cents c) { return c < 0 ? -c : c; }

// Answers a reference into `v`, or to a shared empty array when the member is missing or no array.
// `v` must outlive the result, which is why callers keep copies from value() in named variables
// before passing them here.
const json& list(const json& v, const char* key) {
  static const json empty = json::array();
  if (!v.is_object()) return empty;
  auto it = v.find(key);
  return it != v.end() && it->is_array() ? *it : empty;
}

std::string text(const json& v) { return v.is_string() ? v.get<std::string>() : ""; }

int page_of(const json& v) {
  if (!v.is_object()) return 0;
  auto it = v.find("page");
  return it != v.end() && it->is_number_integer() ? it->get<int>() : 0;
}

const json& setting(const char* key) { return prompt({"extract", "missed", key}); }

// Has the members of the arithmetic checks' records plus a page, where 0 means no particular page.
json warning(const std::string& text, int page) {
  return {{"level", "warn"}, {"text", text}, {"rows", json::array()}, {"fields", json::array()}, {"page", page}};
}

bool has(const std::vector<int>& pages, int p0) { return std::find(pages.begin(), pages.end(), p0) != pages.end(); }

// A found table's figures: the amounts of every column but the first; none for a table of
// page numbers.
std::vector<Cents> table_figures(const json& table) {
  std::vector<Cents> out;
  std::set<size_t> cols;
  // Stays true while the figures are bare digits below 1000.00, that is 100000 hundredths. "12"
  // keeps it true; "12.50" and "1000" clear it.
  bool contents = true;
  for (const auto& r : list(table, "rows")) {
    const json& cells = list(r, "cells");
    for (size_t j = 1; j < cells.size(); ++j) {
      std::string c = strip(text(cells[j]));
      if (c.find('%') != std::string::npos || !amount_pattern(c)) continue;
      auto a = cents(c);
      if (!a) continue;
      out.push_back(magnitude(*a));
      cols.insert(j);
      bool digits = std::all_of(c.begin(), c.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
      if (!digits || magnitude(*a) >= 100000) contents = false;
    }
  }
  // Small whole numbers in a single column look like page references, so the table yields nothing.
  // Two such columns are kept as figures.
  if (!out.empty() && contents && cols.size() <= 1) return {};
  return out;
}

}  // namespace

// Strict on purpose: a plain whole number counts only with a currency sign or in brackets, so
// "1,234", "12.50", "£40" and "(300)" are taken but "2024" is not. The look-around parts reject
// percentages, numbers followed by a word, and pieces of dates or longer codes. Repeats are kept,
// so a figure printed twice weighs twice.
std::vector<Cents> page_figures(const std::string& text) {
  static const Regex p(
      U"(?<![\\w.,/-])(?:\\(\\s?[£$€¥]?\\s?(?:(?:\\d{1,3}(?:,\\d{3})+(?:\\.\\d+)?|\\d+\\.\\d+)|\\d+)\\s?\\)|"
      U"[-−–]?[£$€¥]?\\s?(?:\\d{1,3}(?:,\\d{3})+(?:\\.\\d+)?|\\d+\\.\\d+)|[£$€¥]\\s?\\d+)"
      U"(?![\\w%/]|[.,]\\d|[ \\t]*[A-Za-z]|\\s*[a-z]|[ \\t]?\\d{3}-\\d)");
  std::vector<Cents> out;
  for (const auto& m : p.all(utf32(text)))
    if (auto c = cents(strip(utf8(*m.groups.at(0))))) out.push_back(magnitude(*c));
  return out;
}

// Looser than page_figures: bare whole numbers count too, even those within dates or codes. It
// serves to confirm that a value is printed, so a generous match avoids false warnings.
std::set<Cents> printed_numbers(const std::string& text) {
  static const Regex p(U"\\d(?:[\\d,]*\\d)?(?:\\.\\d+)?");
  std::set<Cents> out;
  for (const auto& m : p.all(utf32(text)))
    if (auto c = cents(utf8(*m.groups.at(0)))) out.insert(magnitude(*c));
  return out;
}

std::set<Cents> result_figures(const json& results) {
  std::set<Cents> out;
  if (!results.is_array()) return out;
  for (const auto& r : results) {
    if (!r.is_object()) continue;
    if (r.contains("fields") && r["fields"].is_object())
      for (const auto& [k, f] : r["fields"].items()) {
        // A field may be an object with a `value` or the plain string itself.
        std::string v = f.is_object() ? text(f.value("value", json())) : text(f);
        if (auto c = cents(v)) out.insert(magnitude(*c));
      }
    for (const auto& row : list(r, "rows")) {
      if (!row.is_object() || !row.contains("cells")) continue;
      for (const auto& c : row["cells"])
        if (auto a = cents(text(c))) out.insert(magnitude(*a));
    }
  }
  return out;
}

// Tables are judged first, then the pages that no table warning covers. A table or page with fewer
// figures than its minimum is passed over, since a share of so few says little.
json missed(const json& results, const json& tables, const std::vector<std::string>& texts, const std::vector<int>& pages) {
  const std::set<Cents> got = result_figures(results);
  const long table_min = setting("table_min").get<long>(), page_min = setting("page_min").get<long>();
  const double table_share = setting("table_share").get<double>(), page_share = setting("page_share").get<double>();
  json out = json::array();
  std::set<int> flagged;
  if (tables.is_array())
    for (const auto& t : tables) {
      std::vector<Cents> figures = table_figures(t);
      long n = static_cast<long>(figures.size());
      if (n == 0 || n < table_min) continue;
      long in = std::count_if(figures.begin(), figures.end(), [&](Cents c) { return got.count(c) > 0; });
      // With a share of 0.5 and 10 figures, 4 found gives a warning and 5 does not.
      if (in >= table_share * n) continue;
      // Holds the first and last page, counted from 1; a single entry stands for both.
      const json& span = list(t, "pages");
      int a = span.size() > 0 ? span[0].get<int>() : 0, b = span.size() > 1 ? span[1].get<int>() : a;
      std::string where = a == b ? "page " + std::to_string(a) : "pages " + std::to_string(a) + "-" + std::to_string(b);
      json w = warning(fill(prompt_text({"extract", "missed", "table"}), {{"where", where},
                                                                           {"got", std::to_string(in)},
                                                                           {"count", std::to_string(n)},
                                                                           {"that", a == b ? "that page" : "those pages"}}),
                       a);
      w["pages"] = json::array();
      for (int p = a; p <= b; ++p) {
        w["pages"].push_back(p);
        // Remembered so that the page pass doesn't report the same gap again. These numbers count
        // from 1, hence p0 + 1 in the lookup below.
        flagged.insert(p);
      }
      out.push_back(w);
    }
  std::vector<int> sorted = pages;
  std::sort(sorted.begin(), sorted.end());
  for (int p0 : sorted) {
    if (flagged.count(p0 + 1) || p0 < 0 || p0 >= static_cast<int>(texts.size())) continue;
    std::vector<Cents> figures = page_figures(texts[static_cast<size_t>(p0)]);
    long n = static_cast<long>(figures.size());
    if (n == 0 || n < page_min) continue;
    long in = std::count_if(figures.begin(), figures.end(), [&](Cents c) { return got.count(c) > 0; });
    if (in >= page_share * n) continue;
    json w = warning(fill(prompt_text({"extract", "missed", "page"}),
                          {{"page", std::to_string(p0 + 1)}, {"got", std::to_string(in)}, {"count", std::to_string(n)}}),
                     p0 + 1);
    w["pages"] = json::array({p0 + 1});
    out.push_back(w);
  }
  // Stable, so tables starting on the same page keep the order in which they were found.
  std::stable_sort(out.begin(), out.end(), [](const json& a, const json& b) { return a["page"].get<int>() < b["page"].get<int>(); });
  return out;
}

json not_printed(const json& results, const std::vector<std::string>& texts, const std::vector<int>& pages) {
  // For each page asked about, the numbers printed on it and on its two neighbours, gathered at
  // first use. The neighbours are included so that a value tagged one page off still counts as
  // printed.
  std::map<int, std::set<Cents>> near;
  auto on_page = [&](Cents figure, int page) {
    auto it = near.find(page);
    if (it == near.end()) {
      std::set<Cents> all;
      for (int p = page - 1; p <= page + 1; ++p)
        if (p >= 1 && p <= static_cast<int>(texts.size())) {
          auto s = printed_numbers(texts[static_cast<size_t>(p - 1)]);
          all.insert(s.begin(), s.end());
        }
      it = near.emplace(page, std::move(all)).first;
    }
    return it->second.count(magnitude(figure)) > 0;
  };
  struct Note {
    int page;
    std::string value, where;
  };
  std::vector<Note> notes;
  if (results.is_array())
    for (const auto& r : results) {
      if (!r.is_object()) continue;
      const json t = r.value("template", json::object());
      const json fields = r.value("fields", json::object());
      for (const auto& f : list(t, "fields")) {
        std::string key = text(f.value("key", json())), type = text(f.value("type", json()));
        const json entry = fields.is_object() ? fields.value(key, json()) : json();
        std::string value = entry.is_object() ? text(entry.value("value", json())) : text(entry);
        // Fields of other types go through amount and are checked only if that yields a figure, so
        // ordinary text is left alone.
        auto figure = type == "money" || type == "number" ? cents(value) : amount(value);
        int page = page_of(entry);
        // An entry without a page becomes index -1 here, which is no page index, so it isn't
        // judged.
        if (!figure || !has(pages, page - 1) || on_page(*figure, page)) continue;
        std::string label = text(f.value("label", json()));
        notes.push_back({page, value, label.empty() ? key : label});
      }
      const json rows_t = t.value("rows", json());
      const json& cols = list(rows_t, "columns");
      std::string label = text(t.value("label", json()));
      if (label.empty()) label = "a table";
      std::string name_key;
      // The first column that is neither money nor number names the line in a warning: label
      // "Items" and line "Rent" give Items, "Rent".
      for (const auto& c : cols)
        if (text(c.value("type", json())) != "money" && text(c.value("type", json())) != "number") {
          name_key = text(c.value("key", json()));
          break;
        }
      for (const auto& row : list(r, "rows")) {
        int page = page_of(row);
        if (!has(pages, page - 1)) continue;
        const json cells = row.value("cells", json::object());
        if (!cells.is_object()) continue;
        for (const auto& c : cols) {
          std::string type = text(c.value("type", json()));
          if (type != "money" && type != "number") continue;
          std::string cell = strip(text(cells.value(text(c.value("key", json())), json())));
          if (cell.empty() || !amount_pattern(cell)) continue;
          auto figure = cents(cell);
          if (!figure || on_page(*figure, page)) continue;
          std::string line = name_key.empty() ? "" : text(cells.value(name_key, json()));
          notes.push_back({page, cell, line.empty() ? label : label + ", \"" + line + "\""});
        }
      }
    }
  json out = json::array();
  // Beyond this limit the notes are only counted. With a limit of 5 and 8 notes there are five
  // warnings and one more for the other 3; its page 0 keeps it from selecting a page for the
  // second look.
  const size_t most = static_cast<size_t>(setting("not_printed_max").get<long>());
  for (size_t i = 0; i < notes.size() && i < most; ++i)
    out.push_back(warning(fill(prompt_text({"extract", "missed", "not_printed"}),
                               {{"value", notes[i].value}, {"where", notes[i].where}, {"page", std::to_string(notes[i].page)}}),
                          notes[i].page));
  if (notes.size() > most)
    out.push_back(warning(fill(prompt_text({"extract", "missed", "not_printed_more"}), {{"count", std::to_string(notes.size() - most)}}),
                          0));
  return out;
}

// A warning's `pages` list takes precedence over its single `page`. The set removes duplicates and
// sorts, so when there are more pages than the limit, the lowest-numbered ones are kept.
std::vector<int> second_look_pages(const json& flags, const std::vector<int>& text_pages) {
  std::set<int> out;
  if (flags.is_array())
    for (const auto& w : flags) {
      std::vector<int> ps;
      if (w.is_object() && w.contains("pages") && w["pages"].is_array()) {
        for (const auto& p : w["pages"])
          if (p.is_number_integer()) ps.push_back(p.get<int>());
      } else if (page_of(w) != 0) {
        ps.push_back(page_of(w));
      }
      for (int p : ps)
        if (has(text_pages, p - 1)) out.insert(p - 1);
    }
  std::vector<int> v(out.begin(), out.end());
  size_t most = static_cast<size_t>(setting("second_look").get<long>());
  if (v.size() > most) v.resize(most);
  return v;
}

// Counts the printed figures of one page that `part` holds for that same page. If the page prints
// 10.00 twice and 25.00 once and the part has just 10.00, the answer is 2.
int covered(const json& part, const std::string& page_text, int page) {
  std::set<Cents> figures;
  for (const auto& v : list(part, "values"))
    if (page_of(v) == page)
      if (auto c = cents(text(v.value("value", json())))) figures.insert(magnitude(*c));
  for (const auto& t : list(part, "tables"))
    for (const auto& r : list(t, "rows")) {
      if (page_of(r) != page) continue;
      for (const auto& c : list(r, "cells"))
        if (auto a = cents(text(c))) figures.insert(magnitude(*a));
    }
  int n = 0;
  for (Cents f : page_figures(page_text)) n += figures.count(f) ? 1 : 0;
  return n;
}

namespace {

// The answer with only the values and table rows whose page passes `keep`.
json only(const json& ans, const std::function<bool(int)>& keep) {
  // Starts from a full copy, so the document type and doubts come along whatever the filter.
  // Tables left without rows are dropped.
  json out = ans;
  out["values"] = json::array();
  for (const auto& v : list(ans, "values"))
    if (keep(page_of(v))) out["values"].push_back(v);
  out["tables"] = json::array();
  for (const auto& t : list(ans, "tables")) {
    json copy = t;
    copy["rows"] = json::array();
    for (const auto& r : list(t, "rows"))
      if (keep(page_of(r))) copy["rows"].push_back(r);
    if (!copy["rows"].empty()) out["tables"].push_back(copy);
  }
  return out;
}

// A piece holding just doubts or a document type is not empty and survives.
bool empty_piece(const json& a) {
  return list(a, "values").empty() && list(a, "tables").empty() && list(a, "doubts").empty() &&
         text(a.value("document_type", json())).empty();
}

}  // namespace

// Cuts each first answer at the pages whose second answer is better. For pages 1 to 3 with a
// better page 2, the result is page 1 of the old answer, the new answer, then page 3 of the old
// one.
std::vector<json> splice(const std::vector<std::pair<std::vector<int>, json>>& parts, const std::map<int, json>& again,
                         const std::vector<std::string>& texts) {
  std::vector<json> out;
  for (const auto& [pages, answer] : parts) {
    json rest = answer;
    bool whole = true;
    std::vector<int> sorted = pages;
    // Ascending order is required: after a cut `rest` holds later pages alone, so a lower page
    // handled afterwards would find its values gone.
    std::sort(sorted.begin(), sorted.end());
    for (int p0 : sorted) {
      auto it = again.find(p0);
      if (it == again.end()) continue;
      const int p = p0 + 1;
      const std::string& t = p0 < static_cast<int>(texts.size()) ? texts[static_cast<size_t>(p0)] : std::string();
      // A tie keeps the first answer, and so does a page without text, where both counts are 0.
      // The comparison uses the uncut `answer`, so earlier cuts don't affect it.
      if (covered(it->second, t, p) <= covered(answer, t, p)) continue;
      // Values with an unknown page go with the piece before the first cut, so they appear once;
      // if nothing is cut they stay in `rest`.
      const bool with_unknown = whole;
      out.push_back(only(rest, [&](int q) { return (q >= 1 && q < p) || (with_unknown && q == 0); }));
      out.push_back(it->second);
      rest = only(rest, [&](int q) { return q > p; });
      // The first piece already carries the document type and doubts; clearing them here keeps
      // them from being repeated.
      rest["document_type"] = "";
      rest["doubts"] = json::array();
      whole = false;
    }
    out.push_back(rest);
  }
  // Cutting at a part's first or last page can leave a piece with nothing in it. Such pieces are
  // removed and the order of the others is kept, so the result's length need not match that of
  // `parts`.
  std::vector<json> kept;
  for (auto& a : out)
    if (!empty_piece(a)) kept.push_back(std::move(a));
  return kept;
}

}  // namespace vm::ai
